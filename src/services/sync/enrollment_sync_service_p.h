#pragma once

// The shared state and the steps of EnrollmentSyncService. Every coroutine
// of the service runs on an engine held by a shared pointer in its frame.

#include "services/sync/enrollment_sync_service.h"

#include "llm/prompt_template_validator.h"
#include "services/client/artifact_sync_api_service.h"
#include "services/course/course_artifact_service.h"
#include "services/course/course_bundle_service.h"
#include "services/course/course_service.h"
#include "services/sync/enrollment_fingerprints.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/remote_student_identity_service.h"
#include "services/device/remote_teacher_identity_service.h"
#include "services/device/secure_storage_service.h"
#include "services/sync/sync_log_repository.h"
#include "services/sync/sync_progress.h"
#include "services/sync/teacher_course_sync_hash.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <map>

namespace corvida {

class PromptRepository;

// The roles the passes tell apart; one definition for the engine's files,
// which the build may compile together.
inline const QString kTeacherRole = QStringLiteral("teacher");
inline const QString kStudentRole = QStringLiteral("student");

// What one run transferred.
struct EnrollmentTransferSummary {
    QList<SyncTransferLogItem> uploads;
    QList<SyncTransferLogItem> downloads;
    // Told how far each course download of the run is; may be empty.
    SyncProgressCallback onProgress{};

    SyncRunStats toStats() const;
};

// A changed enrollment with a bundle to install.
struct PendingStudentCourse {
    QString bundleHash;
    qint64 bundleVersionId = 0;
    EnrollmentSummary enrollment;
    qint64 localTeacherId = 0;
};

// What the import of a downloaded bundle made: the loaded course version,
// the bundle's prompt metadata, and the scaffold folder it was loaded from.
struct ImportedBundleCourse {
    CourseVersion course;
    std::optional<Json> promptMetadata;
    QString scaffoldFolder;
};

// Removes the file when it goes out of scope, unless released.
class TemporaryBundleFile {
public:
    explicit TemporaryBundleFile(QString path) : m_path(std::move(path)) {}
    ~TemporaryBundleFile();
    TemporaryBundleFile(TemporaryBundleFile &&other) noexcept : m_path(other.release()) {}
    TemporaryBundleFile(const TemporaryBundleFile &) = delete;
    TemporaryBundleFile &operator=(const TemporaryBundleFile &) = delete;
    TemporaryBundleFile &operator=(TemporaryBundleFile &&) = delete;
    const QString &path() const { return m_path; }
    QString release() { return std::exchange(m_path, QString()); }

private:
    QString m_path;
};

struct CourseBundleRequest {
    QString courseSubject;
    QString expectedSha256;
    qint64 remoteCourseId = 0;
};

// The bundles a force pull fetched ahead, by server course id: checked
// files, removed when the pass is done with them.
using PrefetchedCourseBundles = std::map<qint64, TemporaryBundleFile>;

struct ResolvedRemoteBundleInfo {
    qint64 bundleVersionId = 0;
    QString hash;
};

struct ResolvedCourseSyncState {
    std::optional<qint64> linkedCourseVersionId;  // none without a link row or a course version row
    std::optional<qint64> installedBundleVersionId;
    std::optional<SyncItemState> itemState;
    std::optional<CourseVersion> courseVersion;   // the linked version when it exists and is trusted
    std::optional<qint64> replacedCourseVersionId; // the linked version when it exists but is not trusted
};

struct RemoteCourseSyncResult {
    CourseVersion courseVersion;
    std::optional<qint64> replacedCourseVersionId;
};

// The side-specific steps of one course's sync decision.
class RemoteCourseSyncSteps {
public:
    virtual ~RemoteCourseSyncSteps() = default;
    virtual QCoro::Task<CourseVersion> importCourse(std::optional<qint64> existingCourseVersionId) = 0;
    virtual QCoro::Task<CourseVersion> replaceCourse(CourseVersion course, QString localHash,
                                                     std::optional<qint64> installed,
                                                     std::optional<SyncItemState> itemState) = 0;
    virtual QCoro::Task<void> keepCourse(CourseVersion course, QString localHash, std::optional<qint64> installed,
                                         std::optional<SyncItemState> itemState) = 0;
    virtual QCoro::Task<std::optional<QString>> readLocalHash(CourseVersion course, std::optional<qint64> installed,
                                                              std::optional<SyncItemState> itemState) = 0;
    // No answer: every linked version is trusted.
    virtual QCoro::Task<bool> shouldTrustLinkedCourse(CourseVersion course, std::optional<qint64> installed,
                                                      std::optional<SyncItemState> itemState) = 0;
};

// A teacher's server course with the bundle to pull for it.
struct TeacherPullItem {
    QString bundleHash;
    qint64 bundleVersionId = 0;
    TeacherCourseSummary remoteCourse;
};

// Local course version id -> its linked server course id (none when unlinked).
using TeacherCourseLinks = QHash<qint64, std::optional<qint64>>;

struct EnrollmentSyncEngine : std::enable_shared_from_this<EnrollmentSyncEngine> {
    EnrollmentSyncEngine(std::shared_ptr<ArtifactSyncApiService> artifactSyncApi,
                         std::shared_ptr<CourseArtifactService> courseArtifacts,
                         std::shared_ptr<CourseService> courseService, std::shared_ptr<AppDatabase> database,
                         std::shared_ptr<MarketplaceApiService> marketplaceApi,
                         std::shared_ptr<PromptRepository> promptRepository,
                         std::shared_ptr<SecureStorageService> secureStorage, std::function<QDateTime()> now);
    // The local state's clock refers back to the engine.
    EnrollmentSyncEngine(const EnrollmentSyncEngine &) = delete;
    EnrollmentSyncEngine &operator=(const EnrollmentSyncEngine &) = delete;

    std::shared_ptr<ArtifactSyncApiService> artifactSyncApi;
    std::shared_ptr<CourseArtifactService> courseArtifacts;
    std::shared_ptr<CourseService> courseService;
    std::shared_ptr<AppDatabase> database;
    std::shared_ptr<MarketplaceApiService> marketplaceApi;
    std::shared_ptr<PromptRepository> promptRepository;
    std::shared_ptr<SecureStorageService> secureStorage;
    std::function<QDateTime()> now;
    // Told of every course the student pass takes off the device; may be null.
    std::shared_ptr<StudentCourseRemovals> courseRemovals;

    PromptTemplateValidator validator;
    RemoteTeacherIdentityService teacherIdentity;
    RemoteStudentIdentityService studentIdentity;
    CourseBundleService bundles;
    EnrollmentLocalState localState;
    TeacherCourseSyncHash teacherHashes;

    bool running = false;
    std::shared_ptr<int> suppressionDepth = std::make_shared<int>(0);

    QDateTime utcNow() const { return now().toUTC(); }

    // ---- run frame and gates (enrollment_sync_service.cpp)
    enum class RunKind { timer, canonical, forcePull, studentRemovals };
    QCoro::Task<SyncRunStats> runFrame(RunKind kind, User user, std::vector<ArtifactState1Item> items,
                                       SyncProgressCallback onProgress = {});
    QCoro::Task<void> runTimerBody(User user, QDateTime runTime, EnrollmentTransferSummary &summary);
    QCoro::Task<void> runForcePullBody(User user, QDateTime runTime, EnrollmentTransferSummary &summary);
    QCoro::Task<void> runCanonicalBody(User user, std::vector<ArtifactState1Item> items,
                                       EnrollmentTransferSummary &summary);
    enum class CategoryBody { stateGate, forcePull };
    QCoro::Task<void> runCategoryIfDue(CategoryBody body, QString category, bool force, QDateTime runTime,
                                       User user, EnrollmentTransferSummary &summary);
    QCoro::Task<void> syncStudentIfState2Mismatch(User user, EnrollmentTransferSummary &summary);
    QCoro::Task<void> forcePullStudent(User user, EnrollmentTransferSummary &summary);

    // ---- the student pass (enrollment_sync_student_pass.cpp)
    QCoro::Task<void> removeStudentCoursesGoneFromServer(User user);
    QCoro::Task<void> syncStudentEnrollments(std::vector<EnrollmentSummary> all, User user,
                                             std::vector<EnrollmentSummary> changed, qint64 serverUserId,
                                             std::vector<qint64> removed, EnrollmentTransferSummary &summary,
                                             bool prefetchRemoteBundles);
    QCoro::Task<RemoteCourseSyncResult> syncRemoteCourseFromServer(RemoteCourseSyncSteps &steps, QString bundleHash,
                                                                   qint64 bundleVersionId, qint64 remoteCourseId,
                                                                   qint64 serverUserId, QString domain);
    QCoro::Task<ResolvedCourseSyncState> resolveCourseSyncState(qint64 remoteCourseId, qint64 serverUserId,
                                                                RemoteCourseSyncSteps *trust, QString domain);
    QCoro::Task<ResolvedRemoteBundleInfo> resolveRemoteBundleInfo(QString courseSubject, QString latestBundleHash,
                                                                  qint64 latestBundleVersionId,
                                                                  qint64 remoteCourseId);
    // Each course's bundle in a checked file, before anything is imported:
    // several in one batch request, one course (and any the batch leaves
    // out or, after a batch cut mid-answer, all of them) through the
    // resumable download. A download that fails leaves every course as it
    // was.
    QCoro::Task<PrefetchedCourseBundles> downloadCourseBundleArtifacts(std::vector<CourseBundleRequest> requests,
                                                                       SyncProgressCallback onProgress);
    // The course's bundle artifact in a temporary bundle file, its id and
    // hash checked (the file fetched ahead when given, as it is). The
    // download resumes after a cut (bundle_download.h), reporting through
    // `onProgress`; when its every send was cut it fails saying that the
    // course stays as it was.
    QCoro::Task<QString> downloadCourseBundleArtifactToFile(QString courseSubject, QString expectedHash,
                                                            std::optional<QString> prefetched, qint64 remoteCourseId,
                                                            SyncProgressCallback onProgress);
    // A downloaded course bundle file checked against its artifact id (the
    // answer's, when it names one), the hash expected and the answer's hash
    // header; StateError names the mismatch. `fileHash`: the file's SHA-256
    // when it was taken as the bytes arrived; otherwise the file is read.
    QCoro::Task<void> checkDownloadedCourseBundle(QString id, QString path, QString answeredId, QString headerHash,
                                                  QString expectedHash, std::optional<QString> fileHash);
    QCoro::Task<CourseVersion> downloadAndImportCourse(QString bundleHash, qint64 bundleVersionId, User user,
                                                       EnrollmentSummary enrollment,
                                                       std::optional<qint64> existingCourseVersionId,
                                                       qint64 localTeacherId, std::optional<QString> prefetched,
                                                       EnrollmentTransferSummary &summary);
    // The shared middle of both sides' imports: the bundle opened once, its
    // outline loaded fresh or over the existing version for that owner.
    QCoro::Task<ImportedBundleCourse> importBundleCourse(QString file, QString courseSubject,
                                                         std::optional<qint64> existingCourseVersionId, qint64 ownerId);
    QCoro::Task<void> storeImportedBundle(QString file, CourseVersion course, QString scaffoldFolder);

    static bool hasLocalCourseMaterialization(const CourseVersion &course);
    void writeCourseSyncState(qint64 bundleVersionId, const QString &hash, const QString &domain,
                              const QDateTime &changedAt, const QDateTime &syncedAt, qint64 remoteCourseId,
                              qint64 serverUserId);
    void writeStudentCourseSyncState(const QString &hash, qint64 bundleVersionId, qint64 remoteCourseId,
                                     qint64 serverUserId);
    void ensureCourseSubject(qint64 courseVersionId, const QString &subject);
    void ensureCourseTeacher(qint64 courseVersionId, qint64 teacherId);
    void repairStudentStaleDuplicateCourses(const User &user, const std::vector<EnrollmentSummary> &all);
    // True when the student lost a course version that has no teacher.
    bool autoApproveLegacyCoursesWithoutTeacher(qint64 studentId);
    void cleanupCourseIfOrphaned(qint64 courseVersionId);

    // ---- the teacher pass (enrollment_sync_teacher_pass.cpp)
    QCoro::Task<void> syncTeacherIfState2Mismatch(User user, EnrollmentTransferSummary &summary);
    QCoro::Task<void> forcePullTeacher(User user, EnrollmentTransferSummary &summary);
    QCoro::Task<void> syncTeacherCoursesFromCanonicalState1(std::vector<ArtifactState1Item> items, User teacher,
                                                            qint64 serverUserId, EnrollmentTransferSummary &summary);
    QCoro::Task<void> syncTeacherCourses(std::vector<TeacherCourseSummary> toPull, User teacher,
                                         std::vector<TeacherCourseSummary> all, qint64 serverUserId,
                                         std::vector<qint64> removed, EnrollmentTransferSummary &summary,
                                         std::vector<TeacherEnrollmentSummary> enrollments, bool prefetchRemoteBundles);
    void detachRemovedTeacherCourses(const std::vector<qint64> &removed, qint64 teacherId);
    void reconcileTeacherCourseMetadata(const User &teacher, const std::vector<TeacherCourseSummary> &all);
    void claimTeacherCourseOwnership(qint64 courseVersionId, const User &teacher, std::vector<CourseVersion> &versions,
                                     TeacherCourseLinks &links);
    void reconcileTeacherEnrollmentScaffolds(const User &user, const std::vector<TeacherEnrollmentSummary> &enrollments);
    QCoro::Task<void> repairTeacherEnrollmentScaffoldsFromServer(User user);
    // A course that fails on its own fault goes into `failures` and the others are pulled.
    QCoro::Task<void> pullTeacherCoursesFromServer(User teacher, bool firstRun, bool prefetchRemoteBundles,
                                                   std::vector<TeacherCourseSummary> toPull, qint64 serverUserId,
                                                   EnrollmentTransferSummary &summary, TeacherCourseFailures &failures);
    void markTeacherCourseSyncStateSynced(const QString &hash, qint64 bundleVersionId, qint64 remoteCourseId,
                                          qint64 serverUserId, const std::optional<SyncItemState> &itemState);
    void cleanupTeacherLocalDuplicates(qint64 teacherId);
    // The teacher's course versions in ascending id order.
    std::vector<CourseVersion> teacherCourseVersions(qint64 teacherId);
    QCoro::Task<CourseVersion> downloadAndImportTeacherCourse(QString bundleHash, qint64 bundleVersionId,
                                                              QString courseSubject, User teacher,
                                                              std::optional<qint64> existingCourseVersionId,
                                                              qint64 remoteCourseId, qint64 serverUserId,
                                                              EnrollmentTransferSummary &summary,
                                                              std::optional<QString> prefetched);
    QCoro::Task<CourseVersion> pullLatestTeacherCourse(CourseVersion course, User user);
    QCoro::Task<void> recordTeacherMarketplaceUpload(QString bundleHash, qint64 bundleVersionId, User user,
                                                     qint64 remoteCourseId);

    // ---- the local state of either side
    // Re-stores the user's fingerprints and local state2; a teacher's course
    // hashes may prepare upload bundles, hence the task. A teacher's course
    // that fails on its own fault is stored without a hash and added to
    // `failures`, or, without them, reported by this refresh failing once
    // the rest is stored.
    QCoro::Task<void> refreshLocalState2(User user, TeacherCourseFailures *failures = nullptr);
    // The change hook runs inside the writer's transaction, while a
    // teacher's course hashes may need bundles prepared: the hook only
    // schedules the teacher's refresh for the next event-loop turn (once per
    // teacher until it runs).
    void scheduleTeacherRefresh(qint64 teacherId);
    QSet<qint64> scheduledTeacherRefreshes;
    // Set when the service goes away. Runs already under way finish on the
    // engine they hold, but a refresh only scheduled is dropped: the app may
    // have moved on to other services (a restore restarts them on another
    // database) and the state it would store is no longer anyone's.
    bool retired = false;
};

// The server summaries (enrollments or teacher courses) of the state1 items
// that name a course bundle version, the first item of a course winning, in
// item order: each a copy taking the item's bundle version and hash after
// `adjust(item, copy)` has checked or completed it. Throws StateError naming
// `missingWhat` for an item whose course has no summary.
template <typename Summary, typename Adjust>
std::vector<Summary> matchCourseBundleArtifacts(const std::vector<ArtifactState1Item> &items,
                                                const std::vector<Summary> &summaries, const char *missingWhat,
                                                Adjust adjust)
{
    QHash<qint64, Summary> byCourse;
    for (const Summary &summary : summaries) {
        if (summary.courseId > 0) {
            byCourse.insert(summary.courseId, summary);
        }
    }
    std::vector<Summary> resolved;
    QSet<qint64> taken;
    for (const ArtifactState1Item &item : items) {
        if (item.artifactClass != QLatin1String(enrollmentsync::kCourseBundleClass) || item.courseId < 1 || item.bundleVersionId < 1 ||
            taken.contains(item.courseId)) {
            continue;
        }
        taken.insert(item.courseId);
        const auto found = byCourse.constFind(item.courseId);
        if (found == byCourse.constEnd()) {
            throw StateError(QStringLiteral("Course bundle artifact %1 is missing %2 metadata for course %3.")
                                 .arg(item.artifactId, QLatin1String(missingWhat), QString::number(item.courseId)));
        }
        Summary copy = *found;
        adjust(item, copy);
        copy.latestBundleVersionId = item.bundleVersionId;
        copy.latestBundleHash = item.sha256;
        resolved.push_back(std::move(copy));
    }
    return resolved;
}

// The enrollments of the state1 items that name a course bundle version:
// each a copy of its enrollment with the item's teacher, bundle version and
// hash. Throws StateError for an item without an enrollment and for two
// different teacher ids.
std::vector<EnrollmentSummary> resolveEnrollmentsFromArtifacts(const std::vector<ArtifactState1Item> &items,
                                                               const std::vector<EnrollmentSummary> &enrollments);

// A copy of the server course of each valid "course_bundle" item (the first
// item of a course wins) carrying the item's bundle version and hash, in
// item order. Throws StateError for an item whose course is not listed.
std::vector<TeacherCourseSummary> resolveTeacherCoursesFromArtifacts(const std::vector<ArtifactState1Item> &items,
                                                                     const std::vector<TeacherCourseSummary> &courses);
// Whether the stored fingerprints hold a course that exists only here.
bool hasLocalOnlyTeacherCourseDiff(const EnrollmentFingerprints &stored);
// The unlinked local version that best matches the server subject by name
// key (version suffixes stripped), or none.
std::optional<CourseVersion> findLocalCourseCandidate(const std::vector<CourseVersion> &versions,
                                                      const TeacherCourseLinks &links, const QString &subject);
// Whether the local hash carries changes not yet uploaded.
bool hasUnsyncedLocalCourseChanges(const QString &localHash, const std::optional<SyncItemState> &itemState);

} // namespace corvida
