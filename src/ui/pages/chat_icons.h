#pragma once

// Small line icons of the session screen that the desktop theme may lack
// (drawn, so they look the same everywhere): the microphone, a pencil and
// two sheets for copy.

#include <QColor>
#include <QIcon>

namespace corvida {

// A microphone, or a spinner's arc while `busy`.
QIcon chatMicIcon(const QColor &colour, bool busy);
QIcon chatEditIcon(const QColor &colour);
QIcon chatCopyIcon(const QColor &colour);

} // namespace corvida
