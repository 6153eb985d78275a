#pragma once

// What a registered teacher sees until an administrator, or a subject
// administrator of a matching label, approves the account: an explanation,
// logout and quit. English only.

#include "db/tables_accounts.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QToolButton;

namespace corvida {

class AppBar;
class AppContext;
class AuthController;

class TeacherPendingPage : public QWidget {
    Q_OBJECT

public:
    // `role` is the signed-in user's role as the sign-in routing saw it;
    // "teacher_rejected" shows the rejected form, anything else the pending
    // one. `username` greets until the page is first shown; from then on it
    // follows the sign-in controller.
    TeacherPendingPage(AppContext &context, const QString &role, const QString &username, QWidget *parent = nullptr);

    bool isRejected() const { return m_rejected; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    AppContext *m_context;
    bool m_rejected;
    QString m_username;
    AppBar *m_bar;
    QToolButton *m_logout;
    QLabel *m_greeting;
    QLabel *m_explanation;
    QPointer<AuthController> m_auth;
    bool m_attached = false;
};

} // namespace corvida
