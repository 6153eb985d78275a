/*
 * Walks the user through password recovery in two modal dialogs: the first requests a code for an
 * email address, the second submits that code with a new password. runPasswordRecovery() opens
 * them in turn, carries the email from one to the other and shows a snack bar on the page after
 * each accepted step. A dialog accepts itself only when AuthController reports success; on a
 * refusal it stays open with the reason in its error label. m_busy keeps a second request from
 * starting during a wait, and guarded pointers are checked after it, since the dialog or page may
 * be gone.
 */
#include "ui/pages/password_recovery_dialogs.h"

#include "common/async.h"
#include "state/auth_controller.h"
#include "ui/shell/dialog_wait.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/shell/theme.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace corvida {

namespace {

constexpr int kDialogWidth = 440;

QLabel *errorLabel(const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    // Messages are shown literally, so any markup characters in them are not interpreted.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, themeColors().errorText);
    label->setPalette(palette);
    // Takes no room in the column until setError() gives it a text.
    label->hide();
    return label;
}

QLineEdit *field(const QString &objectName, QWidget *parent, QLineEdit::EchoMode echo = QLineEdit::Normal)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(objectName);
    edit->setEchoMode(echo);
    return edit;
}

QLabel *caption(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The column both dialogs share: the heading and the wrapped intro over the
// dialog's fields.
QVBoxLayout *formColumn(QDialog *dialog, QLabel *heading, QLabel *intro)
{
    dialog->setModal(true);
    dialog->setMinimumWidth(kDialogWidth);
    intro->setWordWrap(true);
    // Constructing the layout on the dialog installs it there; callers append their fields to the
    // returned column, then the buttons.
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->addWidget(heading);
    layout->addSpacing(8);
    layout->addWidget(intro);
    layout->addSpacing(12);
    return layout;
}

// Cancel and the dialog's action at the column's foot. Enter acts only
// through the fields' own signals, so it cannot fire a button twice.
void addFormButtons(QDialog *dialog, QVBoxLayout *layout, QPushButton *cancel, QPushButton *action)
{
    // Push buttons in a dialog are auto-default unless told otherwise, and QDialog clicks such a
    // button on Enter. The fields' returnPressed handlers already start the action, so it would be
    // triggered a second time.
    cancel->setAutoDefault(false);
    action->setAutoDefault(false);
    auto *buttons = new QDialogButtonBox(dialog);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    // Clicking the action must not close the dialog by itself: the coroutine behind it calls
    // accept() only after the server call succeeded.
    buttons->addButton(action, QDialogButtonBox::ActionRole);
    layout->addSpacing(8);
    layout->addWidget(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
}

} // namespace

RecoveryRequestDialog::RecoveryRequestDialog(AuthController *auth, QWidget *context)
    : PageDialog(context, "recovery_request_dialog"_dialog, Placement::Centre, /*dismissOnBarrier=*/false)
    , m_auth(auth)
    , m_heading(makeDialogHeading(this))
    , m_intro(caption(this))
    , m_emailLabel(caption(this))
    , m_email(field(QStringLiteral("recovery_email"), this))
    , m_error(errorLabel(QStringLiteral("recovery_email_error"), this))
    , m_cancel(new QPushButton(this))
    , m_send(new QPushButton(this))
{
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_cancel->setObjectName(QStringLiteral("recovery_cancel_button"));
    m_send->setObjectName(QStringLiteral("send_recovery_button"));

    QVBoxLayout *layout = formColumn(this, m_heading, m_intro);
    layout->addWidget(m_emailLabel);
    layout->addWidget(m_email);
    layout->addWidget(m_error);
    addFormButtons(this, layout, m_cancel, m_send);

    // The button and Enter in the field start the same coroutine, whose busy check lets only one
    // of them through at a time.
    connect(m_send, &QPushButton::clicked, this, [this] { runDetached(send(), QStringLiteral("Recovery request")); });
    connect(m_email, &QLineEdit::returnPressed, this,
            [this] { runDetached(send(), QStringLiteral("Recovery request")); });
    // The captions and buttons were created without text; this fills them, and changeEvent()
    // repeats it when the language changes.
    retranslate();
}

void RecoveryRequestDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    PageDialog::changeEvent(event);
}

void RecoveryRequestDialog::retranslate()
{
    setWindowTitle(tr("Send recovery email"));
    // Set before the heading, which takes its text from the window title.
    m_heading->setText(windowTitle());
    m_intro->setText(
        tr("Enter the recovery email for this account. If it exists, a 6-digit recovery code will be sent."));
    m_emailLabel->setText(tr("Recovery Email"));
    m_cancel->setText(tr("Cancel"));
    m_send->setText(tr("Send recovery email"));
}

void RecoveryRequestDialog::setBusy(bool busy)
{
    // Disabling the buttons is not enough, since Enter in the email field still calls send(); the
    // flag is what send() tests.
    m_busy = busy;
    m_cancel->setEnabled(!busy);
    m_send->setEnabled(!busy);
}

void RecoveryRequestDialog::setError(const QString &error)
{
    m_error->setText(error);
    // An empty text hides the label, so setError(QString()) is how an earlier error is cleared.
    m_error->setVisible(!error.isEmpty());
}

QCoro::Task<void> RecoveryRequestDialog::send()
{
    if (m_busy || !m_auth) {
        co_return;
    }
    // Blanks around a pasted address are dropped, and an entry of blanks alone counts as empty.
    const QString email = m_email->text().trimmed();
    if (email.isEmpty()) {
        setError(tr("Recovery email is required."));
        co_return;
    }
    // There is no wait between the busy check and this line, so two quick triggers cannot both
    // pass the check.
    setBusy(true);
    setError(QString());
    QPointer<RecoveryRequestDialog> self(this);
    // Kept in the coroutine's own frame so it can still be tested after the wait, when the
    // controller may be gone.
    QPointer<AuthController> auth = m_auth;
    bool sent = false;
    try {
        QCoro::Task<bool> request = auth->requestRecovery(email);
        sent = co_await std::move(request);
    } catch (...) {
        // A thrown error leaves the dialog open with its buttons enabled for another try, then
        // travels on to the caller. If the dialog is gone, there is nothing to restore.
        if (self) {
            self->setBusy(false);
        }
        throw;
    }
    if (!self) {
        co_return;
    }
    if (sent) {
        // Stored before accept(), because runPasswordRecovery() reads the email in its handler for
        // the accepted signal.
        m_sentEmail = email;
        accept();
        co_return;
    }
    setBusy(false);
    // Reached only when the call returned false. The controller's last error gives the reason; if
    // the controller is gone or has none, the general text is used.
    const std::optional<QString> reason = auth ? auth->lastError() : std::nullopt;
    setError(reason.value_or(tr("Request failed")));
}

PasswordResetDialog::PasswordResetDialog(AuthController *auth, const QString &email, QWidget *context)
    : PageDialog(context, "password_reset_dialog"_dialog, Placement::Centre, /*dismissOnBarrier=*/false)
    , m_auth(auth)
    , m_heading(makeDialogHeading(this))
    , m_intro(caption(this))
    , m_emailLabel(caption(this))
    , m_email(field(QStringLiteral("reset_email"), this))
    , m_codeLabel(caption(this))
    , m_code(field(QStringLiteral("reset_code"), this))
    , m_error(errorLabel(QStringLiteral("reset_error"), this))
    , m_newPasswordLabel(caption(this))
    , m_newPassword(field(QStringLiteral("reset_new_password"), this, QLineEdit::Password))
    , m_confirmLabel(caption(this))
    , m_confirm(field(QStringLiteral("reset_confirm_password"), this, QLineEdit::Password))
    , m_cancel(new QPushButton(this))
    , m_reset(new QPushButton(this))
{
    // Only a starting value: the field stays editable, and submit() sends what it holds at that
    // moment.
    m_email->setText(email);
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_cancel->setObjectName(QStringLiteral("reset_cancel_button"));
    m_reset->setObjectName(QStringLiteral("reset_password_button"));

    QVBoxLayout *layout = formColumn(this, m_heading, m_intro);
    for (auto [label, edit] : {std::pair{m_emailLabel, m_email}, std::pair{m_codeLabel, m_code}}) {
        layout->addWidget(label);
        layout->addWidget(edit);
    }
    // One label serves every error of this dialog, including those about the passwords below it.
    layout->addWidget(m_error);
    for (auto [label, edit] : {std::pair{m_newPasswordLabel, m_newPassword}, std::pair{m_confirmLabel, m_confirm}}) {
        layout->addWidget(label);
        layout->addWidget(edit);
    }
    addFormButtons(this, layout, m_cancel, m_reset);

    connect(m_reset, &QPushButton::clicked, this, [this] { runDetached(submit(), QStringLiteral("Password reset")); });
    // Enter submits from the last field only; the other three fields have no such connection.
    connect(m_confirm, &QLineEdit::returnPressed, this,
            [this] { runDetached(submit(), QStringLiteral("Password reset")); });
    retranslate();
}

void PasswordResetDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    PageDialog::changeEvent(event);
}

void PasswordResetDialog::retranslate()
{
    setWindowTitle(tr("Reset password"));
    m_heading->setText(windowTitle());
    m_intro->setText(tr("If you do not see the recovery email, check Spam."));
    m_emailLabel->setText(tr("Recovery Email"));
    m_codeLabel->setText(tr("Recovery Code"));
    m_newPasswordLabel->setText(tr("New password"));
    m_confirmLabel->setText(tr("Confirm new password"));
    m_cancel->setText(tr("Cancel"));
    m_reset->setText(tr("Reset password"));
}

void PasswordResetDialog::setBusy(bool busy)
{
    // Tested by submit(), because Enter in the confirmation field gets past the disabled button.
    m_busy = busy;
    m_cancel->setEnabled(!busy);
    m_reset->setEnabled(!busy);
}

void PasswordResetDialog::setError(const QString &error)
{
    m_error->setText(error);
    m_error->setVisible(!error.isEmpty());
}

QCoro::Task<void> PasswordResetDialog::submit()
{
    if (m_busy || !m_auth) {
        co_return;
    }
    const QString email = m_email->text().trimmed();
    const QString code = m_code->text().trimmed();
    // Unlike the email and code, the password is taken exactly as typed, because blanks at its
    // ends are part of it. The checks below run from top to bottom and stop at the first failure,
    // so one message shows at a time.
    const QString newPassword = m_newPassword->text();
    if (email.isEmpty()) {
        setError(tr("Recovery email is required."));
        co_return;
    }
    if (code.isEmpty()) {
        setError(tr("Recovery code is required."));
        co_return;
    }
    // Trimming serves this test only: three spaces are refused, while " abc " passes and is sent
    // with both spaces.
    if (newPassword.trimmed().isEmpty()) {
        setError(tr("Password is required."));
        co_return;
    }
    // An exact comparison, so "abc" and "abc " do not match, nor do "abc" and "Abc".
    if (newPassword != m_confirm->text()) {
        setError(tr("Passwords do not match."));
        co_return;
    }
    setBusy(true);
    setError(QString());
    QPointer<PasswordResetDialog> self(this);
    QPointer<AuthController> auth = m_auth;
    bool reset = false;
    try {
        // The request uses the local copies taken above, so typing in the fields during the wait
        // does not change what is sent.
        QCoro::Task<bool> request = auth->resetPassword(email, code, newPassword);
        reset = co_await std::move(request);
    } catch (...) {
        // As in send(), the buttons come back for another try and the error goes on to the caller.
        if (self) {
            self->setBusy(false);
        }
        throw;
    }
    // Past this point members are used directly, which is valid only while the dialog exists.
    if (!self) {
        co_return;
    }
    if (reset) {
        accept();
        co_return;
    }
    setBusy(false);
    const std::optional<QString> reason = auth ? auth->lastError() : std::nullopt;
    setError(reason.value_or(tr("Request failed")));
}

QCoro::Task<void> runPasswordRecovery(QWidget *page, AuthController *auth)
{
    // Used in place of `page` after each wait, as the page may be deleted while a dialog is open.
    QPointer<QWidget> owner(page);
    auto *request = new RecoveryRequestDialog(auth, page);
    // Taken as it closes: the dialog is gone after the wait.
    auto email = std::make_shared<QString>();
    // The string is shared between this handler and the coroutine, so the email survives the
    // dialog. It is filled only on acceptance; a cancelled dialog leaves it empty, and the check
    // below then returns before it is read.
    QObject::connect(request, &QDialog::accepted, request, [request, email] { *email = request->email(); });
    QCoro::Task<int> requesting = request->openAndWait();
    const int requested = co_await std::move(requesting);
    // Cancelling ends the flow without a message. So does a page that is no longer shown, which
    // keeps the second dialog from opening over a different page.
    if (requested != QDialog::Accepted || !PageNavigator::isShown(owner)) {
        co_return;
    }
    // A free function has no tr() of its own, so the dialog class supplies the translation
    // context; moving the text to another class would detach it from its existing translations.
    SnackBarHost::show(owner, RecoveryRequestDialog::tr("If that recovery email exists, a 6-digit recovery code has "
                                                        "been sent. If you do not see it, check Spam."));

    auto *resetDialog = new PasswordResetDialog(auth, *email, owner);
    QCoro::Task<int> resetting = resetDialog->openAndWait();
    const int reset = co_await std::move(resetting);
    // The same test as after the first dialog: the final message needs both a successful reset and
    // a page still on view.
    if (reset != QDialog::Accepted || !PageNavigator::isShown(owner)) {
        co_return;
    }
    SnackBarHost::show(owner,
                       PasswordResetDialog::tr("Password reset. Log in with your username and new password."));
}

} // namespace corvida
