#include "ui/widgets/app_bar_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolButton>

namespace corvida {

namespace {

constexpr int kIconSize = 24;

QPixmap blankIcon()
{
    QPixmap pixmap(QSize(kIconSize, kIconSize) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

} // namespace

// Drawn rather than taken from the icon theme, which often has no logout
// glyph.
QIcon logoutIcon(const QColor &colour)
{
    QPixmap pixmap = blankIcon();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(13, 5), QPointF(5, 5), QPointF(5, 19), QPointF(13, 19)}));
    painter.drawLine(QPointF(10, 12), QPointF(20, 12));
    painter.drawPolyline(QPolygonF({QPointF(16, 8), QPointF(20, 12), QPointF(16, 16)}));
    return QIcon(pixmap);
}

QIcon settingsIcon(const QColor &colour)
{
    constexpr int teeth = 8;
    constexpr qreal centre = kIconSize / 2.0;
    QPixmap pixmap = blankIcon();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(centre, centre);
    QPainterPath gear;
    gear.setFillRule(Qt::OddEvenFill);
    gear.addEllipse(QPointF(0, 0), 7.5, 7.5);
    for (int tooth = 0; tooth < teeth; ++tooth) {
        QPainterPath block;
        block.addRoundedRect(QRectF(-2, -10.5, 4, 5), 1, 1);
        gear = gear.united(QTransform().rotate(360.0 * tooth / teeth).map(block));
    }
    QPainterPath hole;
    hole.addEllipse(QPointF(0, 0), 3, 3);
    painter.fillPath(gear.subtracted(hole), colour);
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
