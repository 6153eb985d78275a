#pragma once

// Glyphs of app-bar buttons that the icon themes often lack.

#include <QColor>
#include <QIcon>

namespace corvida {

// A door frame open on the right with an arrow leaving through it, drawn
// in `colour`.
QIcon logoutIcon(const QColor &colour);
// A cog wheel with eight teeth, drawn in `colour`.
QIcon settingsIcon(const QColor &colour);

} // namespace corvida
