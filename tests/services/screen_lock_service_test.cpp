/*
 * Drives the screen lock service through a fake window bridge and hand-fired timers, so no real
 * window, clock or workstation lock is involved. Turning the service on makes a fixed sequence of
 * bridge calls and starts a periodic check; turning it off undoes them in the same order. In
 * between, window events and timer ticks lead to further calls. The tests compare the bridge's
 * ordered call list, so most of them clear it after starting to see only what the event under test
 * caused.
 */
#include "services/device/screen_lock_service.h"

#include "common/errors.h"
#include "support/fake_study_mode_platform_bridge.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

using test::ManualScreenLockTimers;

const QStringList kStartCalls = {"setScreenAwake(true)", "addWindowListener", "setPreventClose(true)",
                                 "setAlwaysOnTop(true)"};
// Stopping follows the order of starting, not its reverse. The failure cases below cut this list
// by position, so its order matters to them too.
const QStringList kStopCalls = {"setScreenAwake(false)", "removeWindowListener", "setPreventClose(false)",
                                "setAlwaysOnTop(false)"};

class ScreenLockServiceTest : public ::testing::Test {
protected:
    // Starts the lock-down and forgets the calls that made it.
    void startActive()
    {
        test::run(service.setEnabled(true));
        bridge->calls.clear();
    }

    std::shared_ptr<test::FakeStudyModePlatformBridge> bridge = std::make_shared<test::FakeStudyModePlatformBridge>();
    ManualScreenLockTimers timers;
    // Declared last because members are built in order and the service needs both the bridge and
    // the timer factory.
    ScreenLockService service{bridge, timers.factory()};
};

TEST_F(ScreenLockServiceTest, StartsAndStopsOnceInTheBridgeOrder)
{
    test::run(service.setEnabled(true));
    // The repeated call must add neither bridge calls nor a second periodic timer; the same holds
    // for the repeated stop below.
    test::run(service.setEnabled(true));
    EXPECT_EQ(bridge->calls, kStartCalls);
    EXPECT_TRUE(service.isActive());
    EXPECT_EQ(timers.liveCount(ManualScreenLockTimers::kPeriodic), 1);

    bridge->calls.clear();
    test::run(service.setEnabled(false));
    test::run(service.setEnabled(false));
    EXPECT_EQ(bridge->calls, kStopCalls);
    EXPECT_FALSE(service.isActive());
    EXPECT_FALSE(bridge->hasListener());
    EXPECT_EQ(timers.liveCount(ManualScreenLockTimers::kPeriodic), 0);
}

TEST_F(ScreenLockServiceTest, BlurBringsTheWindowBackAndLocksOnlyIfStillUnfocusedWhenTheGraceEnds)
{
    // What happens between the blur and the end of the grace. FocusFlagOnly changes the window's
    // state without an event, so the timer stays live and only a fresh look at the focus can
    // prevent the lock. FocusEvent cancels the timer itself.
    enum class Then { StayAway, FocusFlagOnly, FocusEvent };
    const struct {
        Then then;
        bool locks;
    } cases[] = {{Then::StayAway, true}, {Then::FocusFlagOnly, false}, {Then::FocusEvent, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.then));
        // Each case gets its own timers, bridge and service, so that focus and pending timers from
        // one case can't affect the next.
        ManualScreenLockTimers caseTimers;
        auto caseBridge = std::make_shared<test::FakeStudyModePlatformBridge>();
        ScreenLockService caseService(caseBridge, caseTimers.factory());
        test::run(caseService.setEnabled(true));
        caseBridge->calls.clear();

        caseBridge->blur();
        EXPECT_EQ(caseBridge->calls, (QStringList{"show", "focus"}));
        EXPECT_EQ(caseTimers.liveCount(ManualScreenLockTimers::kOneShot), 1);
        if (c.then == Then::FocusFlagOnly) {
            caseBridge->focused = true;
        } else if (c.then == Then::FocusEvent) {
            caseBridge->gainFocus();
            EXPECT_EQ(caseTimers.liveCount(ManualScreenLockTimers::kOneShot), 0);
        }
        // The result isn't asserted, because after a focus event there is no one-shot timer left
        // to fire.
        caseTimers.fire(ManualScreenLockTimers::kOneShot);
        EXPECT_EQ(caseBridge->count("lockWorkstation"), c.locks ? 1 : 0);
    }
}

TEST_F(ScreenLockServiceTest, ABlurRestartsTheGraceRatherThanAddingASecondTimer)
{
    startActive();
    bridge->blur();
    bridge->blur();
    EXPECT_EQ(timers.liveCount(ManualScreenLockTimers::kOneShot), 1);
}

TEST_F(ScreenLockServiceTest, EnforcementTickLocksWhenUnfocusedAndRestoresStayOnTopWhenFocused)
{
    // Focus is asked first. Without it the tick locks and doesn't look at the stay-on-top state;
    // with it that state is read, and set again only if it was lost.
    const struct {
        bool focused;
        bool onTop;
        QStringList calls;
    } cases[] = {
        {false, true, {"isFocused", "lockWorkstation"}},
        {true, false, {"isFocused", "isAlwaysOnTop", "setAlwaysOnTop(true)"}},
        {true, true, {"isFocused", "isAlwaysOnTop"}},
    };
    startActive();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.calls.join(QLatin1Char(' ')).toStdString());
        bridge->calls.clear();
        bridge->focused = c.focused;
        bridge->alwaysOnTop = c.onTop;
        // The same periodic timer has to be live for all three ticks, so a tick that locks the
        // workstation must not end the checking.
        ASSERT_TRUE(timers.fire(ManualScreenLockTimers::kPeriodic));
        EXPECT_EQ(bridge->calls, c.calls);
    }
}

TEST_F(ScreenLockServiceTest, CloseIsRefusedAndRefocusedUntilOneCloseIsAllowed)
{
    startActive();
    bridge->requestClose();
    EXPECT_EQ(bridge->calls, (QStringList{"show", "focus"}));
    EXPECT_TRUE(bridge->preventClose);

    bridge->calls.clear();
    // Allowing a close makes no bridge call by itself. The prevention is lifted only when the
    // close request arrives, which is why the list below holds a single call.
    test::run(service.allowCloseOnce());
    bridge->requestClose();
    EXPECT_EQ(bridge->calls, (QStringList{"setPreventClose(false)"}));
    EXPECT_FALSE(bridge->preventClose);
}

TEST_F(ScreenLockServiceTest, ResumeAsksAgainToKeepTheDisplayAwake)
{
    startActive();
    // Gives the resume something to repair; were the window still on top, the last expected call
    // would have no cause.
    bridge->alwaysOnTop = false;
    bridge->resume();
    EXPECT_EQ(bridge->calls, (QStringList{"setScreenAwake(true)", "isAlwaysOnTop", "setAlwaysOnTop(true)"}));
}

TEST_F(ScreenLockServiceTest, StopCancelsPendingTimersAndForgetsAnAllowedClose)
{
    startActive();
    // This permission is left unused on purpose. If it outlived the stop, the close request after
    // the restart would lift the prevention instead of showing and focusing the window.
    test::run(service.allowCloseOnce());
    bridge->blur();
    test::run(service.setEnabled(false));
    EXPECT_EQ(timers.liveCount(ManualScreenLockTimers::kOneShot), 0);
    EXPECT_EQ(timers.liveCount(ManualScreenLockTimers::kPeriodic), 0);

    test::run(service.setEnabled(true));
    bridge->calls.clear();
    bridge->requestClose();
    EXPECT_EQ(bridge->calls, (QStringList{"show", "focus"}));
}

TEST_F(ScreenLockServiceTest, WindowEventsDoNothingOnceStoppingHasBegun)
{
    startActive();
    // Holds the stop at its first bridge call, which gives the test a moment when the service is
    // already inactive but its listener is still registered.
    bridge->paused = {"setScreenAwake"};
    auto stopping = service.setEnabled(false);
    // Still registered with the bridge, no longer active.
    ASSERT_TRUE(bridge->hasListener());
    bridge->blur();
    bridge->requestClose();
    bridge->resume();
    bridge->gainFocus();
    // The four events added nothing to the one call of the stop, and the blur started no grace
    // timer.
    EXPECT_EQ(bridge->calls, QStringList{"setScreenAwake(false)"});
    EXPECT_EQ(timers.liveCount(ManualScreenLockTimers::kOneShot), 0);

    // Lets the held call finish; the rest of the stop then follows in its usual order.
    bridge->releasePaused();
    test::run(std::move(stopping));
    EXPECT_EQ(bridge->calls, kStopCalls);
}

TEST_F(ScreenLockServiceTest, AFailedRefocusIsIgnored)
{
    startActive();
    bridge->failing = {"show"};
    bridge->blur();
    // Focus isn't tried after show fails, but the grace timer is still started, so the failure
    // doesn't spare an unfocused window from the lock.
    EXPECT_EQ(bridge->calls, (QStringList{"show"}));
    EXPECT_EQ(timers.liveCount(ManualScreenLockTimers::kOneShot), 1);
}

TEST_F(ScreenLockServiceTest, AWindowFailureInStartReachesTheCallerWithTheLockDownActive)
{
    bridge->failing = {"setPreventClose"};
    EXPECT_THROW(test::run(service.setEnabled(true)), StateError);
    EXPECT_TRUE(service.isActive());
    // The failing call is the third of four in the start, and the periodic timer isn't running
    // after it. The service still counts as active, so the stop below does its work instead of
    // returning as a repeat.
    EXPECT_EQ(timers.liveCount(ManualScreenLockTimers::kPeriodic), 0);

    // Turning study mode off still releases everything.
    bridge->failing.clear();
    bridge->calls.clear();
    test::run(service.setEnabled(false));
    EXPECT_EQ(bridge->calls, kStopCalls);
}

TEST_F(ScreenLockServiceTest, StopReleasesTheWindowWhateverFails)
{
    // A failing call is still recorded. When setPreventClose fails, the fourth call is skipped, so
    // the expected list is the first three. Window failures are swallowed, while a failure to
    // release the display is thrown, though only after the window calls have been made.
    const struct {
        QString failing;
        bool throws;
        QStringList calls;
    } cases[] = {
        {"setAlwaysOnTop", false, kStopCalls},
        {"setPreventClose", false, kStopCalls.mid(0, 3)},
        // The display's release failing must not leave the window unclosable.
        {"setScreenAwake", true, kStopCalls},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failing.toStdString());
        auto caseBridge = std::make_shared<test::FakeStudyModePlatformBridge>();
        ManualScreenLockTimers caseTimers;
        ScreenLockService caseService(caseBridge, caseTimers.factory());
        test::run(caseService.setEnabled(true));
        caseBridge->calls.clear();
        // Set only after the start, so that the start itself succeeds and the failure falls in the
        // stop.
        caseBridge->failing = {c.failing};
        if (c.throws) {
            EXPECT_THROW(test::run(caseService.setEnabled(false)), StateError);
        } else {
            EXPECT_NO_THROW(test::run(caseService.setEnabled(false)));
        }
        EXPECT_EQ(caseBridge->calls, c.calls);
        EXPECT_FALSE(caseService.isActive());
        EXPECT_FALSE(caseBridge->hasListener());
    }
}

} // namespace
} // namespace corvida
