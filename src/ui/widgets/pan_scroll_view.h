#pragma once

// A scroll view for content larger than its viewport (the skill tree's
// graph): scrollbars always shown, vertical scrolling and, when asked,
// horizontal, padding around the content, and panning by pressing and
// dragging with the mouse, a finger or a pen, but not a pen's eraser end.
// The wheel and the scrollbars work as usual.

#include <QMargins>
#include <QPoint>
#include <QScrollArea>

#include <optional>

namespace corvida {

class PanScrollView : public QScrollArea {
    Q_OBJECT

public:
    explicit PanScrollView(QWidget *child = nullptr, bool horizontal = false, QMargins padding = {},
                           QWidget *parent = nullptr);

    // The view takes the content over; the scroll positions stay.
    void setChild(QWidget *child);
    QWidget *child() const { return m_child; }
    bool horizontal() const { return m_horizontal; }
    // Switching resets the horizontal position to the start and keeps the
    // vertical one.
    void setHorizontal(bool horizontal);
    void setPadding(QMargins padding);
    QMargins padding() const;

protected:
    bool viewportEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fitContent();

    QWidget *m_frame;
    QWidget *m_child = nullptr;
    bool m_horizontal = false;
    std::optional<QPoint> m_dragFrom;
};

} // namespace corvida
