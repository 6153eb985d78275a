#pragma once

// Glyphs of app-bar buttons that the icon themes often lack.

#include <QColor>
#include <QIcon>

class QToolButton;

namespace corvida {

// A door frame open on the right with an arrow leaving through it, drawn
// in `colour`.
QIcon logoutIcon(const QColor &colour);
// A cog wheel with eight teeth, drawn in `colour`.
QIcon settingsIcon(const QColor &colour);

// A flat 24 px icon button for an app bar.
QToolButton *appBarIconButton(const QString &objectName, const QIcon &icon);

} // namespace corvida
