/*
 * Lets a final session sync run only for users it applies to, and awaits it so that a failure
 * surfaces at the caller's own co_await.
 */
#include "services/sync/exit_sync_service.h"

namespace corvida {

const ExitSyncService &ExitSyncService::instance()
{
    static const ExitSyncService shared;
    return shared;
}

QCoro::Task<void> ExitSyncService::syncBeforeExit(SessionSyncFunction syncSessions, User user) const
{
    const bool known = user.remoteUserId.value_or(0) > 0;
    const bool syncsSessions = user.role == QLatin1String("student") || user.role == QLatin1String("teacher");
    // An empty std::function would throw std::bad_function_call when called, so it counts as
    // nothing to do.
    if (!known || !syncsSessions || !syncSessions) {
        co_return;
    }
    QCoro::Task<void> run = syncSessions(user, SyncProgressCallback{}, SessionSyncMode::full);
    co_await std::move(run);
}

} // namespace corvida
