// The course upload's confirmation with its six lines and its three result
// cards, on a stand-in teacher page; the requests page with both tile kinds
// and its error view.

#include "server/server_database.h"
#include "services/course/course_artifact_service.h"
#include "state/app_services.h"
#include "support/course_upload_host.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/test_env.h"
#include "ui/pages/teacher_enrollment_requests_page.h"
#include "ui/shell/page_navigator.h"

#include <QDir>
#include <QFile>

#include <memory>

namespace corvida {
namespace {

// A signed-in teacher with an approved and a pending server course and
// their local course folders.
struct UploadScene {
    explicit UploadScene(test::PageHarness &harness)
    {
        const test::SeededAccount teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
        harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra"),
                                                     .visibility = QStringLiteral("private"),
                                                     .approvalStatus = QStringLiteral("approved")});
        harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("植物学 Botany"),
                                                     .visibility = QStringLiteral("private"),
                                                     .approvalStatus = QStringLiteral("pending")});
        harness.signIn(QStringLiteral("tess"));
        host = std::make_unique<test::CourseUploadHost>(harness);
        algebraFolder = host->makeCourseFolder(QStringLiteral("algebra"));
        algebra = host->localCourse(QStringLiteral("Algebra"), algebraFolder);
        const QString botanyFolder = host->makeCourseFolder(QStringLiteral("botany"));
        botany = host->localCourse(QStringLiteral("植物学 Botany"), botanyFolder);
        // The screens of both languages share one documents folder: no
        // cache of an earlier screen may stand in for these folders.
        test::run(harness.services()->courseArtifactService->rebuildCourseArtifacts(algebra.id, algebraFolder));
        test::run(harness.services()->courseArtifactService->rebuildCourseArtifacts(botany.id, botanyFolder));
    }

    std::unique_ptr<test::CourseUploadHost> host;
    QString algebraFolder;
    CourseVersion algebra;
    CourseVersion botany;
};

// The screens keep their scene alive until the next one replaces it.
std::unique_ptr<UploadScene> scene;

CORVIDA_SCREENSHOT(courseUploadConfirm, {
    .name = QStringLiteral("course-upload-confirm"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        scene = std::make_unique<UploadScene>(harness);
        scene->host->upload(scene->algebra);
        QFile lecture(scene->algebraFolder + QStringLiteral("/1.1_lecture.txt"));
        if (lecture.open(QIODevice::Append)) {
            lecture.write("\nOne more example.");
        }
        lecture.close();
        QFile::remove(scene->algebraFolder + QStringLiteral("/1.2_lecture.txt"));
        QFile outline(scene->algebraFolder + QStringLiteral("/contents.txt"));
        if (outline.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            outline.write("1 Numbers\n1.1 (Counting)\n");
        }
        outline.close();
        // As a reload of the course would.
        test::run(harness.services()->courseArtifactService->rebuildCourseArtifacts(scene->algebra.id,
                                                                                    scene->algebraFolder));
        scene->host->startUpload(scene->algebra);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(courseUploadDone, {
    .name = QStringLiteral("course-upload-uploaded"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        scene = std::make_unique<UploadScene>(harness);
        scene->host->upload(scene->algebra);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(courseUploadPending, {
    .name = QStringLiteral("course-upload-pending"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        scene = std::make_unique<UploadScene>(harness);
        scene->host->upload(scene->botany);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(courseUploadUnchanged, {
    .name = QStringLiteral("course-upload-unchanged"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        scene = std::make_unique<UploadScene>(harness);
        scene->host->upload(scene->algebra);
        scene->host->upload(scene->algebra);
        return nullptr;
    },
});

// A teacher with pending enrollment and quit requests.
void requestsScene(test::PageHarness &harness)
{
    scene.reset();
    test::PageHarness::settle();
    const test::SeededAccount teacher = harness.server().seedAccount(QStringLiteral("tess"), server::Role::Teacher);
    const qint64 algebra = harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")});
    const qint64 botany = harness.server().seedCourse(teacher.userId, {.subject = QStringLiteral("植物学 Botany")});
    const auto student = [&](const QString &name) {
        return harness.server().seedAccount(name, server::Role::Student);
    };
    const test::SeededAccount ann = student(QStringLiteral("ann"));
    const test::SeededAccount bob = student(QStringLiteral("bob"));
    const test::SeededAccount li = student(QStringLiteral("李雷"));
    harness.server().post("/api/enrollment-requests",
                          Json{{"course_id", algebra}, {"message", "I finished the pre-algebra course last term."}},
                          ann.accessToken);
    harness.server().post("/api/enrollment-requests", Json{{"course_id", botany}, {"message", ""}}, bob.accessToken);
    const qint64 enrollment = harness.server().seedEnrollment(botany, li.userId);
    harness.server().post("/api/enrollments/" + std::to_string(enrollment) + "/quit-request",
                          Json{{"reason", "课程时间冲突"}}, li.accessToken);
    const qint64 other = harness.server().seedEnrollment(algebra, bob.userId);
    harness.server().post("/api/enrollments/" + std::to_string(other) + "/quit-request", Json{{"reason", ""}},
                          bob.accessToken);
    harness.signIn(QStringLiteral("tess"));
}

CORVIDA_SCREENSHOT(teacherRequests, {
    .name = QStringLiteral("teacher-enrollment-requests"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        requestsScene(harness);
        auto *page = new TeacherEnrollmentRequestsPage(harness.context());
        harness.navigator().push(page);
        test::waitUntil([&] { return !page->loading(); });
        test::run(page->resolveRequest({.requestId = 999}, true));
        test::PageHarness::settle();
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(teacherRequestsError, {
    .name = QStringLiteral("teacher-enrollment-requests-error"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        requestsScene(harness);
        harness.server().database().transact([](server::ServerDatabase &db) {
            db.execute(QStringLiteral("ALTER TABLE quit_requests RENAME TO quit_requests_gone"));
        });
        auto *page = new TeacherEnrollmentRequestsPage(harness.context());
        harness.navigator().push(page);
        test::waitUntil([&] { return !page->loading(); });
        test::PageHarness::settle();
        return nullptr;
    },
});

} // namespace
} // namespace corvida
