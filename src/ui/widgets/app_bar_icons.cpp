#include "ui/widgets/app_bar_icons.h"

#include <QPainter>
#include <QPixmap>
#include <QToolButton>

namespace corvida {

// Drawn rather than taken from the icon theme, which often has no logout
// glyph.
QIcon logoutIcon(const QColor &colour)
{
    constexpr int size = 24;
    QPixmap pixmap(QSize(size, size) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(13, 5), QPointF(5, 5), QPointF(5, 19), QPointF(13, 19)}));
    painter.drawLine(QPointF(10, 12), QPointF(20, 12));
    painter.drawPolyline(QPolygonF({QPointF(16, 8), QPointF(20, 12), QPointF(16, 16)}));
    return QIcon(pixmap);
}

QToolButton *appBarIconButton(const QString &objectName, const QIcon &icon)
{
    auto *button = new QToolButton();
    button->setObjectName(objectName);
    button->setIcon(icon);
    button->setIconSize(QSize(24, 24));
    button->setAutoRaise(true);
    return button;
}

} // namespace corvida
