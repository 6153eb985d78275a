/*
 * Supplies the microphone button's icon: the shared glyph, or a still three-quarter ring painted
 * here while busy.
 */
#include "ui/pages/chat_icons.h"

#include "ui/widgets/app_icons.h"

#include <QPainter>
#include <QPixmap>

namespace corvida {

QIcon chatMicIcon(const QColor &colour, bool busy)
{
    if (!busy) {
        return appIcon(AppIcon::Mic, colour);
    }
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Qt counts arcs in sixteenths of a degree: from twelve o'clock 270 degrees counter-clockwise,
    // leaving the upper right quarter open.
    painter.drawArc(QRectF(10, 10, 28, 28), 90 * 16, 270 * 16);
    return QIcon(pixmap);
}

} // namespace corvida
