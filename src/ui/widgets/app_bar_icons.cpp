/*
 * Builds an app bar's tool button, tinted with the theme's onSurface; it has no parent, so the
 * caller must take ownership.
 */
#include "ui/widgets/app_bar_icons.h"

#include "ui/shell/theme.h"

#include <QToolButton>

namespace corvida {

QToolButton *appBarIconButton(const QString &objectName, AppIcon icon)
{
    auto *button = new QToolButton();
    button->setObjectName(objectName);
    button->setIcon(appIcon(icon, themeColors().onSurface));
    button->setIconSize(QSize(24, 24));
    button->setAutoRaise(true);
    return button;
}

} // namespace corvida
