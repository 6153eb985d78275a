#include "ui/pages/chat_icons.h"

#include <QPainter>
#include <QPixmap>

#include <functional>

namespace corvida {

namespace {

QIcon drawn(const QColor &colour, const std::function<void(QPainter &)> &draw)
{
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    draw(painter);
    return QIcon(pixmap);
}

} // namespace

QIcon chatMicIcon(const QColor &colour, bool busy)
{
    return drawn(colour, [&colour, busy](QPainter &painter) {
        if (busy) {
            painter.drawArc(QRectF(10, 10, 28, 28), 90 * 16, 270 * 16);
            return;
        }
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(18, 6, 12, 22), 6, 6);
        painter.setBrush(Qt::NoBrush);
        painter.drawArc(QRectF(12, 14, 24, 20), 180 * 16, 180 * 16);
        painter.drawLine(QPointF(24, 34), QPointF(24, 41));
        painter.drawLine(QPointF(17, 42), QPointF(31, 42));
    });
}

QIcon chatEditIcon(const QColor &colour)
{
    return drawn(colour, [](QPainter &painter) {
        painter.drawLine(QPointF(12, 36), QPointF(33, 15));
        painter.drawLine(QPointF(29, 11), QPointF(37, 19));
        painter.drawLine(QPointF(12, 36), QPointF(10, 40));
        painter.drawLine(QPointF(10, 40), QPointF(15, 38));
        painter.drawLine(QPointF(10, 42), QPointF(38, 42));
    });
}

QIcon chatCopyIcon(const QColor &colour)
{
    return drawn(colour, [](QPainter &painter) {
        painter.drawRoundedRect(QRectF(16, 14, 22, 26), 3, 3);
        painter.drawPolyline(QPolygonF({QPointF(10, 32), QPointF(10, 8), QPointF(30, 8)}));
    });
}

} // namespace corvida
