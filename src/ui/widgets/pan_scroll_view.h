#pragma once

// A scroll view for content larger than its viewport (the skill tree's
// graph): scrollbars always shown, vertical scrolling and, when asked,
// horizontal, padding around the content, and panning by pressing and
// dragging with the mouse, a finger or a pen, but not a pen's eraser end.
// A drag pans from anywhere in the view, also from a part of the content
// that takes presses (a node, a button): once it has moved past the
// application's drag distance the press is withdrawn from that part, so it
// is no tap; a press released without moving that far stays one. Parts
// that drag for themselves (text fields, selectable text, inner scroll
// areas, sliders) keep their drags. The wheel and the scrollbars work as
// usual.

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

signals:
    // The user dragged the content to another place.
    void panned();

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fitContent();
    void watchPointer(QObject *object);
    // Whether a pointer event on the viewport or the content was the pan's.
    bool panEvent(QWidget *target, QEvent *event);
    void withdrawPress(QWidget *target);

    QWidget *m_frame;
    QWidget *m_child = nullptr;
    bool m_horizontal = false;
    // The press and the last point the content was moved to, in global
    // coordinates.
    std::optional<QPointF> m_pressAt;
    quint64 m_pressTime = 0;
    QPointF m_lastAt;
    bool m_panning = false;
    bool m_withdrawing = false;
};

} // namespace corvida
