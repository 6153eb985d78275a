#include "ui/shell/app_quit_flow.h"

#include "common/errors.h"
#include "services/device/device_identity_service.h"
#include "services/sync/exit_sync_service.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/screen_lock_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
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

// Asks the server for the device's study-mode state, so a teacher's switch
// made since the last heartbeat decides whether the PIN is needed.
QCoro::Task<void> refreshStudyModeState(QPointer<QWidget> page, QPointer<StudyModeController> studyMode,
                                        std::optional<User> user, std::shared_ptr<AppServices> services)
{
    if (!isStudentWithRemoteId(user)) {
        QCoro::Task<void> clearing = studyMode->clear();
        co_await std::move(clearing);
        co_return;
    }
    const bool requiredBefore = studyMode->requiresTeacherPin();
    std::exception_ptr failure;
    try {
        DeviceIdentitySnapshot device = services->deviceIdentity->snapshot();
        MarketplaceApiService api(services->secureStorage);
        QCoro::Task<StudentDeviceHeartbeatResponse> heartbeat =
            api.heartbeatStudentDevice(studyMode->enabled(), std::move(device));
        const StudentDeviceHeartbeatResponse answer = co_await std::move(heartbeat);
        if (studyMode) {
            QCoro::Task<void> applying = studyMode->applyHeartbeat(*user, answer);
            co_await std::move(applying);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qCWarning(lcQuit).noquote() << "Study-mode refresh before quit failed:" << errorDescription(failure);
        if (requiredBefore) {
            notify(page, QStringLiteral("Failed to refresh study mode state before quit: ") +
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

QCoro::Task<bool> verifyTeacherPin(QPointer<QWidget> page, QString pin, QPointer<StudyModeController> studyMode,
                                   std::shared_ptr<AppServices> services)
{
    std::exception_ptr failure;
    try {
        const DeviceIdentitySnapshot device = services->deviceIdentity->snapshot();
        MarketplaceApiService api(services->secureStorage);
        QCoro::Task<void> verifying = api.verifyStudentStudyModeControlPin(
            std::move(pin), DeviceLocalClock{.localWeekday = device.localWeekday,
                                             .localMinuteOfDay = device.localMinuteOfDay});
        co_await std::move(verifying);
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

// A final sync that cannot succeed (a server that refuses it, a conflict
// only the user can settle) must not keep the user in for good: the failure
// is shown and leaving stays the user's choice. What was not synced stays in
// this device's database for a later sync. True when the user chose to leave.
QCoro::Task<bool> leaveAfterFailedSync(QPointer<QWidget> page, QString action, QString failure)
{
    if (!PageNavigator::isShown(page)) {
        co_return false;
    }
    const bool quitting = action == QLatin1String("quit");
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

// The exit run under its blocking dialog; false when it failed and the user
// stays (with a message).
QCoro::Task<bool> runFinalSync(QPointer<QWidget> page, QPointer<AppContext> context, QString action)
{
    if (context) {
        emit context->finalSyncStarting();
    }
    const std::optional<User> user = context && context->auth ? context->auth->currentUser() : std::nullopt;
    if (!user) {
        co_return true;
    }
    std::shared_ptr<AppServices> services = context->services();
    // Over the whole window, so it outlives the page it was asked from.
    QPointer<FinalSyncDialog> dialog;
    if (page) {
        dialog = new FinalSyncDialog(action, page->window());
        dialog->present();
    }
    QCoro::Task<void> drawn = nextEventLoopTurn();
    co_await std::move(drawn);

    std::exception_ptr failure;
    try {
        QCoro::Task<void> syncing =
            ExitSyncService::instance().syncBeforeExit(services->sessionSyncHooks.exitSessionSync(), *user);
        co_await std::move(syncing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (dialog) {
            dialog->finish();
        }
        co_return true;
    }
    const QString text = errorDescription(failure).trimmed();
    qCWarning(lcQuit).noquote() << "Final sync before" << action << "failed:" << text;
    const QString failed = text.isEmpty() ? QStringLiteral("Could not %1 because the final sync failed.").arg(action)
                                          : QStringLiteral("Could not %1: %2").arg(action, text);
    if (dialog) {
        dialog->finish();
    }
    QCoro::Task<bool> asking = leaveAfterFailedSync(page, action, failed);
    const bool leaving = co_await std::move(asking);
    if (!leaving) {
        notify(page, failed);
    }
    co_return leaving;
}

} // namespace

AppQuitFlow::Hooks AppQuitFlow::defaultHooks()
{
    return Hooks{{}, [](int code) { QCoreApplication::exit(code); }};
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
    QPointer<QWidget> page(context);
    QPointer<AppContext> app = context ? appContext : nullptr;
    if (!app || !app->studyMode) {
        co_return true;
    }
    QPointer<StudyModeController> studyMode = app->studyMode;
    QPointer<AuthController> auth = app->auth;
    std::shared_ptr<AppServices> services = app->services();

    QCoro::Task<void> refreshing =
        refreshStudyModeState(page, studyMode, auth ? auth->currentUser() : std::nullopt, services);
    co_await std::move(refreshing);
    if (!studyMode) {
        co_return false;
    }
    if (!studyMode->requiresTeacherPin()) {
        co_return true;
    }
    if (!auth || !isStudentWithRemoteId(auth->currentUser())) {
        notify(page, QCoreApplication::translate("corvida::AppQuitFlow", "Not logged in."));
        co_return false;
    }
    QCoro::Task<std::optional<QString>> asking = askForTeacherPin(page);
    std::optional<QString> pin = co_await std::move(asking);
    if (!pin || pin->isEmpty()) {
        co_return false;
    }
    QCoro::Task<bool> verifying = verifyTeacherPin(page, std::move(*pin), studyMode, services);
    const bool accepted = co_await std::move(verifying);
    co_return accepted;
}

QCoro::Task<bool> AppQuitFlow::handleQuit(QWidget *context, AppContext *appContext)
{
    QPointer<QWidget> page(context);
    QPointer<AppContext> app = context ? appContext : nullptr;
    if (app) {
        QCoro::Task<bool> pinGate = confirmTeacherPinIfRequired(page, app);
        const bool pinPassed = co_await std::move(pinGate);
        if (!pinPassed) {
            co_return false;
        }
        QCoro::Task<bool> syncGate = runFinalSync(page, app, QStringLiteral("quit"));
        const bool synced = co_await std::move(syncGate);
        if (!synced) {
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
    QCoro::Task<bool> pinGate = confirmTeacherPinIfRequired(page, app);
    const bool pinPassed = co_await std::move(pinGate);
    if (!pinPassed) {
        co_return false;
    }
    QCoro::Task<bool> syncGate = runFinalSync(page, app, QStringLiteral("logout"));
    const bool synced = co_await std::move(syncGate);
    if (!synced || !PageNavigator::isShown(page) || !app || !app->auth) {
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
