#include "state/session_sync_hooks.h"

#include "common/errors.h"
#include "common/precise_timer.h"

#include <QCoreApplication>

namespace corvida {

namespace {

using Clock = std::chrono::steady_clock;

// Settles `first` with true once the run has ended, whichever way.
QCoro::Task<void> noteRunEnd(SharedResult<SyncRunStats> running, SharedResult<bool> first)
{
    try {
        co_await running;
    } catch (...) {
    }
    first.setValue(true);
}

// Whether the run ends before the deadline.
QCoro::Task<bool> runEndsBefore(SharedResult<SyncRunStats> running, Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
        co_return running.isFinished();
    }
    SharedResult<bool> first;
    runDetached(noteRunEnd(running, first), QStringLiteral("Waiting for a session sync run to end"));
    const TimerPtr timer = singleShotTimer(left, [first]() mutable { first.setValue(false); });
    const bool ended = co_await first;
    co_return ended;
}

QCoro::Task<void> syncAfterRunsInFlight(SessionSyncHooks hooks, User user, SyncProgressCallback onProgress,
                                        SessionSyncMode mode)
{
    // Another run may start while one ends (a timer), so wait until the
    // service is idle; from there to syncNow nothing else runs. The limit
    // covers all of them together: runs that follow each other for good
    // keep the user in as surely as one that never ends.
    const Clock::time_point deadline = Clock::now() + hooks.runsInFlightLimit;
    while (hooks.runInFlight) {
        std::optional<SharedResult<SyncRunStats>> running = hooks.runInFlight();
        if (!running || running->isFinished()) {
            break;
        }
        QCoro::Task<bool> waiting = runEndsBefore(*running, deadline);
        const bool ended = co_await std::move(waiting);
        if (!ended) {
            throw CorvidaError(QCoreApplication::translate(
                "corvida::SessionSyncHooks", "A sync that was already running did not finish in time."));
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
