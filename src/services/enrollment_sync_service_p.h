/*
 * Declares the engine that brings a student's enrolled courses in line with the server, with the
 * small records its steps hand to each other. A run starts in runFrame, with a separate body
 * declared for each of the three run kinds. The student pass receives the changed and removed
 * enrollments; for a single course the stored sync state is resolved first, and the import,
 * replace or keep work sits behind RemoteCourseSyncSteps. One transfer summary is passed by
 * reference through the steps and collects what the run moved.
 */
#pragma once

// The shared state and the steps of EnrollmentSyncService. Every coroutine
// of the service runs on an engine held by a shared pointer in its frame.

#include "services/enrollment_sync_service.h"

#include "llm/prompt_template_validator.h"
#include "services/artifact_sync_api_service.h"
#include "services/course_artifact_service.h"
#include "services/course_bundle_service.h"
#include "services/course_service.h"
#include "services/enrollment_fingerprints.h"
#include "services/marketplace_api_service.h"
#include "services/remote_student_identity_service.h"
#include "services/remote_teacher_identity_service.h"
#include "services/secure_storage_service.h"
#include "services/sync_log_repository.h"

#include <QHash>
#include <QList>

#include <map>

namespace corvida {

// A forward declaration suffices because the engine only holds a shared pointer to it; code that
// calls into it needs the full header.
class PromptRepository;

// What one run transferred.
struct EnrollmentTransferSummary {
    // Steps append through a reference, so the summary has to outlive every awaited step that was
    // given it.
    QList<SyncTransferLogItem> uploads;
    QList<SyncTransferLogItem> downloads;

    // Turns the collected lists into the type that runFrame returns to its caller.
    SyncRunStats toStats() const;
};

// A changed enrollment with a bundle to install.
struct PendingStudentCourse {
    QString bundleHash;
    qint64 bundleVersionId = 0;
    EnrollmentSummary enrollment;
    // An id from the local database, unlike the server's ids carried by the enrollment.
    qint64 localTeacherId = 0;
};

// One entry of the batch given to downloadCourseBundleArtifacts; remoteCourseId is its only
// numeric field and identifies the course a download belongs to.
struct CourseBundleRequest {
    QString courseSubject;
    QString expectedSha256;
    qint64 remoteCourseId = 0;
};

// The version id and the hash describe the same bundle and have to be replaced together.
struct ResolvedRemoteBundleInfo {
    qint64 bundleVersionId = 0;
    QString hash;
};

// Of courseVersion and replacedCourseVersionId at most one is set. If the link names version 12
// and it is not trusted, linkedCourseVersionId and replacedCourseVersionId are both 12 and
// courseVersion is empty.
struct ResolvedCourseSyncState {
    std::optional<qint64> linkedCourseVersionId;  // none without a link row or a course version row
    std::optional<qint64> installedBundleVersionId;
    std::optional<SyncItemState> itemState;
    std::optional<CourseVersion> courseVersion;   // the linked version when it exists and is trusted
    std::optional<qint64> replacedCourseVersionId; // the linked version when it exists but is not trusted
};

// There is no empty form: a sync that ends without a course can only report it by throwing. The
// replaced id lets the caller deal with the version that was given up.
struct RemoteCourseSyncResult {
    CourseVersion courseVersion;
    std::optional<qint64> replacedCourseVersionId;
};

// The side-specific steps of one course's sync decision.
class RemoteCourseSyncSteps {
public:
    // The steps are handed over by reference, so the implementing object must stay alive until the
    // awaited task has finished.
    virtual ~RemoteCourseSyncSteps() = default;
    // Nullopt means there is no local version to import over.
    virtual QCoro::Task<CourseVersion> importCourse(std::optional<qint64> existingCourseVersionId) = 0;
    // Arguments are taken by value so that the coroutine frame owns them; references to a caller's
    // temporaries could dangle after a suspension.
    virtual QCoro::Task<CourseVersion> replaceCourse(CourseVersion course, QString localHash,
                                                     std::optional<qint64> installed,
                                                     std::optional<SyncItemState> itemState) = 0;
    // Returns nothing because the course stays the one passed in; only what is recorded about it
    // can change.
    virtual QCoro::Task<void> keepCourse(CourseVersion course, QString localHash, std::optional<qint64> installed,
                                         std::optional<SyncItemState> itemState) = 0;
    // replaceCourse and keepCourse take a plain string, so a missing hash has to be dealt with
    // before either is called.
    virtual QCoro::Task<std::optional<QString>> readLocalHash(CourseVersion course, std::optional<qint64> installed,
                                                              std::optional<SyncItemState> itemState) = 0;
    // No answer: every linked version is trusted.
    virtual QCoro::Task<bool> shouldTrustLinkedCourse(CourseVersion course, std::optional<qint64> installed,
                                                      std::optional<SyncItemState> itemState) = 0;
};

// Fields are constructed in the order declared and destroyed in reverse, so the helpers further
// down can be built from the services above them. Reordering the fields changes that.
struct EnrollmentSyncEngine {
    EnrollmentSyncEngine(std::shared_ptr<ArtifactSyncApiService> artifactSyncApi,
                         std::shared_ptr<CourseArtifactService> courseArtifacts,
                         std::shared_ptr<CourseService> courseService, std::shared_ptr<AppDatabase> database,
                         std::shared_ptr<MarketplaceApiService> marketplaceApi,
                         std::shared_ptr<PromptRepository> promptRepository,
                         std::shared_ptr<SecureStorageService> secureStorage, std::function<QDateTime()> now);
    // The local state's clock refers back to the engine.
    EnrollmentSyncEngine(const EnrollmentSyncEngine &) = delete;
    // Deleting the copies also suppresses the implicit moves, so an engine keeps its address for
    // its whole life.
    EnrollmentSyncEngine &operator=(const EnrollmentSyncEngine &) = delete;

    std::shared_ptr<ArtifactSyncApiService> artifactSyncApi;
    std::shared_ptr<CourseArtifactService> courseArtifacts;
    std::shared_ptr<CourseService> courseService;
    std::shared_ptr<AppDatabase> database;
    std::shared_ptr<MarketplaceApiService> marketplaceApi;
    std::shared_ptr<PromptRepository> promptRepository;
    std::shared_ptr<SecureStorageService> secureStorage;
    // Must hold a callable, because utcNow() invokes it without a test and an empty std::function
    // throws when called.
    std::function<QDateTime()> now;

    PromptTemplateValidator validator;
    RemoteTeacherIdentityService teacherIdentity;
    RemoteStudentIdentityService studentIdentity;
    CourseBundleService bundles;
    EnrollmentLocalState localState;

    // A plain bool without locking, so the engine has to be used from one thread, where coroutines
    // interleave only at their suspension points.
    bool running = false;
    // A count lets suppressions nest: two raise it to 2, and it is back at 0 only after both have
    // ended. Being shared, the counter stays valid for a holder that outlives the engine.
    std::shared_ptr<int> suppressionDepth = std::make_shared<int>(0);

    // Converts whatever zone the clock answers in: 10:00 at UTC+2 becomes 08:00 UTC.
    QDateTime utcNow() const { return now().toUTC(); }

    // ---- run frame and gates (enrollment_sync_service.cpp)
    enum class RunKind { timer, canonical, forcePull };
    // Of the three bodies only the canonical one takes `items`; the other two have no use for the
    // list.
    QCoro::Task<SyncRunStats> runFrame(RunKind kind, User user, std::vector<ArtifactState1Item> items);
    // The run time is passed in, so steps given the same value agree on it however long the run
    // takes.
    QCoro::Task<void> runTimerBody(User user, QDateTime runTime, EnrollmentTransferSummary &summary);
    QCoro::Task<void> runForcePullBody(User user, QDateTime runTime, EnrollmentTransferSummary &summary);
    QCoro::Task<void> runCanonicalBody(User user, std::vector<ArtifactState1Item> items,
                                       EnrollmentTransferSummary &summary);
    enum class StudentCategoryBody { stateGate, forcePull };
    // `force` is separate from `body`: one concerns whether the category is due, the other which
    // student routine is run.
    QCoro::Task<void> runCategoryIfDue(StudentCategoryBody body, QString category, bool force, QDateTime runTime,
                                       User user, EnrollmentTransferSummary &summary);
    QCoro::Task<void> syncStudentIfState2Mismatch(User user, EnrollmentTransferSummary &summary);
    QCoro::Task<void> forcePullStudent(User user, EnrollmentTransferSummary &summary);

    // ---- the student pass (enrollment_sync_student_pass.cpp)
    QCoro::Task<void> syncStudentEnrollments(std::vector<EnrollmentSummary> all, User user,
                                             std::vector<EnrollmentSummary> changed, qint64 serverUserId,
                                             std::vector<qint64> removed, EnrollmentTransferSummary &summary,
                                             bool prefetchRemoteBundles);
    QCoro::Task<RemoteCourseSyncResult> syncRemoteCourseFromServer(RemoteCourseSyncSteps &steps, QString bundleHash,
                                                                   qint64 bundleVersionId, qint64 remoteCourseId,
                                                                   qint64 serverUserId, QString domain);
    // `trust` is a pointer where syncRemoteCourseFromServer takes a reference, so a caller without
    // side-specific steps can pass null.
    QCoro::Task<ResolvedCourseSyncState> resolveCourseSyncState(qint64 remoteCourseId, qint64 serverUserId,
                                                                RemoteCourseSyncSteps *trust, QString domain);
    QCoro::Task<ResolvedRemoteBundleInfo> resolveRemoteBundleInfo(QString courseSubject, QString latestBundleHash,
                                                                  qint64 latestBundleVersionId,
                                                                  qint64 remoteCourseId);
    QCoro::Task<std::map<qint64, DownloadedArtifact>>
    downloadCourseBundleArtifacts(std::vector<CourseBundleRequest> requests);
    // A prefetched artifact spares the download; nullopt leaves the fetch to this step.
    QCoro::Task<QString> downloadCourseBundleArtifactToFile(QString courseSubject, QString expectedHash,
                                                            std::optional<DownloadedArtifact> prefetched,
                                                            qint64 remoteCourseId);
    QCoro::Task<CourseVersion> downloadAndImportCourse(QString bundleHash, qint64 bundleVersionId, User user,
                                                       EnrollmentSummary enrollment,
                                                       std::optional<qint64> existingCourseVersionId,
                                                       qint64 localTeacherId,
                                                       std::optional<DownloadedArtifact> prefetched,
                                                       EnrollmentTransferSummary &summary);

    static bool hasLocalCourseMaterialization(const CourseVersion &course);
    // Both times are QDateTime and the ids are all qint64, so swapped arguments still compile;
    // changedAt comes before syncedAt.
    void writeCourseSyncState(qint64 bundleVersionId, const QString &hash, const QString &domain,
                              const QDateTime &changedAt, const QDateTime &syncedAt, qint64 remoteCourseId,
                              qint64 serverUserId);
    // Takes neither domain nor times, so these are settled inside. The hash comes before the
    // version id here, the reverse of writeCourseSyncState.
    void writeStudentCourseSyncState(const QString &hash, qint64 bundleVersionId, qint64 remoteCourseId,
                                     qint64 serverUserId);
    // This and the helpers below are plain functions, so they run to their end without suspending
    // and no other coroutine on the thread can step in between.
    void ensureCourseSubject(qint64 courseVersionId, const QString &subject);
    void ensureCourseTeacher(qint64 courseVersionId, qint64 teacherId);
    // Mixes two id spaces: studentId is local, remoteCourseId is the server's.
    void removeRemoteCourseFromStudent(qint64 studentId, qint64 remoteCourseId);
    void repairStudentStaleDuplicateCourses(const User &user, const std::vector<EnrollmentSummary> &all);
    // True when the student lost a course version that has no teacher.
    bool autoApproveLegacyCoursesWithoutTeacher(qint64 studentId);
    void cleanupCourseIfOrphaned(qint64 courseVersionId);
};

// The enrollments of the state1 items that name a course bundle version:
// each a copy of its enrollment with the item's teacher, bundle version and
// hash. Throws StateError for an item without an enrollment and for two
// different teacher ids.
std::vector<EnrollmentSummary> resolveEnrollmentsFromArtifacts(const std::vector<ArtifactState1Item> &items,
                                                               const std::vector<EnrollmentSummary> &enrollments);


} // namespace corvida
