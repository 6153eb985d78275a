#include "ui/widgets/pan_scroll_view.h"

#include <QApplication>
#include <QChildEvent>
#include <QAbstractSlider>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QScrollBar>
#include <QVBoxLayout>

#include <utility>

namespace corvida {

namespace {

// A press of the eraser end of a pen never pans; every other pointer does
// (mouse, touchpad, finger, pen), as Qt delivers them all as mouse events
// when nobody takes their own events.
bool pansWith(const QMouseEvent *event)
{
    const QPointingDevice *device = event->pointingDevice();
    return !(device && device->pointerType() == QPointingDevice::PointerType::Eraser);
}

// Parts whose own drags mean something else (selecting text, scrolling
// their own content, moving a slider) keep them.
bool dragsItself(const QWidget *widget)
{
    if (qobject_cast<const QAbstractScrollArea *>(widget) || qobject_cast<const QAbstractSlider *>(widget)
        || qobject_cast<const QLineEdit *>(widget)) {
        return true;
    }
    const auto *label = qobject_cast<const QLabel *>(widget);
    return label && (label->textInteractionFlags() & Qt::TextSelectableByMouse);
}

} // namespace

PanScrollView::PanScrollView(QWidget *child, bool horizontal, QMargins padding, QWidget *parent)
    : QScrollArea(parent)
    , m_frame(new QWidget())
{
    setObjectName(QStringLiteral("pan_scroll_view"));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *layout = new QVBoxLayout(m_frame);
    layout->setContentsMargins(padding);
    // The view sizes the frame itself (fitContent).
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    setWidget(m_frame);
    // Content that changes its size later (a graph once loaded) re-fits;
    // pointer events anywhere inside may start a pan.
    watchPointer(viewport());
    setWidgetResizable(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setHorizontal(horizontal);
    setChild(child);
}

void PanScrollView::setChild(QWidget *child)
{
    auto *layout = static_cast<QVBoxLayout *>(m_frame->layout());
    if (m_child) {
        layout->removeWidget(m_child);
        m_child->deleteLater();
    }
    m_child = child;
    if (child) {
        layout->addWidget(child);
    }
    fitContent();
}

void PanScrollView::setHorizontal(bool horizontal)
{
    if (horizontal == m_horizontal && horizontalScrollBarPolicy() != Qt::ScrollBarAsNeeded) {
        return;
    }
    m_horizontal = horizontal;
    setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    horizontalScrollBar()->setValue(0);
    fitContent();
}

void PanScrollView::setPadding(QMargins padding)
{
    m_frame->layout()->setContentsMargins(padding);
    fitContent();
}

QMargins PanScrollView::padding() const
{
    return m_frame->layout()->contentsMargins();
}

void PanScrollView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    fitContent();
}

bool PanScrollView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_frame && event->type() == QEvent::LayoutRequest) {
        fitContent();
    }
    if (event->type() == QEvent::ChildAdded) {
        watchPointer(static_cast<QChildEvent *>(event)->child());
    }
    if (watched->isWidgetType() && panEvent(static_cast<QWidget *>(watched), event)) {
        return true;
    }
    return QScrollArea::eventFilter(watched, event);
}

void PanScrollView::watchPointer(QObject *object)
{
    if (!object->isWidgetType() || dragsItself(static_cast<QWidget *>(object))) {
        return;
    }
    object->installEventFilter(this);
    for (QObject *child : object->children()) {
        watchPointer(child);
    }
}

void PanScrollView::fitContent()
{
    // Without the horizontal axis the content is as wide as the view; with
    // it, as wide as it asks to be (at least the view). Its height is what
    // it asks for at that width, at least the view's.
    const QSize available = viewport()->size();
    m_frame->layout()->activate();
    const QSize wanted = m_frame->sizeHint().expandedTo(m_frame->minimumSizeHint());
    const int width = m_horizontal ? std::max(wanted.width(), available.width()) : available.width();
    const int heightAtWidth = m_frame->hasHeightForWidth() ? m_frame->heightForWidth(width) : wanted.height();
    const int height = std::max(heightAtWidth, available.height());
    const int vertical = verticalScrollBar()->value();
    const int sideways = horizontalScrollBar()->value();
    m_frame->resize(width, height);
    verticalScrollBar()->setValue(vertical);
    horizontalScrollBar()->setValue(m_horizontal ? sideways : 0);
}

bool PanScrollView::panEvent(QWidget *target, QEvent *event)
{
    if (m_withdrawing) {
        return false;
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton || !pansWith(mouse)) {
            return false;
        }
        // Seen once by each widget the press passes on its way up.
        if (!m_pressAt || *m_pressAt != mouse->globalPosition() || m_pressTime != mouse->timestamp()) {
            m_pressAt = mouse->globalPosition();
            m_pressTime = mouse->timestamp();
            m_lastAt = *m_pressAt;
            m_panning = false;
        }
        // The view itself takes a press nothing inside took.
        if (target == viewport()) {
            mouse->accept();
            return true;
        }
        return false;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!m_pressAt || !(mouse->buttons() & Qt::LeftButton)) {
            return false;
        }
        const QPointF at = mouse->globalPosition();
        if (!m_panning) {
            if ((at - *m_pressAt).manhattanLength() < QApplication::startDragDistance()) {
                return false;
            }
            m_panning = true;
            withdrawPress(target);
        }
        const QPoint delta = (at - m_lastAt).toPoint();
        m_lastAt += QPointF(delta);
        verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
        if (m_horizontal) {
            horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta.x());
        }
        emit panned();
        mouse->accept();
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton || !m_pressAt) {
            return false;
        }
        const bool panned = std::exchange(m_panning, false);
        m_pressAt.reset();
        if (panned || target == viewport()) {
            mouse->accept();
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

void PanScrollView::withdrawPress(QWidget *target)
{
    if (target == viewport() || target == m_frame) {
        return;
    }
    // A release far outside ends the press of whatever inside took it
    // (a button lets go, a node is no tap) before the pan goes on.
    const QPointF away(-1e6, -1e6);
    QMouseEvent release(QEvent::MouseButtonRelease, away, away, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    m_withdrawing = true;
    QApplication::sendEvent(target, &release);
    m_withdrawing = false;
}

} // namespace corvida
