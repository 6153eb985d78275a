// The student home's study-mode heartbeat after good sync runs, against the
// in-process server's study-mode endpoints.

#include "app/app_pages.h"
#include "services/device/secure_storage_service.h"
#include "state/app_services.h"
#include "state/study_mode_controller.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/student_home_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/persistent_message_card.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvida {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHeartbeat = "/api/student/device/heartbeat";

// SetUp puts a teacher, a student and an enrollment on the in-process server but signs nobody in,
// because a test may first have to set an override or swap the sync operations that the home page
// is built with. After signInStudent() has stored the page, timerRun() plays one periodic run and
// heartbeats() reads the server's request count.
class StudentHomeHeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        student = harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
        harness.seedEnrollment(teacher, student, QStringLiteral("Chemistry"));
    }

    // Checks with EXPECT because the ASSERT macros expand to a bare return, which a function
    // returning a pointer cannot contain. The wait for periodicArmed() matters to timerRun():
    // advancing the timers before the periodic one is armed would start no run.
    StudentHomePage *signInStudent()
    {
        harness.signIn(QStringLiteral("sam"));
        page = qobject_cast<StudentHomePage *>(harness.navigator().home());
        EXPECT_NE(page, nullptr);
        EXPECT_TRUE(test::waitUntil([&] { return page->syncCycle()->periodicArmed(); }));
        harness.settle();
        return page;
    }
    int heartbeats() { return harness.server().requestCount("POST", kHeartbeat); }
    // Moves the harness timers 60 seconds on instead of really waiting, then lets the run finish
    // and its follow-up work settle. A failed ASSERT here leaves just this helper, not the calling
    // test.
    void timerRun()
    {
        harness.timers().advance(60s);
        ASSERT_TRUE(test::waitUntil([&] { return !page->syncCycle()->busy(); }));
        harness.settle();
    }

    test::PageHarness harness;
    test::SeededAccount teacher;
    test::SeededAccount student;
    StudentHomePage *page = nullptr;
};

TEST_F(StudentHomeHeartbeatTest, AGoodTimerRunSendsOneHeartbeatAsALinuxDevice)
{
    signInStudent();
    // The login run's refresh sends its own heartbeat.
    ASSERT_TRUE(test::waitUntil([&] { return heartbeats() == 1; }));
    // The wait above fixes the baseline at one heartbeat, so the count of two below can be put
    // down to this run.
    timerRun();
    EXPECT_EQ(heartbeats(), 2);
    const test::HttpAnswer devices = harness.server().get("/api/teacher/student-devices", teacher.accessToken);
    ASSERT_EQ(devices.status, 200) << devices.body;
    ASSERT_EQ(devices.json.size(), 1u);
    ASSERT_FALSE(devices.json[0]["devices"].empty());
    EXPECT_EQ(devices.json[0]["devices"][0].value("platform", std::string()), "linux");
    EXPECT_FALSE(page->messageCard()->message().has_value());
}

TEST_F(StudentHomeHeartbeatTest, ATeachersOverrideSwitchesStudyModeOn)
{
    // The control PIN has to exist first, because the override request below quotes it. Both are
    // in place before sign-in, so the student's heartbeats already find the override.
    ASSERT_EQ(harness.server().post("/api/teacher/control-pin", Json{{"control_pin", "2468"}}, teacher.accessToken).status,
              200);
    const test::HttpAnswer set = harness.server().post(
        "/api/teacher/students/" + std::to_string(student.userId) + "/study-mode/override",
        Json{{"enabled", true}, {"control_pin", "2468"}}, teacher.accessToken);
    ASSERT_EQ(set.status, 200) << set.body;
    signInStudent();
    StudyModeController *studyMode = harness.context().studyMode;
    timerRun();
    EXPECT_TRUE(studyMode->enabled());
    EXPECT_EQ(studyMode->source(), QStringLiteral("override"));
}

TEST_F(StudentHomeHeartbeatTest, AFailedHeartbeatFailsATimerRunAndIsReportedAfterALoginRun)
{
    // The login run's refresh: its own text.
    harness.pages().setStudentHomeSync([](const std::shared_ptr<AppServices> &services) {
        HomeSyncOperations operations;
        // The outer lambda is no coroutine; it hands services to an inner one as a parameter.
        // Parameters are copied into the coroutine frame, while captures stay in the closure
        // object and would dangle if that went away before the coroutine resumed.
        operations.runLoginSync = [services](User, SyncProgressCallback) -> QCoro::Task<void> {
            return [](std::shared_ptr<AppServices> services) -> QCoro::Task<void> {
                services->secureStorage->deleteAuthTokens();
                co_return;
            }(services);
        };
        // An empty timer step, so the failure reported after the timer run below can come only
        // from the heartbeat that follows it.
        operations.runTimerSync = [](User) -> QCoro::Task<void> { co_return; };
        return operations;
    });
    signInStudent();
    ASSERT_TRUE(test::waitUntil([&] { return page->messageCard()->message().has_value(); }));
    EXPECT_EQ(page->messageCard()->message(), QStringLiteral("Failed to refresh student status: Missing auth token."));
    EXPECT_FALSE(harness.context().studyMode->enabled());

    // A timer run: the run fails with the label "Sync".
    page->messageCard()->clear();
    timerRun();
    EXPECT_EQ(page->messageCard()->message(), QStringLiteral("Sync failed: Missing auth token."));
    EXPECT_TRUE(page->messageCard()->isError());
    // The missing token stops the call on the device: neither run got as far as a POST.
    EXPECT_EQ(heartbeats(), 0);
}

TEST_F(StudentHomeHeartbeatTest, NoHeartbeatForATeacherOrAStudentWithoutServerId)
{
    harness.signIn(QStringLiteral("tess"));
    auto *studentPage = new StudentHomePage(harness.context(), AppPages::studentHomeSync(harness.services()));
    harness.navigator().push(studentPage);
    harness.settle();
    test::run(studentPage->syncRemoteStudyMode(*harness.currentUser()));
    // Starts from a copy of the signed-in teacher and changes the role, then the id, so that the
    // missing id and the id 0 are tried separately on a user who does count as a student.
    User local = *harness.currentUser();
    local.role = QStringLiteral("student");
    local.remoteUserId.reset();
    test::run(studentPage->syncRemoteStudyMode(local));
    local.remoteUserId = 0;
    test::run(studentPage->syncRemoteStudyMode(local));
    EXPECT_EQ(heartbeats(), 0);
}

} // namespace
} // namespace corvida
