#pragma once

// The bar across the top of every page: a back arrow on pages pushed above
// the home page, a title and the page's actions, the last of which is the
// Close button that runs the quit flow.

#include <QList>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace corvida {

class AppContext;

// Runs AppQuitFlow::handleQuit for `context`, a widget of the app `app`
// (none on the start-up screen); a click while a quit or logout is under
// way brings that one forward instead. Its tooltip is
// "Close" (Chinese under the Chinese UI; English where no localisation is
// installed, as on the start-up screen).
class CloseButton : public QToolButton {
    Q_OBJECT

public:
    CloseButton(QWidget *context, AppContext *app, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    // The widget it acts for: its context while that exists, else itself.
    QWidget *actingFor();
    // Guarded: a button may outlive the widget it was built for (it is
    // reparented into the app bar), and then acts for itself.
    QPointer<QWidget> m_context;
    AppContext *m_app;
};

// The given actions in their order followed by one Close button for
// `context` of `app`; the given list is left as it is.
QList<QWidget *> buildAppBarActionsWithClose(QWidget *context, AppContext *app, const QList<QWidget *> &actions = {});

class AppBar : public QWidget {
    Q_OBJECT

public:
    explicit AppBar(QWidget *parent = nullptr);

    // Shown as plain text.
    void setTitle(const QString &title);
    QString title() const;
    // Replaces the actions; the bar takes them over.
    void setActions(const QList<QWidget *> &actions);
    // The back arrow in front of the title asks the navigator holding the
    // bar's page to go back. It shows by itself whenever the page is pushed
    // above the home page; this shows it elsewhere too.
    void setBackButtonVisible(bool visible);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void retranslate();
    void updateBackButton();

    QToolButton *m_back;
    bool m_backWanted = false;
    QLabel *m_title;
    QHBoxLayout *m_actions;
};

} // namespace corvida
