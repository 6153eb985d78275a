#pragma once

// The page stack: the home page at the bottom (replaced by the sign-in
// routing), other pages pushed above it. Back keys, the mouse's back button
// and the pages' back buttons all go through requestBack(), which the
// study-mode exit guard may refuse.

#include <QStackedWidget>

#include <functional>

namespace corvida {

class PageNavigator : public QStackedWidget {
    Q_OBJECT

public:
    // Decides a back request: true lets the top page go.
    using BackGuard = std::function<bool()>;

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

    void setBackGuard(BackGuard guard) { m_guard = std::move(guard); }
    // A back or pop request of the user: passes the guard, then pops.
    // Returns whether a page was popped.
    bool requestBack();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QWidget *m_home = nullptr;
    BackGuard m_guard;
};

} // namespace corvida
