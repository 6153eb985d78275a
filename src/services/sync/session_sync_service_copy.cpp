// Replacing one side's student artifacts wholesale: the server copy taken
// over the local one, or this device's copy pushed over the server's.

#include "services/sync/artifact_merge_rules.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/session_sync_service_p.h"

#include "common/errors.h"
#include "services/client/artifact_sync_api_service.h"

#include <algorithm>

namespace corvida {

using namespace session_sync;

// Waits its turn behind a run in flight, where forcePushLocalToServer gives up with empty
// statistics. The wipe sits in forcePullBody and not here, so it happens only after the earlier
// run has ended and under this run's own guard.
QCoro::Task<SyncRunStats> SessionSyncService::forcePullFromServer(User currentUser, SyncProgressCallback onProgress,
                                                                  bool wipeLocalStudentData)
{
    QCoro::Task<void> cutover = ensureLocalCutoverInitialized();
    co_await std::move(cutover);
    // Read before the wait and before currentUser is moved into the body further down.
    const qint64 remoteUserId = LocalStudentArtifacts::requireRemoteUserId(currentUser);
    // Wiping under a running run would leave it (and this pull, which would
    // get zero statistics) working over data that is gone. The flag is
    // tested and set with no suspension between, so nothing starts in between.
    while (m_running) {
        // A loop and not a single test: several callers may be waiting for the same run, and the
        // one resumed first can begin a new run before this one gets its turn. Each wake-up
        // therefore tests m_running again.
        QCoro::Task<void> wait = awaitRunInFlight();
        co_await std::move(wait);
    }
    SharedResult<SyncRunStats> run = beginRun();
    // QCoro tasks start eagerly, so forcePullBody already runs up to its first suspension during
    // this call. That is why beginRun has to come before it.
    QCoro::Task<SyncRunStats> body =
        forcePullBody(std::move(currentUser), remoteUserId, std::move(onProgress), wipeLocalStudentData);
    QCoro::Task<SyncRunStats> guardedRun = guarded(run, std::move(body));
    const SyncRunStats stats = co_await std::move(guardedRun);
    co_return stats;
}

QCoro::Task<SyncRunStats> SessionSyncService::forcePullBody(User user, qint64 remoteUserId,
                                                            SyncProgressCallback onProgress,
                                                            bool wipeLocalStudentData)
{
    if (isStudent(user) && wipeLocalStudentData) {
        // The scope covers only the wipe and closes before the first co_await. Changes made while
        // the pull is suspended are therefore not hidden from the change hook by this scope.
        SuppressionScope suppressed(m_suppressionDepth);
        clearLocalStudentSessionAndProgressData(user.id);
    }
    // Done for every role and also when wipeLocalStudentData is false. The store goes by the
    // remote user id, while the database rows above go by the local user.id.
    m_store.clearUserArtifacts(remoteUserId);
    QCoro::Task<SyncRunStats> body =
        syncBody(std::move(user), remoteUserId, true, SessionSyncMode::full, std::move(onProgress), false);
    const SyncRunStats stats = co_await std::move(body);
    co_return stats;
}

void SessionSyncService::clearLocalStudentSessionAndProgressData(qint64 localUserId)
{
    // One transaction, so sessions and progress entries go together or not at all. Assignments and
    // course versions are not touched here.
    m_database.transaction([this, localUserId]() {
        auto &sessions = m_database.chatSessions();
        std::vector<qint64> sessionIds;
        for (const ChatSession &session : sessions.select(sessions.col.studentId == localUserId)) {
            sessionIds.push_back(session.id);
        }
        // The ids are gathered first, so no session is deleted while the select is still being
        // walked.
        m_database.deleteSessionsWithRecords(sessionIds);
        auto &progress = m_database.progressEntries();
        progress.deleteWhere(progress.col.studentId == localUserId);
    });
}

QCoro::Task<SyncRunStats> SessionSyncService::forcePushLocalToServer(User currentUser,
                                                                     SyncProgressCallback onProgress)
{
    if (!isStudent(currentUser)) {
        throw StateError(QStringLiteral("Take this device copy requires a student user."));
    }
    // A push asked for during another run is dropped, not queued. This test comes before the
    // account check, so an unsynced student gets empty statistics while a run is in flight and the
    // error otherwise.
    if (m_running) {
        co_return SyncRunStats();
    }
    // A missing id becomes 0, so one test refuses missing, zero and negative ids alike.
    const qint64 remoteUserId = currentUser.remoteUserId.value_or(0);
    if (remoteUserId <= 0) {
        throw StateError(QStringLiteral("Take this device copy requires a synced student account."));
    }
    SharedResult<SyncRunStats> run = beginRun();
    QCoro::Task<SyncRunStats> body = forcePushBody(std::move(currentUser), remoteUserId, std::move(onProgress));
    QCoro::Task<SyncRunStats> guardedRun = guarded(run, std::move(body));
    const SyncRunStats stats = co_await std::move(guardedRun);
    co_return stats;
}

QCoro::Task<SyncRunStats> SessionSyncService::forcePushBody(User user, qint64 remoteUserId,
                                                            SyncProgressCallback onProgress)
{
    SyncRunStats stats;
    QCoro::Task<void> cutover = ensureLocalCutoverInitialized();
    co_await std::move(cutover);
    reportProgress(onProgress, SyncProgress::phase(QStringLiteral("Preparing this device copy...")));
    // The refresh precedes the load so that the manifest read next can reflect what the refresh
    // stored.
    refreshLocalArtifactsForStudent(user);
    StudentKpArtifactManifest manifest = m_store.loadManifest(remoteUserId);
    QCoro::Task<ArtifactState1Result> listRequest = m_api->getState1({.artifactClass = kStudentKpClass});
    // This one listing serves every step up to the uploads. It is not updated in between, so
    // artifacts removed by the delete step are still in it when uploadLocalChanges receives it.
    std::vector<ArtifactState1Item> serverItems = (co_await std::move(listRequest)).items;
    manifest = removeResolvedDeletedEntries(manifest, serverItems);
    manifest = recordServerCopies(manifest, &serverItems);
    QCoro::Task<StudentKpArtifactManifest> dropping = dropCoursesGoneFromServer(user, manifest, serverItems);
    manifest = co_await std::move(dropping);
    // stats lives in this coroutine's frame and both steps are awaited here, so the pointer stays
    // valid across their suspensions.
    QCoro::Task<StudentKpArtifactManifest> deletes =
        deleteServerArtifactsForLocalDeletes(manifest, onProgress, remoteUserId, serverItems, &stats);
    manifest = co_await std::move(deletes);
    QCoro::Task<StudentKpArtifactManifest> uploads =
        uploadLocalChanges(manifest, onProgress, remoteUserId, serverItems, &stats, true, true);
    manifest = co_await std::move(uploads);
    // The deletes and uploads have changed the server, so the conflict check needs a new listing.
    // If the check throws, the final save is skipped, but the saves made after each delete stand.
    QCoro::Task<ArtifactState1Result> relist = m_api->getState1({.artifactClass = kStudentKpClass});
    const std::vector<ArtifactState1Item> after = (co_await std::move(relist)).items;
    ArtifactMergeRules(user).assertNoPendingConflicts(manifest, after);
    m_store.saveManifest(manifest);
    const SyncRunStats result = stats;
    co_return result;
}

QCoro::Task<StudentKpArtifactManifest>
SessionSyncService::deleteServerArtifactsForLocalDeletes(StudentKpArtifactManifest manifest,
                                                         SyncProgressCallback onProgress, qint64 remoteUserId,
                                                         std::vector<ArtifactState1Item> serverItems,
                                                         SyncRunStats *stats)
{
    const QMap<QString, ArtifactState1Item> server = ArtifactMergeRules::indexServerItems(serverItems);
    // Copied out because the loop below removes entries from manifest.items, which must not happen
    // while iterating over it. A deleted entry the server does not list is left as it is.
    std::vector<StudentKpArtifactManifestItem> marks;
    for (const StudentKpArtifactManifestItem &item : manifest.items) {
        if (item.deleted && server.contains(item.artifactId)) {
            marks.push_back(item);
        }
    }
    if (marks.empty()) {
        // With nothing to delete, the manifest goes back as it came, without being saved or read
        // again.
        co_return manifest;
    }
    std::sort(marks.begin(), marks.end(),
              [](const auto &a, const auto &b) { return a.artifactId < b.artifactId; });
    const qint64 total = qint64(marks.size());
    qint64 done = 0;
    for (const StudentKpArtifactManifestItem &mark : marks) {
        QCoro::Task<void> request = m_api->deleteArtifact(mark.artifactId, mark.baseSha256.trimmed());
        co_await std::move(request);
        // Saved after each delete so that progress survives a failure: if the third of five
        // requests throws, the stored manifest has already lost the first two marks and a later
        // run sends only the other three.
        manifest.items.remove(mark.artifactId);
        m_store.saveManifest(manifest);
        stats->addUploaded(1, 0);
        ++done;
        reportProgress(onProgress, SyncProgress{.message = QStringLiteral("Deleting server student artifacts..."),
                                                .done = done,
                                                .total = total});
    }
    // Reached only after at least one save in the loop, so the stored manifest already includes
    // the changes the caller made before this step.
    StudentKpArtifactManifest stored = m_store.loadManifest(remoteUserId);
    co_return stored;
}

} // namespace corvida
