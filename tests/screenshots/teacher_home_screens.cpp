// The teacher home with its three lists and a message card, and the course
// load page (new and reload) with its dialogs.

#include "db/app_database.h"
#include "state/app_services.h"
#include "support/course_folders.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/pages/course_version_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/persistent_message_card.h"

namespace corvida {
namespace {

// Pictures the teacher home and the page that loads or reloads a course version, with the dialogs
// a reload can raise. teacherWithCourses fills both the test server and the local database around
// a sign-in, while reloadPage works without one, from a local teacher row and a course loaded from
// disk. The folders are real ones written by the test support, and the reload scenes depend on the
// folder being written again after the first load. Dialogs follow from clicks and answers, so each
// step waits for the one before.
const QString kPhysicsOutline = QStringLiteral("1 Motion\n2 Forces\n3 Energy\n");

// A signed-in teacher with three students and three course versions: one
// approved on the server with labels and a bundle, one pending, one local.
TeacherHomePage *teacherWithCourses(test::PageHarness &harness)
{
    test::TestServer &server = harness.server();
    const test::SeededAccount teacher = server.seedAccount(QStringLiteral("tess"), server::Role::Teacher);
    const qint64 science = server.seedSubjectLabel(QStringLiteral("science"), QStringLiteral("Science"));
    const qint64 grade9 = server.seedSubjectLabel(QStringLiteral("grade-9"), QStringLiteral("Grade 9"));
    // The two label ids come from the seeding just above, so the labels must exist before the
    // course that names them.
    const qint64 physics = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Physics"),
                                                              .subjectLabelIds = {science, grade9}});
    server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra"), .approvalStatus = QStringLiteral("pending")});
    const QString folder = test::writeCourseFolder(QStringLiteral("screens/Physics"), kPhysicsOutline);
    // Uploaded before the sign-in, so the bundle is already on the server when the login sync
    // runs. The same folder is later the sourcePath of the three local versions.
    test::uploadCourseFolder(server, teacher, physics, folder);

    harness.signIn(QStringLiteral("tess"));
    auto *page = qobject_cast<TeacherHomePage *>(harness.navigator().home());
    test::waitUntil([&] { return page && page->syncCycle()->started() && !page->syncCycle()->busy(); });
    AppDatabase &db = *harness.services()->database;
    const qint64 teacherId = harness.currentUser()->id;
    std::vector<qint64> students;
    // The order matters: the assignments below pick students and courses by their place in these
    // lists.
    for (const char *name : {"alice", "Bob", "陈小明"}) {
        students.push_back(db.createUser({.username = QString::fromUtf8(name),
                                          .pinHash = QStringLiteral("0"),
                                          .role = QStringLiteral("student"),
                                          .teacherId = teacherId}));
    }
    std::vector<qint64> courses;
    for (const QString &subject : {QStringLiteral("Physics_20250101000000"), QStringLiteral("Algebra"),
                                   QStringLiteral("化学实验 Chemistry lab with a rather long name for one line")}) {
        courses.push_back(db.createCourseVersion(
            {.teacherId = teacherId, .subject = subject, .textbookText = kPhysicsOutline, .sourcePath = folder}));
    }
    // Gives the tiles different numbers of students: alice and Bob on Physics, 陈小明 on Algebra, and
    // nobody on the third version with the long name.
    db.assignStudent({.studentId = students[0], .courseVersionId = courses[0]});
    db.assignStudent({.studentId = students[1], .courseVersionId = courses[0]});
    db.assignStudent({.studentId = students[2], .courseVersionId = courses[1]});
    // Two and not three: the server was given only Physics and Algebra, and the third version is
    // local. Seeding another server course for this teacher means raising the number, or the wait
    // would not end.
    test::waitUntil([&] { return page->serverCourses().size() == 2; });
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(teacherHome, {
    .name = QStringLiteral("teacher-home"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        TeacherHomePage *page = teacherWithCourses(harness);
        // The flag is false for this notice of success; the login message in the empty scene
        // leaves it at its default.
        page->syncCycle()->setPersistentMessage(
            QStringLiteral("Pulled latest server bundle for \"Physics_20250101000000\". Local course content and "
                           "synced prompt metadata now match the server."),
            false);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherHomeEmpty, {
    .name = QStringLiteral("teacher-home-empty-error"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        harness.signIn(QStringLiteral("tess"));
        auto *page = qobject_cast<TeacherHomePage *>(harness.navigator().home());
        test::waitUntil([&] { return page->syncCycle()->started() && !page->syncCycle()->busy(); });
        page->syncCycle()->setPersistentMessage(
            QStringLiteral("Server login expired. Log out and sign in again to resume sync."));
        return nullptr;
    },
});

// The load page of a course version holding data, its folder on disk.
CourseVersionPage *reloadPage(test::PageHarness &harness, const QString &newOutline)
{
    // Nobody signs in here: the teacher is a plain local row, and its id is handed to the service
    // and to the page. Callers choose what the folder holds at the reload, the same outline or a
    // shorter one.
    AppDatabase &db = *harness.services()->database;
    const qint64 teacherId = db.createUser(
        {.username = QStringLiteral("tess"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("teacher")});
    const QString folder = test::writeCourseFolder(QStringLiteral("screens/Mechanics"), kPhysicsOutline);
    // Loads through the real course service, run to its end, so the stored version and its folder
    // path come about as they do in the app. The version id read next requires this load to have
    // succeeded.
    const CourseLoadResult loaded = test::run(
        harness.services()->courseService->loadCourseFromFolder(std::nullopt, std::nullopt, folder, teacherId));
    const qint64 id = loaded.courseVersion->id;
    // One session on point 2, two on point 3 and none on 1. An outline cut down to "1 Motion"
    // therefore drops two points that have sessions, three sessions in all. The student id 99 is
    // not created here.
    for (const char *key : {"2", "3", "3"}) {
        db.chatSessions().insert(
            {.studentId = 99, .courseVersionId = id, .kpKey = QString::fromLatin1(key), .title = QStringLiteral("s")});
    }
    // Writes the same folder again after the load, so what is on disk can differ from what is
    // stored. Doing it earlier would load the new outline at once and leave nothing to compare.
    test::writeCourseFolder(QStringLiteral("screens/Mechanics"), newOutline);
    auto *page = new CourseVersionPage(harness.context(), teacherId, id);
    harness.navigator().push(page);
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(courseLoadNew, {
    .name = QStringLiteral("course-load-new"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // No version id is passed, unlike in reloadPage, and that makes it the page for a new
        // course.
        harness.navigator().push(new CourseVersionPage(harness.context(), 1));
        // The path has to be queued before the click, because the click is what asks the picker
        // for a folder.
        harness.folderPicker().enqueue(test::writeCourseFolder(QStringLiteral("screens/Geometry"), kPhysicsOutline));
        harness.click(QStringLiteral("browse_course_folder"));
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(courseLoadReload, {
    .name = QStringLiteral("course-load-reload"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        reloadPage(harness, kPhysicsOutline);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(courseReloadChoice, {
    .name = QStringLiteral("course-reload-choice"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        reloadPage(harness, kPhysicsOutline);
        harness.click(QStringLiteral("load_course_button"));
        harness.waitForDialog();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(courseReloadDeleteConfirm, {
    .name = QStringLiteral("course-reload-delete-confirm"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        reloadPage(harness, kPhysicsOutline);
        harness.click(QStringLiteral("load_course_button"));
        harness.waitForDialog();
        // This answer closes the choice and leads to a second question, so the wait is repeated
        // for the confirmation that gets pictured.
        harness.answerDialog(QStringLiteral("reload_delete_button"));
        harness.waitForDialog();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(courseReloadDeletedNodes, {
    .name = QStringLiteral("course-reload-deleted-nodes"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // The stored version has points 1, 2 and 3 and the folder now only 1, so overriding would
        // remove 2 and 3, the very points with sessions. That is what brings up the further dialog
        // after the answer.
        reloadPage(harness, QStringLiteral("1 Motion\n"));
        harness.click(QStringLiteral("load_course_button"));
        harness.waitForDialog();
        harness.answerDialog(QStringLiteral("reload_override_button"));
        harness.waitForDialog();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(courseLoadError, {
    .name = QStringLiteral("course-load-error"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        harness.navigator().push(new CourseVersionPage(harness.context(), 1));
        // The path is queued without writing such a folder first, unlike in the scene for a new
        // course. Browsing only hands over the path; the dialog is waited for after the load
        // button is clicked.
        harness.folderPicker().enqueue(QStringLiteral("/home/tess/courses/Missing folder"));
        harness.click(QStringLiteral("browse_course_folder"));
        harness.click(QStringLiteral("load_course_button"));
        harness.waitForDialog();
        return nullptr;
    },
});

} // namespace
} // namespace corvida
