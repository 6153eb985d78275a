#include "ui/shell/app_quit_flow.h"

#include "common/deadline_wait.h"
#include "common/errors.h"
#include "services/device/device_identity_service.h"
#include "services/sync/exit_sync_service.h"
#include "services/tutoring/session_service.h"
#include "services/client/first_party_request_runner.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/screen_lock_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "state/session_sync_hooks.h"
#include "state/study_mode_controller.h"
#include "ui/shell/app_context.h"
#include "ui/shell/dialog_wait.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/quit_dialogs.h"
#include "ui/shell/snack_bar.h"
#include "ui/widgets/page_dialogs.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QWidget>

#include <memory>

Q_LOGGING_CATEGORY(lcQuit, "corvida.quit")

namespace corvida {

namespace {

// One quit or logout from the click on: its one bound for waiting on the
// server, and the dialog that shows what it waits for.
struct LeaveRun {
    QPointer<QWidget> page;
    QPointer<AppContext> app;
    LeaveAction action = LeaveAction::Quit;
    // Every wait on the server (study mode, runs in flight, the final sync,
    // the PIN's check) ends by then; the time the user spends typing the
    // teacher's PIN moves it on by as much.
    DeadlineClock::time_point deadline;
    // The first request made since the click: the failures its requests
    // were last tried again after (a server that turns them away did
    // answer), in the words the request would have failed with, say why a
    // wait ran out; none when nothing answered.
    quint64 firstRequest = 0;
    // False for the PIN gate on its own: no dialog but the PIN's.
    bool showsProgress = true;
    QPointer<FinalSyncDialog> dialog;
    // No timer starts a sync run while the run lives.
    HomeSyncRuns::TimerHold timersHold;

    QString actionName() const
    {
        return action == LeaveAction::Quit ? QStringLiteral("quit") : QStringLiteral("logout");
    }
};

std::shared_ptr<LeaveRun> startLeaveRun(QWidget *page, AppContext *app, LeaveAction action,
                                        std::chrono::milliseconds limit)
{
    auto run = std::make_shared<LeaveRun>();
    run->page = page;
    run->app = page ? app : nullptr;
    run->action = action;
    run->deadline = DeadlineClock::now() + limit;
    run->firstRequest = FirstPartyRetriedFailures::nextRequest();
    return run;
}

// The quit or logout under way, if any.
std::weak_ptr<LeaveRun> &runUnderWay()
{
    static std::weak_ptr<LeaveRun> current;
    return current;
}

// Puts the run's window before the user, and on it the dialog the run
// shows now (its progress, the PIN it asks for, or the failed sync's
// choice).
void bringForward(const LeaveRun &run)
{
    QWidget *window = run.page ? run.page->window()
                               : (run.app && run.app->navigator ? run.app->navigator->window() : nullptr);
    if (!window) {
        return;
    }
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
    static const QStringList runDialogs{QStringLiteral("final_sync_dialog"), QStringLiteral("teacher_pin_dialog"),
                                        QStringLiteral("final_sync_failed_dialog")};
    const QList<PageDialog *> open = PageDialog::openDialogs(window);
    for (auto it = open.crbegin(); it != open.crend(); ++it) {
        if (runDialogs.contains((*it)->objectName())) {
            // Raises its barrier over the window and gives it the focus.
            (*it)->present();
            return;
        }
    }
}

// A new quit or logout from the click on, which holds the home pages'
// timers; none when one is under way for the app already: that one is
// brought forward instead.
std::shared_ptr<LeaveRun> beginLeave(QWidget *page, AppContext *app, LeaveAction action,
                                     std::chrono::milliseconds limit)
{
    if (const std::shared_ptr<LeaveRun> running = runUnderWay().lock(); running && app && running->app == app) {
        qCInfo(lcQuit).noquote() << "A" << running->actionName() << "is under way: brought forward instead of another";
        bringForward(*running);
        return nullptr;
    }
    std::shared_ptr<LeaveRun> run = startLeaveRun(page, app, action, limit);
    if (run->app) {
        if (const std::shared_ptr<HomeSyncRuns> &runs = run->app->services()->homeSyncRuns) {
            run->timersHold = runs->holdTimers();
        }
    }
    runUnderWay() = run;
    return run;
}

// Shows the stage in the run's dialog, opening it over the whole window
// (so it outlives the page it was asked from) when none is open.
void showStage(LeaveRun &run, LeaveStage stage)
{
    if (run.dialog) {
        run.dialog->setStage(stage);
        return;
    }
    if (run.page && run.showsProgress) {
        run.dialog = new FinalSyncDialog(run.action, run.page->window(), stage);
        run.dialog->present();
    }
}

void closeDialog(LeaveRun &run)
{
    if (run.dialog) {
        run.dialog->finish();
    }
    run.dialog = nullptr;
}

QString noAnswerInTime()
{
    return QCoreApplication::translate("corvida::AppQuitFlow", "The server did not answer in time.");
}

// A message for the page the flow runs for, while it is still shown.
void notify(const QPointer<QWidget> &page, const QString &text)
{
    if (PageNavigator::isShown(page)) {
        SnackBarHost::show(page, text);
    }
}

bool isStudentWithRemoteId(const std::optional<User> &user)
{
    return user && user->role == QLatin1String("student") && user->remoteUserId.value_or(0) > 0;
}

// `task` started on its own and awaited until the run's deadline; past it
// the task goes on by itself and this fails with the overdue reason, or
// noAnswerInTime().
template <typename T>
QCoro::Task<T> beforeDeadline(std::shared_ptr<LeaveRun> run, QCoro::Task<T> task, QString what)
{
    SharedResult<T> result = startShared(std::move(task), what);
    QCoro::Task<bool> waiting = settlesBefore(result, run->deadline);
    const bool settled = co_await std::move(waiting);
    if (!settled) {
        throw CorvidaError(FirstPartyRetriedFailures::lastSince(run->firstRequest).value_or(noAnswerInTime()));
    }
    if constexpr (std::is_void_v<T>) {
        co_await result;
    } else {
        T value = co_await result;
        co_return value;
    }
}

QCoro::Task<StudentDeviceHeartbeatResponse> sendHeartbeat(bool studyModeEnabled, std::shared_ptr<AppServices> services)
{
    DeviceIdentitySnapshot device = services->deviceIdentity->snapshot();
    MarketplaceApiService api(services->secureStorage);
    QCoro::Task<StudentDeviceHeartbeatResponse> heartbeat = api.heartbeatStudentDevice(studyModeEnabled, std::move(device));
    const StudentDeviceHeartbeatResponse answer = co_await std::move(heartbeat);
    co_return answer;
}

// Asks the server for the device's study-mode state, so a teacher's switch
// made since the last heartbeat decides whether the PIN is needed. Past the
// run's deadline the state known from the last heartbeat decides.
QCoro::Task<void> refreshStudyModeState(std::shared_ptr<LeaveRun> run, QPointer<StudyModeController> studyMode,
                                        std::optional<User> user, std::shared_ptr<AppServices> services)
{
    if (!isStudentWithRemoteId(user)) {
        QCoro::Task<void> clearing = studyMode->clear();
        co_await std::move(clearing);
        co_return;
    }
    showStage(*run, LeaveStage::CheckingStudyMode);
    QCoro::Task<void> drawn = nextEventLoopTurn();
    co_await std::move(drawn);
    if (!studyMode) {
        co_return;
    }
    const bool requiredBefore = studyMode->requiresTeacherPin();
    std::exception_ptr failure;
    try {
        QCoro::Task<StudentDeviceHeartbeatResponse> heartbeat = sendHeartbeat(studyMode->enabled(), services);
        QCoro::Task<StudentDeviceHeartbeatResponse> bounded =
            beforeDeadline(run, std::move(heartbeat), QStringLiteral("Study-mode heartbeat before leaving"));
        const StudentDeviceHeartbeatResponse answer = co_await std::move(bounded);
        if (studyMode) {
            QCoro::Task<void> applying = studyMode->applyHeartbeat(*user, answer);
            co_await std::move(applying);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qCWarning(lcQuit).noquote() << "Study-mode refresh before" << run->actionName()
                                    << "failed:" << errorDescription(failure);
        if (requiredBefore) {
            notify(run->page, QStringLiteral("Failed to refresh study mode state before quit: ") +
                                  errorDescription(failure));
        }
    }
}

// The PIN typed into the "Teacher Password" dialog; none when cancelled or
// closed otherwise.
QCoro::Task<std::optional<QString>> askForTeacherPin(QPointer<QWidget> page)
{
    if (!page) {
        co_return std::nullopt;
    }
    auto *dialog = new TeacherPinDialog(page);
    // Taken as it closes: the dialog is gone after the wait.
    auto pin = std::make_shared<std::optional<QString>>();
    QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, pin] { *pin = dialog->pin(); });
    QCoro::Task<int> answering = dialog->openAndWait();
    const int result = co_await std::move(answering);
    co_return result == QDialog::Accepted ? *pin : std::nullopt;
}

QCoro::Task<void> sendTeacherPin(QString pin, std::shared_ptr<AppServices> services)
{
    const DeviceIdentitySnapshot device = services->deviceIdentity->snapshot();
    MarketplaceApiService api(services->secureStorage);
    QCoro::Task<void> verifying = api.verifyStudentStudyModeControlPin(
        std::move(pin),
        DeviceLocalClock{.localWeekday = device.localWeekday, .localMinuteOfDay = device.localMinuteOfDay});
    co_await std::move(verifying);
}

QCoro::Task<bool> verifyTeacherPin(std::shared_ptr<LeaveRun> run, QString pin, QPointer<StudyModeController> studyMode,
                                   std::shared_ptr<AppServices> services)
{
    const QPointer<QWidget> page = run->page;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> verifying = sendTeacherPin(std::move(pin), services);
        QCoro::Task<void> bounded =
            beforeDeadline(run, std::move(verifying), QStringLiteral("Teacher PIN check before leaving"));
        co_await std::move(bounded);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    std::optional<int> status;
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const MarketplaceApiException &refused) {
        status = refused.statusCode();
        text = refused.message();
    } catch (...) {
        text = errorDescription(std::current_exception());
    }
    if (status == 403) {
        notify(page, QCoreApplication::translate("corvida::AppQuitFlow", "Invalid password."));
        co_return false;
    }
    if (status == 409) {
        // Study mode ended for this device meanwhile: nothing left to guard.
        if (studyMode) {
            QCoro::Task<void> clearing = studyMode->clear();
            co_await std::move(clearing);
        }
        co_return true;
    }
    notify(page, QStringLiteral("Teacher PIN verification failed: ") + text);
    co_return false;
}

// The PIN gate of one run; the run's dialog is closed while the user types.
QCoro::Task<bool> passTeacherPinGate(std::shared_ptr<LeaveRun> run)
{
    const QPointer<AppContext> app = run->app;
    if (!app || !app->studyMode) {
        co_return true;
    }
    QPointer<StudyModeController> studyMode = app->studyMode;
    QPointer<AuthController> auth = app->auth;
    std::shared_ptr<AppServices> services = app->services();

    QCoro::Task<void> refreshing =
        refreshStudyModeState(run, studyMode, auth ? auth->currentUser() : std::nullopt, services);
    co_await std::move(refreshing);
    if (!studyMode) {
        co_return false;
    }
    if (!studyMode->requiresTeacherPin()) {
        co_return true;
    }
    if (!auth || !isStudentWithRemoteId(auth->currentUser())) {
        notify(run->page, QCoreApplication::translate("corvida::AppQuitFlow", "Not logged in."));
        co_return false;
    }
    closeDialog(*run);
    const DeadlineClock::time_point asked = DeadlineClock::now();
    QCoro::Task<std::optional<QString>> asking = askForTeacherPin(run->page);
    std::optional<QString> pin = co_await std::move(asking);
    run->deadline += DeadlineClock::now() - asked;
    if (!pin || pin->isEmpty()) {
        co_return false;
    }
    // However long the server takes, the user sees what the quit waits for.
    showStage(*run, LeaveStage::CheckingTeacherPin);
    QCoro::Task<void> drawn = nextEventLoopTurn();
    co_await std::move(drawn);
    QCoro::Task<bool> verifying = verifyTeacherPin(run, std::move(*pin), studyMode, services);
    const bool accepted = co_await std::move(verifying);
    co_return accepted;
}

// A final sync that cannot succeed (a server that refuses it or never
// answers, a conflict only the user can settle) must not keep the user in
// for good: the failure is shown and leaving stays the user's choice. What
// was not synced stays in this device's database for a later sync. True
// when the user chose to leave.
QCoro::Task<bool> leaveAfterFailedSync(QPointer<QWidget> page, LeaveAction action, QString failure)
{
    if (!PageNavigator::isShown(page)) {
        co_return false;
    }
    const bool quitting = action == LeaveAction::Quit;
    const QString advice =
        quitting ? QCoreApplication::translate("corvida::AppQuitFlow",
                                               "Changes that were not synced stay on this device and are sent by "
                                               "a later sync. Quit anyway?")
                 : QCoreApplication::translate("corvida::AppQuitFlow",
                                               "Changes that were not synced stay on this device and are sent by "
                                               "a later sync. Log out anyway?");
    const QString leave = quitting ? QCoreApplication::translate("corvida::AppQuitFlow", "Quit anyway")
                                   : QCoreApplication::translate("corvida::AppQuitFlow", "Log out anyway");
    QCoro::Task<bool> asking =
        confirmDialog(page, {.name = "final_sync_failed_dialog"_dialog,
                             .title = QCoreApplication::translate("corvida::AppQuitFlow", "Final sync failed"),
                             .text = failure + QStringLiteral("\n\n") + advice,
                             .cancelText = QCoreApplication::translate("corvida::AppQuitFlow", "Stay"),
                             .confirmText = leave});
    const bool leaving = co_await std::move(asking);
    co_return leaving && PageNavigator::isShown(page);
}

// The pages write back what they still hold (a spoken reply whole), then
// the turns under way end as the window's end ends them (a streamed reply
// stored as it stands, nothing received after the cancel), so the final
// sync sends the replies as this device keeps them: a turn left running
// would go on writing after the sync. Only a quit or logout past its PIN
// gate comes here: a refused gate leaves the turns running.
QCoro::Task<void> endTurnsUnderWay(QPointer<AppContext> context)
{
    emit context->finalSyncStarting();
    const std::shared_ptr<AppServices> services = context ? context->services() : nullptr;
    if (services && services->sessionService) {
        QCoro::Task<void> ending = services->sessionService->endRunningTurns();
        co_await std::move(ending);
    }
}

// The exit run under the run's blocking dialog, within the run's deadline;
// false when it failed and the user stays (with a message).
QCoro::Task<bool> runFinalSync(std::shared_ptr<LeaveRun> run)
{
    const QPointer<AppContext> context = run->app;
    if (context) {
        QCoro::Task<void> ending = endTurnsUnderWay(context);
        co_await std::move(ending);
    }
    const std::optional<User> user = context && context->auth ? context->auth->currentUser() : std::nullopt;
    if (!user) {
        closeDialog(*run);
        co_return true;
    }
    std::shared_ptr<AppServices> services = context->services();
    showStage(*run, LeaveStage::Syncing);
    QCoro::Task<void> drawn = nextEventLoopTurn();
    co_await std::move(drawn);

    std::exception_ptr failure;
    try {
        const std::weak_ptr<LeaveRun> shown = run;
        const ExitSyncBounds bounds{.deadline = run->deadline,
                                    .onStage =
                                        [shown](ExitSyncStage stage) {
                                            if (const std::shared_ptr<LeaveRun> current = shown.lock()) {
                                                showStage(*current, stage == ExitSyncStage::WaitingForRunInFlight
                                                                        ? LeaveStage::WaitingForRunInFlight
                                                                        : LeaveStage::Syncing);
                                            }
                                        },
                                    .overdueReason = [from = run->firstRequest] {
                                        return FirstPartyRetriedFailures::lastSince(from);
                                    }};
        QCoro::Task<void> syncing = ExitSyncService::instance().syncBeforeExit(
            services->sessionSyncHooks.exitSessionSync(bounds), *user);
        co_await std::move(syncing);
    } catch (...) {
        failure = std::current_exception();
    }
    closeDialog(*run);
    if (!failure) {
        co_return true;
    }
    const QString action = run->actionName();
    const QString text = errorDescription(failure).trimmed();
    qCWarning(lcQuit).noquote() << "Final sync before" << action << "failed:" << text;
    const bool quitting = run->action == LeaveAction::Quit;
    QString failed;
    if (text.isEmpty()) {
        failed = quitting ? QCoreApplication::translate("corvida::AppQuitFlow", "Could not quit because the final sync failed.")
                          : QCoreApplication::translate("corvida::AppQuitFlow", "Could not logout because the final sync failed.");
    } else {
        failed = (quitting ? QCoreApplication::translate("corvida::AppQuitFlow", "Could not quit: %1")
                           : QCoreApplication::translate("corvida::AppQuitFlow", "Could not logout: %1"))
                     .arg(text);
    }
    QCoro::Task<bool> asking = leaveAfterFailedSync(run->page, run->action, failed);
    const bool leaving = co_await std::move(asking);
    if (!leaving) {
        notify(run->page, failed);
    }
    co_return leaving;
}

// Both gates of a quit or logout; true when the user may leave.
QCoro::Task<bool> passLeaveGates(std::shared_ptr<LeaveRun> run)
{
    QCoro::Task<bool> pinGate = passTeacherPinGate(run);
    const bool pinPassed = co_await std::move(pinGate);
    if (!pinPassed) {
        closeDialog(*run);
        co_return false;
    }
    QCoro::Task<bool> syncGate = runFinalSync(run);
    const bool synced = co_await std::move(syncGate);
    co_return synced;
}

} // namespace

AppQuitFlow::Hooks AppQuitFlow::defaultHooks()
{
    return Hooks{{}, [](int code) { QCoreApplication::exit(code); }, kLeaveLimit};
}

AppQuitFlow::Hooks &AppQuitFlow::hooks()
{
    static Hooks current = defaultHooks();
    return current;
}

void AppQuitFlow::setHooks(Hooks hooks)
{
    AppQuitFlow::hooks() = std::move(hooks);
}

QCoro::Task<bool> AppQuitFlow::confirmTeacherPinIfRequired(QWidget *context, AppContext *appContext)
{
    const std::shared_ptr<LeaveRun> run = startLeaveRun(context, appContext, LeaveAction::Quit, hooks().limit);
    run->showsProgress = false;
    QCoro::Task<bool> gate = passTeacherPinGate(run);
    const bool passed = co_await std::move(gate);
    co_return passed;
}

QCoro::Task<bool> AppQuitFlow::handleQuit(QWidget *context, AppContext *appContext)
{
    QPointer<QWidget> page(context);
    QPointer<AppContext> app = context ? appContext : nullptr;
    // Lives until the process ends or the user stays.
    std::shared_ptr<LeaveRun> run;
    if (app) {
        run = beginLeave(context, appContext, LeaveAction::Quit, hooks().limit);
        if (!run) {
            co_return false;
        }
        QCoro::Task<bool> gates = passLeaveGates(run);
        const bool passed = co_await std::move(gates);
        if (!passed) {
            co_return false;
        }
    }

    // From here nothing stops the exit: window errors are only logged.
    const Hooks current = hooks();
    try {
        if (current.allowClose) {
            QCoro::Task<void> allowing = current.allowClose();
            co_await std::move(allowing);
        } else {
            ScreenLockService &lock =
                app && app->studyMode ? app->studyMode->screenLock() : ScreenLockService::instance();
            QCoro::Task<void> allowing = lock.allowCloseOnce();
            co_await std::move(allowing);
        }
    } catch (...) {
        qCWarning(lcQuit).noquote() << "Letting the window close failed:"
                                    << errorDescription(std::current_exception());
    }
    if (page) {
        page->window()->close();
    }
    current.exit(0);
    co_return true;
}

QCoro::Task<bool> AppQuitFlow::handleLogout(QWidget *context, AppContext *appContext)
{
    QPointer<QWidget> page(context);
    QPointer<AppContext> app = context ? appContext : nullptr;
    // Lives until the user is logged out or stays.
    const std::shared_ptr<LeaveRun> run = beginLeave(context, appContext, LeaveAction::Logout, hooks().limit);
    if (!run) {
        co_return false;
    }
    QCoro::Task<bool> gates = passLeaveGates(run);
    const bool passed = co_await std::move(gates);
    if (!passed || !PageNavigator::isShown(page) || !app || !app->auth) {
        co_return false;
    }
    QCoro::Task<void> loggingOut = app->auth->logout();
    co_await std::move(loggingOut);
    co_return true;
}

QCoro::Task<void> AppQuitFlow::quit(QWidget *page, AppContext *app)
{
    QCoro::Task<bool> quitting = handleQuit(page, app);
    co_await std::move(quitting);
}

QCoro::Task<void> AppQuitFlow::logout(QWidget *page, AppContext *app)
{
    QCoro::Task<bool> loggingOut = handleLogout(page, app);
    co_await std::move(loggingOut);
}

} // namespace corvida
