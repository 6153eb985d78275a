#pragma once

// The page stack: the home page at the bottom (replaced by the sign-in
// routing), other pages pushed above it. Back keys, the mouse's back button
// and the pages' back arrows all go through requestBack(): above the home
// page it pops; at the home page, where back would leave the app, it asks
// the root back handler (the study-mode exit guard).

#include <QStackedWidget>

#include <functional>

namespace corvida {

class PageNavigator : public QStackedWidget {
    Q_OBJECT

public:
    // Answers a back request at the home page, which no page handles.
    using RootBackHandler = std::function<void()>;

    explicit PageNavigator(QWidget *parent = nullptr);

    // Replaces the home page; pages pushed above it stay.
    void setHome(QWidget *page);
    QWidget *home() const { return m_home; }
    void push(QWidget *page);
    // Removes and deletes the top page; the home page is never popped.
    bool pop();
    QWidget *top() const;
    int depth() const { return count(); }

    // Whether `widget` is still shown as a page or inside one: it exists and
    // the page it belongs to is still on a navigator's stack. A widget under
    // no navigator counts as shown while it exists.
    static bool isShown(const QWidget *widget);
    // The navigator `widget` is shown in (its nearest one), none when it is
    // not on a page stack.
    static PageNavigator *of(const QWidget *widget);
    // Pushes `page` on the navigator of `from`. Without one the page is
    // deleted and false returned, so a page opened from a closed one leaks
    // nothing.
    static bool pushFrom(const QWidget *from, QWidget *page);
    // Whether `widget` is on, or inside, a page pushed above a navigator's
    // home page.
    static bool isAboveHome(const QWidget *widget);

    void setRootBackHandler(RootBackHandler handler) { m_rootBack = std::move(handler); }
    // A back or pop request of the user: pops the top page, or at the home
    // page hands the request to the root back handler. Returns whether a
    // page was popped.
    bool requestBack();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *m_home = nullptr;
    RootBackHandler m_rootBack;
};

} // namespace corvida
