#pragma once

// The icon buttons of an app bar.

#include "ui/widgets/app_icons.h"

class QToolButton;

namespace corvida {

// A flat 24 px icon button for an app bar, its icon in the bar's colour.
QToolButton *appBarIconButton(const QString &objectName, AppIcon icon);

} // namespace corvida
