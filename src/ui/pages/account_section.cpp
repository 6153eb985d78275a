/*
 * Shows the signed-in user's masked recovery email and runs the dialogs that change that email,
 * the user's own password, a student's password and the remote control PIN. showUser sets who the
 * section is for and starts the profile load, whose state showProfile turns into a progress bar,
 * an error or the address. A button click starts a coroutine that builds an AccountFormDialog and
 * waits for it to close; the confirming button starts a second coroutine that checks the fields,
 * does the work and accepts the dialog. Because the section or dialog may go while a coroutine
 * waits, both are held by QPointer and tested again afterwards.
 */
#include "ui/pages/account_section.h"

#include "common/async.h"
#include "common/errors.h"
#include "db/app_database.h"
#include "db/query_stream.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/local_password_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "ui/pages/settings_widgets.h"
#include "ui/shell/app_context.h"
#include "ui/shell/dialog_wait.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace corvida {

// A dialog of labelled fields with Cancel and a confirming button; its
// saving flag disables both buttons.
class AccountFormDialog : public PageDialog {
public:
    // Builds only the title. Callers then add fields, notes, an error line and finally the buttons
    // in the order they should appear, as each call appends to the end of m_column.
    AccountFormDialog(QWidget *context, DialogName name, const QString &title)
        : PageDialog(context, name)
        , m_column(new QVBoxLayout(this))
    {
        m_column->setContentsMargins(24, 20, 24, 16);
        m_column->setSpacing(8);
        auto *heading = new QLabel(title, this);
        heading->setObjectName(QStringLiteral("dialog_title"));
        heading->setTextFormat(Qt::PlainText);
        QFont font = heading->font();
        font.setPointSizeF(font.pointSizeF() * 1.3);
        heading->setFont(font);
        m_column->addWidget(heading);
        setMinimumWidth(420);
    }

    // The object name is how the submit coroutines find the field again through fieldOf, so a name
    // changed here by a caller must change in its submit coroutine too; a name that isn't found
    // gives a null pointer there.
    QLineEdit *addField(const QString &objectName, const QString &caption, bool obscured)
    {
        addLabel(caption);
        auto *field = new QLineEdit(this);
        field->setObjectName(objectName);
        if (obscured) {
            field->setEchoMode(QLineEdit::Password);
        }
        m_column->addWidget(field);
        return field;
    }
    QComboBox *addDropdown(const QString &objectName, const QString &caption)
    {
        addLabel(caption);
        auto *combo = new QComboBox(this);
        combo->setObjectName(objectName);
        m_column->addWidget(combo);
        return combo;
    }
    // The error line under the last field.
    void addErrorLine(const QString &objectName)
    {
        m_error = new QLabel(this);
        m_error->setObjectName(objectName);
        m_error->setTextFormat(Qt::PlainText);
        m_error->setWordWrap(true);
        setErrorColour(m_error, true);
        // Stays hidden, taking no room in the layout, until setError gets a text that isn't empty.
        m_error->hide();
        m_column->addWidget(m_error);
    }
    void addNote(const QString &text)
    {
        QLabel *note = addLabel(text);
        note->setWordWrap(true);
    }
    // Has to be called before setSaving, which uses both buttons without testing them, and after
    // the other add calls, since setSaving expects the button row to be the last item of the
    // column. Cancel is wired to reject here; the confirming button is returned unconnected so
    // that the caller decides when its input is good enough to accept.
    QPushButton *addButtons(const QString &cancelText, const QString &confirmText)
    {
        auto *row = new QHBoxLayout();
        row->addStretch(1);
        m_cancel = new QPushButton(cancelText, this);
        m_cancel->setObjectName(QStringLiteral("dialog_cancel_button"));
        // With auto-default off on both buttons, Enter in a field doesn't press either of them.
        m_cancel->setAutoDefault(false);
        m_confirm = new QPushButton(confirmText, this);
        m_confirm->setObjectName(QStringLiteral("dialog_confirm_button"));
        m_confirm->setAutoDefault(false);
        row->addWidget(m_cancel);
        row->addWidget(m_confirm);
        m_column->addSpacing(8);
        m_column->addLayout(row);
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        return m_confirm;
    }

    bool saving() const { return m_saving; }
    // Saving disables both buttons and shows a running bar above them.
    void setSaving(bool saving)
    {
        m_saving = saving;
        m_cancel->setEnabled(!saving);
        m_confirm->setEnabled(!saving);
        // The bar is made on the first save and afterwards only shown or hidden, so repeated tries
        // don't add more bars.
        if (saving && !m_busy) {
            m_busy = new QProgressBar(this);
            m_busy->setObjectName(QStringLiteral("dialog_busy"));
            // An equal minimum and maximum make Qt draw a moving bar without a percentage.
            m_busy->setRange(0, 0);
            m_busy->setTextVisible(false);
            m_busy->setMaximumHeight(4);
            // The last item is the button row, so inserting at count() - 1 puts the bar just
            // before it. With 7 items the row has index 6; the bar takes 6 and the row moves to 7.
            m_column->insertWidget(m_column->count() - 1, m_busy);
        }
        if (m_busy) {
            m_busy->setVisible(saving);
        }
    }
    // An empty text hides the line again. Does nothing in a dialog built without addErrorLine;
    // those dialogs report through the section's showMessage instead.
    void setError(const QString &text)
    {
        if (m_error) {
            m_error->setText(text);
            m_error->setVisible(!text.isEmpty());
            relayout();
        }
    }

private:
    QLabel *addLabel(const QString &text)
    {
        auto *label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        m_column->addWidget(label);
        return label;
    }

    QVBoxLayout *m_column;
    // Null unless addErrorLine was called.
    QLabel *m_error = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_confirm = nullptr;
    QProgressBar *m_busy = nullptr;
    bool m_saving = false;
};

namespace {

// Text of nothing but white space counts as blank. Only the test trims: the caller's text is left
// as it was.
bool isBlank(const QString &text)
{
    return text.trimmed().isEmpty();
}

// The first list of the teacher's students.
QCoro::Task<std::vector<User>> firstStudentList(AppDatabase &database, qint64 teacherId)
{
    // The stream is owned by this coroutine and ends with it, so the caller gets one snapshot and
    // no later updates.
    std::unique_ptr<QueryStream<std::vector<User>>> students = database.watchStudents(teacherId);
    students->start();
    // Gives control back to the event loop between tests, so the window stays responsive while the
    // query runs. The isFinished test ends the wait when the stream stops before completing a run;
    // without it the loop could go on for ever.
    while (students->runCount() == 0 && !students->isFinished()) {
        co_await nextEventLoopTurn();
    }
    // An error is passed on before the value is looked at, so a failed read isn't mistaken for a
    // closed database.
    if (students->error()) {
        std::rethrow_exception(students->error());
    }
    if (!students->hasValue()) {
        throw StateError(QStringLiteral("The database closed before the students were read."));
    }
    co_return students->value();
}

// Gives null when the dialog is gone or has no line edit of that name. The submit coroutines use
// the result directly, which relies on their having tested the dialog first with no wait in
// between.
QLineEdit *fieldOf(const QPointer<AccountFormDialog> &dialog, const char *name)
{
    return dialog ? dialog->findChild<QLineEdit *>(QString::fromLatin1(name)) : nullptr;
}

} // namespace

QString maskRecoveryEmail(const QString &email)
{
    const QString trimmed = email.trimmed();
    if (trimmed.isEmpty()) {
        return AccountSection::tr("Not set");
    }
    const qsizetype at = trimmed.indexOf(QLatin1Char('@'));
    // Text without an "@", or with nothing before or after it, has no local part to mask and is
    // returned trimmed but otherwise whole. This also keeps local from being empty below.
    if (at <= 0 || at == trimmed.size() - 1) {
        return trimmed;
    }
    const QString local = trimmed.left(at);
    QString masked;
    if (local.size() == 1) {
        masked = QStringLiteral("*");
    } else if (local.size() == 2) {
        masked = local.left(1) + QLatin1Char('*');
    } else {
        masked = local.left(1) + QString(local.size() - 2, QLatin1Char('*')) + local.right(1);
    }
    return masked + trimmed.mid(at);
}

// The widgets are created without a parent; adding them to the layouts makes them children of this
// section, which then deletes them.
AccountSection::AccountSection(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , m_context(&context)
    , m_heading(settingsHeading(QStringLiteral("account_heading")))
    , m_subheading(new QLabel())
    , m_loading(new QProgressBar())
    , m_loadError(settingsReadOnlyText(QStringLiteral("account_profile_error")))
    , m_emailCaption(new QLabel())
    , m_email(new QLineEdit())
    , m_note(new QLabel())
    , m_changeEmail(new QPushButton())
    , m_changePassword(new QPushButton())
    , m_studentPassword(new QPushButton())
    , m_controlPin(new QPushButton(tr("Set remote study control PIN")))
{
    setObjectName(QStringLiteral("account_section"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(settingsDivider());
    column->addWidget(m_heading);
    m_subheading->setTextFormat(Qt::PlainText);
    column->addWidget(m_subheading);
    m_loading->setObjectName(QStringLiteral("account_profile_progress"));
    m_loading->setRange(0, 0);
    m_loading->setTextVisible(false);
    m_loading->setFixedHeight(6);
    column->addWidget(m_loading);
    setErrorColour(m_loadError, true);
    column->addWidget(m_loadError);
    m_emailCaption->setTextFormat(Qt::PlainText);
    m_email->setObjectName(QStringLiteral("current_recovery_email"));
    m_email->setReadOnly(true);
    auto *emailLine = new QHBoxLayout();
    emailLine->addWidget(m_emailCaption);
    emailLine->addWidget(m_email, 1);
    column->addLayout(emailLine);
    m_note->setTextFormat(Qt::PlainText);
    m_note->setWordWrap(true);
    column->addWidget(m_note);

    auto *buttons = new QHBoxLayout();
    const std::pair<QPushButton *, const char *> named[] = {
        {m_changeEmail, "change_recovery_email_button"},
        {m_changePassword, "change_password_button"},
        {m_studentPassword, "change_student_password_button"},
        {m_controlPin, "set_control_pin_button"},
    };
    for (const auto &[button, name] : named) {
        button->setObjectName(QString::fromLatin1(name));
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
    // Stays disabled until showUser has created m_api, which submitRecoveryEmail uses without
    // testing it.
    m_changeEmail->setEnabled(false);
    connect(m_changeEmail, &QPushButton::clicked, this,
            [this] { startDialog(changeRecoveryEmail(), QStringLiteral("Changing the recovery email")); });
    connect(m_changePassword, &QPushButton::clicked, this,
            [this] { startDialog(changePassword(), QStringLiteral("Changing the password")); });
    connect(m_studentPassword, &QPushButton::clicked, this,
            [this] { startDialog(changeStudentPassword(), QStringLiteral("Changing a student's password")); });
    connect(m_controlPin, &QPushButton::clicked, this,
            [this] { startDialog(setRemoteControlPin(), QStringLiteral("Setting the remote study control PIN")); });
    // Nothing is shown until showUser brings a user. The call to retranslate comes last because it
    // sets texts on the widgets and ends in showProfile.
    hide();
    retranslate();
}

AccountSection::~AccountSection() = default;

void AccountSection::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

// Runs once from the constructor and again on a language change. It ends with showProfile because
// the "Not set" text of the email field is translated as well.
void AccountSection::retranslate()
{
    m_heading->setText(tr("Password"));
    m_subheading->setText(tr("Recovery Email"));
    m_emailCaption->setText(tr("Current Recovery Email"));
    m_note->setText(tr("If you do not see the recovery email, check Spam."));
    m_changeEmail->setText(tr("Change recovery email"));
    m_changePassword->setText(tr("Change password"));
    m_studentPassword->setText(tr("Change student password"));
    showProfile();
}

// May be called repeatedly with the same user: visibility and the teacher's buttons are refreshed
// each time, but the profile is requested only when the id differs from the one last asked for. An
// empty user hides the section.
void AccountSection::showUser(const std::optional<User> &user)
{
    m_user = user;
    setVisible(user.has_value());
    const bool teacher = user && user->role == QLatin1String("teacher");
    m_studentPassword->setVisible(teacher);
    m_controlPin->setVisible(teacher);
    if (!user || m_requestedUserId == user->id) {
        return;
    }
    AppContext *context = m_context;
    if (!context) {
        return;
    }
    m_requestedUserId = user->id;
    // A fresh service for the new user. A load still running keeps its own shared pointer to the
    // previous one, so replacing m_api here doesn't destroy it in use.
    m_api = std::make_shared<MarketplaceApiService>(context->services()->secureStorage);
    m_changeEmail->setEnabled(true);
    // Loading from now on, so "Not set" never shows before the answer.
    m_state = ProfileState::Loading;
    showProfile();
    // The request starts from the event loop, after the caller of showUser has returned. With this
    // section as the timer's context, the load isn't started if the section is destroyed first.
    QTimer::singleShot(0, this, [this] { runDetached(loadProfile(), QStringLiteral("Loading the account profile")); });
}

// Moves m_state from Loading to Loaded or Failed and redraws at both ends. A failed request
// doesn't throw out of here: it becomes m_error, so callers awaiting this carry on. The profile
// from an earlier load is kept on failure, though showProfile hides the address in that state.
QCoro::Task<void> AccountSection::loadProfile()
{
    // The section can be destroyed during the wait, so members may be touched afterwards only once
    // this pointer has been tested. The local api copy keeps the service alive for as long as the
    // request runs.
    QPointer<AccountSection> self(this);
    std::shared_ptr<MarketplaceApiService> api = m_api;
    if (!api) {
        co_return;
    }
    m_state = ProfileState::Loading;
    m_error.clear();
    showProfile();
    try {
        QCoro::Task<AccountProfileSummary> loading = api->getAccountProfile();
        AccountProfileSummary profile = co_await std::move(loading);
        if (!self) {
            co_return;
        }
        m_profile = std::move(profile);
        m_state = ProfileState::Loaded;
    } catch (...) {
        if (!self) {
            co_return;
        }
        m_error = pageErrorText(std::current_exception());
        m_state = ProfileState::Failed;
    }
    showProfile();
}

// Derives the visible widgets from m_state, m_error and m_profile alone, so it can be called at
// any time and must be called after changing one of them. The progress bar, the error and the
// address exclude one another; Idle counts as shown, with "Not set" when there is no profile.
void AccountSection::showProfile()
{
    m_loading->setVisible(m_state == ProfileState::Loading);
    m_loadError->setVisible(m_state == ProfileState::Failed);
    m_loadError->setText(m_error);
    const bool shown = m_state == ProfileState::Loaded || m_state == ProfileState::Idle;
    m_emailCaption->setVisible(shown);
    m_email->setVisible(shown);
    m_email->setText(maskRecoveryEmail(m_profile ? m_profile->email : QString()));
}

void AccountSection::showMessage(const QString &text)
{
    SnackBar::show(this, text);
}

// Used both for the coroutines that open a dialog and for those that submit one. The callback
// holds the section weakly, because a task can report its text after the section has been
// destroyed.
void AccountSection::startDialog(QCoro::Task<void> task, const QString &what)
{
    startPageTask(this, std::move(task), what, [self = QPointer<AccountSection>(this)](const QString &text) {
        if (self) {
            self->showMessage(text);
        }
    });
}

QCoro::Task<void> AccountSection::changeRecoveryEmail()
{
    auto *dialog = new AccountFormDialog(this, "recovery_email_dialog"_dialog, tr("Change recovery email"));
    QLineEdit *email = dialog->addField(QStringLiteral("new_recovery_email_field"), tr("New Recovery Email"), false);
    email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    // The field starts with the full address, not the masked one, so that it can be edited. It is
    // empty when no profile has been loaded.
    email->setText(m_profile ? m_profile->email.trimmed() : QString());
    dialog->addErrorLine(QStringLiteral("recovery_email_error"));
    dialog->addField(QStringLiteral("current_password_field"), tr("Current password"), true);
    dialog->addNote(tr("If you do not see the recovery email, check Spam."));
    QPushButton *confirm = dialog->addButtons(tr("Cancel"), tr("Confirm"));
    const QPointer<AccountFormDialog> guard(dialog);
    // Submitting runs as a task of its own while this coroutine is still waiting for the dialog to
    // close. That lets a failed try leave the dialog open for another.
    connect(confirm, &QPushButton::clicked, dialog, [this, guard] {
        startDialog(submitRecoveryEmail(guard), QStringLiteral("Updating the recovery email"));
    });
    QCoro::Task<int> shown = dialog->openAndWait();
    co_await std::move(shown);
}

// Checks the input, sends it to the server and, on success, closes the dialog and reloads the
// profile. Problems appear on the dialog's own error line, so the typed values stay in view and
// can be corrected.
QCoro::Task<void> AccountSection::submitRecoveryEmail(QPointer<AccountFormDialog> dialog)
{
    QPointer<AccountSection> self(this);
    // A second start while the first request is running ends here, which keeps the change from
    // being sent twice.
    if (!dialog || dialog->saving()) {
        co_return;
    }
    const QString email = fieldOf(dialog, "new_recovery_email_field")->text().trimmed();
    const QString password = fieldOf(dialog, "current_password_field")->text();
    if (email.isEmpty()) {
        dialog->setError(tr("Recovery email is required."));
        co_return;
    }
    if (isBlank(password)) {
        dialog->setError(tr("Current password is required."));
        co_return;
    }
    // Set before the first wait, so that the saving test above already holds when control returns
    // to the event loop.
    dialog->setSaving(true);
    dialog->setError(QString());
    std::shared_ptr<MarketplaceApiService> api = m_api;
    try {
        // The password goes as typed: the server compares it with the one it keeps.
        QCoro::Task<void> updating = api->updateRecoveryEmail(password, email);
        co_await std::move(updating);
    } catch (...) {
        // Both must still exist: the section for the translated page and the dialog for the error
        // line. The exception isn't passed on, so the failure is reported in the dialog only.
        if (self && dialog) {
            dialog->setSaving(false);
            dialog->setError(pageErrorText(std::current_exception()));
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    if (dialog) {
        dialog->accept();
    }
    // The reload replaces the address shown with the one the server now holds. Since loadProfile
    // deals with its own failure, the message below is shown even if the reload fails; the update
    // itself has succeeded by then.
    QCoro::Task<void> reloading = loadProfile();
    co_await std::move(reloading);
    if (self) {
        self->showMessage(tr("Recovery email updated."));
    }
}

QCoro::Task<void> AccountSection::changePassword()
{
    auto *dialog = new AccountFormDialog(this, "password_dialog"_dialog, tr("Change password"));
    dialog->addField(QStringLiteral("current_password_field"), tr("Current password"), true);
    dialog->addField(QStringLiteral("new_password_field"), tr("New password"), true);
    dialog->addField(QStringLiteral("confirm_password_field"), tr("Confirm new password"), true);
    QPushButton *confirm = dialog->addButtons(tr("Cancel"), tr("Confirm"));
    const QPointer<AccountFormDialog> guard(dialog);
    connect(confirm, &QPushButton::clicked, dialog,
            [this, guard] { startDialog(submitPassword(guard), QStringLiteral("Changing the password")); });
    QCoro::Task<int> shown = dialog->openAndWait();
    co_await std::move(shown);
}

// Changes the password in the local database, then has the AuthController refresh its user, and
// closes the dialog only after both. Blank fields end the attempt silently with the dialog still
// open; a mismatch is reported by message.
QCoro::Task<void> AccountSection::submitPassword(QPointer<AccountFormDialog> dialog)
{
    QPointer<AccountSection> self(this);
    AppContext *context = m_context;
    if (!dialog || dialog->saving() || !context || !context->auth) {
        co_return;
    }
    // Blank is tested on the trimmed text; the hashes are of the text as
    // typed, as the sign-in stores it.
    const QString current = fieldOf(dialog, "current_password_field")->text();
    const QString next = fieldOf(dialog, "new_password_field")->text();
    const QString repeated = fieldOf(dialog, "confirm_password_field")->text();
    if (isBlank(current) || isBlank(next) || isBlank(repeated)) {
        co_return;
    }
    if (next != repeated) {
        showMessage(tr("Passwords do not match."));
        co_return;
    }
    const std::optional<User> &signedIn = context->auth->currentUser();
    if (!signedIn) {
        co_return;
    }
    // The hashing takes a moment, on a worker: the dialog shows it is busy.
    dialog->setSaving(true);
    // Lives in the coroutine's frame, so it outlasts the wait for the change it is running.
    LocalPasswordService passwords(context->database());
    QCoro::Task<LocalPasswordService::Result> changing = passwords.changeOwnPassword(signedIn->id, current, next);
    const LocalPasswordService::Result changed = co_await std::move(changing);
    if (!self) {
        co_return;
    }
    // Any result but Changed frees the buttons for another try, and only a wrong password brings a
    // message.
    if (changed != LocalPasswordService::Result::Changed) {
        if (dialog) {
            dialog->setSaving(false);
        }
        if (changed == LocalPasswordService::Result::WrongPassword) {
            showMessage(tr("Current password is incorrect."));
        }
        co_return;
    }
    // Fetched again after the wait rather than kept from before it, because the controller may
    // have gone in the meantime.
    QPointer<AuthController> auth(context->auth);
    if (!auth) {
        co_return;
    }
    try {
        QCoro::Task<void> refreshing = auth->refreshCurrentUser();
        co_await std::move(refreshing);
    } catch (...) {
        // The new password is already stored at this point; only the refresh has failed. The
        // buttons are freed and the exception goes on to the task started by startDialog.
        if (dialog) {
            dialog->setSaving(false);
        }
        throw;
    }
    if (!self) {
        co_return;
    }
    if (dialog) {
        dialog->accept();
    }
    showMessage(tr("Password updated."));
}

QCoro::Task<void> AccountSection::changeStudentPassword()
{
    QPointer<AccountSection> self(this);
    AppContext *context = m_context;
    if (!context || !m_user) {
        co_return;
    }
    // The list is read before the dialog is made, so a teacher without students gets a message
    // instead of an empty drop-down.
    QCoro::Task<std::vector<User>> reading = firstStudentList(context->database(), m_user->id);
    std::vector<User> students = co_await std::move(reading);
    if (!self) {
        co_return;
    }
    if (students.empty()) {
        showMessage(tr("No students yet."));
        co_return;
    }
    auto *dialog = new AccountFormDialog(this, "student_password_dialog"_dialog, tr("Change student password"));
    QComboBox *names = dialog->addDropdown(QStringLiteral("student_dropdown"), tr("Student"));
    // Items are added in the order of the list, because submitStudentPassword uses the drop-down's
    // index to pick from the same list: index 2 means students[2].
    for (const User &student : students) {
        names->addItem(student.username, student.id);
    }
    names->setCurrentIndex(0);
    dialog->addField(QStringLiteral("new_student_password_field"), tr("New student password"), true);
    dialog->addField(QStringLiteral("teacher_password_field"), tr("Teacher password"), true);
    QPushButton *confirm = dialog->addButtons(tr("Cancel"), tr("Confirm"));
    const QPointer<AccountFormDialog> guard(dialog);
    // The handler keeps its own copy of the list, so the drop-down's indexes still match whatever
    // happens to the students in the database while the dialog is open.
    connect(confirm, &QPushButton::clicked, dialog, [this, guard, students] {
        startDialog(submitStudentPassword(guard, students), QStringLiteral("Changing a student's password"));
    });
    QCoro::Task<int> shown = dialog->openAndWait();
    co_await std::move(shown);
}

// The teacher proves the right to make the change with their own password; the student's old one
// isn't asked for. Both passwords are passed on as typed, with trimming used only to test for
// blanks.
QCoro::Task<void> AccountSection::submitStudentPassword(QPointer<AccountFormDialog> dialog, std::vector<User> students)
{
    QPointer<AccountSection> self(this);
    AppContext *context = m_context;
    if (!dialog || dialog->saving() || !context || !m_user) {
        co_return;
    }
    const QString password = fieldOf(dialog, "new_student_password_field")->text();
    const QString teacherPassword = fieldOf(dialog, "teacher_password_field")->text();
    if (isBlank(password) || isBlank(teacherPassword)) {
        co_return;
    }
    const int index = dialog->findChild<QComboBox *>(QStringLiteral("student_dropdown"))->currentIndex();
    // The index is -1 when nothing is selected, so both ends are tested before it is used on the
    // list.
    if (index < 0 || index >= static_cast<int>(students.size())) {
        co_return;
    }
    // The hashing takes a moment, on a worker: the dialog shows it is busy.
    dialog->setSaving(true);
    LocalPasswordService passwords(context->database());
    QCoro::Task<LocalPasswordService::Result> changing = passwords.changeStudentPassword(
        m_user->id, teacherPassword, students[static_cast<std::size_t>(index)].id, password);
    const LocalPasswordService::Result changed = co_await std::move(changing);
    if (!self) {
        co_return;
    }
    // The buttons are freed whatever the result, which leaves the dialog usable after a wrong
    // password; on success it is accepted just below.
    if (dialog) {
        dialog->setSaving(false);
    }
    if (changed == LocalPasswordService::Result::WrongPassword) {
        showMessage(tr("Current password is incorrect."));
    }
    if (changed != LocalPasswordService::Result::Changed) {
        co_return;
    }
    if (dialog) {
        dialog->accept();
    }
    showMessage(tr("Password updated."));
}

QCoro::Task<void> AccountSection::setRemoteControlPin()
{
    auto *dialog = new AccountFormDialog(this, "control_pin_dialog"_dialog, tr("Remote study control PIN"));
    QLineEdit *newPin = dialog->addField(QStringLiteral("new_pin_field"), tr("New PIN"), true);
    dialog->addField(QStringLiteral("confirm_pin_field"), tr("Confirm PIN"), true);
    QPushButton *save = dialog->addButtons(tr("Cancel"), tr("Save"));
    const QPointer<AccountFormDialog> guard(dialog);
    connect(save, &QPushButton::clicked, dialog, [this, guard] {
        startDialog(submitControlPin(guard), QStringLiteral("Setting the remote study control PIN"));
    });
    // The dialog is opened here but waited for only at the end, because the wait doesn't return
    // until it has closed and the focus has to be set before that.
    QCoro::Task<int> shown = dialog->openAndWait();
    // Shown now: the PIN is typed straight away.
    newPin->setFocus(Qt::PopupFocusReason);
    co_await std::move(shown);
}

QCoro::Task<void> AccountSection::submitControlPin(QPointer<AccountFormDialog> dialog)
{
    QPointer<AccountSection> self(this);
    AppContext *context = m_context;
    if (!dialog || dialog->saving() || !context) {
        co_return;
    }
    // Unlike the passwords, the PIN is trimmed before it is compared and sent, so "1234 " and
    // "1234" match and "1234" is saved.
    const QString pin = fieldOf(dialog, "new_pin_field")->text().trimmed();
    const QString repeated = fieldOf(dialog, "confirm_pin_field")->text().trimmed();
    if (pin.isEmpty() || repeated.isEmpty()) {
        co_return;
    }
    if (pin != repeated) {
        showMessage(tr("PINs do not match."));
        co_return;
    }
    dialog->setSaving(true);
    // Uses a service made for this request alone, so it doesn't depend on m_api or on the state of
    // the profile load.
    auto api = std::make_shared<MarketplaceApiService>(context->services()->secureStorage);
    try {
        QCoro::Task<void> saving = api->upsertTeacherControlPin(pin);
        co_await std::move(saving);
    } catch (...) {
        // The dialog stays open with its buttons working again, and the exception goes on to the
        // task started by startDialog.
        if (dialog) {
            dialog->setSaving(false);
        }
        throw;
    }
    if (!self) {
        co_return;
    }
    if (dialog) {
        dialog->accept();
    }
    showMessage(tr("Remote study control PIN updated."));
}

} // namespace corvida
