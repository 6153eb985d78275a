// A student's sessions (with the failed fetch above them, and none), the
// bundle versions page (versions, none, the question before a deletion),
// and the course tile's subject labels and deletion dialogs.

#include "common/async.h"
#include "db/app_database.h"
#include "server/server.h"
#include "services/client/marketplace_api_service.h"
#include "state/app_services.h"
#include "support/course_folders.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/pages/bundle_versions_page.h"
#include "ui/pages/course_tile_dialogs.h"
#include "ui/pages/student_sessions_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/persistent_message_card.h"

namespace corvida {
namespace {

// Stages the teacher's pages on student sessions and bundle versions and the dialogs of a course
// tile. Each scene begins with signInTeacher, which returns the server account and the home page
// once the login sync is idle; openSessions and openBundleVersions then seed data, push their page
// and wait until it has loaded. Dialogs are opened by detached coroutines that stay suspended on
// the unanswered question while the picture is taken. Server ids and local database ids are
// separate here, so a helper must use the kind that its call expects.
struct TeacherWorld {
    // The account as the server knows it. Its userId serves calls to the test server; local rows
    // take their teacher id from harness.currentUser() instead, as openSessions does.
    test::SeededAccount teacher;
    // Null when the home page is of another type, in which case the wait in signInTeacher does not
    // end.
    TeacherHomePage *home = nullptr;
};

// Waits for a cycle that has both started and stopped being busy, since one not yet begun is not
// busy either. Callers can then seed and push pages without the login sync running alongside.
TeacherWorld signInTeacher(test::PageHarness &harness)
{
    TeacherWorld world;
    world.teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
    harness.signIn(QStringLiteral("tess"));
    world.home = qobject_cast<TeacherHomePage *>(harness.navigator().home());
    test::waitUntil([&] { return world.home && world.home->syncCycle()->started() && !world.home->syncCycle()->busy(); });
    return world;
}

// Without sessions the student row still exists but has no course and no session, so the page
// opens on an empty list. With them there are two sessions in Physics and one in Chemistry.
StudentSessionsPage *openSessions(test::PageHarness &harness, bool withSessions)
{
    signInTeacher(harness);
    AppDatabase &db = *harness.services()->database;
    const qint64 teacherId = harness.currentUser()->id;
    const qint64 studentId = db.createUser({.username = QStringLiteral("陈小明"),
                                            .pinHash = QStringLiteral("0"),
                                            .role = QStringLiteral("student"),
                                            .teacherId = teacherId});
    if (withSessions) {
        const qint64 physics = harness.seedLocalCourse(
            {.studentId = studentId, .subject = QStringLiteral("Physics"), .teacherId = teacherId});
        const qint64 chemistry = harness.seedLocalCourse(
            {.studentId = studentId, .subject = QStringLiteral("化学 Chemistry"), .teacherId = teacherId});
        // Long enough to need several lines, with non-ASCII signs in it, so the picture shows how
        // the page deals with a full summary.
        const QString summary = QStringLiteral(
            "Worked through Newton's second law with three examples, then mixed up mass and weight twice before "
            "getting the free-body diagram right. Ready for friction next time; revisit units of force (N = kg·m/s²) "
            "and the sign of acceleration on slopes.");
        // The three sessions differ on purpose in what they hold: this one has a title and a
        // summary marked lit, the next has neither title nor summary, and the last has both with
        // the lit mark false. They are inserted from the newest, 7 March, to the oldest, 5 March,
        // with fixed times so that the picture does not change from day to day.
        db.chatSessions().insert({.studentId = studentId, .courseVersionId = physics, .kpKey = QStringLiteral("2"),
                                  .title = QStringLiteral("Forces and motion"),
                                  .startedAt = QDateTime(QDate(2025, 3, 7), QTime(9, 5)), .summaryText = summary,
                                  .summaryLit = true});
        db.chatSessions().insert({.studentId = studentId, .courseVersionId = physics, .kpKey = QStringLiteral("1"),
                                  .startedAt = QDateTime(QDate(2025, 3, 6), QTime(16, 40))});
        db.chatSessions().insert({.studentId = studentId, .courseVersionId = chemistry, .kpKey = QStringLiteral("1"),
                                  .title = QStringLiteral("酸和碱"),
                                  .startedAt = QDateTime(QDate(2025, 3, 5), QTime(14, 0)),
                                  .summaryText = QStringLiteral("复习了 pH 值。"), .summaryLit = false});
    }
    // The lookup can be dereferenced because the student was created above. The page is made after
    // the rows, so its loading finds them.
    auto *page = new StudentSessionsPage(harness.context(), *db.getUserById(studentId));
    harness.navigator().push(page);
    test::waitUntil([&] { return !page->loading(); });
    test::PageHarness::settle();
    return page;
}

// The course is seeded on the server alone, with the server's id for the teacher, and that server
// course id is what the page gets. With versions there are three uploads; without, the course has
// no bundle.
BundleVersionsPage *openBundleVersions(test::PageHarness &harness, bool withVersions)
{
    const TeacherWorld world = signInTeacher(harness);
    const qint64 course = harness.server().seedCourse(world.teacher.userId, {.subject = QStringLiteral("Physics")});
    if (withVersions) {
        // One folder name serves all three versions: each round writes the next outline, one
        // chapter longer, and uploads it. The upload has to stay inside the loop, because the
        // following round writes to the same folder again.
        for (const char *outline : {"1 Motion\n", "1 Motion\n2 Forces\n", "1 Motion\n2 Forces\n3 Energy\n"}) {
            const QString folder =
                test::writeCourseFolder(QStringLiteral("screens/Physics"), QString::fromLatin1(outline));
            test::uploadCourseFolder(harness.server(), world.teacher, course, folder);
        }
    }
    // Uses the home page's API service, so signInTeacher must have found that page.
    auto *page = new BundleVersionsPage(harness.context(), world.home->marketplaceApi(), course,
                                        QStringLiteral("Physics_20250101000000"));
    harness.navigator().push(page);
    test::waitUntil([&] { return !page->loading(); });
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(studentSessions, {
    .name = QStringLiteral("student-sessions"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openSessions(harness, true);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(studentSessionsEmpty, {
    .name = QStringLiteral("student-sessions-empty"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openSessions(harness, false);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(studentSessionsDelete, {
    .name = QStringLiteral("student-sessions-delete-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        StudentSessionsPage *page = openSessions(harness, true);
        // Run detached because confirmDelete waits for an answer that this scene never gives.
        // back() needs a list that is not empty, which openSessions ensures by being called with
        // true.
        runDetached(page->confirmDelete(page->sessions().back()), QStringLiteral("Screenshot session deletion"));
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(bundleVersions, {
    .name = QStringLiteral("bundle-versions"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openBundleVersions(harness, true);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(bundleVersionsEmpty, {
    .name = QStringLiteral("bundle-versions-empty"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        openBundleVersions(harness, false);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(bundleVersionsDelete, {
    .name = QStringLiteral("bundle-versions-delete-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        BundleVersionsPage *page = openBundleVersions(harness, true);
        // front() relies on the three uploads made by openBundleVersions with true; on the empty
        // variant there would be no version to pass.
        runDetached(page->deleteVersion(page->versions().front()), QStringLiteral("Screenshot version deletion"));
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(courseSubjectLabels, {
    .name = QStringLiteral("course-subject-labels-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        const TeacherWorld world = signInTeacher(harness);
        std::vector<SubjectLabelSummary> labels;
        qint64 id = 1;
        // The ids run from 1 to 5 in this order, so the preselected {2, 5} below are Science and
        // Others. The middle field is the name in lower case, for instance "历史 history".
        for (const char *name : {"Mathematics", "Science", "Languages", "历史 History", "Others"}) {
            labels.push_back({id++, QString::fromUtf8(name).toLower(), QString::fromUtf8(name)});
        }
        // Page and labels are parameters and not captures: a coroutine keeps its parameters in its
        // frame, whereas captures would live in the temporary lambda, which is gone after this
        // statement while the dialog is still open.
        runDetached(
            [](QWidget *page, std::vector<SubjectLabelSummary> labels) -> QCoro::Task<void> {
                QCoro::Task<std::optional<std::vector<qint64>>> asking =
                    askSubjectLabels(page, QStringLiteral("Physics_20250101000000"), labels, {2, 5});
                // The chosen labels are dropped; the coroutine exists only to hold the dialog
                // open.
                co_await std::move(asking);
            }(world.home, labels),
            QStringLiteral("Screenshot labels dialog"));
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(courseDeletion, {
    .name = QStringLiteral("course-delete-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        const TeacherWorld world = signInTeacher(harness);
        // The page is passed as a parameter for the same reason as in the labels scene: the lambda
        // object does not outlive this statement, but the coroutine waits on beyond it.
        runDetached(
            [](QWidget *page) -> QCoro::Task<void> {
                QCoro::Task<bool> asking = confirmCourseDeletion(page, QStringLiteral("Physics_20250101000000"));
                co_await std::move(asking);
            }(world.home),
            QStringLiteral("Screenshot course deletion"));
        harness.waitForDialog();
        test::PageHarness::settle();
        return nullptr;
    },
});

} // namespace
} // namespace corvida
