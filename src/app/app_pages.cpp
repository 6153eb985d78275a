#include "app/app_pages.h"

#include "services/sync/home_sync_coordinator.h"
#include "services/sync/student_server_copy_service.h"
#include "state/app_services.h"
#include "ui/pages/admin_home_page.h"
#include "ui/pages/student_home_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/pages/teacher_pending_page.h"
#include "ui/pages/welcome_page.h"
#include "ui/shell/app_context.h"

namespace corvida {

namespace {

// The coroutines hold the services, so a page that goes away mid-run
// leaves them whole until the run has ended. The coordinator is built for
// each run from the services as they are then.
QCoro::Task<void> loginRun(std::shared_ptr<AppServices> services, User user, SyncProgressCallback progress)
{
    if (!services->enrollmentSyncService || !services->sessionSyncService) {
        co_return;
    }
    HomeSyncCoordinator coordinator(services->enrollmentSyncService, services->sessionSyncService,
                                    services->syncLogRepository);
    QCoro::Task<SyncRunStats> run = coordinator.runLoginSync(std::move(progress), QStringLiteral("login"), std::move(user));
    co_await std::move(run);
}

QCoro::Task<void> timerRun(std::shared_ptr<AppServices> services, User user, bool includeEnrollmentSync)
{
    if (!services->enrollmentSyncService || !services->sessionSyncService) {
        co_return;
    }
    HomeSyncCoordinator coordinator(services->enrollmentSyncService, services->sessionSyncService,
                                    services->syncLogRepository);
    QCoro::Task<SyncRunStats> run =
        coordinator.runCoreSync(QStringLiteral("timer"), std::move(user), includeEnrollmentSync);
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

// Both homes' runs; the student's timer run leaves new and changed courses to
// the next login, and of the enrollment sync only removes the dropped ones.
HomeSyncOperations homeRuns(const std::shared_ptr<AppServices> &services, bool timerIncludesEnrollmentSync)
{
    return {
        .runLoginSync = [services](User user,
                                   SyncProgressCallback progress) { return loginRun(services, user, progress); },
        .runTimerSync = [services, timerIncludesEnrollmentSync](User user) {
            return timerRun(services, user, timerIncludesEnrollmentSync);
        },
    };
}

} // namespace

AppPages::AppPages(AppContext &context)
    : m_context(context)
    , m_studentHomeSync(&AppPages::studentHomeSync)
    , m_teacherHomeSync(&AppPages::teacherHomeSync)
{
}

HomeSyncOperations AppPages::studentHomeSync(const std::shared_ptr<AppServices> &services)
{
    HomeSyncOperations operations = homeRuns(services, /*timerIncludesEnrollmentSync=*/false);
    operations.takeServerCopy = [services](User user, SyncProgressCallback progress) {
        return serverCopy(services, user, progress);
    };
    operations.takeThisDeviceCopy = [services](User user, SyncProgressCallback progress) {
        return thisDeviceCopy(services, user, progress);
    };
    return operations;
}

HomeSyncOperations AppPages::teacherHomeSync(const std::shared_ptr<AppServices> &services)
{
    return homeRuns(services, /*timerIncludesEnrollmentSync=*/true);
}

void AppPages::setStudentHomeSync(HomeSyncFactory factory)
{
    m_studentHomeSync = std::move(factory);
}

void AppPages::setTeacherHomeSync(HomeSyncFactory factory)
{
    m_teacherHomeSync = std::move(factory);
}

HomeSyncOperations AppPages::homeSync(const HomeSyncFactory &factory) const
{
    return factory ? factory(m_context.services()) : nothingToSync();
}

AuthGatePages AppPages::routes()
{
    AuthGatePages pages;
    pages[AuthGateRoute::Welcome] = [this](const std::optional<User> &) -> QWidget * {
        return new WelcomePage(m_context);
    };
    pages[AuthGateRoute::TeacherPending] = [this](const std::optional<User> &user) -> QWidget * {
        return new TeacherPendingPage(m_context, user ? user->role : QString(), user ? user->username : QString());
    };
    pages[AuthGateRoute::TeacherHome] = [this](const std::optional<User> &) -> QWidget * {
        return new TeacherHomePage(m_context, homeSync(m_teacherHomeSync));
    };
    pages[AuthGateRoute::StudentHome] = [this](const std::optional<User> &) -> QWidget * {
        return new StudentHomePage(m_context, homeSync(m_studentHomeSync));
    };
    pages[AuthGateRoute::AdminHome] = [this](const std::optional<User> &) -> QWidget * {
        return new AdminHomePage(m_context);
    };
    return pages;
}

} // namespace corvida
