/*
 * Finds or creates the server course and bundle slot for a local course version, then sends the
 * zip there and publishes the course if it is approved. The target resolved first carries the
 * course id, bundle id and approval status that the upload step relies on, so resolving has to
 * come before uploading. The link between version and server course is stored in the database as
 * soon as it is known, so a later failure doesn't lose it.
 */
#include "services/sync/teacher_marketplace_upload_service.h"

#include "db/app_database.h"
#include "services/sync/sync_log_repository.h"

#include <QFileInfo>

#include <exception>
#include <optional>

namespace corvida {

namespace {

const QString kApproved = QStringLiteral("approved");

// A new server course for the course version, linked to it.
QCoro::Task<TeacherCourseSummary> createLinkedCourse(AppDatabase &database, MarketplaceApiService api,
                                                     QString courseName, qint64 courseVersionId,
                                                     std::vector<qint64> subjectLabelIds)
{
    // The link is written straight after the server answers. If a later step fails, the next
    // attempt can find this course by its link even if the name has changed.
    QCoro::Task<TeacherCourseSummary> creating = api.createTeacherCourse(courseName, std::move(subjectLabelIds));
    TeacherCourseSummary created = co_await std::move(creating);
    database.upsertCourseRemoteLink({courseVersionId, created.courseId});
    co_return created;
}

} // namespace

// Turns "  Algebra   II " into "algebra ii", so spacing and case don't keep two names apart.
QString normalizeCourseNameKey(const QString &name)
{
    return name.simplified().toLower();
}

TeacherMarketplaceUploadService::TeacherMarketplaceUploadService(AppDatabase &database, MarketplaceApiService api,
                                                                 std::shared_ptr<SyncLogRepository> syncLog)
    : m_database(database), m_api(std::move(api)), m_syncLog(std::move(syncLog))
{
}

QCoro::Task<ResolvedUploadTarget>
TeacherMarketplaceUploadService::resolveUploadTarget(QString courseName, qint64 courseVersionId,
                                                     std::vector<qint64> subjectLabelIds)
{
    // Copies first: the frame must not reach into the service after a suspension.
    AppDatabase &database = m_database;
    const MarketplaceApiService api = m_api;

    const std::optional<qint64> linked = database.getRemoteCourseId(courseVersionId);
    QCoro::Task<std::vector<TeacherCourseSummary>> listing = api.listTeacherCourses();
    const std::vector<TeacherCourseSummary> courses = co_await std::move(listing);

    const QString key = normalizeCourseNameKey(courseName);
    std::optional<TeacherCourseSummary> match;
    // The name is tried before the stored link, and the first listed course with the same key
    // wins. A link that points elsewhere is then moved to it.
    for (const TeacherCourseSummary &course : courses) {
        if (normalizeCourseNameKey(course.subject) == key) {
            match = course;
            break;
        }
    }
    std::optional<qint64> courseId;
    if (match) {
        courseId = match->courseId;
        if (linked != courseId) {
            database.upsertCourseRemoteLink({courseVersionId, match->courseId});
        }
    } else if (linked && *linked >= 1) {
        // A link counts only if its course is still in the teacher's list. This finds a course
        // whose name differs on the two sides; a link to an unlisted course falls through to
        // creation.
        for (const TeacherCourseSummary &course : courses) {
            if (course.courseId == *linked) {
                match = course;
                courseId = course.courseId;
                break;
            }
        }
    }
    if (!courseId || *courseId < 1) {
        // The labels are copied, not moved, because the second creation further down may need them
        // again.
        QCoro::Task<TeacherCourseSummary> creating =
            createLinkedCourse(database, api, courseName, courseVersionId, subjectLabelIds);
        const TeacherCourseSummary created = co_await std::move(creating);
        courseId = created.courseId;
    }

    // The 404 is only noted here and handled after the try block, since C++ doesn't allow co_await
    // inside a catch handler.
    bool courseGone = false;
    std::optional<EnsureBundleResult> slot;
    try {
        QCoro::Task<EnsureBundleResult> ensuring = api.ensureBundle(*courseId, courseName);
        slot = co_await std::move(ensuring);
    } catch (const MarketplaceApiException &failure) {
        if (failure.statusCode() != 404) {
            throw;
        }
        courseGone = true;
    }
    if (!courseGone) {
        // The slot's own course id is the one linked and returned, so the stored link agrees with
        // the target the upload will use.
        database.upsertCourseRemoteLink({courseVersionId, slot->courseId});
        co_return ResolvedUploadTarget{slot->courseId, slot->bundleId,
                                       match ? match->approvalStatus : QStringLiteral("pending")};
    }

    // The course was deleted on the server since it was listed: one new
    // course, and a second 404 reaches the caller.
    QCoro::Task<TeacherCourseSummary> creating =
        createLinkedCourse(database, api, courseName, courseVersionId, subjectLabelIds);
    const TeacherCourseSummary created = co_await std::move(creating);
    QCoro::Task<EnsureBundleResult> ensuring = api.ensureBundle(created.courseId, courseName);
    const EnsureBundleResult renewed = co_await std::move(ensuring);
    database.upsertCourseRemoteLink({courseVersionId, renewed.courseId});
    co_return ResolvedUploadTarget{renewed.courseId, renewed.bundleId, created.approvalStatus};
}

QCoro::Task<Json> TeacherMarketplaceUploadService::uploadBundleAndPublish(QString actorRole, qint64 actorUserId,
                                                                         QString zipPath, QString courseName,
                                                                         ResolvedUploadTarget target)
{
    // Holds its own copies of the client and the log pointer, so the steps after a suspension
    // don't read the service's members.
    const MarketplaceApiService api = m_api;
    const std::shared_ptr<SyncLogRepository> syncLog = m_syncLog;

    QCoro::Task<Json> uploading = api.uploadBundle(zipPath, target.bundleId, courseName);
    Json answer = co_await std::move(uploading);
    // Publishing follows the course's approval, not the upload's outcome:
    // unchanged bytes publish an approved course all the same.
    if (target.approvalStatus == kApproved) {
        QCoro::Task<void> publishing = api.updateCourseVisibility(target.courseId);
        co_await std::move(publishing);
        answer["approval_status"] = "approved";
    } else {
        answer["approval_status"] = "pending";
    }

    // Name and size are read from disk after the upload, so the zip must stay in place until this
    // call ends. The log gets the file name without its folder.
    const QFileInfo zip(zipPath);
    SyncTransferLogItem item;
    item.direction = QStringLiteral("upload");
    item.fileName = zip.fileName();
    item.sizeBytes = zip.size();
    item.courseSubject = courseName;
    item.remoteCourseId = target.courseId;
    item.bundleId = target.bundleId;
    item.bundleVersionId = marketplacejson::optionalInteger(answer, "bundle_version_id");
    item.source = QStringLiteral("teacher_marketplace_upload");
    // Logging comes last, so a failed upload or publish leaves no line. If logging itself fails,
    // the caller gets the exception although the bundle has already been uploaded.
    QCoro::Task<void> logging = syncLog->appendSummary(actorRole, actorUserId, {item});
    co_await std::move(logging);
    co_return answer;
}

} // namespace corvida
