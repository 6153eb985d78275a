#include "state/session_sync_hooks.h"

#include "common/deadline_wait.h"
#include "common/errors.h"

#include <algorithm>

#include <QCoreApplication>

namespace corvida {

namespace {

QCoro::Task<void> syncAfterRunsInFlight(SessionSyncHooks hooks, ExitSyncBounds bounds, User user,
                                        SyncProgressCallback onProgress, SessionSyncMode mode)
{
    const auto tell = [&bounds](ExitSyncStage stage) {
        if (bounds.onStage) {
            bounds.onStage(stage);
        }
    };
    // Another run may start while one ends (a page's own action), so wait
    // until none is under way; from there to syncNow nothing else runs. A
    // home run is waited for first: one in its enrollment step goes on to
    // its session step. The limit
    // covers all of them together: runs that follow each other for good
    // keep the user in as surely as one that never ends.
    const DeadlineClock::time_point deadline = std::min(DeadlineClock::now() + hooks.runsInFlightLimit, bounds.deadline);
    while (true) {
        const std::optional<SharedResult<void>> home =
            hooks.homeRunInFlight ? hooks.homeRunInFlight() : std::nullopt;
        const std::optional<SharedResult<SyncRunStats>> service =
            hooks.runInFlight ? hooks.runInFlight() : std::nullopt;
        const bool homeRuns = home && !home->isFinished();
        if (!homeRuns && (!service || service->isFinished())) {
            break;
        }
        tell(ExitSyncStage::WaitingForRunInFlight);
        QCoro::Task<bool> waiting = homeRuns ? settlesBefore(*home, deadline) : settlesBefore(*service, deadline);
        const bool ended = co_await std::move(waiting);
        if (!ended) {
            throw CorvidaError(QCoreApplication::translate(
                "corvida::SessionSyncHooks", "A sync that was already running did not finish in time."));
        }
    }
    if (!hooks.syncNow) {
        co_return;
    }
    tell(ExitSyncStage::Syncing);
    // A run the deadline gives up on goes on by itself, holding the
    // service's running flag until its requests end: a later exit run
    // waits for it as for any run in flight.
    QCoro::Task<void> syncing = hooks.syncNow(std::move(user), std::move(onProgress), mode);
    SharedResult<void> run = startShared(std::move(syncing), QStringLiteral("The exit sync run"));
    QCoro::Task<bool> waiting = settlesBefore(run, bounds.deadline);
    const bool ended = co_await std::move(waiting);
    if (!ended) {
        const std::optional<QString> reason = bounds.overdueReason ? bounds.overdueReason() : std::nullopt;
        throw CorvidaError(reason.value_or(
            QCoreApplication::translate("corvida::SessionSyncHooks", "The server did not answer in time.")));
    }
    co_await run;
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

SessionSyncFunction SessionSyncHooks::exitSessionSync(ExitSyncBounds bounds) const
{
    return [hooks = *this, bounds = std::move(bounds)](User user, SyncProgressCallback onProgress,
                                                        SessionSyncMode mode) {
        return syncAfterRunsInFlight(hooks, bounds, std::move(user), std::move(onProgress), mode);
    };
}

} // namespace corvida
