#include "state/session_sync_hooks.h"

#include "common/errors.h"
#include "state/home_sync_runs.h"
#include "support/test_env.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace corvida {
namespace {

User student()
{
    return User{.id = 1, .username = QStringLiteral("kai.ng"), .pinHash = QStringLiteral("h"),
                .role = QStringLiteral("student"), .teacherId = std::nullopt, .remoteUserId = 8};
}

// A session sync stand-in: runs are counted, and the test decides which run
// is "in flight" and when it ends.
struct StandInSessionSync {
    std::vector<QString> events;
    std::optional<SharedResult<SyncRunStats>> inFlight;
    HomeSyncRuns homeRuns;

    SessionSyncHooks hooks()
    {
        SessionSyncHooks result;
        result.syncNow = [this](User, SyncProgressCallback, SessionSyncMode) -> QCoro::Task<void> {
            events.push_back(QStringLiteral("own run"));
            co_return;
        };
        result.runInFlight = [this] { return inFlight; };
        result.homeRunInFlight = [this] { return homeRuns.runInFlight(); };
        return result;
    }
};

TEST(SessionSyncHooks, ExitRunWaitsForEveryRunInFlightThenRunsItsOwn)
{
    StandInSessionSync sync;
    SharedResult<SyncRunStats> timerRun;
    sync.inFlight = timerRun;
    SharedResult<SyncRunStats> nextRun;

    SessionSyncFunction exitRun = sync.hooks().exitSessionSync();
    bool done = false;
    auto waiting = [&]() -> QCoro::Task<void> {
        QCoro::Task<void> run = exitRun(student(), {}, SessionSyncMode::full);
        co_await std::move(run);
        done = true;
    };
    QCoro::Task<void> task = waiting();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(sync.events.empty());

    // The timer run fails, and another run has started meanwhile.
    sync.inFlight = nextRun;
    timerRun.setException(std::make_exception_ptr(StateError(QStringLiteral("offline"))));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(sync.events.empty());
    EXPECT_FALSE(done);

    nextRun.setValue(SyncRunStats());
    test::run(std::move(task));
    EXPECT_EQ(sync.events, std::vector<QString>{QStringLiteral("own run")});
    EXPECT_TRUE(done);
}

// A home page's run between its steps (a teacher's timer run in its
// enrollment step) leaves the service idle; the exit run waits for it, and
// for the service's run it goes on to.
TEST(SessionSyncHooks, ExitRunWaitsForAHomeRunWhileTheServiceIsIdle)
{
    StandInSessionSync sync;
    std::optional<HomeSyncRuns::Mark> homeRun(sync.homeRuns.begin());
    bool done = false;
    auto waiting = [&]() -> QCoro::Task<void> {
        QCoro::Task<void> run = sync.hooks().exitSessionSync()(student(), {}, SessionSyncMode::full);
        co_await std::move(run);
        done = true;
    };
    QCoro::Task<void> task = waiting();
    QCoreApplication::processEvents();
    EXPECT_TRUE(sync.events.empty());

    // Its session step starts as its enrollment step ends.
    SharedResult<SyncRunStats> sessionStep;
    sync.inFlight = sessionStep;
    homeRun.reset();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(sync.events.empty());
    EXPECT_FALSE(done);

    sessionStep.setValue(SyncRunStats());
    test::run(std::move(task));
    EXPECT_EQ(sync.events, std::vector<QString>{QStringLiteral("own run")});
}

TEST(SessionSyncHooks, EmptyHooksPrepareNothingAndSyncNothing)
{
    SessionSyncHooks hooks;
    test::run(hooks.prepare());
    test::run(hooks.exitSessionSync()(student(), {}, SessionSyncMode::full));

    int prepared = 0;
    hooks.prepareForAutoSync = [&]() -> QCoro::Task<void> {
        ++prepared;
        co_return;
    };
    test::run(hooks.prepare());
    EXPECT_EQ(prepared, 1);
}

} // namespace
} // namespace corvida
