/*
 * Brings the local artifact store and the server into step by comparing an artifact's local
 * digest, the base both sides last shared and the server's digest. A run takes the stored or
 * freshly rebuilt manifest and passes it from step to step: settled deletions, copies already in
 * step, vanished courses, downloads, uploads and a final save. m_running admits one run and makes
 * local changes wait for its end, while the suppression depth hides the service's own deletions
 * from the change hook. The cut-over check comes first, because it can wipe what a manifest
 * describes.
 */
#include "services/sync/session_sync_service.h"

#include "common/errors.h"
#include "common/hashing.h"
#include "services/client/artifact_sync_api_service.h"
#include "services/client/marketplace_api_service.h"
#include "services/sync/artifact_merge_rules.h"
#include "services/sync/session_sync_service_p.h"
#include "services/sync/student_course_removal.h"

#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

Q_LOGGING_CATEGORY(lcSessionSync, "corvida.sessionsync")

namespace corvida {

using namespace session_sync;

// m_local keeps references to the database and the store, so both must outlive the service.
// `enrollments` may be null, which turns off the removal of courses gone from the server; `api` is
// used without a null check.
SessionSyncService::SessionSyncService(std::shared_ptr<const ArtifactSyncApiService> api,
                                       StudentKpArtifactStoreService &store, AppDatabase &database,
                                       std::shared_ptr<SyncLogRepository> syncLog,
                                       std::shared_ptr<const MarketplaceApiService> enrollments)
    : m_api(std::move(api))
    , m_store(store)
    , m_database(database)
    , m_syncLog(std::move(syncLog))
    , m_enrollments(std::move(enrollments))
    , m_local(database, store)
    , m_unrecorded(database)
{
}

SessionSyncService::~SessionSyncService() = default;

// ---- The running flag ----

SharedResult<SyncRunStats> SessionSyncService::beginRun()
{
    // The handle kept in m_running and the one returned stand for the same run: waiters await the
    // first and endRun settles the second. Callers test m_running and come here without suspending
    // in between, so a second run on the same thread finds the flag set.
    SharedResult<SyncRunStats> run;
    m_running = run;
    m_skippedInRun.clear();
    return run;
}

// The order matters: the flag is released first, then the queued rebuilds run, and the result is
// settled last. Code that resumes on the result therefore sees m_running cleared and the queue
// already worked off; settling first could wake a waiter while the flag still names a finished
// run.
void SessionSyncService::endRun(SharedResult<SyncRunStats> run, const SyncRunStats &stats, std::exception_ptr error)
{
    // A run clears the flag when it is still its own, so it cannot release one that belongs to
    // another run.
    if (m_running && m_running->sameAs(run)) {
        m_running.reset();
    }
    try {
        drainPendingRefreshes();
    } catch (const std::exception &failure) {
        // The next run rebuilds the same students; the run's own outcome stands.
        qCWarning(lcSessionSync) << "Rebuilding queued student artifacts failed:" << errorText(failure);
    }
    if (error) {
        run.setException(error);
    } else {
        run.setValue(stats);
    }
}

// Wraps a run's body so that endRun is reached whether the body returns or throws. Without that,
// m_running would stay set after a failure and later runs would return empty stats at once. The
// error goes both to the shared result and to the direct caller.
QCoro::Task<SyncRunStats> SessionSyncService::guarded(SharedResult<SyncRunStats> run, QCoro::Task<SyncRunStats> body)
{
    SyncRunStats stats;
    std::exception_ptr error;
    try {
        stats = co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    endRun(run, stats, error);
    if (error) {
        std::rethrow_exception(error);
    }
    co_return stats;
}

QCoro::Task<void> SessionSyncService::awaitRunInFlight()
{
    // Tested again after each wait, because another run may have begun before this coroutine got
    // its turn.
    while (m_running) {
        // A copy, since endRun resets m_running while this coroutine is suspended on the result.
        const SharedResult<SyncRunStats> run = *m_running;
        try {
                co_await run;
        } catch (...) {
            // The run's own caller sees its failure; here only its end counts.
        }
    }
}

// ---- Entry points ----

QCoro::Task<SyncRunStats> SessionSyncService::syncIfReady(User user, SyncRunStats *gathered)
{
    // The `false` leaves the digest shortcut on: when the server's overall digest equals the
    // manifest's, the run ends before it asks for the listing.
    QCoro::Task<SyncRunStats> run = syncInternal(std::move(user), false, SessionSyncMode::full, {}, true, gathered);
    const SyncRunStats stats = co_await std::move(run);
    co_return stats;
}

// Skips the digest shortcut, so a run asked for by hand goes through the full listing even when
// the overall digests agree.
QCoro::Task<SyncRunStats> SessionSyncService::syncNow(User currentUser, SessionSyncMode mode,
                                                      SyncProgressCallback onProgress)
{
    QCoro::Task<SyncRunStats> run = syncInternal(std::move(currentUser), true, mode, std::move(onProgress), true);
    const SyncRunStats stats = co_await std::move(run);
    co_return stats;
}

// Does the cut-over ahead of the first run, which then finds the check already made.
QCoro::Task<void> SessionSyncService::prepareForAutoSync()
{
    QCoro::Task<void> cutover = ensureLocalCutoverInitialized();
    co_await std::move(cutover);
}

QCoro::Task<SyncRunStats> SessionSyncService::syncInternal(User user, bool skipShortcut, SessionSyncMode mode,
                                                           SyncProgressCallback onProgress, bool rebuildLocal,
                                                           SyncRunStats *gathered)
{
    const qint64 remoteUserId = user.remoteUserId.value_or(0);
    // A call during a run is neither queued nor made to wait: it gets zeroed stats and leaves
    // `gathered` untouched. A caller that needs a run of its own must await the one in flight
    // first. A user without a server id ends here too, as the missing id counts as 0.
    if (m_running || remoteUserId <= 0) {
        co_return SyncRunStats();
    }
    // Has to come before the body is created: a QCoro task starts executing when it is made, not
    // when it is awaited, so the body may already change the manifest on the next line.
    SharedResult<SyncRunStats> run = beginRun();
    QCoro::Task<SyncRunStats> body =
        syncBody(std::move(user), remoteUserId, skipShortcut, mode, std::move(onProgress), rebuildLocal, gathered);
    QCoro::Task<SyncRunStats> guardedRun = guarded(run, std::move(body));
    const SyncRunStats stats = co_await std::move(guardedRun);
    co_return stats;
}

QCoro::Task<SyncRunStats> SessionSyncService::syncBody(User user, qint64 remoteUserId, bool skipShortcut,
                                                       SessionSyncMode mode, SyncProgressCallback onProgress,
                                                       bool rebuildLocal, SyncRunStats *gathered)
{
    SyncRunStats own;
    // With `gathered`, the counts go straight into the caller's object, so what was moved before a
    // failure is still known after the throw. That object must live until the run ends.
    SyncRunStats &stats = gathered ? *gathered : own;
    QCoro::Task<void> cutover = ensureLocalCutoverInitialized();
    co_await std::move(cutover);
    const bool student = isStudent(user);
    // The rebuild hands back the manifest as stored.
    // The rebuilt artifacts' bytes, for this run's upload.
    FreshArtifactBytes fresh;
    // For a teacher, or with rebuildLocal off, `fresh` stays empty and an upload reads its bytes
    // from the files.
    StudentKpArtifactManifest manifest = student && rebuildLocal ? refreshLocalArtifactsForStudent(user, &fresh)
                                                                 : m_store.loadManifest(remoteUserId);

    if (!skipShortcut) {
        reportProgress(onProgress, SyncProgress::phase(QStringLiteral("Checking student artifacts...")));
        QCoro::Task<QString> digestRequest = m_api->getState2(kStudentKpClass);
        const QString digest = (co_await std::move(digestRequest)).trimmed();
        // An empty digest from the server does not count as a match, even when the manifest's own
        // is empty as well; the run then goes on to the full listing.
        if (!digest.isEmpty() && digest == manifest.state2.trimmed()) {
            // Equal overall digests mean that the items agree too, so they can be recorded as in
            // step without a listing, hence the null pointer.
            recordServerCopies(manifest, nullptr);
            co_return stats;
        }
    }

    reportProgress(onProgress, SyncProgress::phase(QStringLiteral("Syncing student per-KP artifacts...")));
    QCoro::Task<ArtifactState1Result> listRequest = m_api->getState1({.artifactClass = kStudentKpClass});
    std::vector<ArtifactState1Item> serverItems = (co_await std::move(listRequest)).items;
    manifest = removeResolvedDeletedEntries(manifest, serverItems);
    // Bases are brought up to date before anything is compared. An upload that the server took but
    // an interrupted run did not record would otherwise still look like an unsent local change.
    manifest = recordServerCopies(manifest, &serverItems);
    // Must precede the uploads: an item whose course has vanished from the server looks just like
    // a new local item, and would be sent.
    QCoro::Task<StudentKpArtifactManifest> dropping = dropCoursesGoneFromServer(user, manifest, serverItems);
    manifest = co_await std::move(dropping);
    QCoro::Task<StudentKpArtifactManifest> downloads =
        applyServerDownloads(user, manifest, onProgress, remoteUserId, serverItems, &stats);
    manifest = co_await std::move(downloads);

    if (student && mode == SessionSyncMode::full) {
        QCoro::Task<StudentKpArtifactManifest> uploads =
            uploadLocalChanges(manifest, onProgress, remoteUserId, serverItems, &stats, false, false, &fresh);
        manifest = co_await std::move(uploads);
        // The uploads have changed the server, so the first listing is out of date. The second
        // download pass and the conflict check below work from this new one.
        QCoro::Task<ArtifactState1Result> relist = m_api->getState1({.artifactClass = kStudentKpClass});
        serverItems = (co_await std::move(relist)).items;
        QCoro::Task<StudentKpArtifactManifest> moreDownloads =
            applyServerDownloads(user, manifest, onProgress, remoteUserId, serverItems, &stats);
        manifest = co_await std::move(moreDownloads);
    }
    if (isTeacher(user) || mode == SessionSyncMode::full) {
        ArtifactMergeRules(user).assertNoPendingConflicts(manifest, serverItems);
    }
    m_store.saveManifest(manifest);
    co_return stats;
}

// Runs from a listing the caller already holds, under the same rules as syncInternal: one run at a
// time, and zeroed stats when a run is in flight or the server id is missing. It has no upload
// step.
QCoro::Task<SyncRunStats> SessionSyncService::syncFromCanonicalState1(User user, SyncProgressCallback onProgress,
                                                                      std::vector<ArtifactState1Item> serverItems,
                                                                      SyncRunStats *gathered)
{
    const qint64 remoteUserId = user.remoteUserId.value_or(0);
    if (m_running || remoteUserId <= 0) {
        co_return SyncRunStats();
    }
    SharedResult<SyncRunStats> run = beginRun();
    QCoro::Task<SyncRunStats> body =
        canonicalBody(std::move(user), remoteUserId, std::move(onProgress), std::move(serverItems), gathered);
    QCoro::Task<SyncRunStats> guardedRun = guarded(run, std::move(body));
    const SyncRunStats stats = co_await std::move(guardedRun);
    co_return stats;
}

QCoro::Task<SyncRunStats> SessionSyncService::canonicalBody(User user, qint64 remoteUserId,
                                                            SyncProgressCallback onProgress,
                                                            std::vector<ArtifactState1Item> serverItems,
                                                            SyncRunStats *gathered)
{
    SyncRunStats own;
    SyncRunStats &stats = gathered ? *gathered : own;
    QCoro::Task<void> cutover = ensureLocalCutoverInitialized();
    co_await std::move(cutover);
    // A student's local change must show as local != base, or the downloads
    // below would replace it as if it were an unchanged copy.
    const StudentKpArtifactManifest local =
        isStudent(user) ? refreshLocalArtifactsForStudent(user) : m_store.loadManifest(remoteUserId);
    // The caller's listing may hold other artifact classes. They are dropped here, as the steps
    // below would take their ids for student artifacts.
    std::vector<ArtifactState1Item> kept;
    for (ArtifactState1Item &item : serverItems) {
        if (item.artifactClass == kStudentKpClass) {
            kept.push_back(std::move(item));
        }
    }
    // Sorting by id makes the order of work independent of the order the caller gave; being
    // stable, it leaves items with equal ids in their given order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto &a, const auto &b) { return a.artifactId < b.artifactId; });
    StudentKpArtifactManifest manifest = removeResolvedDeletedEntries(local, kept);
    manifest = recordServerCopies(manifest, &kept);
    // A teacher's pass adjusts manifest entries and drops outdated local copies without fetching
    // bytes, so nothing is added to the stats on this branch.
    if (isTeacher(user)) {
        reportProgress(onProgress,
                       SyncProgress::phase(QStringLiteral("Refreshing teacher student artifact metadata...")));
        manifest = reconcileTeacherManifestMetadata(user, manifest, kept);
    } else {
        reportProgress(onProgress, SyncProgress::phase(QStringLiteral("Syncing student per-KP artifacts...")));
        QCoro::Task<StudentKpArtifactManifest> downloads =
            applyServerDownloads(user, manifest, onProgress, remoteUserId, kept, &stats);
        manifest = co_await std::move(downloads);
    }
    m_store.saveManifest(manifest);
    co_return stats;
}

// Maps artifact ids to the digests in the stored manifest, without a rebuild or a request.
// Deletion marks and entries with a blank id or digest are left out. It does not look at
// m_running, so during a run it gives the manifest as last saved. A user without a server id gets
// an empty map.
QCoro::Task<QMap<QString, QString>> SessionSyncService::buildCanonicalVisibleArtifactHashes(User user)
{
    QMap<QString, QString> hashes;
    const qint64 remoteUserId = user.remoteUserId.value_or(0);
    if (remoteUserId <= 0) {
        co_return hashes;
    }
    QCoro::Task<void> cutover = ensureLocalCutoverInitialized();
    co_await std::move(cutover);
    const StudentKpArtifactManifest manifest = m_store.loadManifest(remoteUserId);
    for (const StudentKpArtifactManifestItem &item : manifest.items) {
        const QString id = item.artifactId.trimmed();
        const QString sha = item.sha256.trimmed();
        if (!item.deleted && !id.isEmpty() && !sha.isEmpty()) {
            hashes.insert(id, sha);
        }
    }
    co_return hashes;
}

// Drops deletion marks that the listing shows to be settled. When there are none, the manifest
// comes back as given and nothing is written; otherwise it is saved at once and returned as the
// store gives it back.
StudentKpArtifactManifest
SessionSyncService::removeResolvedDeletedEntries(const StudentKpArtifactManifest &manifest,
                                                 const std::vector<ArtifactState1Item> &serverItems)
{
    const std::optional<ManifestItems> kept = ArtifactMergeRules::withoutResolvedDeletions(manifest.items, serverItems);
    if (!kept) {
        return manifest;
    }
    return m_store.saveManifest(manifest.copyWith({.items = *kept}));
}

// Records which items the server already holds as they are here. With a listing, items are
// compared one by one, helped by the notes an earlier upload left behind; with a null listing, all
// items are taken as in step, which holds only after the overall digests matched.
StudentKpArtifactManifest
SessionSyncService::recordServerCopies(StudentKpArtifactManifest manifest,
                                       const std::vector<ArtifactState1Item> *serverItems)
{
    const std::optional<UnrecordedCopies> notes = m_unrecorded.read(manifest.remoteUserId);
    const bool changed =
        serverItems ? ArtifactMergeRules::recordCopiesInStep(manifest.items, *serverItems,
                                                             notes.value_or(UnrecordedCopies()))
                    : ArtifactMergeRules::recordAllInStep(manifest.items);
    if (changed) {
        manifest = m_store.saveManifest(manifest);
    }
    // The notes go after the manifest is saved. If the process stops between the two, they are
    // read again next time; the other way round, what they told would be lost.
    if (notes) {
        m_unrecorded.forget(manifest.remoteUserId);
    }
    return manifest;
}

// Removes courses the student no longer has on the server, along with their local data, manifest
// entries and files. An example: the manifest has live items for courses 5 and 6 and the server
// lists artifacts for 5 alone. Course 6 becomes a candidate, and it is removed only if the
// enrollments do not name it either.
QCoro::Task<StudentKpArtifactManifest>
SessionSyncService::dropCoursesGoneFromServer(User user, StudentKpArtifactManifest manifest,
                                             std::vector<ArtifactState1Item> serverItems)
{
    if (!m_enrollments || !isStudent(user)) {
        co_return manifest;
    }
    // Reads the course from the id, so "student_kp:7:42:intro" gives 42. An id that cannot be
    // parsed gives 0, which the test for a positive course below keeps from being removed.
    const auto courseOf = [](const QString &artifactId) -> qint64 {
        try {
            return LocalStudentArtifacts::parseArtifactIdentity(artifactId).courseId;
        } catch (const StateError &) {
            return 0;
        }
    };
    const QMap<QString, ArtifactState1Item> index = ArtifactMergeRules::indexServerItems(serverItems);
    QSet<qint64> listedCourses;
    for (const ArtifactState1Item &server : index) {
        listedCourses.insert(courseOf(server.artifactId));
    }
    // A course the server lists any artifact of is still the student's; one
    // it lists none of may be new here or gone there, which only the
    // enrollments tell apart.
    QSet<qint64> gone;
    for (const StudentKpArtifactManifestItem &item : manifest.items) {
        // Deletion marks and items the server lists say nothing about a missing course, so neither
        // can make one a candidate.
        if (item.deleted || index.contains(item.artifactId.trimmed())) {
            continue;
        }
        const qint64 course = courseOf(item.artifactId);
        if (course > 0 && !listedCourses.contains(course)) {
            gone.insert(course);
        }
    }
    if (gone.isEmpty()) {
        co_return manifest;
    }
    try {
        QCoro::Task<std::vector<EnrollmentSummary>> listing = m_enrollments->listEnrollments();
        const std::vector<EnrollmentSummary> enrollments = co_await std::move(listing);
        for (const EnrollmentSummary &enrollment : enrollments) {
            gone.remove(enrollment.courseId);
        }
    } catch (const std::exception &error) {
        // With no answer, nothing is removed: a failed request must not be read as an empty list
        // of enrollments, which would delete every candidate course.
        qCWarning(lcSessionSync) << "Could not ask the server which courses are still enrolled:" << errorText(error);
        co_return manifest;
    }
    if (gone.isEmpty()) {
        co_return manifest;
    }
    QList<qint64> goneHere;
    for (const qint64 course : gone) {
        // Reasons are asked for only where the course exists locally. A gone course without a
        // local version still loses its manifest entries and files below.
        if (m_database.getCourseVersionIdForRemoteCourse(course)) {
            goneHere.append(course);
        }
    }
    QHash<qint64, CourseRemovalReason> reasons;
    if (!goneHere.isEmpty()) {
        QCoro::Task<QHash<qint64, CourseRemovalReason>> asking = findCourseRemovalReasons(m_enrollments, goneHere, true);
        reasons = co_await std::move(asking);
    }
    {
        // While the depth is above zero, handleLocalSyncRelevantChange ignores changes, so these
        // deletions do not queue a rebuild. The block contains no co_await; a suspension inside it
        // would also hide changes the student makes meanwhile.
        SuppressionScope suppressed(m_suppressionDepth);
        for (const qint64 course : gone) {
            qCInfo(lcSessionSync) << "Course" << course << "is gone from the server; removing it from student"
                                  << user.id;
            removeRemoteCourseFromStudent(m_database, user.id, course,
                                          reasons.value(course, CourseRemovalReason::noLongerAvailable),
                                          m_courseRemovals.get());
        }
    }
    // keys() returns a separate list, so entries can be removed inside the loop. Deletion marks of
    // a gone course are dropped here as well, not just its live items.
    for (const QString &id : manifest.items.keys()) {
        if (!gone.contains(courseOf(id))) {
            continue;
        }
        // The file goes before the entry, because the entry holds the file's name.
        m_store.deleteArtifactFile(manifest.remoteUserId, manifest.items.value(id).storageFile);
        manifest.items.remove(id);
    }
    co_return m_store.saveManifest(manifest);
}

// Sends the live items that need it and returns the manifest with their bases moved forward. Up to
// three items go one request at a time, with a save after each; more go in batches with fewer
// saves. An item's base changes only after its upload has succeeded, so a failed one is still seen
// as a local change by the next run.
QCoro::Task<StudentKpArtifactManifest>
SessionSyncService::uploadLocalChanges(StudentKpArtifactManifest manifest, SyncProgressCallback onProgress,
                                       qint64 remoteUserId, std::vector<ArtifactState1Item> serverItems,
                                       SyncRunStats *stats, bool forceAllDivergent, bool overwriteServer,
                                       FreshArtifactBytes *fresh)
{
    const QMap<QString, ArtifactState1Item> index = ArtifactMergeRules::indexServerItems(serverItems);
    QList<StudentKpArtifactManifestItem> uploads;
    for (const StudentKpArtifactManifestItem &item : manifest.items) {
        if (item.deleted) {
            continue;
        }
        const ArtifactState1Item *server = ArtifactMergeRules::findServerItem(index, item.artifactId);
        // `server` is null when the listing lacks the item. With forceAllDivergent, any item that
        // differs from the server is taken, while the normal rule can leave some of those to the
        // downloads or the conflict check.
        const bool take = forceAllDivergent ? ArtifactMergeRules::divergesFromServer(item, server)
                                            : ArtifactMergeRules::shouldUpload(item, server);
        if (take) {
            uploads.append(item);
        }
    }
    const qint64 total = uploads.size();
    if (total == 0) {
        co_return manifest;
    }
    // The bytes must be those the manifest names, or the server would take
    // content it was not told about. Bytes this run built are those.
    const auto checkedBytes = [this, remoteUserId, fresh](const StudentKpArtifactManifestItem &item) {
        // take() compares the digest itself and gives up the entry, so bytes from memory need no
        // second hash. If nothing fits, the file is read and hashed below.
        if (fresh) {
            if (std::optional<QByteArray> built = fresh->take(item)) {
                return std::move(*built);
            }
        }
        const std::optional<QByteArray> bytes = m_store.readArtifactBytes(item, remoteUserId);
        if (!bytes) {
            throw StateError(QStringLiteral("Local artifact bytes missing for %1.").arg(item.artifactId));
        }
        if (sha256Hex(*bytes) != item.sha256.trimmed()) {
            throw StateError(QStringLiteral("Local artifact sha256 mismatch for %1.").arg(item.artifactId));
        }
        return *bytes;
    };
    // Before anything goes: a cut after the server took an item and before
    // the manifest records it leaves the next run this note to go by.
    m_unrecorded.noteSending(manifest.remoteUserId, uploads);
    const QString message = QStringLiteral("Uploading student artifacts...");
    // The manifest as the last save left it on disk.
    StudentKpArtifactManifest saved;
    qint64 done = 0;
    qint64 bytesDone = 0;
    if (total <= 3) {
        // Every item is checked before the first request goes out.
        std::vector<QByteArray> contents;
        for (const StudentKpArtifactManifestItem &item : uploads) {
            contents.push_back(checkedBytes(item));
        }
        for (qsizetype i = 0; i < uploads.size(); ++i) {
            StudentKpArtifactManifestItem item = uploads[i];
            const QString local = item.sha256.trimmed();
            QCoro::Task<UploadArtifactResult> upload = m_api->uploadArtifact(
                item.artifactId, local, contents[i], item.baseSha256.trimmed(), overwriteServer);
            co_await std::move(upload);
            // The server now holds this digest, so it becomes the base. An item with digest B and
            // base A ends with B for both and no longer counts as a local change.
            item.baseSha256 = local;
            manifest.items.insert(item.artifactId, item);
            // Saved after each item, so a failure on the second does not lose the record of the
            // first.
            saved = m_store.saveManifest(manifest);
            stats->addUploaded(1, contents[i].size());
            ++done;
            bytesDone += contents[i].size();
            reportProgress(onProgress, {.message = message, .done = done, .total = total, .bytes = bytesDone});
        }
    } else {
        constexpr qsizetype kBatchSize = 16;
        // Batches that may be on their way at once while they flow: while
        // the server stores one, the next is read, checked and sent, so
        // neither side waits for the other between batches. They are
        // settled in order. The first batch goes alone, and so does every
        // batch after one that crawled: on a line a class shares, three
        // batches each would split it so thin that the server cuts them for
        // arriving too slowly; one batch each still gets through.
        constexpr std::size_t kBatchesInFlight = 3;
        std::size_t batchesAllowed = 1;
        // The manifest is written when the batches since the last write have
        // changed an eighth of it, and once at the end (with the folder's
        // clean-up), so a run writes it a bounded number of times however
        // many artifacts it moves. What a run that dies between two writes
        // sent but never recorded, the next run finds on the server as it
        // is here and records as in step; what it never sent goes then.
        const qsizetype saveEvery = std::max<qsizetype>(256, manifest.items.size() / 8);
        qsizetype unsaved = 0;
        struct SentBatch {
            QList<StudentKpArtifactManifestItem> items;
            qint64 bytes = 0;
            std::chrono::steady_clock::time_point sentAt{};
            QCoro::Task<void> upload;
        };
        std::deque<SentBatch> inFlight;
        std::exception_ptr failure;
        // A write that is due waits until the next batch is on its way (if
        // one is left), so the server has a full queue of work while the
        // manifest is written. A failed write ends the run like a failed
        // batch: the batches on their way are settled first.
        bool saveDue = false;
        // After a failure the write is skipped but `unsaved` keeps its count, which makes the
        // failure branch after the loop do the saving.
        const auto saveIfDue = [&] {
            if (saveDue && !failure) {
                try {
                    m_store.saveManifestProgress(manifest);
                    unsaved = 0;
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            saveDue = false;
        };
        qsizetype next = 0;
        // A round either prepares one batch or settles the oldest. After a failure no new batch is
        // started, but the loop goes on until the queue is empty, since a request on its way may
        // still be accepted by the server.
        while (!inFlight.empty() || (!failure && next < uploads.size())) {
            if (!failure && next < uploads.size() && inFlight.size() < batchesAllowed) {
                SentBatch sent;
                // mid() stops at the end of the list, so 100 items make six batches of 16 and a
                // last one of 4.
                sent.items = uploads.mid(next, kBatchSize);
                next += kBatchSize;
                std::vector<PendingArtifactUpload> pending;
                try {
                    for (const StudentKpArtifactManifestItem &item : sent.items) {
                        QByteArray bytes = checkedBytes(item);
                        sent.bytes += bytes.size();
                        pending.push_back({.artifactId = item.artifactId,
                                           .sha256 = item.sha256.trimmed(),
                                           .bytes = std::move(bytes),
                                           .baseSha256 = item.baseSha256.trimmed(),
                                           .overwriteServer = overwriteServer});
                    }
                } catch (...) {
                    // Nothing of this batch has been sent yet, so dropping it leaves the manifest
                    // correct for its items.
                    failure = std::current_exception();
                    continue; // the batches already sent are settled first
                }
                // The time runs until this loop settles the batch, so waiting behind an earlier
                // batch counts towards it.
                sent.sentAt = std::chrono::steady_clock::now();
                sent.upload = m_api->uploadArtifactBatch(std::move(pending));
                inFlight.push_back(std::move(sent));
                saveIfDue();
                continue;
            }
            saveIfDue();
            // The queue cannot be empty here: the loop condition would then require unsent items
            // and no failure, and with at least one batch allowed the branch above would have been
            // taken.
            SentBatch settled = std::move(inFlight.front());
            inFlight.pop_front();
            try {
                QCoro::Task<void> upload = std::move(settled.upload);
                co_await std::move(upload);
            } catch (...) {
                // The first failure is the one reported; later ones do not replace it.
                if (!failure) {
                    failure = std::current_exception();
                }
                continue; // a later batch that the server took is still recorded
            }
            const bool crawled = std::chrono::steady_clock::now() - settled.sentAt > m_crawlingBatch;
            // Lowering the limit does not recall batches already sent. With a limit of 1, the next
            // batch waits until the queue is empty, and a quick one settled in the meantime raises
            // the limit to 3 again.
            batchesAllowed = crawled ? 1 : kBatchesInFlight;
            // Taken by value, as the item gets its new base before it replaces the manifest's
            // entry.
            for (StudentKpArtifactManifestItem item : settled.items) {
                item.baseSha256 = item.sha256.trimmed();
                manifest.items.insert(item.artifactId, item);
            }
            stats->addUploaded(settled.items.size(), settled.bytes);
            unsaved += settled.items.size();
            done += settled.items.size();
            bytesDone += settled.bytes;
            saveDue = unsaved >= saveEvery;
            // A caller's progress that throws ends the run like a failed
            // batch: the batches on their way are settled first, never left
            // running past the run.
            try {
                if (!failure) {
                    reportProgress(onProgress, {.message = message, .done = done, .total = total, .bytes = bytesDone});
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        saveIfDue();
        if (failure) {
            if (unsaved > 0) {
                m_store.saveManifestProgress(manifest); // what the server took stays known
            }
            std::rethrow_exception(failure);
        }
        saved = m_store.saveManifest(manifest);
    }
    // Saved to the manifest's own user, which callers give as `remoteUserId`.
    co_return manifest.remoteUserId == remoteUserId ? saved : m_store.loadManifest(remoteUserId);
}

// Makes a teacher's manifest mirror the listing: unlisted entries go, and listed ones take the
// server's digest as both local and base digest, so none looks like a local change. Suppose an
// entry has digest A and the server now has B: the local copy and file are dropped, and the new
// entry has B twice and an empty storageFile. The result is returned unsaved; the caller saves it.
StudentKpArtifactManifest
SessionSyncService::reconcileTeacherManifestMetadata(const User &user, const StudentKpArtifactManifest &manifest,
                                                     const std::vector<ArtifactState1Item> &serverItems)
{
    const qint64 remoteUserId = manifest.remoteUserId;
    const QMap<QString, ArtifactState1Item> index = ArtifactMergeRules::indexServerItems(serverItems);
    ManifestItems items = manifest.items;
    const auto dropLocalCopy = [&](const StudentKpArtifactManifestItem &item) {
        // Keeps the change hook from treating the removal of an outdated copy as an edit made by a
        // student.
        SuppressionScope suppressed(m_suppressionDepth);
        deleteLocalArtifactScopeById(item.artifactId, user);
    };
    for (const QString &id : manifest.items.keys()) {
        if (index.contains(id.trimmed())) {
            continue;
        }
        const StudentKpArtifactManifestItem item = items.value(id);
        // A deletion mark has no local copy left to drop, so just its file and entry are removed.
        if (!item.deleted) {
            dropLocalCopy(item);
        }
        m_store.deleteArtifactFile(remoteUserId, item.storageFile);
        items.remove(id);
    }
    for (const ArtifactState1Item &server : serverItems) {
        const QString id = server.artifactId;
        if (id.trimmed().isEmpty()) {
            continue;
        }
        const QString serverSha = server.sha256.trimmed();
        const auto existing = items.constFind(id);
        const bool exists = existing != items.constEnd();
        QString storageFile;
        if (exists) {
            const StudentKpArtifactManifestItem item = *existing;
            const bool same = item.sha256.trimmed() == serverSha;
            if (!item.deleted && !same) {
                dropLocalCopy(item);
                m_store.deleteArtifactFile(remoteUserId, item.storageFile);
            }
            // The file is kept only when its digest still matches. This also covers a deletion
            // mark with the server's digest, which becomes a live entry again below.
            if (same) {
                storageFile = item.storageFile;
            }
        }
        items.insert(id, {.artifactId = id,
                          .sha256 = serverSha,
                          .baseSha256 = serverSha,
                          .lastModified = server.lastModified.trimmed(),
                          .storageFile = storageFile,
                          .deleted = false});
    }
    return manifest.copyWith({.items = items});
}

// ---- Local rebuilds and the change hook ----

StudentKpArtifactManifest SessionSyncService::refreshLocalArtifactsForStudent(const User &student,
                                                                              FreshArtifactBytes *fresh)
{
    return m_local.refreshLocalArtifactsForStudent(student, fresh);
}

// Rebuilds the artifacts of students touched by a local change, or queues them during a run. A run
// carries its own copy of the manifest across suspensions and saves it at the end, which would
// overwrite the entries of a rebuild made in between.
void SessionSyncService::handleLocalSyncRelevantChange(const SyncRelevantChange &change)
{
    if (m_suppressionDepth > 0 || change.isEmpty() || !change.sessionRelevant()) {
        return;
    }
    // Has to precede the rebuild; a cut-over done later would wipe the artifacts just written.
    ensureCutoverNow();
    std::vector<User> students;
    QSet<qint64> remoteIds;
    for (const qint64 id : change.userIds()) {
        const std::optional<User> user = m_database.getUserById(id);
        // Manifests are kept by server id, so two local users with the same one need a single
        // rebuild. Users who are gone, are not students or have no valid server id are passed
        // over.
        if (!user || !isStudent(*user) || user->remoteUserId.value_or(0) < 1 ||
            remoteIds.contains(*user->remoteUserId)) {
            continue;
        }
        remoteIds.insert(*user->remoteUserId);
        students.push_back(*user);
    }
    for (const User &student : students) {
        if (m_running) {
            m_pendingRefreshes.insert(student.id);
        } else {
            refreshLocalArtifactsForStudent(student);
        }
    }
}

// Works off the rebuilds queued during a run. The queue is copied and emptied before the work
// starts, so ids added during a rebuild are left for another round of the loop and not lost.
void SessionSyncService::drainPendingRefreshes()
{
    while (!m_pendingRefreshes.isEmpty()) {
        const std::vector<qint64> ids = m_pendingRefreshes.values();
        m_pendingRefreshes = OrderedIdSet();
        QSet<qint64> handled;
        for (const qint64 id : ids) {
            // The queue holds ids alone, and the user is read again here because the row may have
            // changed or vanished since it was queued.
            const std::optional<User> user = m_database.getUserById(id);
            if (!user || !isStudent(*user)) {
                continue;
            }
            const qint64 remote = user->remoteUserId.value_or(0);
            if (remote <= 0 || handled.contains(remote)) {
                continue;
            }
            handled.insert(remote);
            refreshLocalArtifactsForStudent(*user);
        }
    }
}

// ---- The cut-over ----

QCoro::Task<void> SessionSyncService::ensureLocalCutoverInitialized()
{
    // The check and the wipe are synchronous, so a caller that starts while
    // another's check is under way cannot exist: the first caller finishes
    // it (setting the flag only on success) before any other runs.
    ensureCutoverNow();
    co_return;
}

// Wipes earlier local state once, before artifacts are first used. The mark is written after both
// wipes, so a stop halfway leaves it unset and the next start repeats them, which does no harm as
// they only delete. m_cutoverChecked is set last, so after an exception the next caller tries
// again.
void SessionSyncService::ensureCutoverNow()
{
    if (m_cutoverChecked) {
        return;
    }
    if (!m_store.isCutoverInitialized()) {
        SuppressionScope suppressed(m_suppressionDepth);
        clearLegacyLocalState();
        m_store.clearAllArtifacts();
        m_store.markCutoverInitialized();
    }
    m_cutoverChecked = true;
}

// Deletes all chat sessions, progress entries and sync records in the database, not just those of
// one user. The transaction makes this all or nothing, so a failure cannot leave progress without
// its sessions.
void SessionSyncService::clearLegacyLocalState()
{
    m_database.transaction([this]() {
        std::vector<qint64> sessionIds;
        for (const ChatSession &session : m_database.chatSessions().select()) {
            sessionIds.push_back(session.id);
        }
        m_database.deleteSessionsWithRecords(sessionIds);
        m_database.progressEntries().deleteAll();
        m_database.syncItemStates().deleteAll();
        m_database.syncMetadataEntries().deleteAll();
    });
}

} // namespace corvida
