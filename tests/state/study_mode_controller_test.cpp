/*
 * Drives StudyModeController through heartbeat answers, changes of the signed-in user and clears,
 * with a real ScreenLockService over a fake platform bridge. The controller stores its new state,
 * switches the lock, and then emits changed; the lock's platform calls land in the bridge, where a
 * test can count, pause or fail them. The controller's calls are coroutines that test::run drives
 * to their end, except where a test holds one open halfway.
 */
#include "state/study_mode_controller.h"

#include "common/errors.h"
#include "services/device/screen_lock_service.h"
#include "support/fake_study_mode_platform_bridge.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace corvida {
namespace {

// The id goes into the username, such as user4 for id 4, so a scoped trace tells which user
// failed.
User makeUser(qint64 id, const QString &role, std::optional<qint64> remoteUserId)
{
    return User{.id = id, .username = QStringLiteral("user%1").arg(id), .pinHash = QStringLiteral("h"), .role = role,
                .teacherId = std::nullopt, .remoteUserId = remoteUserId};
}

// Local and remote ids differ (1 and 11, 2 and 22), so swapping them anywhere fails expectIds().
const User kStudent = makeUser(1, QStringLiteral("student"), 11);
const User kOtherStudent = makeUser(2, QStringLiteral("student"), 22);
const StudentDeviceHeartbeatResponse kOverride{true, QStringLiteral("override"), 9, QStringLiteral("Ms Li"), 3,
                                               QStringLiteral("Morning")};

// The expected state, written as one brace list in field order. An id of 0 or an empty text means
// no teacher or no schedule.
struct State {
    bool enabled;
    QString source;
    qint64 teacherId;
    QString teacherName;
    qint64 scheduleId;
    QString scheduleLabel;
    bool requiresPin;
};

class StudyModeControllerTest : public ::testing::Test {
protected:
    // Also holds the lock to the same enabled flag, so controller and lock-down cannot drift apart
    // unnoticed.
    void expectState(const State &expected)
    {
        EXPECT_EQ(controller.enabled(), expected.enabled);
        EXPECT_EQ(controller.source(), expected.source);
        EXPECT_EQ(controller.controllerTeacherUserId(), expected.teacherId);
        EXPECT_EQ(controller.controllerTeacherName(), expected.teacherName);
        EXPECT_EQ(controller.activeScheduleId(), expected.scheduleId);
        EXPECT_EQ(controller.activeScheduleLabel(), expected.scheduleLabel);
        EXPECT_EQ(controller.requiresTeacherPin(), expected.requiresPin);
        EXPECT_EQ(lock.isActive(), expected.enabled);
    }

    void expectIds(std::optional<qint64> local, std::optional<qint64> remote)
    {
        EXPECT_EQ(controller.localUserId(), local);
        EXPECT_EQ(controller.remoteUserId(), remote);
    }

    // The order of these members matters: the lock takes the bridge and the timer factory, the
    // controller takes the lock's address, and the spy connects to the controller. Destruction
    // runs the other way round.
    std::shared_ptr<test::FakeStudyModePlatformBridge> bridge = std::make_shared<test::FakeStudyModePlatformBridge>();
    test::ManualScreenLockTimers timers;
    ScreenLockService lock{bridge, timers.factory()};
    StudyModeController controller{&lock};
    QSignalSpy changes{&controller, &StudyModeController::changed};
};

TEST_F(StudyModeControllerTest, HeartbeatAnswersBecomeTheNormalisedState)
{
    // Texts are trimmed and the source lower-cased, so " Schedule " becomes "schedule". Study mode
    // is on only if the answer is enabled and its source is neither blank nor default; a missing
    // teacher (second row) does not turn it off. When off, teacher and schedule are dropped, yet a
    // disabled "override" keeps its source.
    const struct {
        StudentDeviceHeartbeatResponse response;
        State state;
    } cases[] = {
        {{true, " Schedule ", 5, "  Mr Chen", 12, " Week A "}, {true, "schedule", 5, "Mr Chen", 12, "Week A", true}},
        {{true, "Override ", 0, "", 0, ""}, {true, "override", 0, "", 0, "", true}},
        {{true, "DEFAULT", 5, "Mr Chen", 12, "Week A"}, {false, "default", 0, "", 0, "", false}},
        {{true, "  ", 5, "Mr Chen", 12, "Week A"}, {false, "default", 0, "", 0, "", false}},
        {{false, "override", 9, "Ms Li", 3, "Morning"}, {false, "override", 0, "", 0, "", false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.response.effectiveSource.toStdString());
        // Starts each row from the off state, so values left by the row before cannot satisfy it.
        test::run(controller.clear());
        test::run(controller.applyHeartbeat(kStudent, c.response));
        expectState(c.state);
        // The student's ids are stored even when the answer leaves study mode off.
        expectIds(1, 11);
    }
}

TEST_F(StudyModeControllerTest, TheSameAnswerTwiceNotifiesAndStartsTheLockDownOnce)
{
    test::run(controller.applyHeartbeat(kStudent, kOverride));
    test::run(controller.applyHeartbeat(kStudent, kOverride));
    EXPECT_EQ(changes.count(), 1);
    // This call marks the start of a lock-down, so counting it separates a restarted lock from a
    // mere notification.
    EXPECT_EQ(bridge->count("setScreenAwake(true)"), 1);

    // A change of detail alone notifies without touching the lock-down again.
    StudentDeviceHeartbeatResponse renamed = kOverride;
    renamed.activeScheduleLabel = QStringLiteral("Afternoon");
    test::run(controller.applyHeartbeat(kStudent, renamed));
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(bridge->count("setScreenAwake(true)"), 1);
}

TEST_F(StudyModeControllerTest, ACallDuringTheLockDownSwitchComparesAgainstTheNewState)
{
    // Holds the first call inside the lock switch. The state is stored before that point and the
    // signal comes after it, hence enabled() is already true with no change counted.
    bridge->paused = {"setScreenAwake"};
    auto first = controller.applyHeartbeat(kStudent, kOverride);
    EXPECT_TRUE(controller.enabled());
    EXPECT_EQ(changes.count(), 0);

    // Returns at once: nothing differs from what is already stored.
    test::run(controller.applyHeartbeat(kStudent, kOverride));
    EXPECT_EQ(changes.count(), 0);

    bridge->releasePaused();
    // The first call now finishes and emits the only signal for both calls.
    test::run(std::move(first));
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(bridge->count("setScreenAwake(true)"), 1);
}

TEST_F(StudyModeControllerTest, AnswersForAnyoneButASyncedStudentClearEverything)
{
    // The role must match exactly, so "Student" with a capital is refused, and a remote id of 0
    // counts as not synced, just like a missing one.
    const User cases[] = {
        makeUser(3, QStringLiteral("teacher"), 33),
        makeUser(4, QStringLiteral("Student"), 44),
        makeUser(5, QStringLiteral("student"), 0),
        makeUser(6, QStringLiteral("student"), std::nullopt),
    };
    for (const User &user : cases) {
        SCOPED_TRACE(user.username.toStdString());
        // Switches study mode on first, so that there is something to clear. Here the ids go too,
        // unlike an off answer for a synced student.
        test::run(controller.applyHeartbeat(kStudent, kOverride));
        test::run(controller.applyHeartbeat(user, kOverride));
        expectState({false, "default", 0, "", 0, "", false});
        expectIds(std::nullopt, std::nullopt);
    }
}

TEST_F(StudyModeControllerTest, SyncingTheSignedInUserResetsStudyModeUnlessNothingWouldChange)
{
    test::run(controller.syncAuthUser(kStudent));
    expectIds(1, 11);
    // A baseline, which keeps the signals of the first sync out of the later counts.
    const int before = changes.count();
    bridge->calls.clear();

    // The same student again while off: nothing happens.
    test::run(controller.syncAuthUser(kStudent));
    EXPECT_EQ(changes.count(), before);
    EXPECT_TRUE(bridge->calls.isEmpty());

    // The same student while on: back to off until the next answer.
    test::run(controller.applyHeartbeat(kStudent, kOverride));
    test::run(controller.syncAuthUser(kStudent));
    expectState({false, "default", 0, "", 0, "", false});
    // One signal for the heartbeat that switched study mode on and one for the reset.
    EXPECT_EQ(changes.count(), before + 2);

    // Another student: reset with the new ids.
    test::run(controller.applyHeartbeat(kStudent, kOverride));
    test::run(controller.syncAuthUser(kOtherStudent));
    expectState({false, "default", 0, "", 0, "", false});
    expectIds(2, 22);

    // Signed out.
    test::run(controller.syncAuthUser(std::nullopt));
    expectIds(std::nullopt, std::nullopt);
}

TEST_F(StudyModeControllerTest, ALockDownThatCannotStartFailsTheHeartbeatWithTheStateKept)
{
    bridge->failing = {"setPreventClose"};
    // The state is stored before the lock-down starts, so the error reaches the caller while both
    // controller and lock stay on.
    EXPECT_THROW(test::run(controller.applyHeartbeat(kStudent, kOverride)), StateError);
    EXPECT_TRUE(controller.enabled());
    EXPECT_TRUE(lock.isActive());

    // Ending study mode releases what was taken.
    bridge->failing.clear();
    // The lock still counts as active, so clearing has a lock-down to end. The failure is lifted
    // beforehand to let the bridge calls through.
    test::run(controller.clear());
    EXPECT_FALSE(lock.isActive());
    EXPECT_FALSE(bridge->preventClose);
}

} // namespace
} // namespace corvida
