#include "app/app_pages.h"

#include "app/restart_widget.h"
#include "services/sync/home_sync_coordinator.h"
#include "services/sync/student_server_copy_service.h"
#include "state/app_services.h"
#include "ui/pages/admin_home_page.h"
#include "ui/pages/backup_restore_section.h"
#include "ui/pages/student_home_page.h"
#include "ui/pages/student_home_sync.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/pages/teacher_pending_page.h"
#include "ui/pages/welcome_page.h"
#include "ui/shell/auth_gate.h"

namespace corvida {

namespace {

// Built for each run from the services as they are then: a restore
// rebuilds the sync services under the page.
HomeSyncCoordinator coordinatorOf(const AppServices &services)
{
    return HomeSyncCoordinator(services.enrollmentSyncService, services.sessionSyncService,
                               services.syncLogRepository);
}

// The coroutines hold the services, so a page that goes away mid-run
// leaves them whole until the run has ended.
QCoro::Task<void> studentLoginRun(std::shared_ptr<AppServices> services, User user, SyncProgressCallback progress)
{
    HomeSyncCoordinator coordinator = coordinatorOf(*services);
    QCoro::Task<SyncRunStats> run = coordinator.runLoginSync(std::move(progress), QStringLiteral("login"), std::move(user));
    co_await std::move(run);
}

QCoro::Task<void> studentTimerRun(std::shared_ptr<AppServices> services, User user)
{
    HomeSyncCoordinator coordinator = coordinatorOf(*services);
    QCoro::Task<SyncRunStats> run =
        coordinator.runCoreSync(QStringLiteral("timer"), std::move(user), /*includeEnrollmentSync=*/false);
    co_await std::move(run);
}

QCoro::Task<void> serverCopy(std::shared_ptr<AppServices> services, User user, SyncProgressCallback progress)
{
    const StudentServerCopyService copies = StudentServerCopyService::fromAppServices(*services);
    QCoro::Task<SyncRunStats> copy = copies.takeServerCopy(std::move(user), std::move(progress));
    co_await std::move(copy);
}

QCoro::Task<void> thisDeviceCopy(std::shared_ptr<AppServices> services, User user, SyncProgressCallback progress)
{
    const StudentServerCopyService copies = StudentServerCopyService::fromAppServices(*services);
    QCoro::Task<SyncRunStats> copy = copies.takeThisDeviceCopy(std::move(user), std::move(progress));
    co_await std::move(copy);
}

StudentHomeSyncOperations studentHomeSync(const std::shared_ptr<AppServices> &services)
{
    return {
        .runLoginSync = [services](User user,
                                   SyncProgressCallback progress) { return studentLoginRun(services, user, progress); },
        .runTimerSync = [services](User user) { return studentTimerRun(services, user); },
        .takeServerCopy = [services](User user,
                                     SyncProgressCallback progress) { return serverCopy(services, user, progress); },
        .takeThisDeviceCopy = [services](User user, SyncProgressCallback progress) {
            return thisDeviceCopy(services, user, progress);
        },
    };
}

} // namespace

void registerAppPages()
{
    registerAuthGatePage(AuthGateRoute::Welcome,
                         [](AppContext &, const std::optional<User> &) -> QWidget * { return new WelcomePage(); });
    registerAuthGatePage(AuthGateRoute::AdminHome, [](AppContext &context, const std::optional<User> &) -> QWidget * {
        return new AdminHomePage(context);
    });
    registerAuthGatePage(AuthGateRoute::TeacherPending,
                         [](AppContext &, const std::optional<User> &user) -> QWidget * {
                             return new TeacherPendingPage(user ? user->role : QString(),
                                                           user ? user->username : QString());
                         });
    registerAuthGatePage(AuthGateRoute::TeacherHome,
                         [](AppContext &, const std::optional<User> &) -> QWidget * { return new TeacherHomePage(); });
    registerAuthGatePage(AuthGateRoute::StudentHome,
                         [](AppContext &, const std::optional<User> &) -> QWidget * { return new StudentHomePage(); });
    setStudentHomeSyncFactory(studentHomeSync);
    BackupRestoreSection::setRestarter(&RestartWidget::restartApp);
}

} // namespace corvida
