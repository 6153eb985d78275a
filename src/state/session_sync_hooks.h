#pragma once

// What the pages and the quit flow use of the session sync, as functions the
// session sync service is plugged into (AppServices::sessionSyncHooks). An
// empty function means the service is not there: nothing to prepare, nothing
// to sync, no run in flight.

#include "common/async.h"
#include "services/sync/exit_sync_service.h"
#include "services/sync/sync_run_stats.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace corvida {

// What the exit run is waiting for, as it comes.
enum class ExitSyncStage {
    WaitingForRunInFlight, // a run that something else started
    Syncing,               // the exit run's own
};

// The bounds of one exit run, beyond the hooks' own limit.
struct ExitSyncBounds {
    // Past it the exit run fails, whatever it waits for: the quit's bound
    // from the click. max(): no bound but runsInFlightLimit.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Told each stage as the run reaches it.
    std::function<void(ExitSyncStage)> onStage{};
    // Why the server has not answered the run when the deadline passes (the
    // failure its requests keep being refused with); none, or no function:
    // it did not answer in time.
    std::function<std::optional<QString>()> overdueReason{};
};

struct SessionSyncHooks {
    // How long, in all, the exit run waits for runs already in flight. A run
    // that never ends (a peer that never answers) must not keep the user in:
    // past it the exit run fails, and the quit flow offers to leave anyway.
    static constexpr std::chrono::milliseconds kRunsInFlightLimit{std::chrono::seconds(60)};

    // Awaited after every sign-in or registration.
    std::function<QCoro::Task<void>()> prepareForAutoSync;
    // One on-demand run for a user (the exit run).
    SessionSyncFunction syncNow;
    // The run the service is busy with, whatever started it; none when idle.
    // A run that finds the service busy does nothing, so whoever must have
    // a run of its own awaits this first.
    std::function<std::optional<SharedResult<SyncRunStats>>()> runInFlight;
    // A home page's login or timer run under way, whatever step it is in
    // (one in its enrollment step holds no flag of the session sync); none
    // when there is none.
    std::function<std::optional<SharedResult<void>>()> homeRunInFlight;
    // Tests shorten it.
    std::chrono::milliseconds runsInFlightLimit = kRunsInFlightLimit;

    // Runs prepareForAutoSync, if any.
    QCoro::Task<void> prepare() const;
    // The exit run's session sync: waits for every run in flight, the
    // service's and the home pages', to end (their failures are theirs),
    // then runs syncNow. Fails, running
    // nothing, when they have not ended within runsInFlightLimit or by the
    // deadline; fails when its own run has not ended by the deadline (that
    // run goes on by itself).
    SessionSyncFunction exitSessionSync(ExitSyncBounds bounds = {}) const;
};

} // namespace corvida
