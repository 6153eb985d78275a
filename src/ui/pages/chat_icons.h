#pragma once

// The session screen's microphone glyph, which turns into a spinner while
// the recording is transcribed.

#include <QColor>
#include <QIcon>

namespace corvida {

// The microphone icon, or a spinner's arc while `busy`.
QIcon chatMicIcon(const QColor &colour, bool busy);

} // namespace corvida
