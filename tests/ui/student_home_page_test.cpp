// The student home against the in-process server: its rows, the progress
// rule, quit requests and the copy operations (with stand-in operations
// until the sync services exist).

#include "app/app_pages.h"
#include "common/async.h"
#include "common/errors.h"
#include "db/app_database.h"
#include "state/app_services.h"
#include "support/progress_rows.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/course_progress_tile.h"
#include "ui/pages/student_home_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/persistent_message_card.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

using test::progressEntry;

// Five nodes, of which 1.1, 1.2 and 2.1 are leaves; 1 and 2 have children. A course with this
// outline therefore divides its progress by three.
const QString kOutline = QStringLiteral("1 Numbers\n1.1 (Counting)\n1.2 (Adding)\n2 Shapes\n2.1 (Triangles)\n");

// The expected figures fit a leaf worth about a third for easy, two thirds for medium and a whole
// for hard or lit, averaged over the leaves. An easy and a medium leaf give (1/3 + 2/3) / 2 = 50%,
// a medium and a lit one (2/3 + 1) / 2 = 83%.
TEST(CourseProgressTileTest, ThePercentCountsLeavesOnlyAndRoundsHalvesUp)
{
    // Node 1 is missing from the expected set because 1.1 and 1.2 lie under it.
    const QSet<QString> leaves = CourseProgressTile::computeLeafIds(QStringLiteral("1 A\n1.1 (x)\n1.2 (y)\n"));
    EXPECT_EQ(leaves, (QSet<QString>{QStringLiteral("1.1"), QStringLiteral("1.2")}));
    struct Case {
        const char *name;
        std::vector<ProgressEntry> entries;
        QSet<QString> leaves;
        int percent;
    };
    // An empty leaf set must give 0 rather than divide by zero. In the "hard" case 1.1 counts as
    // whole despite its easy and medium passes, while 1.2 has no entry yet still counts in the
    // divisor, so 100 / 2 = 50.
    const std::vector<Case> cases = {
        {"no leaves", {progressEntry(QStringLiteral("1.1"), 0, 0, 1)}, {}, 0},
        {"an easy and a medium leaf",
         {progressEntry(QStringLiteral("1.1"), 1, 0, 0), progressEntry(QStringLiteral("1.2"), 0, 1, 0)},
         leaves,
         50},
        {"a medium and a lit leaf",
         {progressEntry(QStringLiteral("1.1"), 0, 1, 0), progressEntry(QStringLiteral("1.2"), 0, 0, 0, true)},
         leaves,
         83},
        {"hard beats the rest", {progressEntry(QStringLiteral("1.1"), 3, 2, 1)}, leaves, 50},
        {"inner nodes and the view state do not count",
         {progressEntry(QStringLiteral("1"), 0, 0, 1), progressEntry(QStringLiteral("__view_state__"), 0, 0, 0, true),
          progressEntry(QStringLiteral("1.1"), 0, 0, 0)},
         leaves, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CourseProgressTile::calculateProgressPercent(c.entries, c.leaves), c.percent) << c.name;
    }
    // Text without numbered lines yields an empty set, not an error, which the percent rule then
    // turns into 0.
    EXPECT_TRUE(CourseProgressTile::computeLeafIds(QStringLiteral("no outline here")).isEmpty());
}

// The suffix goes when an underscore and a long run of digits end the trimmed name. Ten digits are
// enough in these cases and nine are not; a trailing letter keeps the name whole, and of two such
// suffixes just the last one is dropped.
TEST(CourseProgressTileTest, TheDisplayNameDropsOnlyALongVersionSuffix)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("Chemistry_2024010112345"), QStringLiteral("Chemistry")},
        {QStringLiteral("Physics_123456789"), QStringLiteral("Physics_123456789")},
        {QStringLiteral("  Biology_1234567890 "), QStringLiteral("Biology")},
        {QStringLiteral("Art_1234567890_1234567890"), QStringLiteral("Art_1234567890")},
        {QStringLiteral("Music_12345678901x"), QStringLiteral("Music_12345678901x")},
    };
    for (const auto &[subject, shown] : cases) {
        EXPECT_EQ(CourseProgressTile::displayCourseName(subject), shown) << subject.toStdString();
    }
}

// The operations the copy tests hand the page instead of the sync services.
struct CopyScript {
    int serverCopies = 0;
    std::optional<SharedResult<void>> gate;
    // When set, the copy ends by throwing this text as a StateError, whose message reaches the
    // card with "Bad state: " in front.
    std::optional<QString> failWith;
};

// Counts the call, reports one progress phase, waits at the gate if there is one, then fails or
// returns. The script is read again after the wait, so it must outlive the running copy.
QCoro::Task<void> standInCopy(CopyScript *script, SyncProgressCallback progress)
{
    ++script->serverCopies;
    progress(SyncProgress::phase(QStringLiteral("Taking server copy: syncing enrollments...")));
    if (script->gate) {
        // The test finishes script.gate and this copy of it wakes, so the two share one state.
        // Holding it in the coroutine frame keeps the awaited object alive even if the script's
        // optional is reset meanwhile.
        SharedResult<void> gate = *script->gate;
        co_await gate;
    }
    if (script->failWith) {
        throw StateError(*script->failWith);
    }
}

// SetUp creates the two accounts but no enrollment, since the tests need different starts: an
// empty home, a linked Chemistry course or several courses linked in different ways. Sign-in comes
// before studentId() and the seeding of local courses, which need the current user; row() and
// quitButton() then look up the widgets the page made for those courses.
class StudentHomePageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        student = harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
    }

    // Waits for started() as well as for not busy, because a cycle that has not begun its login
    // run is not busy either and the wait would end too soon.
    StudentHomePage *signInStudent()
    {
        harness.signIn(QStringLiteral("sam"));
        page = qobject_cast<StudentHomePage *>(harness.navigator().home());
        EXPECT_NE(page, nullptr);
        // The login run and the refresh it starts.
        EXPECT_TRUE(test::waitUntil([&] { return page->syncCycle()->started() && !page->syncCycle()->busy(); }));
        harness.settle();
        return page;
    }
    qint64 studentId() { return harness.currentUser()->id; }
    // Tiles are named after the local course version id, not the server's course id. The result is
    // null while no such tile exists, which lets the tests use it as a wait condition.
    CourseProgressTile *row(qint64 courseVersionId)
    {
        return harness.find<CourseProgressTile>(QStringLiteral("course_item_%1").arg(courseVersionId));
    }
    // Searches inside the course's own tile, because the buttons of different rows share one
    // object name. Gives null when the row itself is not there yet.
    QPushButton *quitButton(qint64 courseVersionId)
    {
        CourseProgressTile *tile = row(courseVersionId);
        return tile ? tile->findChild<QPushButton *>(QStringLiteral("course_quit_button")) : nullptr;
    }
    // A Chemistry enrollment on the server and its course on this device,
    // signed in and with the enrollments read; the course version's id second.
    std::pair<test::PageHarness::SeededEnrollment, qint64> enrolInChemistry()
    {
        const auto seeded = harness.seedEnrollment(teacher, student, QStringLiteral("Chemistry"));
        signInStudent();
        // remoteCourseId ties the local course to the seeded enrollment; without that link the row
        // would have no quit to offer. It is seeded after sign-in because studentId() reads the
        // current user.
        const qint64 course = harness.seedLocalCourse({.studentId = studentId(),
                                                       .subject = QStringLiteral("Chemistry"),
                                                       .outline = kOutline,
                                                       .remoteCourseId = seeded.courseId});
        // Reads the enrollments again now that the local course exists, so a test need not wait
        // for a timer run to see the row linked.
        test::run(page->refreshRemoteEnrollmentState());
        return {seeded, course};
    }
    std::optional<QString> card() { return page->messageCard()->message(); }
    void waitForCard(const QString &text)
    {
        ASSERT_TRUE(test::waitUntil([&] { return card() == text; })) << card().value_or("<none>").toStdString();
    }

    test::PageHarness harness;
    test::SeededAccount teacher;
    test::SeededAccount student;
    StudentHomePage *page = nullptr;
};

TEST_F(StudentHomePageTest, RowsFollowTheAssignedCoursesWithTheirProgress)
{
    signInStudent();
    EXPECT_TRUE(harness.find<QLabel>(QStringLiteral("no_assigned_courses"))->isVisible());
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("no_assigned_courses"))->text(), QStringLiteral("No assigned courses."));

    const qint64 chemistry = harness.seedLocalCourse(
        {.studentId = studentId(), .subject = QStringLiteral("Chemistry_2024010112345"), .outline = kOutline});
    // Two oddities in one course: a title with markup in it, and a source path of two spaces,
    // which has to count as no path at all.
    const qint64 blank = harness.seedLocalCourse(
        {.studentId = studentId(), .subject = QStringLiteral("<b>Bold</b>"), .outline = kOutline, .sourcePath = QStringLiteral("  ")});
    // The test asks for no refresh here: the rows appear because the page follows the database.
    ASSERT_TRUE(test::waitUntil([&] { return row(chemistry) && row(blank); }));
    EXPECT_FALSE(harness.find<QLabel>(QStringLiteral("no_assigned_courses"))->isVisible());
    EXPECT_EQ(row(chemistry)->findChild<QLabel *>(QStringLiteral("course_title"))->text(), QStringLiteral("Chemistry"));
    EXPECT_TRUE(row(chemistry)->isOpenable());
    EXPECT_FALSE(row(blank)->isOpenable());
    auto *blankTitle = row(blank)->findChild<QLabel *>(QStringLiteral("course_title"));
    // With plain text the label shows the tags as typed; automatic format detection could render
    // this title in bold.
    EXPECT_EQ(blankTitle->textFormat(), Qt::PlainText);
    EXPECT_FALSE(blankTitle->isEnabled());
    EXPECT_EQ(quitButton(chemistry)->text(), QStringLiteral("Request Quit"));
    EXPECT_FALSE(quitButton(chemistry)->isEnabled()) << "no server link, no quit";

    AppDatabase &db = *harness.services()->database;
    // One medium pass on one of three leaves: about 66.7 / 3 gives the 22 awaited below. The
    // tree's view state is stored as well and must leave that figure as it is.
    db.incrementProgressPassedCount({.studentId = studentId(), .courseVersionId = chemistry, .kpKey = QStringLiteral("1.1")},
                                    QStringLiteral("medium"));
    db.upsertTreeViewState({.studentId = studentId(), .courseVersionId = chemistry}, QStringLiteral("{}"));
    ASSERT_TRUE(test::waitUntil([&] { return row(chemistry)->percent() == 22; }));
    EXPECT_EQ(row(chemistry)->findChild<QLabel *>(QStringLiteral("course_progress"))->text(), QStringLiteral("Progress 22%"));

    // The texts are checked straight after the change, without a wait, so the existing widgets
    // must be relabelled at once. That includes the empty-list label, which is hidden by now.
    harness.setLanguage(QStringLiteral("zh"));
    EXPECT_EQ(row(chemistry)->findChild<QLabel *>(QStringLiteral("course_progress"))->text(), QStringLiteral("进度 22%"));
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("no_assigned_courses"))->text(), QStringLiteral("暂无分配课程。"));
}

TEST_F(StudentHomePageTest, EveryPageItOpensShowsABackArrowThatReturnsHome)
{
    signInStudent();
    const qint64 course = harness.seedLocalCourse(
        {.studentId = studentId(), .subject = QStringLiteral("Chemistry"), .outline = kOutline});
    ASSERT_TRUE(test::waitUntil([&] { return row(course) != nullptr; }));
    // The parameter hides the fixture's page inside the lambda, so the same search serves the home
    // page and the pushed ones.
    auto backArrow = [&](QWidget *page) {
        return page->findChild<QToolButton *>(QStringLiteral("app_bar_back_button"));
    };
    EXPECT_FALSE(backArrow(page)->isVisible()) << "the home page is the root";

    // Pairs the object name the opened page must have with the action that opens it. A failed
    // ASSERT inside one of these lambdas returns from the lambda alone; the depth check in the
    // loop is what then ends the test.
    const std::vector<std::pair<QString, std::function<void()>>> openers{
        {QStringLiteral("MarketplacePage"), [&] { ASSERT_TRUE(harness.click(QStringLiteral("marketplace_button"))); }},
        {QStringLiteral("SettingsPage"), [&] { ASSERT_TRUE(harness.click(QStringLiteral("settings_button"))); }},
        {QStringLiteral("skill_tree_page"), [&] { QTest::mouseClick(row(course), Qt::LeftButton, {}, QPoint(8, 8)); }},
    };
    for (const auto &[name, open] : openers) {
        SCOPED_TRACE(name.toStdString());
        open();
        harness.settle();
        QWidget *pushed = harness.navigator().top();
        // The home plus one pushed page. The count is right in the next round only because the
        // back arrow brought the stack down to one again.
        ASSERT_EQ(harness.navigator().depth(), 2);
        EXPECT_EQ(pushed->objectName(), name);
        QToolButton *back = backArrow(pushed);
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(back->isVisible());
        EXPECT_EQ(back->toolTip(), QStringLiteral("Back"));
        QTest::mouseClick(back, Qt::LeftButton);
        harness.settle();
        EXPECT_EQ(harness.navigator().depth(), 1);
        EXPECT_EQ(harness.navigator().top(), page);
        // Going back must not log out: the user is still signed in once the home page is on top.
        EXPECT_TRUE(harness.currentUser().has_value());
    }
}

TEST_F(StudentHomePageTest, AQuitRequestGoesToTheServerOnceAndTheRowTurnsPending)
{
    const auto [seeded, chemistry] = enrolInChemistry();
    // An ordinary variable for the lambdas below; before C++20 a structured binding could not be
    // captured.
    const qint64 course = chemistry;
    ASSERT_TRUE(test::waitUntil([&] { return quitButton(course) && quitButton(course)->isEnabled(); }));

    ASSERT_TRUE(harness.click(QStringLiteral("course_quit_button")));
    ASSERT_TRUE(harness.waitForDialog());
    EXPECT_EQ(harness.dialog()->findChild<QLabel *>(QStringLiteral("dialog_title"))->text(),
              QStringLiteral("Request quit: Chemistry"));
    // The blanks around the reason are there on purpose: the server is expected to hold "moving
    // away", so the page trims the text before sending it.
    ASSERT_TRUE(harness.typeInDialog(QStringLiteral("  moving away ")));
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    // Checked without a wait, so the button must change as soon as the dialog is confirmed and not
    // when the server answers.
    EXPECT_EQ(quitButton(course)->text(), QStringLiteral("Sending..."));
    EXPECT_FALSE(quitButton(course)->isEnabled());
    // A second request while sending does nothing.
    test::run(page->requestQuitCourse(*harness.services()->database->getCourseVersionById(course)));
    EXPECT_EQ(harness.dialog(), nullptr);

    waitForCard(QStringLiteral("Quit request sent for \"Chemistry\". Waiting for teacher approval."));
    EXPECT_FALSE(page->messageCard()->isError());
    EXPECT_EQ(page->messageCard()->leadingIcon(), AppIcon::Info);
    ASSERT_TRUE(test::waitUntil([&] { return quitButton(course)->text() == QStringLiteral("Quit Pending"); }));
    EXPECT_FALSE(quitButton(course)->isEnabled());
    // One POST in spite of the second call made while the first was under way, which shows that
    // the call ended without sending.
    EXPECT_EQ(harness.server().requestCount("POST", "/api/enrollments/" + std::to_string(seeded.enrollmentId) + "/quit-request"), 1);
    const test::HttpAnswer pending = harness.server().get("/api/teacher/quit-requests", teacher.accessToken);
    ASSERT_EQ(pending.json.size(), 1u);
    EXPECT_EQ(pending.json[0].value("reason", std::string()), "moving away");

    // Pending already: an information card, no dialog.
    test::run(page->requestQuitCourse(*harness.services()->database->getCourseVersionById(course)));
    EXPECT_EQ(card(), QStringLiteral("Quit request already pending for \"Chemistry\"."));
    EXPECT_EQ(harness.dialog(), nullptr);
}

TEST_F(StudentHomePageTest, TheQuitNoticeStaysWhileTheQuitWaitsAndGoesWithTheApprovedCourse)
{
    // The timer runs take the course off as the enrollment sync would once
    // the quit is approved; the page's own refresh after them is real.
    std::optional<qint64> leaving;
    // leaving is captured by reference and is empty at first, so early timer runs change nothing.
    // Setting it later makes the next run delete that course's data from the device. The hook is
    // installed before sign-in, because the home page takes its operations when it is built.
    harness.pages().setStudentHomeSync([&](const std::shared_ptr<AppServices> &services) {
        HomeSyncOperations operations;
        operations.runLoginSync = [](User, SyncProgressCallback) -> QCoro::Task<void> { co_return; };
        operations.runTimerSync = [services, &leaving](User user) -> QCoro::Task<void> {
            if (leaving) {
                services->database->deleteStudentCourseData({.studentId = user.id, .courseVersionId = *leaving});
            }
            co_return;
        };
        return operations;
    });
    const auto [seeded, chemistry] = enrolInChemistry();
    const qint64 course = chemistry;
    ASSERT_TRUE(test::waitUntil([&] { return quitButton(course) && quitButton(course)->isEnabled(); }));
    const auto timerRun = [&] {
        harness.timers().advance(HomeSyncCycle::kPeriod);
        ASSERT_TRUE(test::waitUntil([&] { return !page->syncCycle()->busy(); }));
        harness.settle();
    };

    ASSERT_TRUE(harness.click(QStringLiteral("course_quit_button")));
    ASSERT_TRUE(harness.waitForDialog());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    const QString waiting = QStringLiteral("Quit request sent for \"Chemistry\". Waiting for teacher approval.");
    waitForCard(waiting);
    ASSERT_TRUE(test::waitUntil([&] { return quitButton(course)->text() == QStringLiteral("Quit Pending"); }));
    // A whole run with the quit still undecided must not wipe the notice.
    timerRun();
    EXPECT_EQ(card(), waiting);

    const test::HttpAnswer pending = harness.server().get("/api/teacher/quit-requests", teacher.accessToken);
    ASSERT_EQ(pending.json.size(), 1u) << pending.body;
    const qint64 requestId = pending.json.at(0).at("request_id").get<qint64>();
    ASSERT_EQ(harness.server()
                  .post(test::idPath("/api/teacher/quit-requests/", requestId, "/approve"), Json::object(),
                        teacher.accessToken)
                  .status,
              200);
    // The approval above changes what the page's refresh reads from the server, and this makes the
    // run itself remove the course. Together they stand for a real approved quit.
    leaving = course;
    timerRun();
    EXPECT_EQ(row(course), nullptr);
    // The notice spoke of a course that is gone now, so the card is empty rather than replaced by
    // another message.
    EXPECT_EQ(card(), std::nullopt);
}

// Three local courses are turned down at different points: Art has no server link, Biology has a
// link but no enrollment, and Physics is enrolled but its request is first cancelled and later
// refused by the server.
TEST_F(StudentHomePageTest, QuitRequestsThatCannotOrDoNotGoThroughSayWhy)
{
    const auto enrolled = harness.seedEnrollment(teacher, student, QStringLiteral("Physics"));
    const qint64 notEnrolledCourse = harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("Biology")});
    signInStudent();
    AppDatabase &db = *harness.services()->database;
    const qint64 unlinked = harness.seedLocalCourse({.studentId = studentId(), .subject = QStringLiteral("Art")});
    const qint64 notEnrolled = harness.seedLocalCourse(
        {.studentId = studentId(), .subject = QStringLiteral("Biology"), .remoteCourseId = notEnrolledCourse});
    const qint64 physics = harness.seedLocalCourse(
        {.studentId = studentId(), .subject = QStringLiteral("Physics"), .remoteCourseId = enrolled.courseId});

    test::run(page->requestQuitCourse(*db.getCourseVersionById(unlinked)));
    EXPECT_EQ(card(), QStringLiteral("Cannot request quit: this course is not linked to the server."));
    EXPECT_TRUE(page->messageCard()->isError());

    test::run(page->requestQuitCourse(*db.getCourseVersionById(notEnrolled)));
    EXPECT_EQ(card(), QStringLiteral("Cannot request quit: no active server enrollment found for \"Biology\"."));
    EXPECT_EQ(harness.dialog(), nullptr);

    test::run(page->refreshRemoteEnrollmentState());
    ASSERT_TRUE(test::waitUntil([&] { return quitButton(physics)->isEnabled(); }));
    // The refresh the login run started may still be on its way: once it
    // has read the quit requests too, no late answer can hold a request
    // made below.
    ASSERT_TRUE(test::waitUntil(
        [&] { return harness.server().requestCount("GET", "/api/enrollments/quit-requests") >= 2; }));
    harness.settle();

    // Cancelling the dialog sends nothing and says nothing. (Before any
    // request is pending on the server, so no refresh can mark it pending.)
    page->messageCard()->clear();
    // A baseline instead of a fixed zero, so the check after the cancelled dialog is about this
    // dialog alone.
    const int before = harness.server().requestCount(
        "POST", "/api/enrollments/" + std::to_string(enrolled.enrollmentId) + "/quit-request");
    // Started detached because the coroutine waits for the dialog's answer, and the answer comes
    // from this test a few lines on; test::run would wait for the end before that could happen.
    runDetached(page->requestQuitCourse(*db.getCourseVersionById(physics)), QStringLiteral("quit"));
    ASSERT_TRUE(harness.waitForDialog());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    harness.settle();
    EXPECT_FALSE(page->messageCard()->message().has_value());
    EXPECT_EQ(quitButton(physics)->text(), QStringLiteral("Request Quit"));
    EXPECT_EQ(harness.server().requestCount("POST", "/api/enrollments/" + std::to_string(enrolled.enrollmentId) + "/quit-request"),
              before);

    // The server refuses: a request is already pending that the page has
    // not heard of.
    ASSERT_EQ(harness.server()
                  .post("/api/enrollments/" + std::to_string(enrolled.enrollmentId) + "/quit-request",
                        Json{{"reason", "elsewhere"}}, student.accessToken)
                  .status,
              200);
    QPushButton *button = quitButton(physics);
    // QPushButton::click() does nothing on a disabled button, so the dialog appears only because
    // the page still believes no quit is pending.
    button->click();
    ASSERT_TRUE(harness.waitForDialog());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    // Matches the prefix alone, as the rest of the text comes from the server's refusal.
    ASSERT_TRUE(test::waitUntil([&] { return card().value_or(QString()).startsWith(QStringLiteral("Quit request failed: ")); }));
    EXPECT_TRUE(page->messageCard()->isError());
    // A failed request must also release the button, or the row would stay on "Sending...".
    ASSERT_TRUE(test::waitUntil([&] { return quitButton(physics)->text() != QStringLiteral("Sending..."); }));
}

// One script drives four rounds in turn: cancelled, overtaken by another run, held at the gate and
// finished, and failed. After the rounds the cycle must be free again, with its overlay gone, so
// that the next can start.
TEST_F(StudentHomePageTest, ACopyIsConfirmedRunsUnderTheOverlayAndEndsOnItsCard)
{
    CopyScript script;
    harness.pages().setStudentHomeSync([&script](const std::shared_ptr<AppServices> &) {
        HomeSyncOperations operations;
        operations.runLoginSync = [](User, SyncProgressCallback) -> QCoro::Task<void> { co_return; };
        operations.runTimerSync = [](User) -> QCoro::Task<void> { co_return; };
        // Passes the script's address as an argument to a real coroutine function, so the running
        // copy needs nothing from this closure. The operation for the other copy stays unset, and
        // its button is expected to be disabled for that reason.
        operations.takeServerCopy = [&script](User, SyncProgressCallback progress) {
            return standInCopy(&script, std::move(progress));
        };
        return operations;
    });
    signInStudent();
    HomeSyncCycle *cycle = page->syncCycle();
    EXPECT_TRUE(harness.find<QPushButton>(QStringLiteral("take_server_copy_button"))->isEnabled());
    EXPECT_FALSE(harness.find<QPushButton>(QStringLiteral("take_this_device_copy_button"))->isEnabled())
        << "no operation, no button";

    // Cancel: nothing changes.
    ASSERT_TRUE(harness.click(QStringLiteral("take_server_copy_button")));
    ASSERT_TRUE(harness.waitForDialog());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_cancel_button")));
    EXPECT_FALSE(cycle->busy());
    EXPECT_FALSE(cycle->overlayVisible());
    EXPECT_EQ(script.serverCopies, 0);

    // A timer run that starts while the dialog is open wins.
    ASSERT_TRUE(harness.click(QStringLiteral("take_server_copy_button")));
    ASSERT_TRUE(harness.waitForDialog());
    cycle->setBusy(true);
    // The busy state is looked at again after the answer, not just when the button is clicked;
    // otherwise this confirmation would start a copy beside the running sync.
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    EXPECT_EQ(script.serverCopies, 0);
    cycle->setBusy(false);

    // A good copy: overlay with its progress, then the success card.
    script.gate = SharedResult<void>();
    ASSERT_TRUE(harness.click(QStringLiteral("take_server_copy_button")));
    ASSERT_TRUE(harness.waitForDialog());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    ASSERT_TRUE(test::waitUntil([&] { return script.serverCopies == 1; }));
    EXPECT_TRUE(cycle->busy());
    EXPECT_TRUE(cycle->overlayVisible());
    EXPECT_EQ(cycle->overlayMessage(), QStringLiteral("Taking server copy: syncing enrollments..."));
    EXPECT_FALSE(harness.find<QPushButton>(QStringLiteral("take_server_copy_button"))->isEnabled());
    script.gate->setFinished();
    waitForCard(QStringLiteral("Server copy completed. Local course/session/progress cache now matches server data."));
    EXPECT_FALSE(page->messageCard()->isError());
    // No wait is needed: the cycle is released and the overlay hidden by the time the card shows
    // its text.
    EXPECT_FALSE(cycle->busy());
    EXPECT_FALSE(cycle->overlayVisible());

    // A failed copy.
    script.gate.reset();
    script.failWith = QStringLiteral("Take server copy requires a synced student account.");
    ASSERT_TRUE(harness.click(QStringLiteral("take_server_copy_button")));
    ASSERT_TRUE(harness.waitForDialog());
    ASSERT_TRUE(harness.answerDialog(QStringLiteral("dialog_confirm_button")));
    waitForCard(QStringLiteral("Take server copy failed: Bad state: Take server copy requires a synced student account."));
    EXPECT_FALSE(cycle->busy());
    EXPECT_FALSE(cycle->overlayVisible());
}

TEST_F(StudentHomePageTest, ACopyIsNothingForAUserWhoIsNoStudent)
{
    HomeSyncOperations operations;
    operations.runLoginSync = [](User, SyncProgressCallback) -> QCoro::Task<void> { co_return; };
    operations.runTimerSync = [](User) -> QCoro::Task<void> { co_return; };
    operations.takeServerCopy = [](User, SyncProgressCallback) -> QCoro::Task<void> {
        throw StateError(QStringLiteral("must not run"));
        // Never reached, but it makes the lambda a coroutine. Without it the throw would leave the
        // call directly instead of being carried by the returned task.
        co_return;
    };
    harness.signIn(QStringLiteral("tess"));
    // A teacher's sign-in leads to a different home, so the student page is built by hand with
    // operations that fail loudly if the copy is started.
    auto *studentPage = new StudentHomePage(harness.context(), operations);
    harness.navigator().push(studentPage);
    harness.settle();
    test::run(studentPage->takeServerCopy());
    EXPECT_EQ(harness.dialog(), nullptr);
    EXPECT_FALSE(studentPage->messageCard()->message().has_value());
}

} // namespace
} // namespace corvida
