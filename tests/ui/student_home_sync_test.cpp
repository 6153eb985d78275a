// The student home over the application's own sync operations against the
// in-process server: the login run imports what the student is enrolled in,
// a timer run keeps sessions and study mode in step without the enrollment
// step, both copies run end to end, a failed run says which step failed, and
// a course the server no longer has for the student leaves the open pages.

#include "app/app_pages.h"
#include "app/corvida_app.h"
#include "common/errors.h"
#include "db/app_database.h"
#include "services/device/secure_storage_service.h"
#include "server/artifact_tables.h"
#include "server/server_database.h"
#include "services/sync/sync_failure.h"

#include <stdexcept>
#include "state/app_services.h"
#include "state/study_mode_controller.h"
#include "support/course_folders.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/chat_session_fixture.h"
#include "ui/pages/chat_session_page.h"
#include "ui/pages/course_progress_tile.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/pages/student_home_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/quit_dialogs.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/persistent_message_card.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

namespace corvida {
namespace {

using namespace std::chrono_literals;

// Neither chapter has children, so both nodes are leaves, and "1" and "2" can be used directly as
// knowledge points.
const QString kTwoChapterOutline = QStringLiteral("1 Numbers\n2 Fractions\n");

// These tests use the application's own sync operations unless they replace them. Server data is
// seeded first, signInStudent() lets the login run import it, and timerRun() then carries later
// changes between device and server. Quitting is caught by a hook that collects exit codes, so a
// test can close the app and go on.
class StudentHomeSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        student = harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
        AppQuitFlow::setHooks({{}, [this](int code) { exitCodes.push_back(code); }});
    }
    // The hooks belong to AppQuitFlow and not to the fixture, and the one set above captures this.
    // Putting the defaults back keeps it from being called after the fixture is destroyed.
    void TearDown() override { AppQuitFlow::setHooks(AppQuitFlow::defaultHooks()); }

    // Enrolls the student and uploads a course folder, so that the login run finds content to
    // import. Returns the server's course id; the local one has to be looked up with
    // localCourseOf() after the import.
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
        // Both conditions count: the periodic timer must be armed for timerRun() to start
        // anything, and the login run must be over so that its work does not mix with the next
        // one.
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
    // Gives no value while the course has not been imported or after it has been removed, which is
    // how the tests tell whether it is on the device.
    std::optional<qint64> localCourseOf(qint64 remoteCourseId)
    {
        return harness.services()->database->getCourseVersionIdForRemoteCourse(remoteCourseId);
    }
    std::optional<QString> card() { return page->messageCard()->message(); }
    void waitForCard(const QString &text)
    {
        ASSERT_TRUE(test::waitUntil([&] { return card() == text; }, 20000)) << card().value_or("<none>").toStdString();
    }
    // Returns as soon as the dialog is confirmed, with the copy possibly still running; the
    // callers wait for the result card before they check anything else.
    void takeCopy(const QString &button)
    {
        ASSERT_TRUE(harness.click(button));
        ASSERT_TRUE(harness.waitForDialog());
        ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    }

    // Sets the PIN before the override that quotes it. The tests call this ahead of sign-in, so
    // study mode is on by the time the student's home has settled.
    void studyModeOn()
    {
        ASSERT_EQ(
            harness.server().post("/api/teacher/control-pin", Json{{"control_pin", "2468"}}, teacher.accessToken).status,
            200);
        ASSERT_EQ(harness.server()
                      .post("/api/teacher/students/" + std::to_string(student.userId) + "/study-mode/override",
                            Json{{"enabled", true}, {"control_pin", "2468"}}, teacher.accessToken)
                      .status,
                  200);
    }
    // Waits for the dialog because the check for study mode comes before it, so it need not be
    // open right after the click. The digits match the PIN set in studyModeOn().
    void enterPin()
    {
        ASSERT_TRUE(test::waitUntil([&] { return qobject_cast<TeacherPinDialog *>(harness.dialog()) != nullptr; }));
        auto *dialog = qobject_cast<TeacherPinDialog *>(harness.dialog());
        const QString pin = QString::number(2468);
        QTest::keyClicks(dialog->field(), pin);
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("teacher_pin_confirm_button")), Qt::LeftButton);
    }
    // The text of the dialog a failed final sync shows, once it is open.
    QString failedSyncText() { return harness.waitForDialogText(QStringLiteral("final_sync_failed_dialog")); }
    bool waitForWelcome()
    {
        return test::waitUntil(
            [&] { return harness.navigator().home()->objectName() == QStringLiteral("WelcomePage"); });
    }
    // A session and a passed question in one knowledge point of a course.
    void studyIn(qint64 courseVersionId, const QString &kpKey)
    {
        AppDatabase &db = *harness.services()->database;
        const qint64 studentId = harness.currentUser()->id;
        const QDateTime at(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
        // The sync id is built from the knowledge point, so "1" becomes "sync-1". Two sessions for
        // the same point in one test would therefore share an id.
        const qint64 session = db.chatSessions().insert({.studentId = studentId, .courseVersionId = courseVersionId,
                                                         .kpKey = kpKey, .title = QStringLiteral("About ") + kpKey,
                                                         .startedAt = at, .syncId = QStringLiteral("sync-") + kpKey,
                                                         .syncUpdatedAt = at});
        db.chatMessages().insert({.sessionId = session, .role = QStringLiteral("user"),
                                  .content = QStringLiteral("hello"), .createdAt = at});
        db.incrementProgressPassedCount({.studentId = studentId, .courseVersionId = courseVersionId, .kpKey = kpKey},
                                        QStringLiteral("hard"));
    }
    // The student's artifacts on the server.
    QStringList serverArtifacts()
    {
        QStringList ids;
        // Reads the server's tables directly inside a transaction and filters by student, which
        // shows what an upload really stored without going through an endpoint.
        harness.server().database().transact([&](server::ServerDatabase &db) {
            for (const server::ArtifactRow &row : db.table<server::Artifacts>().select()) {
                if (row.studentUserId == student.userId) {
                    ids.append(row.artifactId);
                }
            }
        });
        return ids;
    }

    // A student with progress in a course that its teacher then deletes:
    // the next timer run takes the course off the home without a failure and
    // says why, and logging out, signing in again and quitting all work.
    void deletedCourseThenLogoutAndQuit(bool studyMode)
    {
        const qint64 algebra = enrolledCourseWithBundle(QStringLiteral("Algebra"));
        // The second course is the control: the run that removes Algebra must leave Geometry on
        // the device.
        const qint64 geometry = enrolledCourseWithBundle(QStringLiteral("Geometry"));
        if (studyMode) {
            studyModeOn();
        }
        signInStudent();
        ASSERT_EQ(harness.context().studyMode->enabled(), studyMode);
        const std::optional<qint64> local = localCourseOf(algebra);
        ASSERT_TRUE(local.has_value());
        studyIn(*local, QStringLiteral("1"));
        timerRun();
        // One studied knowledge point makes one artifact. Having it on the server first matters,
        // because the deletion then hits a course with synced progress and not just an empty
        // entry.
        ASSERT_EQ(serverArtifacts().size(), 1);

        ASSERT_EQ(harness.server()
                      .post("/api/teacher/courses/" + std::to_string(algebra) + "/delete", Json::object(),
                            teacher.accessToken)
                      .status,
                  200);
        timerRun();
        // The card says why the course went, and no run failed.
        const QString removed = QStringLiteral("Course \"Algebra\" was removed from this device because it was deleted "
                                               "on the server. Its sessions and progress on this device were removed "
                                               "with it.");
        // The notice has to be on the card when the run is over, and as information rather than as
        // an error.
        EXPECT_EQ(card(), removed);
        EXPECT_FALSE(page->messageCard()->isError());
        EXPECT_FALSE(localCourseOf(algebra).has_value());
        EXPECT_TRUE(localCourseOf(geometry).has_value());
        EXPECT_TRUE(test::waitUntil([&] {
            return harness.find<CourseProgressTile>(QStringLiteral("course_item_%1").arg(*local)) == nullptr;
        }));
        // One more run with the course already gone must neither fail on it nor clear the notice.
        timerRun();
        EXPECT_EQ(card(), removed);
        EXPECT_FALSE(page->messageCard()->isError());

        ASSERT_TRUE(harness.click(QStringLiteral("logout_button")));
        if (studyMode) {
            enterPin();
        }
        ASSERT_TRUE(waitForWelcome());
        signInStudent();
        // The notice belongs to the earlier sign-in; a fresh one starts with an empty card.
        EXPECT_FALSE(card().has_value()) << card()->toStdString();
        ASSERT_TRUE(harness.click(QStringLiteral("app_bar_close_button")));
        if (studyMode) {
            enterPin();
        }
        EXPECT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
        // Exactly one exit with code 0, even though the student logged out and signed in again
        // before quitting.
        EXPECT_EQ(exitCodes, std::vector<int>{0});
        // The PIN is checked on the server once for the logout and once for the quit, hence two
        // requests in study mode and none without it.
        EXPECT_EQ(harness.server().requestCount("POST", "/api/student/study-mode/verify-control-pin"),
                  studyMode ? 2 : 0);
    }

    test::PageHarness harness;
    test::SeededAccount teacher;
    test::SeededAccount student;
    StudentHomePage *page = nullptr;
    std::vector<int> exitCodes;
};

TEST_F(StudentHomeSyncTest, ACourseItsTeacherDeletedLeavesTheHomeAndTheStudentLogsOutAndQuits)
{
    deletedCourseThenLogoutAndQuit(false);
}

TEST_F(StudentHomeSyncTest, InStudyModeACourseItsTeacherDeletedLeavesTheHomeAndThePinStillGuardsTheWayOut)
{
    deletedCourseThenLogoutAndQuit(true);
}

// A conflict only the student can settle fails every final sync; after the
// PIN the student sees it and may still leave, or stay.
TEST_F(StudentHomeSyncTest, InStudyModeAFinalSyncThatCannotSucceedLetsTheStudentLeaveAfterThePin)
{
    const qint64 algebra = enrolledCourseWithBundle(QStringLiteral("Algebra"));
    studyModeOn();
    signInStudent();
    studyIn(*localCourseOf(algebra), QStringLiteral("1"));
    // Uploads the artifact, so that device and server agree on it before the server's copy is
    // deleted below.
    timerRun();
    const QStringList artifacts = serverArtifacts();
    ASSERT_EQ(artifacts.size(), 1);
    // Another device of the student's dropped the scope on the server.
    ASSERT_EQ(harness.server()
                  .post("/api/artifacts/delete", Json{{"artifact_id", artifacts[0].toStdString()}, {"overwrite_server", true}},
                        student.accessToken)
                  .status,
              200);
    // The artifact's id is part of the message, so the expected text can only be put together once
    // the upload has created it.
    const QString conflict =
        QStringLiteral("Bad state: Artifact conflict requires explicit delete resolution for %1.").arg(artifacts[0]);
    timerRun();
    // A timer run reports the conflict under the label of the session step; the logout and quit
    // dialogs below put their own words before the same text.
    EXPECT_EQ(card(), QStringLiteral("Session sync failed: ") + conflict);

    ASSERT_TRUE(harness.click(QStringLiteral("logout_button")));
    enterPin();
    EXPECT_TRUE(failedSyncText().contains(QStringLiteral("Could not logout: ") + conflict)) << failedSyncText().toStdString();
    // Cancel means staying. The wait after it lets the dialog close, and then the student must
    // still be signed in with study mode on.
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    ASSERT_TRUE(test::waitUntil([&] { return PageDialog::openDialogs(harness.app().window()).isEmpty(); }));
    EXPECT_TRUE(harness.currentUser().has_value());
    EXPECT_TRUE(harness.context().studyMode->enabled());

    // The PIN entered for the abandoned logout does not carry over: a second attempt asks for it
    // again.
    ASSERT_TRUE(harness.click(QStringLiteral("logout_button")));
    enterPin();
    EXPECT_TRUE(failedSyncText().contains(QStringLiteral("Could not logout: ") + conflict));
    // Confirm means leaving although the sync failed, and the welcome page follows.
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(waitForWelcome());

    signInStudent();
    ASSERT_TRUE(harness.click(QStringLiteral("app_bar_close_button")));
    enterPin();
    // Logging out and signing in did not settle the conflict, so the quit meets it too, this time
    // under its own prefix.
    EXPECT_TRUE(failedSyncText().contains(QStringLiteral("Could not quit: ") + conflict));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    EXPECT_TRUE(test::waitUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    // Three ways to the door, three checks: the logout that was cancelled, the one that went
    // through and the quit.
    EXPECT_EQ(harness.server().requestCount("POST", "/api/student/study-mode/verify-control-pin"), 3);
}

TEST_F(StudentHomeSyncTest, TheLoginRunImportsTheEnrolledCourseAndATimerRunLeavesNewEnrollmentsAlone)
{
    const qint64 algebra = enrolledCourseWithBundle(QStringLiteral("Algebra"));
    signInStudent();
    const std::optional<qint64> imported = localCourseOf(algebra);
    ASSERT_TRUE(imported.has_value());
    // The import is in the database already; the tile follows when the page has caught up, so this
    // one is waited for.
    ASSERT_TRUE(test::waitUntil([&] {
        return harness.find<CourseProgressTile>(QStringLiteral("course_item_%1").arg(*imported)) != nullptr;
    }));
    EXPECT_FALSE(card().has_value()) << card()->toStdString();
    EXPECT_FALSE(page->syncCycle()->overlayVisible());

    // A course enrolled in after the login waits for the next login run;
    // the timer run still syncs and sends its heartbeat.
    const qint64 geometry = enrolledCourseWithBundle(QStringLiteral("Geometry"));
    // Taken after the login run, whose refresh sends a heartbeat of its own, so the timer run must
    // add exactly one.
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

    // Clears the record of the login run's requests; otherwise the enrollment reads counted below
    // could have come from there.
    harness.server().clearRequests();
    takeCopy(QStringLiteral("take_server_copy_button"));
    waitForCard(QStringLiteral("Server copy completed. Local course/session/progress cache now matches server data."));
    EXPECT_FALSE(page->messageCard()->isError());
    EXPECT_FALSE(cycle->busy());
    EXPECT_FALSE(cycle->overlayVisible());
    // Taking the server's copy must end with the enrolled course still present on the device.
    EXPECT_TRUE(localCourseOf(algebra).has_value());
    EXPECT_GT(harness.server().requestCount("GET", "/api/enrollments"), 0);

    takeCopy(QStringLiteral("take_this_device_copy_button"));
    waitForCard(QStringLiteral("This device copy completed. Server sessions/progress now match this device."));
    EXPECT_FALSE(page->messageCard()->isError());
    EXPECT_FALSE(cycle->busy());
    EXPECT_FALSE(cycle->overlayVisible());
    // The buttons have to come back after a copy, since they are disabled while one is running.
    EXPECT_TRUE(harness.find<QPushButton>(QStringLiteral("take_server_copy_button"))->isEnabled());
}

TEST_F(StudentHomeSyncTest, ACopyThatTheServerRefusesEndsOnItsFailureCard)
{
    signInStudent();
    // Removed after a normal login, so the page and its cycle are in order and the copy alone
    // meets the missing token.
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
    // Three shapes of error text: a HomeSyncException is shown as it stands, without its second
    // argument; a StateError gets the label "Sync failed: "; and an exception with empty text
    // falls back to "Unexpected error." so that the card does not end after the label.
    const std::vector<Case> cases = {
        {"a failed step of the coordinator",
         std::make_exception_ptr(HomeSyncException(QStringLiteral("Session sync failed: disk full"), QStringLiteral("log"))),
         QStringLiteral("Session sync failed: disk full")},
        {"any other error", std::make_exception_ptr(StateError(QStringLiteral("no network"))),
         QStringLiteral("Sync failed: Bad state: no network")},
        {"a blank error", std::make_exception_ptr(std::runtime_error("")), QStringLiteral("Sync failed: Unexpected error.")},
    };
    // Null until the loop sets it. The timer operation holds a reference to it and
    // std::rethrow_exception must not be given a null pointer, so no timer run may happen before
    // the first assignment.
    std::exception_ptr next;
    harness.pages().setStudentHomeSync([&next](const std::shared_ptr<AppServices> &) {
        HomeSyncOperations operations;
        operations.runLoginSync = [](User, SyncProgressCallback) -> QCoro::Task<void> { co_return; };
        operations.runTimerSync = [&next](User) -> QCoro::Task<void> {
            std::rethrow_exception(next);
            // Control does not get here, yet the keyword turns the lambda into a coroutine, and
            // the exception reaches the page through the task as it would from a real sync.
            co_return;
        };
        return operations;
    });
    signInStudent();
    // The cases share one signed-in page, so each new failure must replace the text the previous
    // one left on the card.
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
    // The session step meets the missing token first, so its own label appears and not the general
    // "Sync failed" of an unlabelled error.
    EXPECT_EQ(card(), QStringLiteral("Session sync failed: Missing auth token."));
    EXPECT_TRUE(page->messageCard()->isError());
}

TEST_F(StudentHomeSyncTest, LogoutInStudyModeAsksForThePinInsideTheWindowThenShowsTheWelcomePage)
{
    enrolledCourseWithBundle(QStringLiteral("Algebra"));
    studyModeOn();
    signInStudent();
    ASSERT_TRUE(harness.context().studyMode->enabled());

    ASSERT_TRUE(harness.click(QStringLiteral("logout_button")));
    // A page dialog inside the window: a window of its own would take the
    // focus and lock the session. (The study-mode check's wait comes first.)
    ASSERT_TRUE(test::waitUntil([&] { return qobject_cast<TeacherPinDialog *>(harness.dialog()) != nullptr; }));
    auto *dialog = qobject_cast<TeacherPinDialog *>(harness.dialog());
    ASSERT_NE(dialog, nullptr);
    // A child widget of the main window and not a top-level one, which is what keeps the focus
    // inside the application.
    EXPECT_FALSE(dialog->isWindow());
    dialog->field()->setText(QStringLiteral("2468"));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("teacher_pin_confirm_button")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return harness.navigator().home()->objectName() == QStringLiteral("WelcomePage"); }));
    EXPECT_FALSE(harness.currentUser().has_value());
    EXPECT_EQ(harness.server().requestCount("POST", "/api/student/study-mode/verify-control-pin"), 1);
    // The PIN dialog must not be left behind over the welcome page.
    EXPECT_TRUE(PageDialog::openDialogs(harness.app().window()).isEmpty());
}

// A course that leaves the student on the server while the student has it
// open: the timer run takes it off the device, the open skill tree or chat
// says so and returns home, nothing is stored for the gone course or session
// (not the message, the reply, an LLM call record or the tree's view state),
// and the home card names the course and why it went.

enum class Departure { teacherDeletesCourse, teacherApprovesQuit };

// Each flow signs in, opens a page on the course, removes the course on the server with depart(),
// and then lets a timer run or the page's own question to the server discover it. The shared
// checks follow: the notice that leads home, empty local tables and the text on the home card.
// signInStudent() must come first, because it fills in home, course and studentId for the other
// helpers.
class CourseRemovedFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        student = harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
        const auto seeded = harness.seedEnrollment(teacher, student, QStringLiteral("Algebra"));
        remoteCourse = seeded.courseId;
        enrollment = seeded.enrollmentId;
        // Without an uploaded folder the login run would have nothing to import, and
        // signInStudent() insists on a local course.
        test::uploadCourseFolder(harness.server(), teacher, remoteCourse,
                                 test::writeCourseFolder(QStringLiteral("courses/Algebra"), kTwoChapterOutline));
    }

    AppDatabase &db() { return *harness.services()->database; }

    void signInStudent()
    {
        harness.signIn(QStringLiteral("sam"));
        home = qobject_cast<StudentHomePage *>(harness.navigator().home());
        ASSERT_NE(home, nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return home->syncCycle()->periodicArmed() && !home->syncCycle()->busy(); }));
        ASSERT_TRUE(test::waitUntil(
            [&] { return harness.server().requestCount("GET", "/api/enrollments/quit-requests") > 0; }));
        harness.settle();
        // The login run has imported the course by now. Its local id is kept in a member, because
        // the lookup by server id stops working once the course is removed.
        const std::optional<qint64> local = db().getCourseVersionIdForRemoteCourse(remoteCourse);
        ASSERT_TRUE(local.has_value());
        course = *local;
        studentId = harness.currentUser()->id;
    }

    // A session with a message in the course: a course the student never
    // studied has nothing the session sync would notice gone.
    void studyIn(qint64 courseVersionId)
    {
        const QDateTime at(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
        // The sync id comes from the course id, so sessions in two courses of one test do not
        // clash although both use knowledge point "2".
        const qint64 session = db().chatSessions().insert(
            {.studentId = studentId, .courseVersionId = courseVersionId, .kpKey = QStringLiteral("2"),
             .title = QStringLiteral("About fractions"), .startedAt = at,
             .syncId = QStringLiteral("sync-%1").arg(courseVersionId), .syncUpdatedAt = at});
        db().chatMessages().insert(
            {.sessionId = session, .role = QStringLiteral("user"), .content = QStringLiteral("hello"), .createdAt = at});
    }

    // The course's tile on the home, then the tree it opens.
    SkillTreePage *openTree()
    {
        CourseProgressTile *tile = nullptr;
        // The lambda stores the tile while testing for it, so the last value found is at hand
        // after the wait. The null check that follows is needed because a failed EXPECT does not
        // stop the helper.
        EXPECT_TRUE(test::waitUntil([&] {
            return (tile = harness.find<CourseProgressTile>(QStringLiteral("course_item_%1").arg(course))) != nullptr;
        }));
        if (!tile) {
            return nullptr;
        }
        QTest::mouseClick(tile, Qt::LeftButton);
        SkillTreePage *tree = nullptr;
        // Waits for the model too: the page can be on top before its outline is loaded, and there
        // would be no node to select yet.
        EXPECT_TRUE(test::waitUntil(
            [&] { return (tree = qobject_cast<SkillTreePage *>(harness.navigator().top())) != nullptr && tree->model(); }));
        harness.settle();
        return tree;
    }

    // A new session of knowledge point "1" from the tree, its opening turn answered.
    ChatSessionPage *openChat(SkillTreePage *tree)
    {
        // The reply must be queued before the click, because a new session asks the model for its
        // opening turn by itself.
        harness.llm().enqueue(test::FakeHttpResponse::openAiStream({learnReply("Numbers count things.")}));
        tree->selectNode(QStringLiteral("1"));
        harness.settle();
        QWidget *row = harness.find<QWidget>(QStringLiteral("detail_row_1"));
        EXPECT_NE(row, nullptr);
        if (!row) {
            return nullptr;
        }
        QTest::mouseClick(row, Qt::LeftButton);
        ChatSessionPage *chat = nullptr;
        EXPECT_TRUE(test::waitUntil(
            [&] { return (chat = qobject_cast<ChatSessionPage *>(harness.navigator().top())) != nullptr; }));
        // Waits for the opening turn to end, so that a message sent by the test afterwards is the
        // second request to the model. The null check guards the case where the wait before it
        // failed.
        EXPECT_TRUE(test::waitUntil([&] { return chat && !chat->isLoading() && !chat->isSending(); }));
        harness.settle();
        return chat;
    }

    // Changes the server alone; the device learns of it at its next contact. The deletion works on
    // remoteCourse and the quit on enrollment, so a test can point one of them at another course
    // between two calls.
    void depart(Departure how)
    {
        if (how == Departure::teacherDeletesCourse) {
            ASSERT_EQ(harness.server()
                          .post("/api/teacher/courses/" + std::to_string(remoteCourse) + "/delete", Json::object(),
                                teacher.accessToken)
                          .status,
                      200);
            return;
        }
        ASSERT_EQ(harness.server()
                      .post("/api/enrollments/" + std::to_string(enrollment) + "/quit-request",
                            Json{{"reason", "moving school"}}, student.accessToken)
                      .status,
                  200);
        const Json pending = harness.server().get("/api/teacher/quit-requests", teacher.accessToken).json;
        // Exactly one request may be waiting, so that the one approved below is surely the
        // student's own.
        ASSERT_EQ(pending.size(), 1u);
        const qint64 request = pending[0]["request_id"].get<qint64>();
        ASSERT_EQ(harness.server()
                      .post("/api/teacher/quit-requests/" + std::to_string(request) + "/approve", Json::object(),
                            teacher.accessToken)
                      .status,
                  200);
    }

    // The home page's timer run, which takes the course off the device.
    void timerRun()
    {
        harness.timers().advance(60s);
        // A longer limit than the default, as this run also takes the course off the device while
        // a page may be open on it.
        ASSERT_TRUE(test::waitUntil([&] { return !home->syncCycle()->busy(); }, 20000));
        harness.settle();
    }

    // The one source of the expected wording: the open page's dialog and the home card must give
    // the same course and the same reason.
    static QString removalText(Departure how)
    {
        return how == Departure::teacherDeletesCourse
                   ? QStringLiteral("Course \"Algebra\" was removed from this device because it was deleted on the "
                                    "server. Its sessions and progress on this device were removed with it.")
                   : QStringLiteral("Course \"Algebra\" was removed from this device because your quit request was "
                                    "approved. Its sessions and progress on this device were removed with it.");
    }

    // The open page's notice: it names the course and the reason, and
    // closing it leads home.
    void expectNoticeThenHome(Departure how)
    {
        // waitForDialogText() gives title and body joined by a bar, so one comparison covers both.
        // The body is the card's text plus the sentence about returning home.
        EXPECT_EQ(harness.waitForDialogText(QStringLiteral("course_removed_dialog"), 20000),
                  QStringLiteral("Course removed|") + removalText(how) +
                      QStringLiteral("\n\nYou will return to the home page."));
        ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_close_button")));
        // The top page being the home itself shows that the page of the removed course was taken
        // off the stack, not just covered.
        EXPECT_TRUE(test::waitUntil([&] { return harness.navigator().top() == harness.navigator().home(); }));
        harness.settle();
        EXPECT_TRUE(PageDialog::openDialogs(harness.app().window()).isEmpty());
    }

    // Nothing of the gone course is left on the device.
    void expectNothingLeft()
    {
        // Lets late work finish first: a write that arrived after the removal would otherwise slip
        // past the checks below.
        harness.settle();
        EXPECT_FALSE(db().getCourseVersionIdForRemoteCourse(remoteCourse).has_value());
        EXPECT_TRUE(db().chatSessions().select().empty());
        EXPECT_TRUE(db().chatMessages().select().empty()) << "messages without a session";
        EXPECT_TRUE(db().llmCalls().select().empty()) << "an LLM call record of the gone session";
        // Filtered by the local course id, which is still known from sign-in although the course
        // row is gone. A saved tree view would show up here, as view states are kept among the
        // progress entries.
        auto &progress = db().progressEntries();
        EXPECT_TRUE(progress.select(progress.col.courseVersionId == course).empty()) << "a view-state row";
    }

    std::optional<QString> card() { return home->messageCard()->message(); }

    // The student's next message waits for its reply when the course goes.
    void chatOpenWhenTheCourseLeaves(Departure how)
    {
        signInStudent();
        ChatSessionPage *chat = openChat(openTree());
        ASSERT_NE(chat, nullptr);
        // Makes sure there was something to remove; otherwise the empty tables at the end would
        // prove nothing.
        ASSERT_FALSE(db().chatMessages().select().empty());
        // The model takes this request and does not answer, which keeps the message in flight
        // while the course goes.
        harness.llm().enqueue(test::FakeHttpResponse::silence());
        const QString draft = QStringLiteral("And what about fractions?");
        QTest::keyClicks(harness.find<QPlainTextEdit>(QStringLiteral("chat_input")), draft);
        ASSERT_TRUE(harness.click(QStringLiteral("chat_send_button")));
        // The opening turn was the first request and this message is the second. Once it has
        // arrived, the page is certainly waiting for the reply.
        ASSERT_TRUE(harness.llm().waitForRequests(2));
        ASSERT_TRUE(chat->isSending());

        depart(how);
        timerRun();
        expectNoticeThenHome(how);
        expectNothingLeft();
        EXPECT_EQ(card(), removalText(how));
        EXPECT_FALSE(home->messageCard()->isError());
    }

    // A tree open on the course, with a changed view whose save is due when
    // the page closes, when the course leaves the student on the server and
    // the timer run takes it off the device.
    void treeOpenWhenTheCourseLeaves(Departure how, bool studied)
    {
        signInStudent();
        // Decides which way the removal is found: with a session the sync has something to miss on
        // the server, without one the run must notice the course by other means.
        if (studied) {
            studyIn(course);
        }
        SkillTreePage *tree = openTree();
        ASSERT_NE(tree, nullptr);
        // Selecting a node changes the view and so leaves a save due, which must not be written
        // for a course that is gone.
        tree->selectNode(QStringLiteral("2"));
        harness.settle();

        depart(how);
        timerRun();
        expectNoticeThenHome(how);
        // Moves past the moment a delayed view save would fire, so that a save still scheduled
        // would be caught by the next check.
        harness.timers().advance(1s);
        expectNothingLeft();
    }

    // A course the student never studied here has nothing the session sync
    // would notice gone: the timer run takes it off all the same, and the
    // home says why.
    void neverStudiedCourseLeaves(Departure how)
    {
        treeOpenWhenTheCourseLeaves(how, false);
        EXPECT_EQ(card(), removalText(how));
        EXPECT_FALSE(home->messageCard()->isError());
        EXPECT_EQ(harness.find<CourseProgressTile>(QStringLiteral("course_item_%1").arg(course)), nullptr);
        // Opening the tree and selecting a node calls no model, and the removal must not either.
        EXPECT_EQ(harness.llm().requestCount(), 0u);
    }

    test::PageHarness harness;
    test::SeededAccount teacher;
    test::SeededAccount student;
    qint64 remoteCourse = 0;
    qint64 enrollment = 0;
    qint64 course = 0;
    qint64 studentId = 0;
    StudentHomePage *home = nullptr;
};

TEST_F(CourseRemovedFlowTest, AChatOpenWhenTheTeacherDeletesTheCourseSaysSoReturnsHomeAndLeavesNothing)
{
    chatOpenWhenTheCourseLeaves(Departure::teacherDeletesCourse);
}

TEST_F(CourseRemovedFlowTest, AChatOpenWhenTheQuitIsApprovedSaysSoReturnsHomeAndLeavesNothing)
{
    chatOpenWhenTheCourseLeaves(Departure::teacherApprovesQuit);
}

TEST_F(CourseRemovedFlowTest, AnOpenSkillTreeSaysTheCourseWasRemovedAndSavesNoViewState)
{
    // Studied, so the session sync is what finds the course missing; the tests for a course
    // without sessions pass false.
    treeOpenWhenTheCourseLeaves(Departure::teacherDeletesCourse, true);
}

TEST_F(CourseRemovedFlowTest, ANeverStudiedCourseTheTeacherDeletesLeavesAtTheNextTimerRun)
{
    neverStudiedCourseLeaves(Departure::teacherDeletesCourse);
}

TEST_F(CourseRemovedFlowTest, ANeverStudiedCourseWhoseQuitIsApprovedLeavesAtTheNextTimerRun)
{
    neverStudiedCourseLeaves(Departure::teacherApprovesQuit);
}

// Before any sync has run since the server dropped the course, a new
// session asks the server first: no session is stored and no model called.
TEST_F(CourseRemovedFlowTest, ANewSessionInACourseTheServerDroppedAsksNoModelAndStoresNothing)
{
    signInStudent();
    SkillTreePage *tree = openTree();
    ASSERT_NE(tree, nullptr);
    // The tree was opened while the course still existed, and no timer run follows, so the device
    // does not know yet.
    depart(Departure::teacherDeletesCourse);

    tree->selectNode(QStringLiteral("1"));
    harness.settle();
    QWidget *row = harness.find<QWidget>(QStringLiteral("detail_row_1"));
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton);
    // The notice comes from the attempt to start a session, since nothing else has contacted the
    // server for the course in between.
    expectNoticeThenHome(Departure::teacherDeletesCourse);
    expectNothingLeft();
    // No reply was queued and none may be asked for: the check with the server has to come before
    // the first turn.
    EXPECT_EQ(harness.llm().requestCount(), 0u);
    EXPECT_EQ(card(), removalText(Departure::teacherDeletesCourse));
}

// A tree opened on a course the server dropped since the last sync saves no
// view of it, whatever the student does before the server has answered.
TEST_F(CourseRemovedFlowTest, ATreeOfACourseTheServerDroppedSavesNoViewState)
{
    signInStudent();
    // The course goes before the tree is opened, but its tile is still on the home because no sync
    // has run since.
    depart(Departure::teacherApprovesQuit);
    // The page stays under its notice until the student closes it.
    const QPointer<SkillTreePage> tree = openTree();
    ASSERT_NE(tree, nullptr);
    tree->selectNode(QStringLiteral("2"));
    expectNoticeThenHome(Departure::teacherApprovesQuit);
    // Gives a view save left over from the selection its chance to fire before the tables are
    // read.
    harness.timers().advance(1s);
    expectNothingLeft();
    EXPECT_EQ(card(), removalText(Departure::teacherApprovesQuit));
}

// The removal notice and the copy buttons speak the language the student
// picks, from the moment it is picked.
TEST_F(CourseRemovedFlowTest, TheRemovalNoticeAndTheCopyButtonsFollowALanguageChangeAtOnce)
{
    signInStudent();
    studyIn(course);
    depart(Departure::teacherDeletesCourse);
    timerRun();
    ASSERT_EQ(card(), removalText(Departure::teacherDeletesCourse));
    // Looks the buttons up again at each call, so it reads the texts of the moment whether the
    // page relabels its buttons or builds new ones.
    const auto buttonTexts = [&] {
        return QStringList{harness.find<QPushButton>(QStringLiteral("take_server_copy_button"))->text(),
                           harness.find<QPushButton>(QStringLiteral("take_this_device_copy_button"))->text()};
    };
    EXPECT_EQ(buttonTexts(), (QStringList{QStringLiteral("Take Server Copy"), QStringLiteral("Take This Device Copy")}));

    harness.setLanguage(QStringLiteral("zh"));
    // The notice was put on the card in English and now reads in Chinese without another run, so
    // the card must be able to word it anew instead of keeping a finished string.
    EXPECT_EQ(card(), QStringLiteral("课程 \"Algebra\" 已从本设备移除，因为该课程已在服务器上删除。"
                                     "它在本设备上的会话和进度已一并移除。"));
    EXPECT_EQ(buttonTexts(), (QStringList{QStringLiteral("采用服务器副本"), QStringLiteral("采用本设备副本")}));

    // Switching back must give the first wording again, course name and reason included.
    harness.setLanguage(QStringLiteral("en"));
    EXPECT_EQ(card(), removalText(Departure::teacherDeletesCourse));
    EXPECT_EQ(buttonTexts(), (QStringList{QStringLiteral("Take Server Copy"), QStringLiteral("Take This Device Copy")}));
}

// Two courses go in one run: one by the student's approved quit, the other
// deleted by its teacher; the card tells both.
TEST_F(CourseRemovedFlowTest, TheHomeSaysWhichCoursesWereRemovedAndWhy)
{
    const auto geometry = harness.seedEnrollment(teacher, student, QStringLiteral("Geometry"));
    test::uploadCourseFolder(harness.server(), teacher, geometry.courseId,
                             test::writeCourseFolder(QStringLiteral("courses/Geometry"), kTwoChapterOutline));
    signInStudent();
    const std::optional<qint64> geometryHere = db().getCourseVersionIdForRemoteCourse(geometry.courseId);
    ASSERT_TRUE(geometryHere.has_value());
    studyIn(course);
    studyIn(*geometryHere);
    EXPECT_FALSE(card().has_value()) << card()->toStdString();

    depart(Departure::teacherApprovesQuit);
    // Points the next depart() at Geometry. The call before it went by the enrollment id from
    // SetUp, so Algebra was the course that was quit.
    remoteCourse = geometry.courseId;
    depart(Departure::teacherDeletesCourse);
    timerRun();

    ASSERT_TRUE(card().has_value());
    QStringList lines = card()->split(QLatin1Char('\n'));
    // The card has one line for a removed course, and the order of the lines is left open. Sorting
    // puts "Algebra" before "Geometry", the order in which the expected list is written.
    lines.sort();
    EXPECT_EQ(lines, QStringList({removalText(Departure::teacherApprovesQuit),
                                  removalText(Departure::teacherDeletesCourse).replace(QStringLiteral("Algebra"),
                                                                                      QStringLiteral("Geometry"))}));
    // Two removals in one run are still information, not a failed sync.
    EXPECT_FALSE(home->messageCard()->isError());
    EXPECT_FALSE(db().getCourseVersionIdForRemoteCourse(geometry.courseId).has_value());
    EXPECT_TRUE(db().chatSessions().select().empty());
}

} // namespace
} // namespace corvida
