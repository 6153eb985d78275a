#include "ui/widgets/pull_scroll_area.h"

#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>

#include <algorithm>

namespace corvida {

PullScrollArea::PullScrollArea(std::function<void()> onPull, QWidget *parent)
    : QScrollArea(parent)
    , m_onPull(std::move(onPull))
{
}

bool PullScrollArea::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton && verticalScrollBar()->value() == verticalScrollBar()->minimum()) {
            m_pressedAt = mouse->position().y();
            return true;
        }
        break;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (m_pressedAt && (mouse->buttons() & Qt::LeftButton)) {
            const int pulled = std::max(0, int(mouse->position().y() - *m_pressedAt));
            setViewportMargins(0, std::min(pulled, 2 * kPullDistance) / 2, 0, 0);
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (m_pressedAt && mouse->button() == Qt::LeftButton) {
            const bool pulled = mouse->position().y() - *m_pressedAt >= kPullDistance;
            m_pressedAt.reset();
            setViewportMargins(0, 0, 0, 0);
            if (pulled) {
                m_onPull();
            }
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QScrollArea::viewportEvent(event);
}

QPixmap onlineStatusIcon(bool online)
{
    const QIcon icon = online ? appIcon(AppIcon::Circle, themeColors().online)
                              : appIcon(AppIcon::CircleOutline, themeColors().offline);
    return icon.pixmap(QSize(12, 12), 2);
}

} // namespace corvida
