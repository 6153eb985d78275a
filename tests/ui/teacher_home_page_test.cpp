// The teacher home against the in-process server: the name key, the
// marketplace state on the course tiles, the auth card, the lists and the
// sync runs.

#include "app/app_pages.h"
#include "common/async.h"
#include "db/app_database.h"
#include "server/account_tables.h"
#include "server/server_database.h"
#include "services/client/marketplace_api_service.h"
#include "state/app_services.h"
#include "support/course_folders.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/pages/course_tile.h"
#include "ui/pages/course_version_page.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/persistent_message_card.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

// The key lets a local course match its server course although the names differ in version suffix,
// case or spacing. A suffix is an underscore and a long run of digits at the end: 13 digits and 10
// digits are dropped, 9 are kept. Outer blanks go before the suffix is looked for, or the trailing
// space in " Intro  to Physics_1234567890 " would hide it. Only one suffix is removed, so
// "Art_1234567890_1234567890" keeps its first.
TEST(TeacherHomeKeyTest, TheNameKeyDropsALongVersionSuffixAndFoldsCaseAndBlanks)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("Physics_2025010100000"), QStringLiteral("physics")},
        {QStringLiteral("Physics_123456789"), QStringLiteral("physics_123456789")},
        {QStringLiteral("  Intro \t to   PHYSICS  "), QStringLiteral("intro to physics")},
        {QStringLiteral(" Intro  to Physics_1234567890 "), QStringLiteral("intro to physics")},
        {QStringLiteral("Art_1234567890_1234567890"), QStringLiteral("art_1234567890")},
    };
    for (const auto &[subject, key] : cases) {
        EXPECT_EQ(TeacherHomePage::courseNameKey(subject), key) << subject.toStdString();
    }
}

// A status of 401 or 403 is enough whatever the message says. With another status, or none, the
// message decides, and case does not matter: "UnAuthorized user" counts even with status 500,
// while "Server error" with the same status does not.
TEST(TeacherHomeKeyTest, AnAuthFailureIsA401Or403OrASignInMessage)
{
    struct Case {
        // Empty when the failure carries no HTTP status, as with a token missing on the client.
        std::optional<int> status;
        const char *message;
        bool auth;
    };
    const std::vector<Case> cases = {
        {401, "anything", true},
        {403, "Forbidden", true},
        {500, "UnAuthorized user", true},
        {std::nullopt, "Missing auth token", true},
        {404, "not found", false},
        {500, "Server error", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TeacherHomePage::isAuthFailure(MarketplaceApiException(QString::fromUtf8(c.message), c.status)), c.auth)
            << c.message;
    }
}

// Builds the tile on its own, without page or server, so each combination of flags can be set
// directly.
TEST(CourseTileTest, PullNeedsAServerCourseWithABundleAndNoPullRunning)
{
    const CourseVersion course{.id = 7, .subject = QStringLiteral("Physics")};
    TeacherCourseSummary remote;
    remote.subject = QStringLiteral("physics");
    struct Case {
        const char *name;
        // The inner optional is the bundle id, none when the server course has no bundle. In the
        // table std::nullopt empties the outer one, while std::optional<qint64>() fills the outer
        // one with an empty inner one.
        std::optional<std::optional<qint64>> latestBundle; // outer none: no server course
        bool pulling;
        bool enabled;
        const char *text;
    };
    // An id of 0 counts as no bundle. In the last row the bundle would allow a pull, so the
    // running pull alone disables the button and changes its text.
    const std::vector<Case> cases = {
        {"no server course", std::nullopt, false, false, "Pull Latest Server"},
        {"no bundle", std::optional<qint64>(), false, false, "Pull Latest Server"},
        {"bundle id 0", std::optional<qint64>(0), false, false, "Pull Latest Server"},
        {"a bundle", std::optional<qint64>(4), false, true, "Pull Latest Server"},
        {"pulling", std::optional<qint64>(4), true, false, "Pulling..."},
    };
    for (const Case &c : cases) {
        CourseTile::Flags flags;
        if (c.latestBundle) {
            flags.remoteCourse = remote;
            // Unwraps the outer optional only, so a server course without a bundle passes on its
            // empty id.
            flags.remoteCourse->latestBundleVersionId = *c.latestBundle;
        }
        flags.pulling = c.pulling;
        int pulls = 0;
        // The counter is captured by reference and declared before the tile, so it outlives the
        // callback the tile holds.
        flags.onPull = [&pulls] { ++pulls; };
        CourseTile tile(course, flags);
        auto *pull = tile.findChild<QPushButton *>(QStringLiteral("pull_latest_server_button"));
        EXPECT_EQ(pull->isEnabled(), c.enabled) << c.name;
        EXPECT_EQ(pull->text(), QString::fromLatin1(c.text)) << c.name;
        // Qt ignores click() on a disabled button, so the counter shows that a disabled pull
        // cannot reach the callback.
        pull->click();
        EXPECT_EQ(pulls, c.enabled ? 1 : 0) << c.name;
        // The server course here sets no labels, so this text is the same with and without one.
        EXPECT_EQ(tile.findChild<QLabel *>(QStringLiteral("course_tile_labels"))->text(),
                  QStringLiteral("No subject labels"))
            << c.name;
        // The tile is never shown, so isVisible() would be false for each child. isHidden() tells
        // whether the label itself was hidden.
        EXPECT_TRUE(tile.findChild<QLabel *>(QStringLiteral("course_tile_approval"))->isHidden()) << c.name;
    }
}

// SetUp() seeds the account but does not sign in, so that each test can first choose its sync
// runs: standInRuns() for idle ones, or none for the real ones. Signing in builds the home page
// and starts its cycle. Local courses and students can be created only after that, because they
// need the signed-in user's id and database.
class TeacherHomePageTest : public ::testing::Test {
protected:
    void SetUp() override { teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher); }

    // Runs that sync nothing and always succeed.
    void standInRuns()
    {
        // Has to be called before signInTeacher(), since the sign-in starts the sync cycle. The
        // empty coroutines finish at once, which leaves the page's own refreshes as the source of
        // its requests for server courses.
        harness.pages().setTeacherHomeSync([](const std::shared_ptr<AppServices> &) {
            return HomeSyncOperations{
                .runLoginSync = [](User, SyncProgressCallback) -> QCoro::Task<void> { co_return; },
                .runTimerSync = [](User) -> QCoro::Task<void> { co_return; },
            };
        });
    }
    // Tests compare this count before and after a step to know that the page has asked the server
    // again.
    int teacherCourseRequests() { return harness.server().requestCount("GET", "/api/teacher/courses"); }
    // The server takes the teacher for a student from now on: its teacher
    // routes answer 403.
    void demoteTeacherOnServer()
    {
        // Changes the server's row alone. The app keeps its token and still treats the user as a
        // teacher, so the page goes on asking the teacher routes.
        harness.server().database().transact([&](server::ServerDatabase &sdb) {
            auto users = sdb.table<server::ServerUsers>();
            users.update({.role = QStringLiteral("student")}, users.col.id == teacher.userId);
        });
    }
    qint64 localStudent(const QString &username)
    {
        // Goes into the app's own database and not to the server. These tests never sign in as
        // this student, so the pin hash need not match a pin.
        return db().createUser({.username = username,
                                .pinHash = QStringLiteral("0"),
                                .role = QStringLiteral("student"),
                                .teacherId = teacherId()});
    }
    QStringList rowTexts(const QString &listName, const QString &labelName)
    {
        QStringList texts;
        auto *list = harness.find<QWidget>(listName);
        // The list has to exist. A null label name matches labels of any name.
        for (QLabel *label : list->findChildren<QLabel *>(labelName)) {
            texts << label->text();
        }
        return texts;
    }

    TeacherHomePage *signInTeacher()
    {
        harness.signIn(QStringLiteral("tess"));
        page = qobject_cast<TeacherHomePage *>(harness.navigator().home());
        // A fatal assertion is not possible in a function that returns a value, so this check only
        // records the failure.
        EXPECT_NE(page, nullptr);
        // Idle alone would also be true before the cycle has begun, so both conditions are needed.
        // The server lists may arrive later, and tests that use them wait for them separately.
        EXPECT_TRUE(test::waitUntil([&] { return page->syncCycle()->started() && !page->syncCycle()->busy(); }));
        harness.settle();
        return page;
    }
    // The id in the local database. Calls to the server take teacher.userId instead, and the two
    // must not be mixed.
    qint64 teacherId() { return harness.currentUser()->id; }
    AppDatabase &db() { return *harness.services()->database; }
    qint64 localCourse(const QString &subject)
    {
        // The one-line textbook differs from what the pull tests upload, so a replaced text can be
        // recognised.
        return db().createCourseVersion(
            {.teacherId = teacherId(), .subject = subject, .textbookText = QStringLiteral("1 Start\n")});
    }
    CourseTile *tile(qint64 courseVersionId)
    {
        // Null until the page has drawn the new course, so tests wait for the tile before they
        // look inside it.
        return harness.find<CourseTile>(QStringLiteral("course_tile_%1").arg(courseVersionId));
    }
    QString tileText(qint64 courseVersionId, const char *label)
    {
        CourseTile *found = tile(courseVersionId);
        QLabel *widget = found ? found->findChild<QLabel *>(QString::fromLatin1(label)) : nullptr;
        // Visibility is judged relative to the tile, so a hidden parent further up does not
        // matter. A missing tile or label also reads as "<hidden>".
        return widget && widget->isVisibleTo(found) ? widget->text() : QStringLiteral("<hidden>");
    }
    QPushButton *pullButton(qint64 courseVersionId)
    {
        // Looks into the tile without a check, so call it only once the tile is known to exist.
        return tile(courseVersionId)->findChild<QPushButton *>(QStringLiteral("pull_latest_server_button"));
    }
    std::optional<QString> card() { return page->messageCard()->message(); }

    test::PageHarness harness;
    test::SeededAccount teacher;
    TeacherHomePage *page = nullptr;
};

TEST_F(TeacherHomePageTest, TilesShowTheMatchingServerCourseOnlyAfterARefresh)
{
    const qint64 labelId = harness.server().seedSubjectLabel(QStringLiteral("science"), QStringLiteral("Science"));
    // The server's "physics" and the local "Physics_2025010100000" share the key "physics", while
    // "Chemistry" has no partner.
    harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("physics"),
                                                 .subjectLabelIds = {labelId},
                                                 .approvalStatus = QStringLiteral("pending")});
    standInRuns();
    signInTeacher();
    const qint64 physics = localCourse(QStringLiteral("Physics_2025010100000"));
    const qint64 chemistry = localCourse(QStringLiteral("Chemistry"));
    // The tiles come from the local database and the courses from the server. Either can arrive
    // first, so the test waits for both.
    ASSERT_TRUE(test::waitUntil([&] { return tile(physics) && tile(chemistry) && !page->serverCourses().empty(); }));
    EXPECT_EQ(page->serverCourses().size(), 1u);
    // Science and the "Others" label every server starts with.
    EXPECT_EQ(page->subjectLabels().size(), 2u);

    // The displayed name loses the suffix but keeps its capital, unlike the key used for matching.
    EXPECT_EQ(tileText(physics, "course_tile_name"), QStringLiteral("Physics"));
    EXPECT_EQ(tileText(physics, "course_tile_labels"), QStringLiteral("Labels: Science"));
    EXPECT_EQ(tileText(physics, "course_tile_approval"), QStringLiteral("Approval: pending"));
    // No bundle uploaded yet: the latest bundle id is none.
    EXPECT_FALSE(pullButton(physics)->isEnabled());
    EXPECT_EQ(tileText(chemistry, "course_tile_labels"), QStringLiteral("No subject labels"));
    EXPECT_EQ(tileText(chemistry, "course_tile_approval"), QStringLiteral("<hidden>"));
    EXPECT_FALSE(pullButton(chemistry)->isEnabled());
}

TEST_F(TeacherHomePageTest, AnExpiredServerSignInShowsItsCardAfterALoginRunNeverAfterATimerRun)
{
    harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("Physics")});
    standInRuns();
    signInTeacher();
    ASSERT_TRUE(test::waitUntil([&] { return page->serverCourses().size() == 1; }));
    // Both refreshes of the start (after the login run and after the start)
    // surface an expired sign-in: let them end before the server turns.
    ASSERT_TRUE(test::waitUntil([&] {
        return teacherCourseRequests() >= 2 && harness.server().requestCount("GET", "/api/subject-labels") >= 2;
    }));
    harness.settle();
    // Must come after both starting refreshes have ended. One still under way would get the 403
    // and put up the card before the timer run is tested.
    demoteTeacherOnServer();

    const int before = teacherCourseRequests();
    harness.timers().advance(HomeSyncCycle::kPeriod);
    // Without the rise in the count, a quiet page could also mean that the timer had not fired.
    // The count shows that a refresh was tried and refused.
    ASSERT_TRUE(test::waitUntil([&] { return teacherCourseRequests() > before && !page->syncCycle()->busy(); }));
    harness.settle();
    EXPECT_EQ(card(), std::nullopt);
    // The failed refresh keeps the lists it had.
    EXPECT_EQ(page->serverCourses().size(), 1u);

    test::run(page->syncCycle()->runSyncCycle(true));
    const QString expired = QStringLiteral("Server login expired. Log out and sign in again to resume sync.");
    ASSERT_TRUE(test::waitUntil([&] { return card() == expired; })) << card().value_or("<none>").toStdString();
    EXPECT_TRUE(page->messageCard()->isError());
    EXPECT_EQ(page->serverCourses().size(), 1u);
}

TEST_F(TeacherHomePageTest, RealRunsKeepTheListsAndATimerRunRefreshesTheServerCourses)
{
    signInTeacher();
    EXPECT_EQ(card(), std::nullopt);
    for (const char *empty : {"students_empty", "course_versions_empty", "course_student_trees_empty"}) {
        EXPECT_TRUE(harness.find<QLabel>(QString::fromLatin1(empty))->isVisible()) << empty;
    }
    EXPECT_EQ(harness.find<QLabel>(QStringLiteral("students_empty"))->text(), QStringLiteral("No students yet."));

    const qint64 bob = localStudent(QStringLiteral("bob"));
    const qint64 alice = localStudent(QStringLiteral("Alice"));
    const qint64 physics = localCourse(QStringLiteral("physics"));
    const qint64 algebra = localCourse(QStringLiteral("Algebra_20250101000000"));
    // Two courses with two students each give four rows in the list of trees.
    for (qint64 course : {physics, algebra}) {
        for (qint64 student : {bob, alice}) {
            db().assignStudent({.studentId = student, .courseVersionId = course});
        }
    }
    // The courses and students were created in the opposite order, physics before Algebra and bob
    // before Alice, so this order has to come from sorting. The course names appear without their
    // suffix.
    const QStringList rows = {QStringLiteral("Algebra / Alice"), QStringLiteral("Algebra / bob"),
                              QStringLiteral("physics / Alice"), QStringLiteral("physics / bob")};
    // The rows follow the database writes with a delay, so the test waits for the complete list; a
    // partial one does not match.
    ASSERT_TRUE(test::waitUntil(
        [&] { return rowTexts(QStringLiteral("course_student_trees_list"), QStringLiteral("course_student_text")) == rows; }))
        << rowTexts(QStringLiteral("course_student_trees_list"), QStringLiteral("course_student_text")).join(" | ").toStdString();
    // The null name takes in every label of the list, and each student contributes one.
    EXPECT_EQ(rowTexts(QStringLiteral("students_list"), QString()).size(), 2);

    const int before = teacherCourseRequests();
    harness.timers().advance(HomeSyncCycle::kPeriod);
    ASSERT_TRUE(test::waitUntil([&] { return teacherCourseRequests() > before && !page->syncCycle()->busy(); }));
    EXPECT_EQ(card(), std::nullopt);

    // "Tree" opens the skill tree of that course in the teacher's view.
    auto *firstTree = harness.find<QWidget>(QStringLiteral("course_student_row_%1_%2").arg(algebra).arg(alice))
                          ->findChild<QPushButton *>(QStringLiteral("course_student_tree_button"));
    EXPECT_EQ(firstTree->text(), QStringLiteral("Tree"));
    firstTree->click();
    auto *tree = qobject_cast<SkillTreePage *>(harness.navigator().top());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->courseVersionId(), algebra);
    EXPECT_TRUE(tree->isTeacherView());
    // Returns to the home page, whose edit button is clicked next.
    harness.navigator().pop();

    // "Reload Course" opens the load page for that course version.
    ASSERT_TRUE(harness.click(QStringLiteral("course_edit_%1").arg(physics)));
    auto *reload = qobject_cast<CourseVersionPage *>(harness.navigator().top());
    ASSERT_NE(reload, nullptr);
    ASSERT_TRUE(reload->courseVersion());
    EXPECT_EQ(reload->courseVersion()->id, physics);
}

TEST_F(TeacherHomePageTest, TwoQuickPullsDownloadOnceAndReportOnTheCard)
{
    const qint64 serverCourse = harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")});
    const QString folder = test::writeCourseFolder(QStringLiteral("pull/Algebra"), QStringLiteral("1 Numbers\n2 Sets\n"));
    ASSERT_GT(test::uploadCourseFolder(harness.server(), teacher, serverCourse, folder), 0);
    standInRuns();
    signInTeacher();
    const qint64 algebra = localCourse(QStringLiteral("Algebra"));
    ASSERT_TRUE(test::waitUntil([&] { return tile(algebra) && pullButton(algebra)->isEnabled(); }));

    // Adds up both download routes, so the check holds whichever one a pull uses.
    const auto downloads = [&] {
        return harness.server().requestCount("GET", "/api/artifacts/download") +
               harness.server().requestCount("GET", "/api/bundles/download");
    };
    ASSERT_EQ(downloads(), 0);
    const User user = *harness.currentUser();
    const CourseVersion course = *db().getCourseVersionById(algebra);
    // The detached task runs on the spot until its first wait. The course is therefore in
    // pulling() and the button is disabled on the very next lines, with no waiting.
    runDetached(page->pullLatestServerBundle(user, course), QStringLiteral("First pull"));
    EXPECT_TRUE(page->pulling().contains(algebra));
    EXPECT_EQ(pullButton(algebra)->text(), QStringLiteral("Pulling..."));
    EXPECT_FALSE(pullButton(algebra)->isEnabled());
    // The course is already in pulling(), so this call ends without a download of its own.
    test::run(page->pullLatestServerBundle(user, course));
    // The second call can return while the first is still downloading, so the end of the first is
    // awaited separately.
    ASSERT_TRUE(test::waitUntil([&] { return page->pulling().isEmpty(); }));

    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(card(), QStringLiteral("Pulled latest server bundle for \"Algebra\". Local course content and synced "
                                     "prompt metadata now match the server."));
    EXPECT_FALSE(page->messageCard()->isError());
    EXPECT_EQ(page->messageCard()->leadingIcon(), AppIcon::ErrorOutline);
    EXPECT_TRUE(page->pulling().isEmpty());
    EXPECT_EQ(pullButton(algebra)->text(), QStringLiteral("Pull Latest Server"));
    // The local "1 Start" has been replaced by the uploaded text. Trimming removes the newline at
    // its end.
    EXPECT_EQ(db().getCourseVersionById(algebra)->textbookText.trimmed(), QStringLiteral("1 Numbers\n2 Sets"));
}

// The page strips the version suffix when it matches names; the pull does
// not, so it finds no server course for the same tile.
TEST_F(TeacherHomePageTest, ASuffixedTileMatchesItsServerCourseWhileItsPullFindsNone)
{
    const qint64 serverCourse = harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("physics")});
    const QString folder = test::writeCourseFolder(QStringLiteral("pull/physics"), QStringLiteral("1 Motion\n"));
    ASSERT_GT(test::uploadCourseFolder(harness.server(), teacher, serverCourse, folder), 0);
    standInRuns();
    signInTeacher();
    const qint64 physics = localCourse(QStringLiteral("Physics_2025010100000"));
    // An enabled button proves that the tile found a server course with a bundle, so the failure
    // below cannot come from a missing upload.
    ASSERT_TRUE(test::waitUntil([&] { return tile(physics) && pullButton(physics)->isEnabled(); }));
    ASSERT_EQ(page->findRemoteCourse(QStringLiteral("Physics_2025010100000"))->courseId, serverCourse);

    ASSERT_TRUE(harness.click(QStringLiteral("pull_latest_server_button")));
    // pulling() is empty before a pull starts as well as after it, so the message on the card is
    // what shows that this pull has ended.
    ASSERT_TRUE(test::waitUntil([&] { return page->pulling().isEmpty() && card().has_value(); }));
    EXPECT_EQ(card(), QStringLiteral("Failed to pull latest server bundle for \"Physics_2025010100000\": Bad state: No "
                                     "remote server course found for \"Physics_2025010100000\"."));
    EXPECT_TRUE(page->messageCard()->isError());
    // A failed pull also takes the course out of pulling(), so the teacher can try again.
    EXPECT_TRUE(pullButton(physics)->isEnabled());
}

} // namespace
} // namespace corvida
