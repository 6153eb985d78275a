// The student's pass of the enrollment sync: each changed enrollment's
// course kept, reloaded or imported from its bundle artifact, the courses
// the server dropped removed, stale duplicates merged; and the clean-ups
// shared with the other passes.

#include "services/sync/enrollment_sync_service_p.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "common/utf8.h"
#include "services/course/bundle_prompt_metadata.h"
#include "services/sync/student_course_removal.h"
#include "services/sync/teacher_marketplace_upload_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>

namespace corvida {

using namespace enrollmentsync;

// Resolves the expected bundle of each changed enrollment, optionally fetches the artifacts
// together, then settles the courses one by one. syncRemoteCourseFromServer makes the decision and
// asks a RemoteCourseSyncSteps object for what differs between passes; StudentCourseSteps gives
// the student's answers. An import runs in a fixed order: download, hash check, unpacking, loading
// into the database, prompt metadata, storing the bundle. Downloaded zips belong to
// TemporaryBundleFile guards, so they are removed on failure too. A course's sync state is written
// last, so an exception on the way leaves the previous record standing.
Q_LOGGING_CATEGORY(lcEnrollmentStudentPass, "corvida.sync.enrollment.student")

TemporaryBundleFile::~TemporaryBundleFile()
{
    // An empty path means the guard owns no file. A failed removal only makes QFile::remove return
    // false, so nothing is thrown from the destructor.
    if (!m_path.isEmpty()) {
        QFile::remove(m_path);
    }
}

namespace {

// Creates the parent folder, then replaces whatever the path held. A short write and a failed
// flush both count as errors, since QFile buffers and a full disk may show only at the flush. A
// partly written file stays behind after the throw, so the caller needs a guard on the path.
void writeWholeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush()) {
        throw CorvidaError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    }
}

// The student's side of one course's sync decision.
class StudentCourseSteps final : public RemoteCourseSyncSteps {
public:
    // Apart from the prefetched path, only references are kept, so the engine, the pending entry,
    // the user and the summary must outlive this object and each task it starts.
    // syncStudentEnrollments meets this by awaiting the decision inside the loop turn that built
    // the steps.
    StudentCourseSteps(EnrollmentSyncEngine &engine, const PendingStudentCourse &pending, const User &user,
                       std::optional<QString> prefetched, EnrollmentTransferSummary &summary)
        : m_engine(engine), m_pending(pending), m_user(user), m_prefetched(std::move(prefetched)), m_summary(summary)
    {
    }

    // With an id the bundle is loaded over that course; without one a new course is made. The
    // import deletes its zip when it ends, so a prefetched path serves a single import.
    QCoro::Task<CourseVersion> importCourse(std::optional<qint64> existingCourseVersionId) override
    {
        QCoro::Task<CourseVersion> import = m_engine.downloadAndImportCourse(
            m_pending.bundleHash, m_pending.bundleVersionId, m_user, m_pending.enrollment, existingCourseVersionId,
            m_pending.localTeacherId, m_prefetched, m_summary);
        const CourseVersion course = co_await std::move(import);
        co_return course;
    }

    // The student's side ignores the local hash and the recorded state: replacing is an import
    // over the same course id, so the course keeps its row and no data has to be migrated.
    QCoro::Task<CourseVersion> replaceCourse(CourseVersion course, QString, std::optional<qint64>,
                                             std::optional<SyncItemState>) override
    {
        QCoro::Task<CourseVersion> import = importCourse(course.id);
        const CourseVersion replaced = co_await std::move(import);
        co_return replaced;
    }

    // Nothing to do here, because syncStudentEnrollments writes the link, the assignment and the
    // sync state after every outcome, a kept course included.
    QCoro::Task<void> keepCourse(CourseVersion, QString, std::optional<qint64>, std::optional<SyncItemState>) override
    {
        co_return;
    }

    // The recorded hash wins and is returned without reading the stored bundle; the bundle is
    // hashed only when the record is missing or blank. An empty result makes
    // syncRemoteCourseFromServer import the course again.
    QCoro::Task<std::optional<QString>> readLocalHash(CourseVersion course, std::optional<qint64>,
                                                      std::optional<SyncItemState> itemState) override
    {
        const QString recorded = itemState ? itemState->contentHash.trimmed() : QString();
        if (!recorded.isEmpty()) {
            co_return recorded;
        }
        // The local shared_ptr keeps the service alive while the coroutine is suspended, whatever
        // happens to the engine's member meanwhile.
        const std::shared_ptr<CourseArtifactService> artifacts = m_engine.courseArtifacts;
        QCoro::Task<std::optional<QString>> stored = artifacts->computeStoredContentBundleByteHash(course.id);
        const std::optional<QString> hash = co_await std::move(stored);
        co_return hash;
    }

    // A linked course with no installed version and no recorded hash is
    // trusted only when its bundle is stored here.
    QCoro::Task<bool> shouldTrustLinkedCourse(CourseVersion course, std::optional<qint64> installed,
                                              std::optional<SyncItemState> itemState) override
    {
        // A version below 1 and a blank hash both count as missing, and either one present is
        // enough. Installed version 0 with a blank hash leads to the question about the stored
        // bundle; installed version 3 with a blank hash is trusted at once.
        const bool noRecord = (!installed || *installed < 1) && (!itemState || itemState->contentHash.trimmed().isEmpty());
        if (!noRecord) {
            co_return true;
        }
        const std::shared_ptr<CourseArtifactService> artifacts = m_engine.courseArtifacts;
        QCoro::Task<bool> stored = artifacts->hasStoredContentBundle(course.id);
        const bool has = co_await std::move(stored);
        co_return has;
    }

private:
    EnrollmentSyncEngine &m_engine;
    const PendingStudentCourse &m_pending;
    const User &m_user;
    // Path of a bundle already downloaded and checked; empty when importCourse has to download it.
    std::optional<QString> m_prefetched;
    EnrollmentTransferSummary &m_summary;
};

} // namespace

// All bundles are resolved, and prefetched if asked, before any course content is replaced, so a
// server error in those stages costs no course. Later an exception ends the pass: courses already
// finished keep their new state, while removals and the duplicate repair do not run. The arguments
// are taken by value because they are used after suspensions; summary is a reference and must
// outlive the task.
QCoro::Task<void> EnrollmentSyncEngine::syncStudentEnrollments(std::vector<EnrollmentSummary> all, User user,
                                                               std::vector<EnrollmentSummary> changed,
                                                               qint64 serverUserId, std::vector<qint64> removed,
                                                               EnrollmentTransferSummary &summary,
                                                               bool prefetchRemoteBundles)
{
    AppDatabase &db = *database;
    std::vector<PendingStudentCourse> pending;
    for (const EnrollmentSummary &enrollment : changed) {
        if (enrollment.courseId < 1) {
            continue;
        }
        const qint64 localTeacherId =
            teacherIdentity.resolveOrCreateLocalTeacherId(db, enrollment.teacherId, enrollment.teacherName);
        // With no bundle version there is nothing to import, but a linked course still gets its
        // teacher corrected. A missing version and 0 are treated alike, which also makes the
        // dereference below valid.
        if (enrollment.latestBundleVersionId.value_or(0) < 1) {
            if (const std::optional<qint64> linked = db.getCourseVersionIdForRemoteCourse(enrollment.courseId)) {
                ensureCourseTeacher(*linked, localTeacherId);
            }
            continue;
        }
        QCoro::Task<ResolvedRemoteBundleInfo> resolve =
            resolveRemoteBundleInfo(enrollment.courseSubject, enrollment.latestBundleHash,
                                    *enrollment.latestBundleVersionId, enrollment.courseId);
        const ResolvedRemoteBundleInfo info = co_await std::move(resolve);
        // The resolved version is stored, not the enrollment's, as the server may have named a
        // newer one along with its hash.
        pending.push_back({info.hash, info.bundleVersionId, enrollment, localTeacherId});
    }

    // Owns the prefetched zips until the coroutine ends, so the paths lent to the steps below stay
    // valid. This also removes the zips of courses that turn out to need no import.
    PrefetchedCourseBundles prefetched;
    if (prefetchRemoteBundles) {
        std::vector<CourseBundleRequest> requests;
        // Every pending course is requested, as whether its local copy can be kept is decided only
        // in the next loop.
        for (const PendingStudentCourse &course : pending) {
            requests.push_back({course.enrollment.courseSubject, course.bundleHash, course.enrollment.courseId});
        }
        QCoro::Task<PrefetchedCourseBundles> download =
            downloadCourseBundleArtifacts(std::move(requests), summary.onProgress);
        prefetched = co_await std::move(download);
    }

    for (const PendingStudentCourse &course : pending) {
        const qint64 remoteCourseId = course.enrollment.courseId;
        // This corrects the course linked before the sync. The call after the sync covers the
        // course that comes out of it, which can be a different row.
        if (const std::optional<qint64> linked = db.getCourseVersionIdForRemoteCourse(remoteCourseId)) {
            ensureCourseTeacher(*linked, course.localTeacherId);
        }
        std::optional<QString> artifact;
        if (const auto found = prefetched.find(remoteCourseId); found != prefetched.end()) {
            // Only the path is handed over. If the import deletes the file first, the map's later
            // removal finds nothing and does no harm.
            artifact = found->second.path();
        }
        StudentCourseSteps steps(*this, course, user, std::move(artifact), summary);
        QCoro::Task<RemoteCourseSyncResult> decide =
            syncRemoteCourseFromServer(steps, course.bundleHash, course.bundleVersionId, remoteCourseId, serverUserId,
                                       QString::fromLatin1(kStudentBundleDomain));
        const RemoteCourseSyncResult result = co_await std::move(decide);
        const qint64 id = result.courseVersion.id;
        ensureCourseTeacher(id, course.localTeacherId);
        db.upsertCourseRemoteLink({.courseVersionId = id, .remoteCourseId = remoteCourseId});
        // Set only when the linked course was not trusted and a fresh one was imported. Say the
        // link named course 12 and the import made 15: the student's data moves from 12 to 15, and
        // then 12 is offered for clean-up. The migration must come first, since the clean-up may
        // delete the old course.
        if (result.replacedCourseVersionId && *result.replacedCourseVersionId != id) {
            db.migrateStudentCourseData(
                {.studentId = user.id, .fromCourseVersionId = *result.replacedCourseVersionId, .toCourseVersionId = id});
            cleanupCourseIfOrphaned(*result.replacedCourseVersionId);
        }
        db.assignStudent({.studentId = user.id, .courseVersionId = id});
        ensureCourseSubject(id, course.enrollment.courseSubject);
        // Written only once the import, link and assignment have succeeded. Written earlier, a
        // failure in between would leave the new hash on record and the next decision would take
        // the course for up to date.
        writeStudentCourseSyncState(course.bundleHash, course.bundleVersionId, remoteCourseId, serverUserId);
    }

    // Ids without a local link are dropped first, so the server is not asked for reasons when
    // nothing here is affected.
    QList<qint64> removedHere;
    for (const qint64 remoteCourseId : removed) {
        if (db.getCourseVersionIdForRemoteCourse(remoteCourseId)) {
            removedHere.append(remoteCourseId);
        }
    }
    if (!removedHere.isEmpty()) {
        QCoro::Task<QHash<qint64, CourseRemovalReason>> asking =
            findCourseRemovalReasons(marketplaceApi, removedHere, false);
        const QHash<qint64, CourseRemovalReason> reasons = co_await std::move(asking);
        // A course for which no reason came back is still removed, with noLongerAvailable as its
        // reason.
        for (const qint64 remoteCourseId : removedHere) {
            removeRemoteCourseFromStudent(*database, user.id, remoteCourseId,
                                          reasons.value(remoteCourseId, CourseRemovalReason::noLongerAvailable),
                                          courseRemovals.get());
        }
    }
    // Must follow the course loop, because it finds its merge targets through the remote links
    // written there. It gets all enrollments, since a duplicate may belong to a course that did
    // not change this time.
    repairStudentStaleDuplicateCourses(user, all);
    localState.refreshStoredLocalState2(user);
}

// Works from the local side: the remote ids of the student's assigned courses, less those the
// server lists, are removed. With 4, 7 and 9 here and 4 and 9 listed, only 7 goes. If the listing
// or the question about reasons throws, no course has been touched yet.
QCoro::Task<void> EnrollmentSyncEngine::removeStudentCoursesGoneFromServer(User user)
{
    QList<qint64> gone;
    for (const AssignedRemoteCourseInfo &pair : database->getAssignedRemoteCoursesForStudent(user.id)) {
        // Local courses without a remote id are left alone. Two local courses sharing one remote
        // id yield a single entry, so the removal runs once per remote course.
        if (pair.remoteCourseId >= 1 && !gone.contains(pair.remoteCourseId)) {
            gone.append(pair.remoteCourseId);
        }
    }
    if (gone.isEmpty()) {
        co_return;
    }
    const std::shared_ptr<MarketplaceApiService> marketplace = marketplaceApi;
    QCoro::Task<std::vector<EnrollmentSummary>> listing = marketplace->listEnrollments();
    const std::vector<EnrollmentSummary> enrollments = co_await std::move(listing);
    for (const EnrollmentSummary &enrollment : enrollments) {
        gone.removeAll(enrollment.courseId);
    }
    if (gone.isEmpty()) {
        co_return;
    }
    QCoro::Task<QHash<qint64, CourseRemovalReason>> asking = findCourseRemovalReasons(marketplace, gone, true);
    const QHash<qint64, CourseRemovalReason> reasons = co_await std::move(asking);
    for (const qint64 remoteCourseId : gone) {
        removeRemoteCourseFromStudent(*database, user.id, remoteCourseId,
                                      reasons.value(remoteCourseId, CourseRemovalReason::noLongerAvailable),
                                      courseRemovals.get());
    }
    localState.refreshStoredLocalState2(user);
}

// A hash given with the enrollment is used as it is, with no request. Otherwise the server is
// asked, and the result is a matching hash and version, or an empty hash with the enrollment's
// version when it answers 404. An empty hash makes the later decision compare versions instead.
QCoro::Task<ResolvedRemoteBundleInfo> EnrollmentSyncEngine::resolveRemoteBundleInfo(QString courseSubject,
                                                                                    QString latestBundleHash,
                                                                                    qint64 latestBundleVersionId,
                                                                                    qint64 remoteCourseId)
{
    const QString given = latestBundleHash.trimmed();
    if (!given.isEmpty()) {
        co_return ResolvedRemoteBundleInfo{latestBundleVersionId, given};
    }
    const std::shared_ptr<MarketplaceApiService> marketplace = marketplaceApi;
    std::optional<LatestCourseBundleInfo> latest;
    try {
        QCoro::Task<LatestCourseBundleInfo> ask = marketplace->getLatestCourseBundleInfo(remoteCourseId);
        latest = co_await std::move(ask);
    } catch (const MarketplaceApiException &error) {
        // A course without any bundle on the server: no expected hash.
        if (error.statusCode() != 404) {
            // Other statuses must go up, or a server error would pass for a course without a
            // bundle.
            throw;
        }
    }
    if (!latest) {
        co_return ResolvedRemoteBundleInfo{latestBundleVersionId, QString()};
    }
    const QString hash = latest->hash.trimmed();
    // Version and hash are taken from the same answer so that they belong together: for an
    // enrollment at version 5 with a blank hash, an answer of version 6 and its hash yields 6. An
    // answer lacking either one is an error, not a reason to fall back.
    if (latest->bundleVersionId > 0 && !hash.isEmpty()) {
        co_return ResolvedRemoteBundleInfo{latest->bundleVersionId, hash};
    }
    throw StateError(QStringLiteral("Remote bundle hash is missing for \"%1\".").arg(courseSubject));
}

// Gathers what is known locally about a remote course. The installed version and item state are
// filled in even when no course is linked, and a link whose course row is gone counts as no link.
// A null trust skips the trust question and accepts the linked course.
QCoro::Task<ResolvedCourseSyncState> EnrollmentSyncEngine::resolveCourseSyncState(qint64 remoteCourseId,
                                                                                  qint64 serverUserId,
                                                                                  RemoteCourseSyncSteps *trust,
                                                                                  QString domain)
{
    ResolvedCourseSyncState state;
    const std::optional<qint64> linked = database->getCourseVersionIdForRemoteCourse(remoteCourseId);
    state.installedBundleVersionId = secureStorage->readInstalledCourseBundleVersion(remoteCourseId, serverUserId);
    state.itemState = secureStorage->readSyncItemState(domain, serverUserId, teacherCourseScopeKey(remoteCourseId));
    const std::optional<CourseVersion> course = linked ? database->getCourseVersionById(*linked) : std::nullopt;
    if (!course) {
        co_return state;
    }
    if (trust) {
        QCoro::Task<bool> ask = trust->shouldTrustLinkedCourse(*course, state.installedBundleVersionId, state.itemState);
        const bool trusted = co_await std::move(ask);
        if (!trusted) {
            // An untrusted course is reported only as replaced, with courseVersion and
            // linkedCourseVersionId left empty. The decision then imports a fresh course instead
            // of loading over this one, and the caller learns whose data to move.
            state.replacedCourseVersionId = course->id;
            co_return state;
        }
    }
    state.linkedCourseVersionId = course->id;
    state.courseVersion = course;
    co_return state;
}

// Chooses between keeping, replacing and importing. With an expected hash and a linked course,
// equal hashes keep it, different ones replace it, and an unknown local hash imports over it.
// Without an expected hash the installed version decides. The caller must write the link and the
// sync state afterwards, as neither is written here.
QCoro::Task<RemoteCourseSyncResult> EnrollmentSyncEngine::syncRemoteCourseFromServer(
    RemoteCourseSyncSteps &steps, QString bundleHash, qint64 bundleVersionId, qint64 remoteCourseId,
    qint64 serverUserId, QString domain)
{
    const QString hash = bundleHash.trimmed();
    QCoro::Task<ResolvedCourseSyncState> resolve = resolveCourseSyncState(remoteCourseId, serverUserId, &steps, domain);
    const ResolvedCourseSyncState state = co_await std::move(resolve);

    if (!hash.isEmpty() && state.courseVersion) {
        const CourseVersion &linked = *state.courseVersion;
        QCoro::Task<std::optional<QString>> readLocal =
            steps.readLocalHash(linked, state.installedBundleVersionId, state.itemState);
        const std::optional<QString> readHash = co_await std::move(readLocal);
        const QString local = readHash.value_or(QString()).trimmed();
        if (local.isEmpty()) {
            // Passing the linked id reloads the course in its own row; without it a second course
            // would appear beside the first.
            QCoro::Task<CourseVersion> import = steps.importCourse(state.linkedCourseVersionId);
            const CourseVersion imported = co_await std::move(import);
            co_return RemoteCourseSyncResult{imported, state.replacedCourseVersionId};
        }
        // Read again after the await, so the steps get the record as it stands now and not as it
        // was before readLocalHash ran.
        const std::optional<SyncItemState> itemState =
            secureStorage->readSyncItemState(domain, serverUserId, teacherCourseScopeKey(remoteCourseId));
        if (local == hash) {
            QCoro::Task<void> keep = steps.keepCourse(linked, local, state.installedBundleVersionId, itemState);
            co_await std::move(keep);
            co_return RemoteCourseSyncResult{linked, state.replacedCourseVersionId};
        }
        QCoro::Task<CourseVersion> replace = steps.replaceCourse(linked, local, state.installedBundleVersionId, itemState);
        const CourseVersion replaced = co_await std::move(replace);
        co_return RemoteCourseSyncResult{replaced, state.replacedCourseVersionId};
    }

    // With no hash to compare, the course is kept only if its installed version is at least the
    // server's and its folder exists. For server version 7, an installed 7 or 8 is kept, while 6,
    // or no recorded version, goes on to the import.
    if (hash.isEmpty() && state.courseVersion && state.installedBundleVersionId &&
        *state.installedBundleVersionId >= bundleVersionId && hasLocalCourseMaterialization(*state.courseVersion)) {
        co_return RemoteCourseSyncResult{*state.courseVersion, state.replacedCourseVersionId};
    }
    // Reached with no usable linked course, where the id is empty and a new course is made, or
    // without a hash when the local copy is too old or its folder is gone, where the linked course
    // is loaded over.
    QCoro::Task<CourseVersion> import = steps.importCourse(state.linkedCourseVersionId);
    const CourseVersion imported = co_await std::move(import);
    co_return RemoteCourseSyncResult{imported, state.replacedCourseVersionId};
}

// Only the existence of the folder is tested, not what is in it. A missing or blank source path
// counts as no folder.
bool EnrollmentSyncEngine::hasLocalCourseMaterialization(const CourseVersion &course)
{
    const QString folder = course.sourcePath.value_or(QString()).trimmed();
    return !folder.isEmpty() && QFileInfo(folder).isDir();
}

// Returns one checked temporary file per remote course id, owned by the map. If any download or
// check throws, the files gathered so far are removed with the map.
QCoro::Task<PrefetchedCourseBundles>
EnrollmentSyncEngine::downloadCourseBundleArtifacts(std::vector<CourseBundleRequest> requests,
                                                    SyncProgressCallback onProgress)
{
    std::erase_if(requests, [](const CourseBundleRequest &request) { return request.remoteCourseId <= 0; });
    QStringList ids;
    for (const CourseBundleRequest &request : requests) {
        const QString id = courseBundleArtifactId(request.remoteCourseId);
        // Ids are unique and keep the order of the requests; the matching of answers without an id
        // below relies on that order.
        if (!ids.contains(id)) {
            ids.append(id);
        }
    }
    // Several courses come in one batch request; one course, what the batch
    // leaves out (its size cap) and, after a batch cut mid-answer, every
    // course come down alone through the resumable download, so a cut costs
    // at most the one batch.
    std::vector<DownloadedArtifact> answers;
    if (ids.size() > 1) {
        const std::shared_ptr<ArtifactSyncApiService> api = artifactSyncApi;
        try {
            QCoro::Task<std::vector<DownloadedArtifact>> batch = api->downloadArtifactBatch(ids);
            answers = co_await std::move(batch);
        } catch (const FirstPartyTransportError &failure) {
            // Only a cut connection falls through to the single downloads; any other transport
            // failure ends the prefetch. After a cut, answers is still empty, so no course is
            // matched to a partial batch.
            if (failure.kind() != FirstPartyTransportError::Kind::ResetOrClosed) {
                throw;
            }
            qCWarning(lcEnrollmentStudentPass).noquote()
                << "Course batch download cut; each course is fetched alone:" << failure.message();
        }
    }
    QHash<QString, std::size_t> byId;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        QString id = answers[i].artifactId.trimmed();
        // An answer without an id is taken to be for the request at its position: with ids a, b
        // and c asked, a nameless second answer counts as b.
        if (id.isEmpty() && i < std::size_t(ids.size())) {
            id = ids[qsizetype(i)];
        }
        byId.insert(id, i);
    }

    PrefetchedCourseBundles result;
    for (const CourseBundleRequest &request : requests) {
        // A repeated course must be skipped, not only to save work: its answer was moved out of
        // the list on the first visit and would now be empty.
        if (result.contains(request.remoteCourseId)) {
            continue;
        }
        const QString id = courseBundleArtifactId(request.remoteCourseId);
        const auto found = byId.constFind(id);
        if (found == byId.constEnd()) {
            QCoro::Task<QString> download = downloadCourseBundleArtifactToFile(
                request.courseSubject, request.expectedSha256, std::nullopt, request.remoteCourseId, onProgress);
            QString file = co_await std::move(download);
            // The file comes back already checked and released by its own guard, so it needs an
            // owner again here.
            result.emplace(request.remoteCourseId, TemporaryBundleFile(std::move(file)));
            continue;
        }
        // The answer's bytes go to a file of their own and leave memory.
        DownloadedArtifact answer = std::exchange(answers[*found], DownloadedArtifact{});
        const CourseBundleService bundleService = bundles;
        // The guard exists before the first byte is written, so a failed write or check takes the
        // file with it.
        TemporaryBundleFile file(bundleService.createTempBundlePath(request.courseSubject));
        writeWholeFile(file.path(), answer.bytes);
        answer.bytes = QByteArray();
        // No ready file hash is passed, so the check hashes what is on disk and covers the write
        // as well as the transfer.
        QCoro::Task<void> checking =
            checkDownloadedCourseBundle(id, file.path(), answer.artifactId, answer.sha256, request.expectedSha256, {});
        co_await std::move(checking);
        result.emplace(request.remoteCourseId, std::move(file));
    }
    co_return result;
}

// Throws StateError at the first mismatch: the answer's id, then the hash the caller expected,
// then the hash the server sent along. A blank value skips its own check. Hashes are compared as
// exact text, so letter case counts.
QCoro::Task<void> EnrollmentSyncEngine::checkDownloadedCourseBundle(QString id, QString path, QString answeredId,
                                                                    QString headerHash, QString expectedHash,
                                                                    std::optional<QString> fileHash)
{
    const QString actualId = answeredId.trimmed();
    if (!actualId.isEmpty() && actualId != id) {
        throw StateError(QStringLiteral("Downloaded course artifact id mismatch. expected=%1 actual=%2").arg(id, actualId));
    }
    QString computed;
    // The resumable download supplies the file's hash itself, which spares reading the whole zip a
    // second time.
    if (fileHash) {
        computed = *fileHash;
    } else {
        const CourseBundleService bundleService = bundles;
        QCoro::Task<QString> hashing = bundleService.computeBundleByteHash(path);
        computed = co_await std::move(hashing);
    }
    const QString expected = expectedHash.trimmed();
    if (!expected.isEmpty() && expected != computed) {
        throw StateError(QStringLiteral("Downloaded course artifact sha256 mismatch for %1. expected=%2 actual=%3")
                             .arg(id, expected, computed));
    }
    const QString header = headerHash.trimmed();
    if (!header.isEmpty() && header != computed) {
        throw StateError(QStringLiteral("Downloaded course artifact file sha256 mismatch for %1. header=%2 computed=%3")
                             .arg(id, header, computed));
    }
}

namespace {

// The context string is part of the lookup key and must match the one in the translation files.
// Without a translation Qt returns the source text.
QString enrollmentSyncText(const char *text)
{
    return QCoreApplication::translate("corvida::EnrollmentSync", text);
}

} // namespace

// The closing promise about the course on the device rests on the order in
// downloadAndImportCourse, where the download has to finish before anything is loaded.
QString courseDownloadCutOffText(const QString &courseSubject, int sends)
{
    return enrollmentSyncText("Course \"%1\" could not be downloaded: the connection was cut each of the %2 times "
                              "the download was tried. The course on this device stays as it was.")
        .arg(courseSubject)
        .arg(sends);
}

// The first send gets the plain message. A retry says whether it goes on from the bytes already
// received or starts over, so that a count falling back to zero is explained to the user.
SyncProgress courseDownloadProgress(const QString &courseSubject, const BundleDownloadStatus &status)
{
    QString message;
    if (!status.retrying()) {
        message = enrollmentSyncText("Downloading course \"%1\"...").arg(courseSubject);
    } else if (status.resuming) {
        message = enrollmentSyncText("The connection was cut; resuming the download of course \"%1\" where it "
                                     "stopped (try %2 of %3)...")
                      .arg(courseSubject)
                      .arg(status.send)
                      .arg(status.sends);
    } else {
        message = enrollmentSyncText("The connection was cut; downloading course \"%1\" again from the start "
                                     "(try %2 of %3)...")
                      .arg(courseSubject)
                      .arg(status.send)
                      .arg(status.sends);
    }
    SyncProgress progress{.message = message, .byteCounts = true};
    // With a known size, 300 of 1200 bytes gives done 300 and total 1200. Without one only bytes
    // is set, so no fraction is claimed.
    if (status.total) {
        progress.done = status.received;
        progress.total = status.total;
    } else {
        progress.bytes = status.received;
    }
    return progress;
}

// The caller owns the returned file in both cases and must delete it. A prefetched path is
// returned without another check, since downloadCourseBundleArtifacts has checked it against the
// same expected hash.
QCoro::Task<QString> EnrollmentSyncEngine::downloadCourseBundleArtifactToFile(QString courseSubject,
                                                                            QString expectedHash,
                                                                            std::optional<QString> prefetched,
                                                                            qint64 remoteCourseId,
                                                                            SyncProgressCallback onProgress)
{
    if (prefetched) {
        co_return *prefetched;
    }
    const QString id = courseBundleArtifactId(remoteCourseId);
    const CourseBundleService bundleService = bundles;
    const QString path = bundleService.createTempBundlePath(courseSubject);
    // Removes the partial file if the download or the check throws; it is released only at the
    // very end.
    TemporaryBundleFile guard(path);
    BundleDownloadCallback told;
    if (onProgress) {
        // The callback holds copies of the progress function and the subject, so it does not
        // depend on the locals of this coroutine.
        told = [onProgress, courseSubject](const BundleDownloadStatus &status) {
            onProgress(courseDownloadProgress(courseSubject, status));
        };
    }
    const std::shared_ptr<ArtifactSyncApiService> api = artifactSyncApi;
    DownloadedArtifactFile artifact;
    try {
        QCoro::Task<DownloadedArtifactFile> download = api->downloadArtifactToFile(id, path, std::move(told));
        artifact = co_await std::move(download);
    } catch (const DownloadCutOffError &cut) {
        // Carries two texts: a translated one for the user and an untranslated one with the
        // artifact id, the number of sends and the last failure for diagnosis.
        throw ArtifactSyncApiException(
            courseDownloadCutOffText(courseSubject, cut.sends()),
            QStringLiteral("Download of %1 cut on each of %2 sends: %3").arg(id).arg(cut.sends()).arg(cut.lastFailure()));
    }
    QCoro::Task<void> checking =
        checkDownloadedCourseBundle(id, path, artifact.artifactId, artifact.sha256, expectedHash, artifact.fileSha256);
    co_await std::move(checking);
    // Ownership passes to the caller only now that the hashes match. Without the release, the
    // guard would delete the file as the coroutine ends and the returned path would lead nowhere.
    const QString kept = guard.release();
    co_return kept;
}

// Each step needs the one before: the course row must exist before prompt metadata can be applied
// to it, and the zip must still be there when it is stored. The bundle is stored last, so a failed
// import does not leave the new bundle behind as if it were the course's content.
QCoro::Task<CourseVersion> EnrollmentSyncEngine::downloadAndImportCourse(
    QString bundleHash, qint64 bundleVersionId, User user, EnrollmentSummary enrollment,
    std::optional<qint64> existingCourseVersionId, qint64 localTeacherId, std::optional<QString> prefetched,
    EnrollmentTransferSummary &summary)
{
    QCoro::Task<QString> download = downloadCourseBundleArtifactToFile(
        enrollment.courseSubject, bundleHash, std::move(prefetched), enrollment.courseId, summary.onProgress);
    const QString file = co_await std::move(download);
    // The downloaded zip lives only for the import, whatever happens to it.
    const TemporaryBundleFile guard(file);
    // Name and size are read before the import, while the file is sure to exist. The entry
    // therefore stays in the summary even if the import then fails.
    const QFileInfo info(file);
    summary.downloads.append(SyncTransferLogItem{.direction = QStringLiteral("download"),
                                                 .fileName = info.fileName(),
                                                 .sizeBytes = info.size(),
                                                 .courseSubject = enrollment.courseSubject,
                                                 .remoteCourseId = enrollment.courseId,
                                                 .bundleId = std::nullopt,
                                                 .bundleVersionId = bundleVersionId,
                                                 .hash = bundleHash,
                                                 .source = QStringLiteral("student_enrollment_sync")});

    QCoro::Task<ImportedBundleCourse> import =
        importBundleCourse(file, enrollment.courseSubject, existingCourseVersionId, localTeacherId);
    const ImportedBundleCourse imported = co_await std::move(import);
    const CourseVersion &course = imported.course;
    if (imported.promptMetadata) {
        bundlepromptmetadata::applyForStudent(*database, *promptRepository, validator, course, user,
                                              *imported.promptMetadata, utcNow());
    }
    QCoro::Task<void> store = storeImportedBundle(file, course, imported.scaffoldFolder);
    co_await std::move(store);
    co_return course;
}

// Unpacks the bundle, reads contents.txt from its folder, and loads the course in two stages, a
// preview and then the real load. The folder is returned because storeImportedBundle may need it.
// Failures in either stage become a StateError with the course service's own message.
QCoro::Task<ImportedBundleCourse> EnrollmentSyncEngine::importBundleCourse(QString file, QString courseSubject,
                                                                           std::optional<qint64> existingCourseVersionId,
                                                                           qint64 ownerId)
{
    const CourseBundleService bundleService = bundles;
    QCoro::Task<ImportedCourseBundle> opened =
        bundleService.importBundleFromFile(file, courseSubject, BundleExtraction::Scaffold);
    const ImportedCourseBundle bundle = co_await std::move(opened);
    const QString &folder = bundle.folderPath;
    const QString contentsPath = QDir(folder).filePath(QStringLiteral("contents.txt"));
    const QString contents = decodeUtf8Strict(readFileBytesWithin(contentsPath), contentsPath);

    const std::shared_ptr<CourseService> courses = courseService;
    const CourseLoadPreview preview =
        courses->previewCourseLoadFromContents(contents, courseSubject, existingCourseVersionId, folder);
    // A bad preview stops here, before applyCourseLoad is called.
    if (!preview.ok) {
        throw StateError(preview.message);
    }
    // An existing id selects override and so reloads that course; without one a fresh course is
    // created for ownerId.
    QCoro::Task<CourseLoadResult> load = courses->applyCourseLoad(
        existingCourseVersionId ? CourseReloadMode::override : CourseReloadMode::fresh, preview, ownerId, false);
    const CourseLoadResult result = co_await std::move(load);
    // Both conditions are needed, since the course is dereferenced below and an ok result without
    // one would be undefined behaviour.
    if (!result.ok || !result.courseVersion) {
        throw StateError(result.message);
    }
    co_return ImportedBundleCourse{*result.courseVersion, bundle.promptMetadata, folder};
}

// The course's own source folder takes precedence; the folder the bundle was unpacked into is used
// only when the course has none or a blank one.
QCoro::Task<void> EnrollmentSyncEngine::storeImportedBundle(QString file, CourseVersion course, QString scaffoldFolder)
{
    const QString sourceFolder = course.sourcePath.value_or(QString()).trimmed();
    const std::shared_ptr<CourseArtifactService> artifacts = courseArtifacts;
    QCoro::Task<CourseArtifactManifest> store =
        artifacts->storeImportedContentBundle(file, course.id, sourceFolder.isEmpty() ? scaffoldFolder : sourceFolder);
    co_await std::move(store);
}

// Writes the two records resolveCourseSyncState reads back: the installed version and, per domain,
// the item state. The scope key and the server user must be built the same way on both sides, or
// the record is not found again. The hash is stored trimmed, as the decision compares trimmed
// values.
void EnrollmentSyncEngine::writeCourseSyncState(qint64 bundleVersionId, const QString &hash, const QString &domain,
                                                const QDateTime &changedAt, const QDateTime &syncedAt,
                                                qint64 remoteCourseId, qint64 serverUserId)
{
    secureStorage->writeInstalledCourseBundleVersion(remoteCourseId, serverUserId, bundleVersionId);
    secureStorage->writeSyncItemState(domain, serverUserId, teacherCourseScopeKey(remoteCourseId),
                                      SyncItemState{hash.trimmed(), changedAt, syncedAt});
}

void EnrollmentSyncEngine::writeStudentCourseSyncState(const QString &hash, qint64 bundleVersionId,
                                                       qint64 remoteCourseId, qint64 serverUserId)
{
    // One clock reading serves as both times, so the change never appears later or earlier than
    // the sync.
    const QDateTime now = utcNow();
    writeCourseSyncState(bundleVersionId, hash, QString::fromLatin1(kStudentBundleDomain), now, now, remoteCourseId,
                         serverUserId);
}

// A blank subject from the server never erases the local one, and an equal subject causes no
// write. Surrounding spaces do not count as a difference.
void EnrollmentSyncEngine::ensureCourseSubject(qint64 courseVersionId, const QString &subject)
{
    const QString trimmed = subject.trimmed();
    if (trimmed.isEmpty()) {
        return;
    }
    const std::optional<CourseVersion> course = database->getCourseVersionById(courseVersionId);
    if (course && course->subject.trimmed() != trimmed) {
        database->updateCourseVersionSubject(courseVersionId, trimmed);
    }
}

// Writes only when the teacher really differs, so the repeated calls during a sync cost a read and
// no needless update. An id without a course is ignored.
void EnrollmentSyncEngine::ensureCourseTeacher(qint64 courseVersionId, qint64 teacherId)
{
    const std::optional<CourseVersion> course = database->getCourseVersionById(courseVersionId);
    if (course && course->teacherId != teacherId) {
        database->updateCourseVersionTeacherId({.courseVersionId = courseVersionId, .teacherId = teacherId});
    }
}

// Merges leftover version-suffixed copies into the enrolled course of the same base name. If an
// unlinked copy's name reduces to "Algebra" and the enrollment "Algebra" is linked to course 15,
// the student's data moves to 15 and the copy is offered for clean-up.
void EnrollmentSyncEngine::repairStudentStaleDuplicateCourses(const User &user,
                                                              const std::vector<EnrollmentSummary> &all)
{
    QHash<QString, qint64> enrolledByName;
    for (const EnrollmentSummary &enrollment : all) {
        // Only enrollments with a course on this device can be merge targets. If two subjects give
        // the same key, the later one wins.
        if (const std::optional<qint64> course = database->getCourseVersionIdForRemoteCourse(enrollment.courseId)) {
            enrolledByName.insert(normalizeCourseNameKey(enrollment.courseSubject), *course);
        }
    }
    for (const CourseVersion &course : database->getAssignedCoursesForStudent(user.id)) {
        // A course with a remote link is an enrollment of its own and is never merged away, even
        // with a suffix. An unlinked course without a suffix is left alone too, as sharing a name
        // is not enough to call it a duplicate.
        if (database->getRemoteCourseId(course.id).value_or(0) >= 1 || !hasVersionSuffix(course.subject)) {
            continue;
        }
        const auto target = enrolledByName.constFind(normalizeCourseNameKey(stripVersionSuffix(course.subject)));
        // Without the second test a course could be migrated onto itself and then handed to the
        // clean-up.
        if (target == enrolledByName.constEnd() || *target == course.id) {
            continue;
        }
        database->migrateStudentCourseData(
            {.studentId = user.id, .fromCourseVersionId = course.id, .toCourseVersionId = *target});
        cleanupCourseIfOrphaned(course.id);
    }
}

// Deletes the student's data for courses whose owner is missing or is not a teacher, unless the
// course is linked to a remote one. Nothing is migrated, so that data is gone. Returns true if at
// least one course was dropped, so the caller can tell that something changed.
bool EnrollmentSyncEngine::autoApproveLegacyCoursesWithoutTeacher(qint64 studentId)
{
    bool removed = false;
    for (const CourseVersion &course : database->getAssignedCoursesForStudent(studentId)) {
        const std::optional<User> owner = database->getUserById(course.teacherId);
        if (owner && owner->role == QLatin1String("teacher")) {
            continue;
        }
        // Linked courses are spared: the sync assigns their teacher through ensureCourseTeacher.
        if (database->getRemoteCourseId(course.id).value_or(0) > 0) {
            continue;
        }
        database->deleteStudentCourseData({.studentId = studentId, .courseVersionId = course.id});
        cleanupCourseIfOrphaned(course.id);
        removed = true;
    }
    return removed;
}

// Call it only after the student's data has been moved or deleted, as all callers here do, so that
// this student's assignment no longer counts when the removal is decided.
void EnrollmentSyncEngine::cleanupCourseIfOrphaned(qint64 courseVersionId)
{
    removeCourseVersionIfUnassigned(*database, courseVersionId);
}

} // namespace corvida
