// The student home over the application's own sync operations against the
// in-process server: the login run imports what the student is enrolled in,
// a timer run keeps sessions and study mode in step without the enrollment
// step, both copies run end to end, and a failed run says which step failed.

#include "app/app_pages.h"
#include "app/corvida_app.h"
#include "common/errors.h"
#include "db/app_database.h"
#include "services/device/secure_storage_service.h"
#include "services/sync/sync_failure.h"

#include <stdexcept>
#include "state/app_services.h"
#include "state/study_mode_controller.h"
#include "support/course_folders.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/course_progress_tile.h"
#include "ui/pages/student_home_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/quit_dialogs.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/persistent_message_card.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

namespace corvida {
namespace {

using namespace std::chrono_literals;

const QString kTwoChapterOutline = QStringLiteral("1 Numbers\n2 Fractions\n");

class StudentHomeSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        student = harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
    }

    qint64 enrolledCourseWithBundle(const QString &subject)
    {
        const auto seeded = harness.seedEnrollment(teacher, student, subject);
        test::uploadCourseFolder(harness.server(), teacher, seeded.courseId,
                                 test::writeCourseFolder(QStringLiteral("courses/") + subject, kTwoChapterOutline));
        return seeded.courseId;
    }
    void signInStudent()
    {
        harness.signIn(QStringLiteral("sam"));
        page = qobject_cast<StudentHomePage *>(harness.navigator().home());
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return page->syncCycle()->periodicArmed() && !page->syncCycle()->busy(); }));
        // The refresh the login run starts ends on the quit-request list.
        ASSERT_TRUE(test::waitUntil(
            [&] { return harness.server().requestCount("GET", "/api/enrollments/quit-requests") > 0; }));
        harness.settle();
    }
    void timerRun()
    {
        harness.timers().advance(60s);
        ASSERT_TRUE(test::waitUntil([&] { return !page->syncCycle()->busy(); }));
        harness.settle();
    }
    std::optional<qint64> localCourseOf(qint64 remoteCourseId)
    {
        return harness.services()->database->getCourseVersionIdForRemoteCourse(remoteCourseId);
    }
    std::optional<QString> card() { return page->messageCard()->message(); }
    void waitForCard(const QString &text)
    {
        ASSERT_TRUE(test::waitUntil([&] { return card() == text; }, 20000)) << card().value_or("<none>").toStdString();
    }
    void takeCopy(const QString &button)
    {
        ASSERT_TRUE(harness.click(button));
        ASSERT_TRUE(harness.waitForDialog());
        ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    }

    test::PageHarness harness;
    test::SeededAccount teacher;
    test::SeededAccount student;
    StudentHomePage *page = nullptr;
};

TEST_F(StudentHomeSyncTest, TheLoginRunImportsTheEnrolledCourseAndATimerRunLeavesNewEnrollmentsAlone)
{
    const qint64 algebra = enrolledCourseWithBundle(QStringLiteral("Algebra"));
    signInStudent();
    const std::optional<qint64> imported = localCourseOf(algebra);
    ASSERT_TRUE(imported.has_value());
    ASSERT_TRUE(test::waitUntil([&] {
        return harness.find<CourseProgressTile>(QStringLiteral("course_item_%1").arg(*imported)) != nullptr;
    }));
    EXPECT_FALSE(card().has_value()) << card()->toStdString();
    EXPECT_FALSE(page->syncCycle()->overlayVisible());

    // A course enrolled in after the login waits for the next login run;
    // the timer run still syncs and sends its heartbeat.
    const qint64 geometry = enrolledCourseWithBundle(QStringLiteral("Geometry"));
    const int heartbeats = harness.server().requestCount("POST", "/api/student/device/heartbeat");
    timerRun();
    EXPECT_FALSE(localCourseOf(geometry).has_value());
    EXPECT_EQ(harness.server().requestCount("POST", "/api/student/device/heartbeat"), heartbeats + 1);
    EXPECT_FALSE(card().has_value()) << card()->toStdString();
}

TEST_F(StudentHomeSyncTest, BothCopiesRunAgainstTheServerAndEndOnTheirCards)
{
    const qint64 algebra = enrolledCourseWithBundle(QStringLiteral("Algebra"));
    signInStudent();
    HomeSyncCycle *cycle = page->syncCycle();

    harness.server().clearRequests();
    takeCopy(QStringLiteral("take_server_copy_button"));
    waitForCard(QStringLiteral("Server copy completed. Local course/session/progress cache now matches server data."));
    EXPECT_FALSE(page->messageCard()->isError());
    EXPECT_FALSE(cycle->busy());
    EXPECT_FALSE(cycle->overlayVisible());
    EXPECT_TRUE(localCourseOf(algebra).has_value());
    EXPECT_GT(harness.server().requestCount("GET", "/api/enrollments"), 0);

    takeCopy(QStringLiteral("take_this_device_copy_button"));
    waitForCard(QStringLiteral("This device copy completed. Server sessions/progress now match this device."));
    EXPECT_FALSE(page->messageCard()->isError());
    EXPECT_FALSE(cycle->busy());
    EXPECT_FALSE(cycle->overlayVisible());
    EXPECT_TRUE(harness.find<QPushButton>(QStringLiteral("take_server_copy_button"))->isEnabled());
}

TEST_F(StudentHomeSyncTest, ACopyThatTheServerRefusesEndsOnItsFailureCard)
{
    signInStudent();
    harness.services()->secureStorage->deleteAuthTokens();
    takeCopy(QStringLiteral("take_server_copy_button"));
    waitForCard(QStringLiteral("Take server copy failed: Missing auth token."));
    EXPECT_TRUE(page->messageCard()->isError());
    EXPECT_FALSE(page->syncCycle()->busy());
    EXPECT_FALSE(page->syncCycle()->overlayVisible());
}

TEST_F(StudentHomeSyncTest, AFailedRunShowsTheFailedStepsOwnTextElseLabelsItSync)
{
    struct Case {
        const char *name;
        std::exception_ptr error;
        QString text;
    };
    const std::vector<Case> cases = {
        {"a failed step of the coordinator",
         std::make_exception_ptr(HomeSyncException(QStringLiteral("Session sync failed: disk full"), QStringLiteral("log"))),
         QStringLiteral("Session sync failed: disk full")},
        {"any other error", std::make_exception_ptr(StateError(QStringLiteral("no network"))),
         QStringLiteral("Sync failed: Bad state: no network")},
        {"a blank error", std::make_exception_ptr(std::runtime_error("")), QStringLiteral("Sync failed: Unexpected error.")},
    };
    std::exception_ptr next;
    harness.pages().setStudentHomeSync([&next](const std::shared_ptr<AppServices> &) {
        HomeSyncOperations operations;
        operations.runLoginSync = [](User, SyncProgressCallback) -> QCoro::Task<void> { co_return; };
        operations.runTimerSync = [&next](User) -> QCoro::Task<void> {
            std::rethrow_exception(next);
            co_return;
        };
        return operations;
    });
    signInStudent();
    for (const Case &c : cases) {
        next = c.error;
        timerRun();
        EXPECT_EQ(card(), c.text) << c.name;
        EXPECT_TRUE(page->messageCard()->isError()) << c.name;
    }
}

TEST_F(StudentHomeSyncTest, ATimerRunThatLostItsTokensNamesTheSessionStep)
{
    enrolledCourseWithBundle(QStringLiteral("Algebra"));
    signInStudent();
    harness.services()->secureStorage->deleteAuthTokens();
    timerRun();
    EXPECT_EQ(card(), QStringLiteral("Session sync failed: Missing auth token."));
    EXPECT_TRUE(page->messageCard()->isError());
}

TEST_F(StudentHomeSyncTest, LogoutInStudyModeAsksForThePinInsideTheWindowThenShowsTheWelcomePage)
{
    enrolledCourseWithBundle(QStringLiteral("Algebra"));
    ASSERT_EQ(harness.server().post("/api/teacher/control-pin", Json{{"control_pin", "2468"}}, teacher.accessToken).status,
              200);
    ASSERT_EQ(harness.server()
                  .post("/api/teacher/students/" + std::to_string(student.userId) + "/study-mode/override",
                        Json{{"enabled", true}, {"control_pin", "2468"}}, teacher.accessToken)
                  .status,
              200);
    signInStudent();
    ASSERT_TRUE(harness.context().studyMode->enabled());

    ASSERT_TRUE(harness.click(QStringLiteral("logout_button")));
    // A page dialog inside the window: a window of its own would take the
    // focus and lock the session.
    ASSERT_TRUE(harness.waitForDialog());
    auto *dialog = qobject_cast<TeacherPinDialog *>(harness.dialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->isWindow());
    dialog->field()->setText(QStringLiteral("2468"));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("teacher_pin_confirm_button")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return harness.navigator().home()->objectName() == QStringLiteral("WelcomePage"); }));
    EXPECT_FALSE(harness.currentUser().has_value());
    EXPECT_EQ(harness.server().requestCount("POST", "/api/student/study-mode/verify-control-pin"), 1);
    EXPECT_TRUE(PageDialog::openDialogs(harness.app().window()).isEmpty());
}

} // namespace
} // namespace corvida
