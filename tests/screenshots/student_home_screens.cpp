// The student home with courses, progress and a message card, its quit
// dialog and the two copy confirmations, and the page kit's error card with
// a persistent snack bar.

#include "common/async.h"
#include "db/app_database.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/sync/student_course_removal.h"
#include "state/app_services.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/pages/course_progress_tile.h"
#include "ui/pages/student_home_page.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/persistent_message_card.h"

#include <QPushButton>

namespace corvida {
namespace {

// Pictures the student home in its full, empty, failing and syncing states. The scenes start from
// studentWithCourses or studentWithoutCourses, which sign the student in and return once the login
// sync is idle. After that a scene writes messages, progress or removals by hand through the
// page's sync cycle and the app's services, so the state shown holds still and is not caught in
// passing. Both helpers seed the server before the sign-in, and the local courses are added after
// it, because they need the local user's id.
const QString kAtomsOutline = QStringLiteral("1 Atoms\n1.1 (Protons and neutrons)\n1.2 (Electron shells)\n"
                                        "2 Reactions\n2.1 (Balancing equations)\n2.2 (Rates)\n");

// A signed-in student with three courses: one enrolled on the server, one
// with a quit request pending, one without a source folder.
StudentHomePage *studentWithCourses(test::PageHarness &harness)
{
    const test::SeededAccount teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
    const test::SeededAccount student = harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
    const auto chemistry = harness.seedEnrollment(teacher, student, QStringLiteral("Chemistry_2024010112345"));
    const auto physics = harness.seedEnrollment(teacher, student, QStringLiteral("Physics"));
    // Goes through the server's own HTTP route with the student's token, so the request is made in
    // the student's name. The path needs the enrollment id, not the course id, which is why the
    // whole result of seedEnrollment is kept.
    harness.server().post("/api/enrollments/" + std::to_string(physics.enrollmentId) + "/quit-request",
                          Json{{"reason", "Moving to another school"}}, student.accessToken);
    harness.signIn(QStringLiteral("sam"));
    auto *page = qobject_cast<StudentHomePage *>(harness.navigator().home());
    const qint64 studentId = harness.currentUser()->id;
    // remoteCourseId ties the local version to its course on the server; without it the enrollment
    // and the local course would be unrelated. The id returned is kept because the progress below
    // goes to this course alone.
    const qint64 first = harness.seedLocalCourse({.studentId = studentId,
                                                  .subject = QStringLiteral("Chemistry_2024010112345"),
                                                  .outline = kAtomsOutline,
                                                  .remoteCourseId = chemistry.courseId});
    harness.seedLocalCourse({.studentId = studentId,
                             .subject = QStringLiteral("Physics"),
                             .outline = kAtomsOutline,
                             .remoteCourseId = physics.courseId});
    // No remoteCourseId is given, so this course has no counterpart on the server, and sourcePath
    // is emptied explicitly where the two above leave it at the helper's default.
    harness.seedLocalCourse({.studentId = studentId,
                             .subject = QStringLiteral("化学实验 Lab notes"),
                             .outline = kAtomsOutline,
                             .sourcePath = std::nullopt});
    AppDatabase &db = *harness.services()->database;
    // Passes two of the outline's four points, 1.1 at hard and 1.2 at medium. Both lie under "1
    // Atoms", so 2.1 and 2.2 stay without progress, and so do the other two courses.
    db.incrementProgressPassedCount({.studentId = studentId, .courseVersionId = first, .kpKey = QStringLiteral("1.1")},
                                    QStringLiteral("hard"));
    db.incrementProgressPassedCount({.studentId = studentId, .courseVersionId = first, .kpKey = QStringLiteral("1.2")},
                                    QStringLiteral("medium"));
    // The cycle must have started and be idle again; a cycle not yet begun would also report that
    // it is not busy. A null page keeps the condition false.
    test::waitUntil([&] { return page && page->syncCycle()->started() && !page->syncCycle()->busy(); });
    // Run to its end before settling, so the page knows the pending quit request and the
    // enrollments when it is returned. It comes after the wait, so it does not run beside the
    // login sync.
    test::run(page->refreshRemoteEnrollmentState());
    test::PageHarness::settle();
    return page;
}

CORVIDA_SCREENSHOT(studentHome, {
    .name = QStringLiteral("student-home"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        StudentHomePage *page = studentWithCourses(harness);
        // The text names Physics, the course whose quit request studentWithCourses has sent. The
        // flag is given as false here, while the failure messages in the later scenes leave it at
        // its default.
        page->syncCycle()->setPersistentMessage(
            QStringLiteral("Quit request sent for \"Physics\". Waiting for teacher approval."), false);
        return nullptr;
    },
});

// Two courses a sync took off the device: the card says which and why.
CORVIDA_SCREENSHOT(studentHomeCourseRemoved, {
    .name = QStringLiteral("student-home-course-removed"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        studentWithCourses(harness);
        AppDatabase &db = *harness.services()->database;
        const qint64 studentId = harness.currentUser()->id;
        // studentWithCourses returns only the page, so the version to remove is found again by its
        // subject among the student's assigned courses.
        for (const CourseVersion &course : db.getAssignedCoursesForStudent(studentId)) {
            if (course.subject == QStringLiteral("Physics")) {
                db.deleteStudentCourseData({.studentId = studentId, .courseVersionId = course.id});
                // Subject and reason travel in the record itself. Physics gets quitApproved, in
                // keeping with its pending request, and Biology below gets courseDeleted, so the
                // card has two different reasons to tell.
                harness.services()->courseRemovals->record({.studentId = studentId,
                                                            .courseVersionId = course.id,
                                                            .subject = course.subject,
                                                            .reason = CourseRemovalReason::quitApproved});
            }
        }
        // Biology was never on this device and 999 is not taken from a row: the record alone is
        // enough for the card, which makes two removed courses out of one real deletion.
        harness.services()->courseRemovals->record({.studentId = studentId,
                                                    .courseVersionId = 999,
                                                    .subject = QStringLiteral("Biology"),
                                                    .reason = CourseRemovalReason::courseDeleted});
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(studentHomeQuitDialog, {
    .name = QStringLiteral("student-home-quit-dialog"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        studentWithCourses(harness);
        // The click opens the dialog, and the text can be typed only once it is there, hence the
        // wait between the two.
        harness.click(QStringLiteral("course_quit_button"));
        harness.waitForDialog();
        harness.typeInDialog(QStringLiteral("Too much homework"));
        return nullptr;
    },
});

// A signed-in student without courses, the login sync over.
StudentHomePage *studentWithoutCourses(test::PageHarness &harness)
{
    harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
    harness.signIn(QStringLiteral("sam"));
    auto *page = qobject_cast<StudentHomePage *>(harness.navigator().home());
    test::waitUntil([&] { return page->syncCycle()->started() && !page->syncCycle()->busy(); });
    return page;
}

// Pairs a picture's name with the name of the button that opens its dialog. Both fields point at
// string literals, so they stay valid for the scenes, which run long after the registration.
struct CopyDialogScreen {
    const char *name;
    const char *button;
};

const CopyDialogScreen kCopyDialogs[] = {
    {"student-home-server-copy-dialog", "take_server_copy_button"},
    {"student-home-device-copy-dialog", "take_this_device_copy_button"},
};

// The lambda is called on the spot while the static is initialised, which registers a picture for
// each row of the table without a macro apiece. kCopyDialogs holds nothing but literal pointers,
// so it is ready by then. The returned true only gives the constant a value, hence maybe_unused.
// The inner lambda captures the button pointer by value, because `screen` is gone when the scene
// runs. A new dialog of this kind needs just a new row.
[[maybe_unused]] const bool kCopyDialogsRegistered = [] {
    for (const CopyDialogScreen &screen : kCopyDialogs) {
        test::registerScreenshot({
            .name = QString::fromLatin1(screen.name),
            .inApp = [button = screen.button](test::PageHarness &harness) -> QWidget * {
                studentWithoutCourses(harness);
                harness.click(QString::fromLatin1(button));
                harness.waitForDialog();
                return nullptr;
            },
        });
    }
    return true;
}();

CORVIDA_SCREENSHOT(studentHomeEmptyWithError, {
    .name = QStringLiteral("student-home-empty-error"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        StudentHomePage *page = studentWithoutCourses(harness);
        // The message contains markup, as a gateway's error page might, so the card is pictured
        // with tags and angle brackets in its text.
        page->syncCycle()->setPersistentMessage(
            QStringLiteral("Sync failed: HTTP 502: <html><body>Bad gateway</body></html>"));
        SnackBar::showPersistent(page, QStringLiteral("Request failed: the server did not answer."));
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(studentHomeLoginOverlay, {
    .name = QStringLiteral("student-home-login-sync"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        StudentHomePage *page = studentWithCourses(harness);
        // The real login sync is already over when the helper returns, so the state set here is
        // not replaced by it and the overlay stays up.
        page->syncCycle()->setSyncState(QStringLiteral("Syncing enrollments from server..."), true);
        return nullptr;
    },
});

// Take Server Copy's course download after a cut: the bar goes on from the
// bytes kept, the text says it resumes; and the run that gave up.
CORVIDA_SCREENSHOT(studentHomeCourseDownloadResuming, {
    .name = QStringLiteral("student-home-course-download-resuming"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        StudentHomePage *page = studentWithoutCourses(harness);
        const qint64 megabyte = 1024 * 1024;
        // Turns the sync state on with an empty text; the progress applied next supplies the
        // wording and the bar.
        page->syncCycle()->setSyncState(QString(), true);
        // Works out at about 49 percent: 28 * 1048576 + 1048576 * 6 / 10 = 29989273 bytes of
        // 60817408, or 28.6 of 58 megabytes. Multiplying by 6 before dividing matters in integers,
        // as 6 / 10 on its own is 0.
        page->syncCycle()->applySyncProgress(courseDownloadProgress(
            QStringLiteral("Chemistry"),
            {.received = 28 * megabyte + megabyte * 6 / 10, .total = 58 * megabyte, .send = 2, .resuming = true}));
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(studentHomeCourseDownloadGivenUp, {
    .name = QStringLiteral("student-home-course-download-given-up"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        StudentHomePage *page = studentWithoutCourses(harness);
        // The page's own prefix, in the language shown.
        page->syncCycle()->setPersistentMessage(StudentHomePage::tr("Take server copy failed: ") +
                                                courseDownloadCutOffText(QStringLiteral("Chemistry"), kBundleDownloadSends));
        return nullptr;
    },
});

} // namespace
} // namespace corvida
