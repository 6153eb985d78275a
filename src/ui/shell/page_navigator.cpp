#include "ui/shell/page_navigator.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QShortcut>

namespace corvida {

PageNavigator::PageNavigator(QWidget *parent)
    : QStackedWidget(parent)
{
    setObjectName(QStringLiteral("page_navigator"));
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { requestBack(); });
    auto *back = new QShortcut(QKeySequence(QKeySequence::Back), this);
    back->setContext(Qt::WidgetWithChildrenShortcut);
    connect(back, &QShortcut::activated, this, [this] { requestBack(); });
    // The mouse's back button is watched on its way to any widget of the
    // pages: a child that takes every button (a text view of the chat) would
    // keep its release from ever reaching the navigator.
    qApp->installEventFilter(this);
}

void PageNavigator::setHome(QWidget *page)
{
    QWidget *old = m_home;
    m_home = page;
    insertWidget(0, page);
    if (old) {
        removeWidget(old);
        old->deleteLater();
    }
    setCurrentIndex(count() - 1);
}

void PageNavigator::push(QWidget *page)
{
    addWidget(page);
    setCurrentWidget(page);
}

bool PageNavigator::pop()
{
    if (count() <= 1) {
        return false;
    }
    QWidget *page = widget(count() - 1);
    // The page below is shown before the top one is taken away, so that a
    // focus inside the top page moves to it: taken away first, the focus
    // would go with it and no key (Escape) would reach the pages any more.
    setCurrentIndex(count() - 2);
    removeWidget(page);
    page->deleteLater();
    return true;
}

bool PageNavigator::isShown(const QWidget *widget)
{
    if (!widget) {
        return false;
    }
    for (const QWidget *at = widget; at; at = at->parentWidget()) {
        if (const auto *navigator = qobject_cast<const PageNavigator *>(at->parentWidget())) {
            return navigator->indexOf(const_cast<QWidget *>(at)) >= 0;
        }
    }
    return true;
}

PageNavigator *PageNavigator::of(const QWidget *widget)
{
    for (const QWidget *at = widget; at; at = at->parentWidget()) {
        if (auto *navigator = qobject_cast<PageNavigator *>(at->parentWidget())) {
            return navigator->indexOf(const_cast<QWidget *>(at)) >= 0 ? navigator : nullptr;
        }
    }
    return nullptr;
}

bool PageNavigator::pushFrom(const QWidget *from, QWidget *page)
{
    PageNavigator *navigator = of(from);
    if (!navigator) {
        delete page;
        return false;
    }
    navigator->push(page);
    return true;
}

QWidget *PageNavigator::top() const
{
    return count() > 0 ? widget(count() - 1) : nullptr;
}

bool PageNavigator::isAboveHome(const QWidget *widget)
{
    for (const QWidget *at = widget; at; at = at->parentWidget()) {
        if (const auto *navigator = qobject_cast<const PageNavigator *>(at->parentWidget())) {
            // The home page sits at the bottom and pops never take it.
            return navigator->indexOf(const_cast<QWidget *>(at)) > 0;
        }
    }
    return false;
}

bool PageNavigator::requestBack()
{
    if (pop()) {
        return true;
    }
    if (m_rootBack) {
        m_rootBack();
    }
    return false;
}

void PageNavigator::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Back) {
        requestBack();
        return;
    }
    QStackedWidget::keyPressEvent(event);
}

bool PageNavigator::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::BackButton && watched->isWidgetType()) {
        auto *widget = static_cast<QWidget *>(watched);
        // Only over this navigator or its pages (the nearest navigator of a
        // nested stack); a dialog over the window is none of them.
        const auto *navigator = qobject_cast<const PageNavigator *>(widget);
        if ((navigator ? navigator : of(widget)) == this) {
            requestBack();
            return true;
        }
    }
    return QStackedWidget::eventFilter(watched, event);
}

} // namespace corvida
