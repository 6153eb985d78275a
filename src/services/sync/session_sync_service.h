#pragma once

#include "common/async.h"
#include "common/json.h"
#include "db/app_database.h"
#include "db/change_notice.h"
#include "services/sync/session_sync_mode.h"
#include "services/client/artifact_sync_records.h"
#include "services/sync/local_student_artifacts.h"
#include "services/device/remote_student_identity_service.h"
#include "services/sync/student_kp_artifact_store_service.h"
#include "services/sync/sync_log_repository.h"
#include "services/sync/sync_progress.h"
#include "services/sync/sync_run_stats.h"
#include "services/sync/unrecorded_artifact_copies.h"

#include <QByteArray>
#include <QCoroTask>
#include <QMap>
#include <QSet>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class ArtifactSyncApiService;
class MarketplaceApiService;
class StudentCourseRemovals;


// Keeps the signed-in user's "student_kp" artifacts (one per student, course
// and knowledge point, carrying that scope's sessions, messages and progress)
// in step with the server: a student's go both ways under three-way rules
// (local copy, server copy, and the base the local copy was last in step
// with); a teacher only downloads copies, which reach the database when a
// teacher page opens one student.
//
// One guarded operation at a time: a run, the login path or a teacher view
// holds the running flag, which carries the operation's result; a second run
// gets zero statistics at once, a teacher view waits for the run to end. The
// service's own writes of local rows raise a suppression depth that hides them
// from the database change hook. Every entry point first awaits the one-time
// cut-over of legacy local data.
//
// Database work is synchronous: artifacts are downloaded and decoded before a
// chunk's transaction, written inside it, and reported after it commits.
//
// One bad artifact never stops the others: a download whose bytes do not
// match their hash, do not decode or do not belong where their id says, or
// whose rows cannot be written, is left as it was and logged as skipped (the
// next run tries it again); one whose stored file the server has lost is
// uploaded again from this device's own copy when there is one, else skipped.
// Each such artifact is one "sync_artifact" row in the sync log.
//
// A course the server no longer has for a student (deleted, or the
// enrollment ended) lists none of the student's artifacts of it any more;
// its local copies are then neither a conflict nor an upload the server
// would refuse: the course leaves the student's device as the enrollment
// sync removes a dropped course, and its items leave the manifest.
class SessionSyncService {
public:
    // Without a sync log, skipped artifacts only reach the debug log.
    // `enrollments` tells a course the server dropped from one it merely
    // holds no artifact of yet; without it such local copies stay conflicts.
    SessionSyncService(std::shared_ptr<const ArtifactSyncApiService> api, StudentKpArtifactStoreService &store,
                       AppDatabase &database, std::shared_ptr<SyncLogRepository> syncLog = {},
                       std::shared_ptr<const MarketplaceApiService> enrollments = {});
    ~SessionSyncService();
    SessionSyncService(const SessionSyncService &) = delete;
    SessionSyncService &operator=(const SessionSyncService &) = delete;

    // The automatic run: the state-digest short-cut allowed; a student's
    // local artifacts are rebuilt first, so a local change is never taken
    // for an unchanged copy. `gathered`, when given, counts what the run
    // moved as it goes, so a failed run's counts outlive its error.
    QCoro::Task<SyncRunStats> syncIfReady(User user, SyncRunStats *gathered = nullptr);
    // The on-demand run: no short-cut, a student's local artifacts rebuilt first.
    QCoro::Task<SyncRunStats> syncNow(User currentUser, SessionSyncMode mode = SessionSyncMode::full,
                                      SyncProgressCallback onProgress = {});
    // Awaits the cut-over check and nothing else.
    QCoro::Task<void> prepareForAutoSync();
    // "Take server copy": for a student with `wipeLocalStudentData`, deletes
    // the student's local sessions and progress; then the user's store folder;
    // then a full run without the short-cut downloads the server's copy. Waits
    // for a run in flight first and holds the running flag from the wipe to
    // the end of its own run, so no run can see the half-wiped state or
    // answer it with zero statistics after the data is gone.
    QCoro::Task<SyncRunStats> forcePullFromServer(User currentUser, SyncProgressCallback onProgress,
                                                  bool wipeLocalStudentData);
    // "Take this device copy": rebuilds the student's artifacts, deletes on
    // the server what was deleted here, uploads every divergent artifact with
    // overwrite and checks that no conflict is left. Zero statistics while a
    // run holds the flag. Server deletions count as uploads.
    QCoro::Task<SyncRunStats> forcePushLocalToServer(User currentUser, SyncProgressCallback onProgress = {});
    // The login path over a server state list of any classes that the caller
    // fetched: downloads for a student (after rebuilding the student's local
    // artifacts), a manifest reconcile for a teacher; no uploads.
    QCoro::Task<SyncRunStats> syncFromCanonicalState1(User user, SyncProgressCallback onProgress,
                                                      std::vector<ArtifactState1Item> serverItems,
                                                      SyncRunStats *gathered = nullptr);
    // The live manifest items' trimmed ids and hashes.
    QCoro::Task<QMap<QString, QString>> buildCanonicalVisibleArtifactHashes(User user);
    // The database change hook: acts only on notices marked session-relevant
    // (rebuilding the named students' artifacts, or queueing them while a run
    // holds the flag). Synchronous, as the hook is.
    void handleLocalSyncRelevantChange(const SyncRelevantChange &change);

    // Brings a teacher's copies of one student's artifacts (of one course
    // version, or all) up to date and rewrites the student's scopes in the
    // teacher's database from them. Waits for a run in flight and holds the
    // running flag meanwhile. Does nothing for a user who is not a teacher.
    QCoro::Task<void> materializeTeacherArtifactsForView(std::optional<qint64> courseVersionId, User user,
                                                         qint64 studentId);

    // Once per service: when the store has no cut-over marker, deletes every
    // local session (with messages and LLM-call records), all progress and
    // all sync bookkeeping rows, empties the store and writes the marker.
    // The check is synchronous underneath, so callers that start together
    // share the first one's wipe; a failure leaves the flag unset and the
    // next call tries again.
    QCoro::Task<void> ensureLocalCutoverInitialized();

    // Told of every course a run takes off a student's device.
    void setCourseRemovals(std::shared_ptr<StudentCourseRemovals> removals) { m_courseRemovals = std::move(removals); }

    // Whether a run, login path or teacher view holds the running flag.
    bool isRunning() const { return m_running.has_value(); }
    // Completes when the operation holding the running flag (if any) has
    // ended, whether it succeeded or failed.
    QCoro::Task<void> awaitRunInFlight();
    // The result of the operation holding the running flag; none when idle.
    std::optional<SharedResult<SyncRunStats>> runInFlight() const { return m_running; }

private:
    friend class SessionSyncServiceProbe;

    struct ApplyContext;
    // One artifact to apply: the server's listing and the downloaded bytes.
    struct DownloadCandidate {
        ArtifactState1Item serverItem;
        DownloadedArtifact download;
    };
    class SuppressionScope;
    using ManifestItems = StudentKpArtifactManifestItems;
    using StorageReferences = std::optional<QMap<QString, QString>>;
    // The artifacts a chunk applied, and how many of it were skipped.
    using ChunkCallback = std::function<void(const std::vector<DownloadedArtifact> &applied, qint64 skipped)>;
    using ArtifactIssues = std::vector<SyncArtifactIssue>;
    struct FetchedArtifacts;

    // Sets the running flag; the caller has tested it with no wait between.
    SharedResult<SyncRunStats> beginRun();
    // Clears the flag, drains the pending refreshes and completes the run.
    void endRun(SharedResult<SyncRunStats> run, const SyncRunStats &stats, std::exception_ptr error);
    QCoro::Task<SyncRunStats> guarded(SharedResult<SyncRunStats> run, QCoro::Task<SyncRunStats> body);

    // A body counts into `gathered` when given, else into its own stats.
    QCoro::Task<SyncRunStats> syncInternal(User user, bool skipShortcut, SessionSyncMode mode,
                                           SyncProgressCallback onProgress, bool rebuildLocal,
                                           SyncRunStats *gathered = nullptr);
    QCoro::Task<SyncRunStats> syncBody(User user, qint64 remoteUserId, bool skipShortcut, SessionSyncMode mode,
                                       SyncProgressCallback onProgress, bool rebuildLocal,
                                       SyncRunStats *gathered = nullptr);
    QCoro::Task<SyncRunStats> canonicalBody(User user, qint64 remoteUserId, SyncProgressCallback onProgress,
                                            std::vector<ArtifactState1Item> serverItems,
                                            SyncRunStats *gathered = nullptr);
    QCoro::Task<void> teacherViewBody(std::optional<qint64> courseVersionId, User user, qint64 studentId);
    void ensureCutoverNow();

    StudentKpArtifactManifest removeResolvedDeletedEntries(const StudentKpArtifactManifest &manifest,
                                                           const std::vector<ArtifactState1Item> &serverItems);
    // Records as each live item's base what the server's list (or, given
    // none, equal digests) and the unrecorded copies tell it stems from,
    // saving the manifest when a base changed, then forgets the notes, so a
    // run cut anywhere leaves no blank or stale base to make a conflict of
    // the next change. Returns the manifest as stored.
    StudentKpArtifactManifest recordServerCopies(StudentKpArtifactManifest manifest,
                                                 const std::vector<ArtifactState1Item> *serverItems);
    // A student's courses with local copies the server lists none of, and
    // that the server's enrollments no longer name, removed from this
    // device and from the manifest; returns the manifest as stored. Asks
    // for the enrollments only when such a course exists; when that fails
    // the manifest stays as it is (logged).
    QCoro::Task<StudentKpArtifactManifest> dropCoursesGoneFromServer(User user, StudentKpArtifactManifest manifest,
                                                                     std::vector<ArtifactState1Item> serverItems);
    QCoro::Task<StudentKpArtifactManifest> uploadLocalChanges(StudentKpArtifactManifest manifest,
                                                              SyncProgressCallback onProgress, qint64 remoteUserId,
                                                              std::vector<ArtifactState1Item> serverItems,
                                                              SyncRunStats *stats, bool forceAllDivergent = false,
                                                              bool overwriteServer = false,
                                                              FreshArtifactBytes *fresh = nullptr);
    StudentKpArtifactManifest reconcileTeacherManifestMetadata(const User &user,
                                                               const StudentKpArtifactManifest &manifest,
                                                               const std::vector<ArtifactState1Item> &serverItems);
    void drainPendingRefreshes();
    StudentKpArtifactManifest refreshLocalArtifactsForStudent(const User &student,
                                                              FreshArtifactBytes *fresh = nullptr);

    // Applying downloads.
    QCoro::Task<StudentKpArtifactManifest> applyServerDownloads(User user, StudentKpArtifactManifest manifest,
                                                                SyncProgressCallback onProgress,
                                                                qint64 remoteUserId,
                                                                std::vector<ArtifactState1Item> serverItems,
                                                                SyncRunStats *stats,
                                                                bool removeMissingLocalArtifacts = true);
    StudentKpArtifactManifest applyDownloadedArtifactInChunks(const User &user,
                                                              const std::vector<DownloadCandidate> &candidates,
                                                              const StudentKpArtifactManifest &manifest,
                                                              const ChunkCallback &onChunk, qint64 remoteUserId,
                                                              const StorageReferences &storageReferences,
                                                              ArtifactIssues *issues = nullptr,
                                                              const std::function<void()> &storageWritten = {});
    // Up to three one by one, more in one batch; what the batch left out is
    // asked for on its own, and what the server answers 404 is "lost".
    QCoro::Task<FetchedArtifacts> fetchArtifacts(QStringList ids);
    // A student's own copy of an artifact the server has lost, uploaded in
    // its place; false when this device has no sound copy of it.
    QCoro::Task<bool> reuploadOwnCopy(User user, StudentKpArtifactManifest *manifest, ArtifactState1Item server,
                                      SyncRunStats *stats);
    // Checks one student artifact's decoded payload the way the apply reads it.
    Json checkedStudentPayload(ApplyContext &context, const DownloadCandidate &candidate, Json payload,
                               qint64 remoteUserId);
    QCoro::Task<void> logArtifactIssues(User user, ArtifactIssues issues);
    // `payload` is the decoded payload (null for a teacher, whose copies
    // are only stored).
    void applyDownloadedArtifact(ApplyContext &context, const DownloadCandidate &candidate, const Json &payload,
                                 const User &user, ManifestItems &working, qint64 remoteUserId,
                                 const std::optional<QString> &storageReference);
    // A payload's sessions read into their rows (all but the scope's columns
    // and the messages' session id), on any thread; what reading them threw
    // is kept for the insert to throw in its place.
    struct PreparedSession {
        ChatSessionsCompanion session;
        std::vector<ChatMessagesCompanion> messages;
    };
    struct PreparedSessions {
        std::vector<PreparedSession> sessions;
        std::exception_ptr error;
    };
    static std::vector<PreparedSession> prepareArtifactSessions(const Json &sessions);
    void insertPreparedSessions(const StudentKpKey &scope, const PreparedSessions &prepared);
    void applyDownloadedStudentFreshImportChunk(ApplyContext &context, const std::vector<DownloadCandidate> &chunk,
                                                const std::vector<Json> &payloads,
                                                const std::vector<PreparedSessions> &sessions, const User &user,
                                                ManifestItems &working, qint64 remoteUserId,
                                                const StorageReferences &storageReferences,
                                                std::optional<std::size_t> &applying);
    void applyRemoteArtifactPayload(ApplyContext &context, const QString &artifactId, const User &user,
                                    const Json &payload, bool hasExistingArtifact);
    void replaceLocalArtifactScope(ApplyContext &context, const StudentKpKey &scope, const Json &payload,
                                   bool hasExistingArtifact);
    void replaceLocalArtifactScopeBody(const StudentKpKey &scope, const Json &payload, bool hasExistingArtifact);
    void insertArtifactSessions(const StudentKpKey &scope, const Json &sessions);
    void ensureTeacherArtifactScaffold(ApplyContext &context, const DownloadCandidate &candidate, const User &user);
    void ensureAssignment(ApplyContext &context, qint64 studentId, qint64 courseVersionId);
    void deleteLocalArtifactScope(const StudentKpKey &scope);
    // The same for many scopes, one pass per student and course version.
    void deleteLocalArtifactScopes(const std::vector<StudentKpKey> &scopes);
    // Clears the scopes that these artifacts (id and decoded payload) replace.
    void deleteReplacedScopes(ApplyContext &context, const User &user,
                              const std::vector<std::pair<QString, const Json *>> &artifacts);
    void deleteLocalArtifactScopeById(const QString &artifactId, const User &user);
    qint64 resolveLocalStudentId(ApplyContext &context, qint64 courseVersionId, const User &currentUser,
                                 qint64 studentRemoteUserId, const std::optional<QString> &studentUsername);
    qint64 resolveCourseVersionId(qint64 remoteCourseId, ApplyContext &context);

    // Teacher views.
    QCoro::Task<void> syncTeacherArtifactsForView(User teacher, std::optional<qint64> remoteCourseId,
                                                  qint64 studentRemoteUserId, qint64 teacherRemoteUserId);
    // The bytes of the selected copies, stored or downloaded; one the server
    // cannot give or that fails its hash is left out and added to `issues`.
    QCoro::Task<QMap<QString, QByteArray>>
    ensureTeacherArtifactBytesAvailable(QList<StudentKpArtifactManifestItem> selected,
                                        StudentKpArtifactManifest manifest, qint64 teacherRemoteUserId,
                                        ArtifactIssues *issues);
    static bool artifactMatchesTeacherViewScope(const QString &artifactId, std::optional<qint64> remoteCourseId,
                                                qint64 studentRemoteUserId);

    // The cut-over's wipe of every local session, progress and sync bookkeeping row.
    void clearLegacyLocalState();
    // One student's sessions (with messages and LLM-call records) and
    // progress, in one transaction.
    void clearLocalStudentSessionAndProgressData(qint64 localUserId);
    QCoro::Task<SyncRunStats> forcePullBody(User user, qint64 remoteUserId, SyncProgressCallback onProgress,
                                            bool wipeLocalStudentData);
    QCoro::Task<SyncRunStats> forcePushBody(User user, qint64 remoteUserId, SyncProgressCallback onProgress);
    // Deletes on the server, in id order, the deletion marks it still lists,
    // saving the manifest after each; returns the manifest as stored.
    QCoro::Task<StudentKpArtifactManifest>
    deleteServerArtifactsForLocalDeletes(StudentKpArtifactManifest manifest, SyncProgressCallback onProgress,
                                         qint64 remoteUserId, std::vector<ArtifactState1Item> serverItems,
                                         SyncRunStats *stats);

    std::shared_ptr<const ArtifactSyncApiService> m_api;
    StudentKpArtifactStoreService &m_store;
    AppDatabase &m_database;
    std::shared_ptr<SyncLogRepository> m_syncLog;
    std::shared_ptr<const MarketplaceApiService> m_enrollments;
    std::shared_ptr<StudentCourseRemovals> m_courseRemovals;
    LocalStudentArtifacts m_local;
    UnrecordedArtifactCopies m_unrecorded;
    const RemoteStudentIdentityService m_studentIdentities{};

    // The running flag, carrying the current operation's result.
    std::optional<SharedResult<SyncRunStats>> m_running;
    // "<artifact id>@<server hash>" of the artifacts this run skipped: a
    // run lists the server twice, and tries each bad artifact once.
    QSet<QString> m_skippedInRun;
    bool m_cutoverChecked = false;
    int m_suppressionDepth = 0;
    // An upload batch answered later than this after it was sent crawled
    // (a crowded line, or busy answers waited out): the batches after it go
    // one at a time.
    std::chrono::milliseconds m_crawlingBatch{std::chrono::seconds(10)};
    OrderedIdSet m_pendingRefreshes;
};

} // namespace corvida
