// The drag-to-pan scroll view: drags by pointer kind, the horizontal axis
// switched on and off, scrollbars and padding.

#include "ui/widgets/pan_scroll_view.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <memory>

namespace corvida {
namespace {

QWidget *bigContent()
{
    auto *content = new QWidget();
    content->setMinimumSize(2000, 1500);
    return content;
}

// Presses the left button at `from`, moves to `to` and releases, as `device`.
void drag(PanScrollView &view, QPoint from, QPoint to,
          const QPointingDevice *device = QPointingDevice::primaryPointingDevice())
{
    QWidget *target = view.viewport()->childAt(from);
    if (!target) {
        target = view.viewport();
    }
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        const QPoint local = target->mapFrom(view.viewport(), at);
        QMouseEvent event(type, local, target->mapToGlobal(local), button, buttons, Qt::NoModifier, device);
        QApplication::sendEvent(target, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

std::unique_ptr<PanScrollView> shownView(bool horizontal)
{
    auto view = std::make_unique<PanScrollView>(bigContent(), horizontal, QMargins(16, 16, 16, 16));
    view->resize(400, 300);
    view->show();
    QApplication::processEvents();
    return view;
}

TEST(PanScrollViewTest, ALeftDragPansBothAxesOrOnlyVerticallyWithoutTheHorizontalAxis)
{
    for (const bool horizontal : {true, false}) {
        SCOPED_TRACE(horizontal);
        auto view = shownView(horizontal);
        drag(*view, QPoint(200, 200), QPoint(120, 90));
        EXPECT_EQ(view->verticalScrollBar()->value(), 110);
        EXPECT_EQ(view->horizontalScrollBar()->value(), horizontal ? 80 : 0);
        EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_EQ(view->horizontalScrollBarPolicy(), horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    }
}

TEST(PanScrollViewTest, AnEraserDragDoesNothingWhileAPenDragPans)
{
    const QPointingDevice eraser(QStringLiteral("test eraser"), 9001, QInputDevice::DeviceType::Stylus,
                                 QPointingDevice::PointerType::Eraser, QInputDevice::Capability::Position, 1, 3);
    const QPointingDevice pen(QStringLiteral("test pen"), 9002, QInputDevice::DeviceType::Stylus,
                              QPointingDevice::PointerType::Pen, QInputDevice::Capability::Position, 1, 3);
    auto view = shownView(true);
    drag(*view, QPoint(200, 200), QPoint(100, 100), &eraser);
    EXPECT_EQ(view->verticalScrollBar()->value(), 0);
    EXPECT_EQ(view->horizontalScrollBar()->value(), 0);
    drag(*view, QPoint(200, 200), QPoint(100, 100), &pen);
    EXPECT_EQ(view->verticalScrollBar()->value(), 100);
    EXPECT_EQ(view->horizontalScrollBar()->value(), 100);
}

TEST(PanScrollViewTest, ADragFromAButtonPansWithoutClickingItAndATextFieldKeepsItsDrags)
{
    auto *content = bigContent();
    auto *button = new QPushButton(QStringLiteral("Open"), content);
    button->setGeometry(150, 150, 120, 40);
    auto *field = new QLineEdit(QStringLiteral("some text to select"), content);
    field->setGeometry(150, 250, 200, 30);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    PanScrollView view(content, true, QMargins(16, 16, 16, 16));
    view.resize(400, 300);
    view.show();
    QApplication::processEvents();
    const QPoint onButton = button->mapTo(view.viewport(), QPoint(60, 20));

    drag(view, onButton, onButton + QPoint(1, 1)); // within the drag distance: a click
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);
    drag(view, onButton, onButton - QPoint(40, 60));
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(button->isDown());
    EXPECT_EQ(view.horizontalScrollBar()->value(), 40);
    EXPECT_EQ(view.verticalScrollBar()->value(), 60);

    const QPoint fieldNow = field->mapTo(view.viewport(), QPoint(20, 15));
    drag(view, fieldNow, fieldNow + QPoint(100, 0));
    EXPECT_EQ(view.horizontalScrollBar()->value(), 40);
    EXPECT_TRUE(field->hasSelectedText());
}

TEST(PanScrollViewTest, SwitchingTheHorizontalAxisOffAndOnResetsXAndKeepsY)
{
    auto view = shownView(true);
    view->horizontalScrollBar()->setValue(300);
    view->verticalScrollBar()->setValue(400);
    view->setHorizontal(false);
    QApplication::processEvents();
    EXPECT_EQ(view->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(view->verticalScrollBar()->value(), 400);
    EXPECT_EQ(view->widget()->width(), view->viewport()->width());
    view->setHorizontal(true);
    QApplication::processEvents();
    EXPECT_EQ(view->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(view->verticalScrollBar()->value(), 400);
    EXPECT_EQ(view->widget()->width(), 2032);
}

TEST(PanScrollViewTest, SmallContentDoesNotScrollAndKeepsItsPadding)
{
    auto *content = new QWidget();
    content->setMinimumSize(100, 80);
    PanScrollView view(content, true, QMargins(10, 20, 30, 40));
    view.resize(400, 300);
    view.show();
    QApplication::processEvents();
    EXPECT_EQ(view.verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(view.horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(content->geometry().topLeft(), QPoint(10, 20));
    drag(view, QPoint(200, 200), QPoint(100, 100));
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);
}

} // namespace
} // namespace corvida
