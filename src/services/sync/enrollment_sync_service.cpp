/*
 * Runs the course bundle sync for one user. The sync entry points pass the user to the engine's
 * runFrame, which turns away overlapping runs and users without a server id, holds the running
 * flag and the refresh suppression, and picks the pass. Student passes compare stored fingerprints
 * with the server's list and hand the changed and removed courses to syncStudentEnrollments;
 * teachers are sent to their own passes. Outside a run, local database changes arrive through
 * handleLocalSyncRelevantChange, which renews the stored local state unless refreshes are
 * suppressed.
 */
#include "services/sync/enrollment_sync_service_p.h"

#include "common/errors.h"

#include <algorithm>

namespace corvida {

using namespace enrollmentsync;

namespace {

// Sets the flag for its lifetime.
class RunningFlag {
public:
    // Does not look at the old value, so the caller must first test that the flag is clear. A
    // nested guard would clear the flag while the outer run still goes on.
    explicit RunningFlag(bool &flag) : m_flag(flag) { m_flag = true; }
    // Also runs when a pass throws, so a failed sync does not block later ones.
    ~RunningFlag() { m_flag = false; }
    // A copy would clear the flag at its own end, before the run is over.
    RunningFlag(const RunningFlag &) = delete;
    RunningFlag &operator=(const RunningFlag &) = delete;

private:
    bool &m_flag;
};

} // namespace


// Counts one transfer per log item and adds up their sizes: two uploads of 100 and 250 bytes are
// reported as 2 and 350.
SyncRunStats EnrollmentTransferSummary::toStats() const
{
    SyncRunStats stats;
    qint64 uploadedBytes = 0;
    for (const SyncTransferLogItem &item : uploads) {
        uploadedBytes += item.sizeBytes;
    }
    qint64 downloadedBytes = 0;
    for (const SyncTransferLogItem &item : downloads) {
        downloadedBytes += item.sizeBytes;
    }
    stats.addUploaded(uploads.size(), uploadedBytes);
    stats.addDownloaded(downloads.size(), downloadedBytes);
    return stats;
}

// ---- the engine

EnrollmentSyncEngine::EnrollmentSyncEngine(std::shared_ptr<ArtifactSyncApiService> artifactSyncApi_,
                                           std::shared_ptr<CourseArtifactService> courseArtifacts_,
                                           std::shared_ptr<CourseService> courseService_,
                                           std::shared_ptr<AppDatabase> database_,
                                           std::shared_ptr<MarketplaceApiService> marketplaceApi_,
                                           std::shared_ptr<PromptRepository> promptRepository_,
                                           std::shared_ptr<SecureStorageService> secureStorage_,
                                           std::function<QDateTime()> now_)
    : artifactSyncApi(std::move(artifactSyncApi_)),
      courseArtifacts(std::move(courseArtifacts_)),
      courseService(std::move(courseService_)),
      database(std::move(database_)),
      marketplaceApi(std::move(marketplaceApi_)),
      promptRepository(std::move(promptRepository_)),
      secureStorage(std::move(secureStorage_)),
      now(now_ ? std::move(now_) : [] { return QDateTime::currentDateTimeUtc(); }),
      localState(*database, *secureStorage, [this] { return utcNow(); }),
      teacherHashes(*database, *courseArtifacts, *secureStorage, [this] { return utcNow(); })
{
}

// The user and the items are taken by value because a coroutine can still be suspended after the
// caller's arguments are gone. The passes get `summary` by reference, which holds because it lives
// in this frame until they have finished.
QCoro::Task<SyncRunStats> EnrollmentSyncEngine::runFrame(RunKind kind, User user,
                                                         std::vector<ArtifactState1Item> items,
                                                         SyncProgressCallback onProgress)
{
    // A second call during a run gets empty stats at once; it neither waits nor fails. Nothing
    // suspends between this test and the setting of the flag, so two calls on one thread cannot
    // both get through.
    if (running || user.remoteUserId.value_or(0) <= 0) {
        co_return SyncRunStats{};
    }
    // Taken before any request, so the one-minute throttle counts from the start of a run and not
    // from its end. The canonical run neither reads nor writes the throttle and needs no time.
    const QDateTime runTime = kind == RunKind::canonical ? QDateTime() : utcNow();
    EnrollmentTransferSummary summary;
    summary.onProgress = std::move(onProgress);
    {
        const RunningFlag runningFlag(running);
        // The passes write to the database themselves. While the depth is above 0,
        // handleLocalSyncRelevantChange ignores such writes, so they do not each set off a refresh
        // halfway through the run.
        const EnrollmentSyncService::RefreshSuppression suppressed(suppressionDepth);
        switch (kind) {
        case RunKind::timer: {
            QCoro::Task<void> body = runTimerBody(user, runTime, summary);
            co_await std::move(body);
            break;
        }
        case RunKind::forcePull: {
            QCoro::Task<void> body = runForcePullBody(user, runTime, summary);
            co_await std::move(body);
            break;
        }
        case RunKind::canonical: {
            QCoro::Task<void> body = runCanonicalBody(user, std::move(items), summary);
            co_await std::move(body);
            break;
        }
        case RunKind::studentRemovals: {
            QCoro::Task<void> body = removeStudentCoursesGoneFromServer(user);
            co_await std::move(body);
            break;
        }
        }
    }
    // Reached only when the pass finished. An exception leaves through the block above, which
    // releases both guards, and no stats are returned.
    const SyncRunStats stats = summary.toStats();
    co_return stats;
}

QCoro::Task<void> EnrollmentSyncEngine::runTimerBody(User user, QDateTime runTime, EnrollmentTransferSummary &summary)
{
    // The gate below reads the stored digest and does not compute a fresh one, so after an
    // approval the state must be stored again first. The change hook cannot do it, as refreshes
    // are suppressed during a run.
    if (user.role == kStudentRole && autoApproveLegacyCoursesWithoutTeacher(user.id)) {
        localState.refreshStoredLocalState2(user);
    }
    QCoro::Task<void> category = runCategoryIfDue(CategoryBody::stateGate, categoryForRole(user.role), false, runTime,
                                                  user, summary);
    co_await std::move(category);
}

QCoro::Task<void> EnrollmentSyncEngine::runForcePullBody(User user, QDateTime runTime,
                                                         EnrollmentTransferSummary &summary)
{
    const QString category = categoryForRole(user.role);
    // Clearing comes before the refresh below, which stores a digest under the same student
    // category; the other order could wipe what was just written. The server id can be read
    // directly because runFrame has already rejected users without one.
    secureStorage->clearSyncDomainState(category, *user.remoteUserId);
    if (user.role == kStudentRole && autoApproveLegacyCoursesWithoutTeacher(user.id)) {
        localState.refreshStoredLocalState2(user);
    }
    // Forcing skips only the throttle test. A completed pull still records its run time, so a
    // timer run within the next minute is passed over.
    QCoro::Task<void> pull = runCategoryIfDue(CategoryBody::forcePull, category, true, runTime, user, summary);
    co_await std::move(pull);
}

QCoro::Task<void> EnrollmentSyncEngine::runCategoryIfDue(CategoryBody body, QString category, bool force,
                                                         QDateTime runTime, User user,
                                                         EnrollmentTransferSummary &summary)
{
    const qint64 serverUserId = *user.remoteUserId;
    if (!force) {
        // With a last run at 12:00:00, a run at 12:00:59 is skipped and one at 12:01:00 goes
        // ahead. A category that has no recorded run is due at once.
        const std::optional<QDateTime> lastRun = secureStorage->readSyncRunAt(category, serverUserId);
        // A stored time in the future also counts as less than a minute ago.
        if (lastRun && lastRun->toUTC().msecsTo(runTime) < 60 * 1000) {
            co_return;
        }
    }
    const bool teacher = user.role == kTeacherRole;
    // The state gate may end after a single digest request, while the force pull goes straight to
    // the full list.
    if (body == CategoryBody::stateGate) {
        QCoro::Task<void> pass =
            teacher ? syncTeacherIfState2Mismatch(user, summary) : syncStudentIfState2Mismatch(user, summary);
        co_await std::move(pass);
    } else {
        QCoro::Task<void> pass = teacher ? forcePullTeacher(user, summary) : forcePullStudent(user, summary);
        co_await std::move(pass);
    }
    // Only a completed pass moves the throttle: a failed one is tried again at the next tick.
    secureStorage->writeSyncRunAt(category, serverUserId, runTime);
}

QCoro::Task<void> EnrollmentSyncEngine::syncStudentIfState2Mismatch(User user, EnrollmentTransferSummary &summary)
{
    const qint64 serverUserId = *user.remoteUserId;
    const QString category = QString::fromLatin1(kStudentCategory);
    // The local shared pointer keeps the API object alive in this frame while its requests are
    // pending.
    const std::shared_ptr<ArtifactSyncApiService> api = artifactSyncApi;
    // Limited to course bundles because the local digest is built from "course_bundle" entries
    // only. A digest over more classes could not be compared with it.
    QCoro::Task<QString> remoteTask = api->getState2(QString::fromLatin1(kCourseBundleClass));
    const QString remoteState2 = co_await std::move(remoteTask);
    // Without a stored digest this is "", which differs from any digest text the server returns,
    // so the pass goes on to compare the lists.
    const QString localState2 = secureStorage->readLocalSyncState2(category, serverUserId).value_or(QString()).trimmed();
    if (remoteState2 == localState2) {
        co_return;
    }

    QCoro::Task<ArtifactState1Result> listTask =
        api->getState1(ArtifactState1Filter{.artifactClass = QString::fromLatin1(kCourseBundleClass)});
    const ArtifactState1Result listed = co_await std::move(listTask);
    const std::vector<ArtifactState1Item> &items = listed.items;
    const EnrollmentFingerprints stored = localState.readStoredLocalState1Fingerprints(category, serverUserId);
    const EnrollmentFingerprints remote = buildRemoteStudentEnrollmentArtifactFingerprints(items);
    // Say courses 7 and 9 are stored and the server lists 7 with a new hash and 12. Then 7 and 12
    // are changed, 12 because nothing is stored for it, and 9 ends up in `removed`.
    const std::vector<ArtifactState1Item> changed =
        filterChangedState1Items(items, state1ItemScopeKey, studentServerItemFingerprint, stored);
    const std::vector<qint64> removed = extractRemovedRemoteCourseIds(stored, remote);
    // The digests differ although no single course does, so the stored digest and the stored
    // fingerprints contradict each other. The exception also leaves runCategoryIfDue before the
    // run time is written, so the throttle does not delay the next attempt.
    if (changed.empty() && removed.empty()) {
        throw StateError(QStringLiteral("Stored student enrollment sync state drifted from canonical local state1. "
                                        "Sync-time repair is not allowed."));
    }

    const std::shared_ptr<MarketplaceApiService> marketplace = marketplaceApi;
    QCoro::Task<std::vector<EnrollmentSummary>> enrollmentsTask = marketplace->listEnrollments();
    const std::vector<EnrollmentSummary> enrollments = co_await std::move(enrollmentsTask);
    const std::vector<EnrollmentSummary> all = resolveEnrollmentsFromArtifacts(items, enrollments);
    // Resolved against `all` and not against the raw enrollments, so the changed entries build on
    // those already matched, including teacher ids taken from the artifacts.
    const std::vector<EnrollmentSummary> changedEnrollments = resolveEnrollmentsFromArtifacts(changed, all);
    QCoro::Task<void> pass =
        syncStudentEnrollments(all, user, changedEnrollments, serverUserId, removed, summary, false);
    co_await std::move(pass);
}

// Asks for no digest and no artifact list. The enrollment list serves as both the full and the
// changed set, so every enrollment is handed on even when its hash is the same as before. Stored
// fingerprints serve only to find the removed courses.
QCoro::Task<void> EnrollmentSyncEngine::forcePullStudent(User user, EnrollmentTransferSummary &summary)
{
    const qint64 serverUserId = *user.remoteUserId;
    const std::shared_ptr<MarketplaceApiService> marketplace = marketplaceApi;
    QCoro::Task<std::vector<EnrollmentSummary>> enrollmentsTask = marketplace->listEnrollments();
    const std::vector<EnrollmentSummary> enrollments = co_await std::move(enrollmentsTask);
    const EnrollmentFingerprints stored =
        localState.readStoredLocalState1Fingerprints(QString::fromLatin1(kStudentCategory), serverUserId);
    // The removal check looks at keys alone, so a map built from enrollments does as well here as
    // one built from artifact items.
    const std::vector<qint64> removed =
        extractRemovedRemoteCourseIds(stored, buildRemoteStudentEnrollmentPayloadFingerprints(enrollments));
    QCoro::Task<void> pass = syncStudentEnrollments(enrollments, user, enrollments, serverUserId, removed, summary, true);
    co_await std::move(pass);
}

// Works from items the caller has already fetched, so there is neither a digest gate nor a
// throttle.
QCoro::Task<void> EnrollmentSyncEngine::runCanonicalBody(User user, std::vector<ArtifactState1Item> items,
                                                         EnrollmentTransferSummary &summary)
{
    // The caller's list may hold other artifact classes. The change filter below tests only scope
    // key and fingerprint, so foreign items have to go before it runs.
    std::erase_if(items, [](const ArtifactState1Item &item) {
        return item.artifactClass != QLatin1String(kCourseBundleClass);
    });
    // Gives a fixed processing order whatever order the items came in. The ids compare as text, so
    // "course_bundle:10" comes before "course_bundle:9". Items with equal ids keep their order,
    // which preserves the rule that the later one wins in the fingerprint map.
    std::stable_sort(items.begin(), items.end(), [](const ArtifactState1Item &a, const ArtifactState1Item &b) {
        return QStringView(a.artifactId).compare(QStringView(b.artifactId)) < 0;
    });
    const qint64 serverUserId = *user.remoteUserId;
    if (user.role == kTeacherRole) {
        QCoro::Task<void> pass = syncTeacherCoursesFromCanonicalState1(std::move(items), user, serverUserId, summary);
        co_await std::move(pass);
        co_return;
    }
    const EnrollmentFingerprints stored =
        localState.readStoredLocalState1Fingerprints(QString::fromLatin1(kStudentCategory), serverUserId);
    const EnrollmentFingerprints remote = buildRemoteStudentEnrollmentArtifactFingerprints(items);
    const std::vector<ArtifactState1Item> changed =
        filterChangedState1Items(items, state1ItemScopeKey, studentServerItemFingerprint, stored);
    const std::vector<qint64> removed = extractRemovedRemoteCourseIds(stored, remote);
    // An ordinary outcome here, unlike in the gated pass: no digest was found to differ
    // beforehand, so finding no change is no contradiction.
    if (changed.empty() && removed.empty()) {
        co_return;
    }
    std::vector<EnrollmentSummary> all;
    // With no items left only removals can remain, and those need no enrollment data. The request
    // is then saved, and both enrollment lists stay empty.
    if (!items.empty()) {
        const std::shared_ptr<MarketplaceApiService> marketplace = marketplaceApi;
        QCoro::Task<std::vector<EnrollmentSummary>> enrollmentsTask = marketplace->listEnrollments();
        const std::vector<EnrollmentSummary> enrollments = co_await std::move(enrollmentsTask);
        all = resolveEnrollmentsFromArtifacts(items, enrollments);
    }
    const std::vector<EnrollmentSummary> changedEnrollments = resolveEnrollmentsFromArtifacts(changed, all);
    QCoro::Task<void> pass =
        syncStudentEnrollments(all, user, changedEnrollments, serverUserId, removed, summary, false);
    co_await std::move(pass);
}

// Pairs the items with enrollments through matchCourseBundleArtifacts and lets the callback settle
// the teacher id of each pair. The input list is const, so an adjusted teacher id shows up only in
// the returned entries.
std::vector<EnrollmentSummary> resolveEnrollmentsFromArtifacts(const std::vector<ArtifactState1Item> &items,
                                                               const std::vector<EnrollmentSummary> &enrollments)
{
    return matchCourseBundleArtifacts(
        items, enrollments, "student enrollment", [](const ArtifactState1Item &item, EnrollmentSummary &enrollment) {
            // Only two known ids can conflict. Item teacher 5 against enrollment teacher 8 throws
            // and ends the pass; item teacher 0 leaves the 8 in place; item teacher 5 with
            // enrollment teacher 0 sets the enrollment to 5.
            if (item.teacherUserId > 0 && enrollment.teacherId > 0 && item.teacherUserId != enrollment.teacherId) {
                throw StateError(QStringLiteral("Course bundle artifact %1 teacher id mismatch. artifact=%2 enrollment=%3")
                                     .arg(item.artifactId, QString::number(item.teacherUserId),
                                          QString::number(enrollment.teacherId)));
            }
            if (item.teacherUserId >= 1) {
                enrollment.teacherId = item.teacherUserId;
            }
        });
}

// ---- the service

EnrollmentSyncService::EnrollmentSyncService(std::shared_ptr<ArtifactSyncApiService> artifactSyncApi,
                                             std::shared_ptr<CourseArtifactService> courseArtifacts,
                                             std::shared_ptr<CourseService> courseService,
                                             std::shared_ptr<AppDatabase> database,
                                             std::shared_ptr<MarketplaceApiService> marketplaceApi,
                                             std::shared_ptr<PromptRepository> promptRepository,
                                             std::shared_ptr<SecureStorageService> secureStorage, Options options)
    : m_engine(std::make_shared<EnrollmentSyncEngine>(std::move(artifactSyncApi), std::move(courseArtifacts),
                                                      std::move(courseService), std::move(database),
                                                      std::move(marketplaceApi), std::move(promptRepository),
                                                      std::move(secureStorage), std::move(options.now)))
{
    // Set afterwards because the engine's constructor does not take it. Only `options.now` was
    // moved out above, so this member still holds its value.
    m_engine->courseRemovals = std::move(options.courseRemovals);
}

EnrollmentSyncService::~EnrollmentSyncService()
{
    // Running coroutines hold their own pointer to the engine, so it can outlive the service. The
    // mark is how the engine can tell that its service is gone.
    if (m_engine) {
        m_engine->retired = true;
    }
}

QCoro::Task<SyncRunStats> EnrollmentSyncService::syncIfReady(User user)
{
    // The coroutine holds the engine itself and does not use `this` after this line, so a run can
    // finish even if the service is destroyed while it is suspended.
    const std::shared_ptr<EnrollmentSyncEngine> engine = m_engine;
    QCoro::Task<SyncRunStats> run = engine->runFrame(EnrollmentSyncEngine::RunKind::timer, std::move(user), {});
    const SyncRunStats stats = co_await std::move(run);
    co_return stats;
}

QCoro::Task<SyncRunStats> EnrollmentSyncService::removeCoursesGoneFromServer(User user)
{
    // Teachers are turned away before runFrame, so the call does not touch the running flag.
    if (user.role != kStudentRole) {
        co_return SyncRunStats{};
    }
    const std::shared_ptr<EnrollmentSyncEngine> engine = m_engine;
    // This kind bypasses runCategoryIfDue. It can run within a minute of a timer sync, and it does
    // not postpone the next one.
    QCoro::Task<SyncRunStats> run =
        engine->runFrame(EnrollmentSyncEngine::RunKind::studentRemovals, std::move(user), {});
    const SyncRunStats stats = co_await std::move(run);
    co_return stats;
}

QCoro::Task<SyncRunStats> EnrollmentSyncService::syncFromCanonicalState1(User user,
                                                                         std::vector<ArtifactState1Item> items,
                                                                         SyncProgressCallback onProgress)
{
    const std::shared_ptr<EnrollmentSyncEngine> engine = m_engine;
    QCoro::Task<SyncRunStats> run = engine->runFrame(EnrollmentSyncEngine::RunKind::canonical, std::move(user),
                                                     std::move(items), std::move(onProgress));
    const SyncRunStats stats = co_await std::move(run);
    co_return stats;
}

// Empty stats do not prove that the pull took place: runFrame returns the same when another run is
// active or the user has no server id.
QCoro::Task<SyncRunStats> EnrollmentSyncService::forcePullFromServer(User user, SyncProgressCallback onProgress)
{
    const std::shared_ptr<EnrollmentSyncEngine> engine = m_engine;
    QCoro::Task<SyncRunStats> run =
        engine->runFrame(EnrollmentSyncEngine::RunKind::forcePull, std::move(user), {}, std::move(onProgress));
    const SyncRunStats stats = co_await std::move(run);
    co_return stats;
}

QCoro::Task<ArtifactState1Result> EnrollmentSyncService::readCanonicalRemoteState1() const
{
    const std::shared_ptr<ArtifactSyncApiService> api = m_engine->artifactSyncApi;
    // No class filter is set, so the result can hold more than course bundles; the canonical run
    // drops the others itself.
    QCoro::Task<ArtifactState1Result> list = api->getState1();
    const ArtifactState1Result result = co_await std::move(list);
    co_return result;
}

QCoro::Task<QString> EnrollmentSyncService::readCanonicalRemoteState2() const
{
    const std::shared_ptr<ArtifactSyncApiService> api = m_engine->artifactSyncApi;
    // Asked for without a class, unlike the digest in syncStudentIfState2Mismatch, so it must not
    // be compared with the stored student digest.
    QCoro::Task<QString> digest = api->getState2();
    const QString state2 = co_await std::move(digest);
    co_return state2;
}

VisibleArtifactHashes EnrollmentSyncService::buildCanonicalVisibleArtifactHashes(const User &user) const
{
    return m_engine->localState.buildCanonicalVisibleArtifactHashes(user);
}

QCoro::Task<void> EnrollmentSyncService::refreshStoredLocalState2(User user) const
{
    const std::shared_ptr<EnrollmentSyncEngine> engine = m_engine;
    QCoro::Task<void> refresh = engine->refreshLocalState2(std::move(user));
    co_await std::move(refresh);
}

QCoro::Task<void> EnrollmentSyncService::repairTeacherEnrollmentScaffoldsFromServer(User user) const
{
    const std::shared_ptr<EnrollmentSyncEngine> engine = m_engine;
    QCoro::Task<void> repair = engine->repairTeacherEnrollmentScaffoldsFromServer(std::move(user));
    co_await std::move(repair);
}

// Takes local user ids, not server ids. Student state is stored before this returns, while a
// teacher's refresh is only scheduled, so a caller cannot count on teacher state being current
// afterwards.
void EnrollmentSyncService::refreshStoredLocalState2ForLocalUsers(const std::vector<qint64> &localUserIds) const
{
    QSet<qint64> done;
    for (const qint64 id : localUserIds) {
        if (id < 1 || done.contains(id)) {
            continue;
        }
        // Recorded before the lookup, so a repeated id costs nothing even when the user does not
        // exist.
        done.insert(id);
        const std::optional<User> user = m_engine->database->getUserById(id);
        // Local sync state is kept per server user id, so a purely local user has nothing to store
        // it under.
        if (!user || user->remoteUserId.value_or(0) <= 0) {
            continue;
        }
        if (user->role == kTeacherRole) {
            // The stand-in a student's install makes for the course's remote
            // teacher never uploads from this device: its state would mean
            // preparing that teacher's upload bundle for nothing.
            if (!UserQueries::isPlaceholderUser(*user)) {
                m_engine->scheduleTeacherRefresh(user->id);
            }
        } else {
            m_engine->localState.refreshStoredLocalState2(*user);
        }
    }
}

void EnrollmentSyncService::handleLocalSyncRelevantChange(const SyncRelevantChange &change) const
{
    // Changes that arrive while suppressed are dropped and not queued. Whoever holds the
    // suppression has to refresh the state afterwards if it matters.
    if (*m_engine->suppressionDepth > 0 || change.isEmpty()) {
        return;
    }
    refreshStoredLocalState2ForLocalUsers(change.userIds());
}

void EnrollmentSyncService::recordStudentMarketplaceDownload(const QString &bundleHash, qint64 bundleVersionId,
                                                             const User &user, qint64 remoteCourseId) const
{
    // Both ids must be real because they form the key under which the course state is recorded.
    // Otherwise the call does nothing and reports nothing.
    const qint64 serverUserId = user.remoteUserId.value_or(0);
    if (user.role != kStudentRole || serverUserId <= 0 || remoteCourseId <= 0) {
        return;
    }
    // The download has to be recorded before the refresh, which recomputes fingerprints and digest
    // from the recorded course states. In the reverse order the stored state would still describe
    // the previous bundle.
    m_engine->writeStudentCourseSyncState(bundleHash, bundleVersionId, remoteCourseId, serverUserId);
    m_engine->localState.refreshStoredLocalState2(user);
}

QCoro::Task<CourseVersion> EnrollmentSyncService::pullLatestTeacherCourse(CourseVersion courseVersion, User user)
{
    const std::shared_ptr<EnrollmentSyncEngine> engine = m_engine;
    QCoro::Task<CourseVersion> pull = engine->pullLatestTeacherCourse(std::move(courseVersion), std::move(user));
    const CourseVersion imported = co_await std::move(pull);
    co_return imported;
}

// Takes the hash and the user by value, unlike its student counterpart, because this is a
// coroutine and may resume after the caller's arguments are gone.
QCoro::Task<void> EnrollmentSyncService::recordTeacherMarketplaceUpload(QString bundleHash, qint64 bundleVersionId,
                                                                        User user, qint64 serverCourseId)
{
    const std::shared_ptr<EnrollmentSyncEngine> engine = m_engine;
    QCoro::Task<void> record =
        engine->recordTeacherMarketplaceUpload(std::move(bundleHash), bundleVersionId, std::move(user), serverCourseId);
    co_await std::move(record);
}

// A depth and not a flag, so suppressions can nest: a run inside a caller's own suppression takes
// the depth from 1 to 2 and back to 1, and refreshes resume only at 0. The pointer must not be
// null. Sharing it lets the guard outlive the engine.
EnrollmentSyncService::RefreshSuppression::RefreshSuppression(std::shared_ptr<int> depth) : m_depth(std::move(depth))
{
    ++*m_depth;
}

// Moving empties the source pointer, so the one increment is matched by a single decrement, made
// by whichever guard holds the pointer last.
EnrollmentSyncService::RefreshSuppression::RefreshSuppression(RefreshSuppression &&other) noexcept
    : m_depth(std::move(other.m_depth))
{
}

EnrollmentSyncService::RefreshSuppression::~RefreshSuppression()
{
    if (m_depth) {
        --*m_depth;
    }
}

// Lasts as long as the returned object. A caller that does not keep it ends the suppression at
// once.
EnrollmentSyncService::RefreshSuppression EnrollmentSyncService::suppressLocalState2Refresh() const
{
    return RefreshSuppression(m_engine->suppressionDepth);
}

bool EnrollmentSyncService::isRunning() const
{
    return m_engine->running;
}

int EnrollmentSyncService::suppressionDepth() const
{
    // Counts the suppression of an active run as well as those held by callers, so a value above 0
    // does not by itself mean that a sync is running.
    return *m_engine->suppressionDepth;
}

} // namespace corvida
