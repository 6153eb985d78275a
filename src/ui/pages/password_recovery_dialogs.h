#pragma once

// Password recovery from the welcome page: the first dialog asks the server
// to mail a six-digit recovery code, the second sets a new password with it.
// Both show their errors under a field and stay open until they succeed or
// are cancelled (a tap beside them keeps them open); they lie inside the
// window over the page; neither signs anybody in.

#include "ui/widgets/page_dialogs.h"

#include <QPointer>

#include <QCoroTask>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvida {

class AuthController;

// Closes accepted once the server took the request; email() is then the
// address sent (trimmed).
class RecoveryRequestDialog : public PageDialog {
    Q_OBJECT

public:
    RecoveryRequestDialog(AuthController *auth, QWidget *context);

    QString email() const { return m_sentEmail; }
    QLineEdit *emailField() const { return m_email; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void setBusy(bool busy);
    void setError(const QString &error);
    QCoro::Task<void> send();

    QPointer<AuthController> m_auth;
    QLabel *m_heading;
    QLabel *m_intro;
    QLabel *m_emailLabel;
    QLineEdit *m_email;
    QLabel *m_error;
    QPushButton *m_cancel;
    QPushButton *m_send;
    bool m_busy = false;
    QString m_sentEmail;
};

// Closes accepted once the password was reset.
class PasswordResetDialog : public PageDialog {
    Q_OBJECT

public:
    PasswordResetDialog(AuthController *auth, const QString &email, QWidget *context);

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void setBusy(bool busy);
    void setError(const QString &error);
    QCoro::Task<void> submit();

    QPointer<AuthController> m_auth;
    QLabel *m_heading;
    QLabel *m_intro;
    QLabel *m_emailLabel;
    QLineEdit *m_email;
    QLabel *m_codeLabel;
    QLineEdit *m_code;
    QLabel *m_error;
    QLabel *m_newPasswordLabel;
    QLineEdit *m_newPassword;
    QLabel *m_confirmLabel;
    QLineEdit *m_confirm;
    QPushButton *m_cancel;
    QPushButton *m_reset;
    bool m_busy = false;
};

// Runs both dialogs over `page`: the request, its snack bar, then the reset
// and its snack bar. Cancelling either ends the recovery quietly.
QCoro::Task<void> runPasswordRecovery(QWidget *page, AuthController *auth);

} // namespace corvida
