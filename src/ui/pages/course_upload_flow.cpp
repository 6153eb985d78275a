#include "ui/pages/course_upload_flow.h"

#include "common/errors.h"
#include "llm/prompt_template_validator.h"
#include "services/client/marketplace_api_service.h"
#include "services/course/course_artifact_service.h"
#include "services/course/course_service.h"
#include "services/course/prompt_bundle_metadata_builder.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/sync/teacher_marketplace_upload_service.h"
#include "state/app_services.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/page_dialogs.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/page_texts.h"
#include "ui/widgets/persistent_message_card.h"

#include <QFile>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace corvida {

namespace {

// "bundle_version_id" as the answer gives it: a number cut to an integer,
// 0 when absent or not a number.
qint64 answeredBundleVersionId(const Json &result)
{
    const auto found = result.find("bundle_version_id");
    if (found == result.end()) {
        return 0;
    }
    if (found->is_number_integer()) {
        return found->get<qint64>();
    }
    if (found->is_number_float()) {
        const double value = std::trunc(found->get<double>());
        return std::isfinite(value) ? static_cast<qint64>(value) : 0;
    }
    return 0;
}

QString answeredText(const Json &result, const char *key, const QString &fallback)
{
    const auto found = result.find(key);
    if (found == result.end() || !found->is_string()) {
        return fallback;
    }
    return QString::fromStdString(found->get<std::string>());
}

} // namespace

CourseUploadFlow::CourseUploadFlow(Collaborators collaborators)
    : QObject(collaborators.page)
    , m_with(std::move(collaborators))
    , m_page(m_with.page)
    , m_card(m_with.card)
    , m_uploadService(std::make_shared<TeacherMarketplaceUploadService>(*m_with.services->database, *m_with.api,
                                                                        m_with.services->syncLogRepository))
{
}

CourseUploadFlow::~CourseUploadFlow() = default;

bool CourseUploadFlow::pageShown() const
{
    return m_page && PageNavigator::isShown(m_page);
}

void CourseUploadFlow::setPersistentMessage(const QString &text, bool isError)
{
    if (m_card && pageShown()) {
        m_card->setMessage(text, isError);
    }
}

void CourseUploadFlow::serverCoursesRefreshed(const std::vector<TeacherCourseSummary> &courses)
{
    if (!m_approvalNotice) {
        return;
    }
    const auto course = std::find_if(courses.begin(), courses.end(), [&](const TeacherCourseSummary &row) {
        return row.courseId == m_approvalNotice->serverCourseId;
    });
    if (course != courses.end() && course->approvalStatus == QLatin1String("pending")) {
        return;
    }
    // Approved, rejected or gone: the wait it announced is over. A message
    // that replaced it meanwhile stays.
    if (m_card && m_card->message() == m_approvalNotice->text) {
        m_card->clear();
    }
    m_approvalNotice.reset();
}

QCoro::Task<void> CourseUploadFlow::uploadCourseToMarketplace(User user, CourseVersion courseVersion)
{
    QPointer<CourseUploadFlow> self(this);
    const qint64 id = courseVersion.id;
    if (courseVersion.sourcePath.value_or(QString()).trimmed().isEmpty()) {
        setPersistentMessage(tr("Course folder is required."));
        co_return;
    }
    if (m_with.uploading->contains(id)) {
        co_return;
    }

    std::shared_ptr<AppServices> services = m_with.services;
    QString uploadFolder;
    CourseLoadPreview preview;
    try {
        QCoro::Task<QString> resolved = resolveUploadSourcePath(courseVersion);
        uploadFolder = co_await std::move(resolved);
        if (!self) {
            co_return;
        }
        preview = services->courseService->previewCourseLoad(id, uploadFolder);
    } catch (...) {
        // A stored bundle that cannot be extracted, an unreadable outline:
        // the teacher hears of it, and nothing has gone to the server.
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Resolving the upload folder failed:" << text;
        if (self) {
            setPersistentMessage(tr("Upload failed: ") + text);
        }
        co_return;
    }
    if (!preview.ok) {
        setPersistentMessage(QStringLiteral("Upload blocked: local course folder is invalid.\n") + preview.message);
        co_return;
    }
    // A second tap may have started its own upload while this one looked
    // at the folder.
    if (m_with.uploading->contains(id)) {
        co_return;
    }

    m_with.uploading->insert(id);
    m_with.redraw();
    try {
        QCoro::Task<void> uploaded = uploadAndPublish(user, courseVersion, uploadFolder);
        co_await std::move(uploaded);
    } catch (...) {
        const QString text = pageErrorText(std::current_exception());
        qCWarning(lcPages).noquote() << "Course upload failed:" << text;
        if (self) {
            setPersistentMessage(tr("Upload failed: ") + text);
        }
    }
    if (self && pageShown()) {
        m_with.uploading->remove(id);
        m_with.redraw();
    }
}

QCoro::Task<void> CourseUploadFlow::uploadAndPublish(User user, CourseVersion courseVersion, QString uploadFolder)
{
    QPointer<CourseUploadFlow> self(this);
    std::shared_ptr<AppServices> services = m_with.services;
    std::shared_ptr<MarketplaceApiService> api = m_with.api;
    std::shared_ptr<TeacherMarketplaceUploadService> uploadService = m_uploadService;
    std::shared_ptr<CourseArtifactService> artifacts = services->courseArtifactService;
    const qint64 id = courseVersion.id;
    const QString subject = courseVersion.subject;

    std::vector<qint64> labelIds;
    if (const std::optional<TeacherCourseSummary> remote = m_with.findRemoteCourse(subject)) {
        for (const SubjectLabelSummary &label : remote->subjectLabels) {
            labelIds.push_back(label.subjectLabelId);
        }
    }
    QCoro::Task<ResolvedUploadTarget> resolving = uploadService->resolveUploadTarget(subject, id, labelIds);
    const ResolvedUploadTarget target = co_await std::move(resolving);

    PromptBundleMetadataBuilder metadataBuilder(*services->database, PromptTemplateValidator());
    const Json promptMetadata = metadataBuilder.build(courseVersion, target.courseId, user);

    QCoro::Task<std::optional<CourseArtifactManifest>> reading = artifacts->readCourseArtifacts(id);
    std::optional<CourseArtifactManifest> manifest = co_await std::move(reading);
    if (!manifest) {
        QCoro::Task<CourseArtifactManifest> rebuilding = artifacts->rebuildCourseArtifacts(id, uploadFolder);
        co_await std::move(rebuilding);
        QCoro::Task<std::optional<CourseArtifactManifest>> rereading = artifacts->readCourseArtifacts(id);
        manifest = co_await std::move(rereading);
        if (!manifest) {
            throw StateError(QStringLiteral("Cached course artifacts are missing for ") + quoted(subject) +
                             QLatin1Char('.'));
        }
    }

    QCoro::Task<PreparedCourseUploadBundle> preparing = artifacts->prepareUploadBundle(subject, id, promptMetadata);
    const PreparedCourseUploadBundle prepared = co_await std::move(preparing);

    QCoro::Task<std::vector<TeacherBundleVersionSummary>> listing = api->listTeacherBundleVersions(target.courseId);
    const std::vector<TeacherBundleVersionSummary> versions = co_await std::move(listing);
    if (!self) {
        co_return;
    }
    std::optional<TeacherBundleVersionSummary> latest;
    if (!versions.empty()) {
        latest = versions.front();
    }

    if (latest && !latest->hash.isEmpty() && latest->hash == prepared.sha256) {
        setPersistentMessage(
            QStringLiteral("No file changes detected compared with latest version hash. No upload needed."), false);
        co_return;
    }

    if (latest) {
        QCoro::Task<CourseKpDiffSummary> diffing =
            buildKpDiffAgainstLatestBundle(CourseBundleService(), courseVersion, subject, latest->bundleVersionId);
        const CourseKpDiffSummary diff = co_await std::move(diffing);
        if (!self) {
            co_return;
        }
        QCoro::Task<bool> asking = confirmUploadWithKpDiff(subject, diff);
        const bool confirmed = co_await std::move(asking);
        if (!self) {
            co_return;
        }
        if (!confirmed) {
            setPersistentMessage(tr("Upload cancelled by teacher."), false);
            co_return;
        }
    }

    QCoro::Task<Json> uploading =
        uploadService->uploadBundleAndPublish(user.role, user.id, prepared.file, subject, target);
    const Json result = co_await std::move(uploading);

    const QString status = answeredText(result, "status", QStringLiteral("uploaded"));
    const bool unchanged = status == QLatin1String("unchanged");
    if (!unchanged) {
        const qint64 bundleVersionId = answeredBundleVersionId(result);
        if (bundleVersionId > 0 && services->enrollmentSyncService) {
            QCoro::Task<void> recording = services->enrollmentSyncService->recordTeacherMarketplaceUpload(
                prepared.sha256, bundleVersionId, user, target.courseId);
            co_await std::move(recording);
        }
    }
    if (!self) {
        co_return;
    }

    if (unchanged) {
        setPersistentMessage(tr("No file changes detected. No upload needed."), false);
    } else if (answeredText(result, "approval_status", QString()) == QLatin1String("pending")) {
        const QString waiting =
            tr("Upload saved. Waiting for subject-admin approval before the course can be public.");
        setPersistentMessage(waiting, false);
        m_approvalNotice = ApprovalNotice{target.courseId, waiting};
    } else {
        setPersistentMessage(tr("Bundle uploaded."), false);
    }
    if (pageShown() && m_with.refreshMarketplaceState) {
        QCoro::Task<void> refreshing = m_with.refreshMarketplaceState(true);
        co_await std::move(refreshing);
    }
}

QCoro::Task<QString> CourseUploadFlow::resolveUploadSourcePath(CourseVersion courseVersion)
{
    const QString path = courseVersion.sourcePath.value_or(QString()).trimmed();
    if (path.isEmpty()) {
        co_return QString();
    }
    std::shared_ptr<AppServices> services = m_with.services;
    if (services->courseService->previewCourseLoad(courseVersion.id, path).ok) {
        co_return path;
    }
    std::shared_ptr<CourseArtifactService> artifacts = services->courseArtifactService;
    QCoro::Task<std::optional<CourseArtifactManifest>> reading = artifacts->readCourseArtifacts(courseVersion.id);
    if (const std::optional<CourseArtifactManifest> manifest = co_await std::move(reading)) {
        QCoro::Task<QString> extracting =
            artifacts->materializeStoredContentBundle(courseVersion.subject, courseVersion.id);
        co_return co_await std::move(extracting);
    }
    co_return path;
}

QCoro::Task<CourseKpDiffSummary> CourseUploadFlow::buildKpDiffAgainstLatestBundle(CourseBundleService bundles,
                                                                                 CourseVersion courseVersion,
                                                                                 QString subject,
                                                                                 qint64 latestBundleVersionId)
{
    std::shared_ptr<MarketplaceApiService> api = m_with.api;
    QCoro::Task<QString> resolved = resolveUploadSourcePath(courseVersion);
    const QString folder = co_await std::move(resolved);
    const QString tempPath = bundles.createTempBundlePath(QStringLiteral("latest_") + subject);
    CourseKpDiffSummary diff;
    try {
        QCoro::Task<QString> downloading = api->downloadBundleToFile(latestBundleVersionId, tempPath);
        co_await std::move(downloading);
        QCoro::Task<CourseKpDiffSummary> comparing = bundles.compareCourseFolderWithBundle(tempPath, folder);
        diff = co_await std::move(comparing);
    } catch (...) {
        QFile::remove(tempPath);
        throw;
    }
    QFile::remove(tempPath);
    co_return diff;
}

QCoro::Task<bool> CourseUploadFlow::confirmUploadWithKpDiff(QString subject, CourseKpDiffSummary diff)
{
    if (!pageShown()) {
        co_return false;
    }
    const bool changed = diff.addedCount > 0 || diff.deletedCount > 0 || diff.updatedCount > 0;
    const QStringList lines = {
        QStringLiteral("Course: ") + subject,
        QStringLiteral("KP added: ") + QString::number(diff.addedCount),
        QStringLiteral("KP deleted: ") + QString::number(diff.deletedCount),
        QStringLiteral("KP updated: ") + QString::number(diff.updatedCount),
        changed ? QStringLiteral("Detected changes against the latest server version.")
                : QStringLiteral("No KP changes detected. Only non-KP metadata changed."),
        QStringLiteral("Upload this as a new version?"),
    };
    QCoro::Task<bool> asked = confirmDialog(m_page, {.name = "course_upload_dialog"_dialog,
                                                     .title = QStringLiteral("Confirm Course Upload"),
                                                     .text = lines.join(QLatin1Char('\n')),
                                                     .cancelText = tr("Cancel"),
                                                     .confirmText = tr("Upload Bundle")});
    co_return co_await std::move(asked);
}

} // namespace corvida
