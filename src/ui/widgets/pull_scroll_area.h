#pragma once

// A scroll area that reloads on a pull: a drag that starts with the content
// at its top and goes down by the pull distance, then is let go, calls the
// pull action. The content follows the drag by half, so the pull is seen.

#include <QScrollArea>

#include <functional>
#include <optional>

namespace corvida {

class PullScrollArea : public QScrollArea {
public:
    explicit PullScrollArea(std::function<void()> onPull, QWidget *parent = nullptr);

    // Dragging down by at least this much past the top pulls.
    static constexpr int kPullDistance = 72;

protected:
    bool viewportEvent(QEvent *event) override;

private:
    std::function<void()> m_onPull;
    std::optional<qreal> m_pressedAt;
};

// A small circle: filled green for a device that is online, a grey
// outline when not.
QPixmap onlineStatusIcon(bool online);

} // namespace corvida
