#include "state/session_sync_hooks.h"

namespace corvida {

namespace {

QCoro::Task<void> syncAfterRunsInFlight(SessionSyncHooks hooks, User user, SyncProgressCallback onProgress,
                                        SessionSyncMode mode)
{
    // Another run may start while one ends (a timer), so wait until the
    // service is idle; from there to syncNow nothing else runs.
    while (hooks.runInFlight) {
        std::optional<SharedResult<SyncRunStats>> running = hooks.runInFlight();
        if (!running || running->isFinished()) {
            break;
        }
        try {
            co_await *running;
        } catch (...) {
        }
    }
    if (hooks.syncNow) {
        QCoro::Task<void> run = hooks.syncNow(std::move(user), std::move(onProgress), mode);
        co_await std::move(run);
    }
}

} // namespace

QCoro::Task<void> SessionSyncHooks::prepare() const
{
    if (!prepareForAutoSync) {
        co_return;
    }
    std::function<QCoro::Task<void>()> prepareNow = prepareForAutoSync;
    QCoro::Task<void> preparing = prepareNow();
    co_await std::move(preparing);
}

SessionSyncFunction SessionSyncHooks::exitSessionSync() const
{
    return [hooks = *this](User user, SyncProgressCallback onProgress, SessionSyncMode mode) {
        return syncAfterRunsInFlight(hooks, std::move(user), std::move(onProgress), mode);
    };
}

} // namespace corvida
