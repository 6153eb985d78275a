#include "ui/pages/course_download_flow.h"

#include "common/errors.h"
#include "llm/prompt_template_validator.h"
#include "services/course/bundle_prompt_metadata.h"
#include "services/course/course_artifact_service.h"
#include "services/course/course_bundle_service.h"
#include "services/course/course_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/client/bundle_download.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/remote_teacher_identity_service.h"
#include "services/device/secure_storage_service.h"
#include "services/sync/session_sync_service.h"
#include "state/app_services.h"
#include "ui/widgets/page_task.h"

#include <QCoreApplication>
#include <QFile>

namespace corvida {

namespace {

// A download whose every send was cut says how often it was tried and that
// it left the device as it was; other failures read as themselves.
QString downloadFailureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DownloadCutOffError &cut) {
        return QCoreApplication::translate("corvida::MarketplacePage",
                                           "The download was tried %1 times and the connection was cut each time. "
                                           "Nothing was installed or changed.")
            .arg(cut.sends());
    } catch (...) {
    }
    return pageErrorText(failure);
}

} // namespace

QCoro::Task<void> CourseDownloadFlow::downloadBundle(Request request, MessageSink report)
{
    const CatalogCourse &course = request.course;
    const qint64 version = request.bundleVersionId;
    const User &user = request.user;
    QString bundleFile;
    try {
        if (!request.enrollment) {
            report(QStringLiteral("Cannot download course: enrollment metadata not found. Refresh marketplace and "
                                  "try again."),
                   true);
        } else if (request.enrollment->teacherId < 1) {
            report(QStringLiteral("Cannot download course: enrollment is missing teacher identity."), true);
        } else {
            const EnrollmentSummary &enrollment = *request.enrollment;
            AppServices &services = *request.services;
            AppDatabase &database = *services.database;
            const qint64 localTeacherId =
                RemoteTeacherIdentityService().resolveOrCreateLocalTeacherId(database, enrollment.teacherId);

            const CourseBundleService bundles;
            bundleFile = bundles.createTempBundlePath(course.subject);
            QCoro::Task<QString> downloading = request.api->downloadBundleToFile(version, bundleFile);
            co_await std::move(downloading);
            QCoro::Task<ImportedCourseBundle> importing =
                bundles.importBundleFromFile(bundleFile, course.subject, BundleExtraction::Whole);
            const ImportedCourseBundle imported = co_await std::move(importing);

            const std::optional<qint64> existing = database.getCourseVersionIdForRemoteCourse(course.courseId);
            CourseLoadPreview preview =
                services.courseService->previewCourseLoad(existing, imported.folderPath, course.subject);
            CourseLoadResult result{.ok = false, .message = preview.message, .courseVersion = std::nullopt};
            if (preview.ok) {
                QCoro::Task<CourseLoadResult> loading = services.courseService->applyCourseLoad(
                    existing ? CourseReloadMode::override : CourseReloadMode::fresh, std::move(preview), localTeacherId,
                    false);
                result = co_await std::move(loading);
            }
            QString contentBundle = bundleFile;
            if (result.ok && result.courseVersion) {
                // Linked and assigned before anything else can fail: a course
                // version left unlinked would be loaded again as another copy
                // by the next download, which finds a course by its link.
                const qint64 loadedId = result.courseVersion->id;
                services.courseService->claimDownloadedCourse(loadedId, localTeacherId, course.courseId, user.id);
                // The download was checked as it was imported, so it is the
                // course's content bundle as it stands: no bundle is built
                // again from the folder just extracted from it, and the file
                // itself moves into the cache.
                if (!services.courseArtifactService) {
                    throw StateError(QStringLiteral("Course artifact cache is not available."));
                }
                QCoro::Task<CourseArtifactManifest> storing = services.courseArtifactService->adoptImportedContentBundle(
                    bundleFile, loadedId, imported.folderPath);
                contentBundle = (co_await std::move(storing)).contentBundlePath;
            }
            if (!result.ok || !result.courseVersion) {
                QString message = result.message;
                if (message.contains(QLatin1String("Missing file:"))) {
                    message += QLatin1Char('\n') + QStringLiteral("The course bundle is incomplete. Ask the teacher "
                                                                  "to reload and upload the course again.");
                }
                report(QCoreApplication::translate("corvida::MarketplacePage", "Download failed: ") + message, true);
            } else {
                CourseVersion installed = *result.courseVersion;
                installed.teacherId = localTeacherId;

                QString success = QCoreApplication::translate("corvida::MarketplacePage", "Course downloaded.");
                if (imported.promptMetadata) {
                    const auto applied = bundlepromptmetadata::applyDownloadedForStudent(
                        database, *services.promptRepository, *services.secureStorage, PromptTemplateValidator(),
                        {.bundleVersionId = version, .remoteCourseId = course.courseId}, installed,
                        user, *imported.promptMetadata);
                    if (applied == bundlepromptmetadata::PromptMetadataApplyResult::LocalEditsPreserved) {
                        success = QStringLiteral("Course downloaded. Local prompt/profile changes were preserved; "
                                                 "remote prompt metadata was not applied.");
                    }
                }
                const qint64 remoteUserId = user.remoteUserId.value_or(0);
                if (remoteUserId >= 1) {
                    services.secureStorage->writeInstalledCourseBundleVersion(course.courseId, remoteUserId, version);
                }
                QString hash = enrollment.latestBundleHash.trimmed();
                if (hash.isEmpty()) {
                    QCoro::Task<QString> hashing = bundles.computeBundleSemanticHash(contentBundle);
                    hash = co_await std::move(hashing);
                }
                if (services.enrollmentSyncService) {
                    services.enrollmentSyncService->recordStudentMarketplaceDownload(hash, version, user,
                                                                                    course.courseId);
                }
                if (services.sessionSyncService) {
                    std::exception_ptr syncFailure;
                    try {
                        QCoro::Task<SyncRunStats> syncing = services.sessionSyncService->syncIfReady(user);
                        co_await std::move(syncing);
                    } catch (...) {
                        syncFailure = std::current_exception();
                    }
                    if (syncFailure) {
                        throw CorvidaError(QStringLiteral("Course downloaded, but student session/progress sync "
                                                          "failed: ") +
                                           pageErrorText(syncFailure));
                    }
                }
                report(success, false);
            }
        }
    } catch (...) {
        const QString message = downloadFailureText(std::current_exception());
        qCWarning(lcPages).noquote() << "Course download failed:" << message;
        report(QCoreApplication::translate("corvida::MarketplacePage", "Download failed: ") + message, true);
    }
    if (!bundleFile.isEmpty() && QFile::exists(bundleFile)) {
        QFile::remove(bundleFile);
    }
}

} // namespace corvida
