/*
 * Builds the backup controls and runs their three operations as coroutines. Each button passes its
 * coroutine to startTask, which hands it to startPageTask together with a callback for showing
 * messages. The coroutines suspend on pickers, dialogs and the server copy, so after each wait
 * they check a QPointer before using the section again. The server copy keeps its state in a few
 * members (running, status, detail, fraction, failed), and showCopyState turns them into labels,
 * button text and progress bar, so a change to any of them has to be followed by a call to it.
 */
#include "ui/pages/backup_restore_section.h"

#include "db/app_database.h"
#include "services/device/backup_service.h"
#include "services/sync/student_server_copy_service.h"
#include "state/app_services.h"
#include "ui/pages/settings_widgets.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/theme.h"
#include "ui/widgets/app_icons.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_environment.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_task.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvida {

namespace {

// QProgressBar counts in integers, so a fraction is scaled to this many steps: 0.425 is shown as
// 425 of 1000.
constexpr int kProgressSteps = 1000;
const QString kSyncingEnrollments = QStringLiteral("Taking server copy: syncing enrollments...");
const QString kCopyDone =
    QStringLiteral("Server copy completed. Local course/session/progress cache now matches server data.");

// Whether the database connection still answers; a restore that failed
// after closing it leaves it closed for good.
bool databaseAnswers(AppDatabase &database)
{
    try {
        // The result is ignored; only whether the query throws matters. It needs no table, so it
        // does not depend on what the database contains.
        database.select({QStringLiteral("SELECT 1"), {}, {}});
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

bool isStudent(const std::optional<User> &user)
{
    // No user at all counts as not being a student, so the server copy stays hidden until showUser
    // brings one.
    return user && user->role == QLatin1String("student");
}

} // namespace

BackupRestoreSection::BackupRestoreSection(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , m_context(&context)
    , m_heading(settingsHeading(QStringLiteral("backup_heading")))
    , m_export(new QPushButton())
    , m_restore(new QPushButton())
    , m_explanation(new QLabel())
    , m_serverCopy(new QPushButton())
    , m_statusLabel(settingsReadOnlyText(QStringLiteral("server_copy_status")))
    , m_detailLabel(settingsReadOnlyText(QStringLiteral("server_copy_detail")))
    , m_progress(new QProgressBar())
{
    setObjectName(QStringLiteral("backup_restore_section"));
    // The widgets in the initialiser list have no parent yet; adding them to this layout, directly
    // or through the nested button rows, makes the section their owner.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(settingsDivider());
    column->addWidget(m_heading);
    m_export->setObjectName(QStringLiteral("export_db_button"));
    m_restore->setObjectName(QStringLiteral("restore_db_button"));
    auto *buttons = new QHBoxLayout();
    buttons->addWidget(m_export);
    buttons->addWidget(m_restore);
    buttons->addStretch(1);
    column->addLayout(buttons);

    m_explanation->setObjectName(QStringLiteral("server_copy_explanation"));
    m_explanation->setTextFormat(Qt::PlainText);
    m_explanation->setWordWrap(true);
    column->addWidget(m_explanation);
    m_serverCopy->setObjectName(QStringLiteral("reset_from_server_button"));
    m_serverCopy->setIcon(appIcon(AppIcon::CloudDownload, themeColors().onSurface));
    auto *copyLine = new QHBoxLayout();
    copyLine->addWidget(m_serverCopy);
    copyLine->addStretch(1);
    column->addLayout(copyLine);
    column->addWidget(m_statusLabel);
    QFont small = m_detailLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_detailLabel->setFont(small);
    column->addWidget(m_detailLabel);
    m_progress->setObjectName(QStringLiteral("server_copy_progress"));
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(6);
    column->addWidget(m_progress);

    connect(m_export, &QPushButton::clicked, this,
            [this] { startTask(exportDatabase(), QStringLiteral("Exporting the database")); });
    connect(m_restore, &QPushButton::clicked, this,
            [this] { startTask(restoreDatabase(), QStringLiteral("Restoring the database")); });
    connect(m_serverCopy, &QPushButton::clicked, this,
            [this] { startTask(takeServerCopy(), QStringLiteral("Taking the server copy")); });
    // Both calls reach showCopyState, which uses the labels and the bar, so they come after the
    // whole layout is built. The empty user hides the student controls from the start.
    retranslate();
    showUser(std::nullopt);
}

void BackupRestoreSection::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void BackupRestoreSection::retranslate()
{
    m_heading->setText(tr("Backup & Restore"));
    m_export->setText(tr("Export DB"));
    m_restore->setText(tr("Restore DB"));
    m_explanation->setText(tr("If this device shows duplicate courses or sessions after an upgrade, replace the local "
                              "course/session/progress cache with a fresh server copy."));
    // The copy button's caption depends on whether a copy is running, so showCopyState sets it and
    // not this method.
    showCopyState();
}

// Stores the user for takeServerCopy, which checks the role again itself, and shows or hides the
// student controls. Status, detail and progress also depend on the role, hence the refresh at the
// end.
void BackupRestoreSection::showUser(const std::optional<User> &user)
{
    m_user = user;
    m_explanation->setVisible(isStudent(user));
    m_serverCopy->setVisible(isStudent(user));
    showCopyState();
}

void BackupRestoreSection::showMessage(const QString &text)
{
    SnackBar::show(this, text);
}

void BackupRestoreSection::startTask(QCoro::Task<void> task, const QString &what)
{
    // The callback may be called after the section is gone, so it holds a QPointer and drops the
    // text in that case.
    startPageTask(this, std::move(task), what, [self = QPointer<BackupRestoreSection>(this)](const QString &text) {
        if (self) {
            self->showMessage(text);
        }
    });
}

QCoro::Task<void> BackupRestoreSection::exportDatabase()
{
    QPointer<BackupRestoreSection> self(this);
    AppContext *context = m_context;
    if (!context) {
        co_return;
    }
    // Holding the shared pointer in the coroutine keeps the services alive for as long as the
    // picker is open.
    std::shared_ptr<AppServices> services = context->services();
    QCoro::Task<std::optional<QString>> picking = context->folderPicker().pickSaveFile(
        this, tr("Export database"), QStringLiteral("corvida_backup.db"));
    const std::optional<QString> path = co_await std::move(picking);
    // A cancelled picker or a blank path ends the export without a message. The section is tested
    // too, since it may have been destroyed while the picker was open.
    if (!self || !path || path->trimmed().isEmpty()) {
        co_return;
    }
    try {
        // Nothing from here to the end suspends, so the check above also covers the messages
        // below.
        services->backupService->exportTo(*path);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Backup export failed:" << text;
        showMessage(tr("Backup export failed: %1").arg(text));
        co_return;
    }
    showMessage(tr("Backup exported."));
}

// Asks for the file, then for confirmation, then for the teacher's PIN where one is required. The
// database is touched only after all three, so backing out at any point changes nothing.
QCoro::Task<void> BackupRestoreSection::restoreDatabase()
{
    QPointer<BackupRestoreSection> self(this);
    AppContext *context = m_context;
    if (!context) {
        co_return;
    }
    std::shared_ptr<AppServices> services = context->services();
    QCoro::Task<std::optional<QString>> picking = context->folderPicker().pickOpenFile(this, tr("Restore database"));
    const std::optional<QString> file = co_await std::move(picking);
    if (!self || !file || file->trimmed().isEmpty()) {
        co_return;
    }
    QCoro::Task<bool> asking = confirmDialog(this, {.name = "restore_database_dialog"_dialog,
                                                    .title = tr("Restore Database"),
                                                    .text = tr("Restoring will overwrite local data. Continue?"),
                                                    .cancelText = tr("Cancel"),
                                                    .confirmText = tr("Restore")});
    const bool confirmed = co_await std::move(asking);
    if (!self || !confirmed) {
        co_return;
    }
    // The restart signs everybody out, which study mode allows only with
    // the teacher's PIN.
    QCoro::Task<bool> gate = AppQuitFlow::confirmTeacherPinIfRequired(this, m_context);
    const bool allowed = co_await std::move(gate);
    if (!self || !allowed) {
        co_return;
    }
    try {
        services->backupService->restoreFrom(*file);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Database restore failed:" << text;
        showMessage(tr("Restore failed: %1").arg(text));
        // A refused file leaves the database open and untouched. A failure
        // after the connection was closed leaves the old file in place, but
        // nothing can use the closed connection: start again on that file.
        if (!databaseAnswers(*services->database) && m_context->restartApp) {
            // The restart is reached only when the test query failed. After a refused file the
            // query still succeeds, and the application simply goes on with its open database.
            m_context->restartApp(this);
        }
        co_return;
    }
    showMessage(tr("Database restored. Restarting..."));
    // restartApp is a callable that may be unset, so it is tested before the call here as in the
    // failure branch.
    if (m_context->restartApp) {
        m_context->restartApp(this);
    }
}

QCoro::Task<void> BackupRestoreSection::takeServerCopy()
{
    QPointer<BackupRestoreSection> self(this);
    AppContext *context = m_context;
    // A running copy, a missing context or a user who is not a student ends the call before any
    // dialog opens. It is checked here as well as through the hidden button because the method is
    // public.
    if (m_copyRunning || !context || !isStudent(m_user)) {
        co_return;
    }
    // A copy, because showUser may replace m_user while the dialog or the copy is waiting; the run
    // stays with the user who started it.
    const User user = *m_user;
    std::shared_ptr<AppServices> services = context->services();
    // Further presses wait for this one's answer.
    m_serverCopy->setEnabled(false);
    QCoro::Task<bool> asking = confirmDialog(
        this, {.name = "backup_server_copy_dialog"_dialog,
               .title = QStringLiteral("Take server copy"),
               .text = QStringLiteral("This will clear this device's local course/session/progress cache and replace "
                                      "it with a forced server copy. Unsynced local session/progress data on this "
                                      "device will be discarded. Continue?"),
               .cancelText = QStringLiteral("Cancel"),
               .confirmText = QStringLiteral("Take server copy")});
    const bool confirmed = co_await std::move(asking);
    if (!self) {
        co_return;
    }
    // Another call may have started copying while this dialog was open, and two copies must not
    // overlap. showCopyState enables the button again after a refusal, but keeps it disabled if a
    // copy is running.
    if (!confirmed || m_copyRunning) {
        showCopyState();
        co_return;
    }
    const StudentServerCopyService service = StudentServerCopyService::fromAppServices(*services);
    // Set before the first wait of the copy itself, so a second call is turned away from here on.
    // Each path below that still has its section clears it again.
    m_copyRunning = true;
    m_status = kSyncingEnrollments;
    m_detail.clear();
    // With no fraction the bar shows as busy until the first progress report that carries a value.
    m_fraction.reset();
    m_copyFailed = false;
    showCopyState();
    try {
        // The copy can outlive the section: the callback then ignores its reports, and the checks
        // after the wait end the coroutine without touching any member.
        QCoro::Task<SyncRunStats> copying = service.takeServerCopy(user, [self](const SyncProgress &progress) {
            if (self) {
                self->applyProgress(progress);
            }
        });
        co_await std::move(copying);
    } catch (...) {
        if (!self) {
            co_return;
        }
        const QString text = tr("Take server copy failed: ") + pageErrorText(std::current_exception());
        m_status = text;
        m_copyFailed = true;
        m_detail.clear();
        m_fraction.reset();
        // Cleared before showCopyState so that the button is enabled for another try and the bar
        // disappears, while the error stays in the status label.
        m_copyRunning = false;
        showCopyState();
        showMessage(text);
        co_return;
    }
    if (!self) {
        co_return;
    }
    m_status = kCopyDone;
    m_copyFailed = false;
    m_detail.clear();
    m_fraction.reset();
    m_copyRunning = false;
    showCopyState();
    showMessage(kCopyDone);
}

// Takes one report from the running copy. A report without detail empties the detail line, and one
// without a value turns the bar back to busy.
void BackupRestoreSection::applyProgress(const SyncProgress &progress)
{
    m_status = progress.message;
    m_detail = progress.detail().value_or(QString());
    m_fraction = progress.value();
    m_copyFailed = false;
    showCopyState();
}

void BackupRestoreSection::showCopyState()
{
    const bool student = isStudent(m_user);
    m_serverCopy->setEnabled(!m_copyRunning);
    m_serverCopy->setText(m_copyRunning ? tr("Taking Server Copy...") : tr("Reset Local Cache From Server"));
    // The status outlives the run, so the last result stays readable after the bar is hidden. It
    // is shown to students only, even if a text is still stored.
    m_statusLabel->setVisible(student && m_status.has_value());
    m_statusLabel->setText(m_status.value_or(QString()));
    setErrorColour(m_statusLabel, m_copyFailed);
    m_detailLabel->setVisible(student && !m_detail.isEmpty());
    m_detailLabel->setText(m_detail);
    m_progress->setVisible(student && m_copyRunning);
    if (m_fraction) {
        m_progress->setRange(0, kProgressSteps);
        // The cast drops the remainder: 0.4567 gives 456.7 and is shown as 456.
        m_progress->setValue(static_cast<int>(*m_fraction * kProgressSteps));
    } else {
        // An equal minimum and maximum of 0 makes QProgressBar show a busy indicator without a
        // percentage.
        m_progress->setRange(0, 0);
    }
}

} // namespace corvida
