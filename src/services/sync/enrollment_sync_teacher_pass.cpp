// The teacher's side of the enrollment sync: the teacher category (server
// courses linked to local versions, owned, scaffolded with their enrolled
// students and pulled when the server bundle changed), the import of a
// server bundle over a teacher's course version, the teacher-home actions
// (pull the latest bundle of one course, record a finished upload), and the
// re-storing of a teacher's local state.

#include "services/sync/enrollment_sync_service_p.h"

#include "common/async.h"
#include "common/errors.h"
#include "common/outside_waits.h"
#include "services/course/bundle_prompt_metadata.h"
#include "services/sync/teacher_marketplace_upload_service.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <tuple>

namespace corvida {

using namespace enrollmentsync;

namespace {

QString teacherUploadDomain()
{
    return QString::fromLatin1(kTeacherUploadDomain);
}

QString teacherCategory()
{
    return QString::fromLatin1(kTeacherCategory);
}

// The teacher's side of one course's sync decision: a course whose local
// edits are not uploaded yet is left alone, or reported as a conflict when
// the server moved past the installed bundle, except on a device's first run.
class TeacherCourseSteps final : public RemoteCourseSyncSteps {
public:
    // Stores references to the engine, the item, the teacher and the summary, so all four must
    // outlive this object and the tasks it starts. The pull loop meets this by awaiting each
    // course's decision within the iteration that built the steps.
    TeacherCourseSteps(EnrollmentSyncEngine &engine, const TeacherPullItem &item, const User &teacher,
                       qint64 serverUserId, bool firstRun, std::optional<QString> prefetched,
                       EnrollmentTransferSummary &summary)
        : m_engine(engine), m_item(item), m_teacher(teacher), m_serverUserId(serverUserId), m_firstRun(firstRun),
          m_prefetched(std::move(prefetched)), m_summary(summary)
    {
    }

    // Imports the item's bundle over the given local version. The prefetched path is passed as a
    // copy, so the member still holds it afterwards.
    QCoro::Task<CourseVersion> importCourse(std::optional<qint64> existingCourseVersionId) override
    {
        QCoro::Task<CourseVersion> import = m_engine.downloadAndImportTeacherCourse(
            m_item.bundleHash, m_item.bundleVersionId, m_item.remoteCourse.subject, m_teacher, existingCourseVersionId,
            m_item.remoteCourse.courseId, m_serverUserId, m_summary, m_prefetched);
        const CourseVersion course = co_await std::move(import);
        co_return course;
    }

    // Decides between a conflict, leaving the course alone, and importing over it. With edits not
    // uploaded yet and bundle 5 on the server, an installed bundle 4 throws, while an installed
    // bundle 5 returns the course untouched. Without such edits the import runs over the same
    // local id.
    QCoro::Task<CourseVersion> replaceCourse(CourseVersion course, QString localHash, std::optional<qint64> installed,
                                             std::optional<SyncItemState> itemState) override
    {
        // On a first run, or when no installed bundle is known, there is nothing to weigh the
        // local edits against, so the server's bundle is imported without the conflict check.
        if (!m_firstRun && installed) {
            const bool unsynced = hasUnsyncedLocalCourseChanges(localHash, itemState);
            if (unsynced && *installed < m_item.bundleVersionId) {
                throw StateError(QStringLiteral("Teacher bundle sync conflict for \"%1\". Server has a newer course "
                                                "bundle, which may include prompt or profile changes. Pull latest "
                                                "server bundle before uploading local changes.")
                                     .arg(m_item.remoteCourse.subject));
            }
            // Reached with edits only when the installed bundle is at least as new as the
            // server's. Returning here writes no sync state, so the edits still count as not
            // uploaded on the next run.
            if (unsynced) {
                co_return course;
            }
        }
        // Passing the id of the present course makes the import target that local version instead
        // of leaving the choice open.
        QCoro::Task<CourseVersion> import = importCourse(course.id);
        const CourseVersion replaced = co_await std::move(import);
        co_return replaced;
    }

    // Nothing is downloaded for a kept course. Its local hash is recorded as synced with the
    // item's bundle version, which moves the stored version forward even though the content stays.
    QCoro::Task<void> keepCourse(CourseVersion, QString localHash, std::optional<qint64>,
                                 std::optional<SyncItemState> itemState) override
    {
        m_engine.markTeacherCourseSyncStateSynced(localHash, m_item.bundleVersionId, m_item.remoteCourse.courseId,
                                                  m_serverUserId, itemState);
        co_return;
    }

    // The hash comes from the engine's teacher hash helper, which is given the stored item state
    // along with the course. The result is optional, so a course can end up without a hash.
    QCoro::Task<std::optional<QString>> readLocalHash(CourseVersion course, std::optional<qint64>,
                                                      std::optional<SyncItemState> itemState) override
    {
        const TeacherCourseSyncHash &hashes = m_engine.teacherHashes;
        QCoro::Task<std::optional<QString>> reading = hashes.readTeacherCourseSyncHash(
            course, m_item.remoteCourse.courseId, m_serverUserId, std::move(itemState), m_teacher);
        const std::optional<QString> hash = co_await std::move(reading);
        co_return hash;
    }

    // Accepts an existing link as it stands, without looking at the installed version or the item
    // state.
    QCoro::Task<bool> shouldTrustLinkedCourse(CourseVersion, std::optional<qint64>, std::optional<SyncItemState>) override
    {
        co_return true;
    }

private:
    EnrollmentSyncEngine &m_engine;
    // Refers to an element of the pull list, so that list must not grow or be reordered while the
    // steps are in use.
    const TeacherPullItem &m_item;
    const User &m_teacher;
    qint64 m_serverUserId;
    bool m_firstRun;
    std::optional<QString> m_prefetched;
    EnrollmentTransferSummary &m_summary;
};

// Resumes the awaiting coroutine from the event loop.
struct NextEventLoopTurn {
    // Reporting not ready forces a real suspension, so the code after the await never runs inside
    // the call that scheduled it.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const { detail::resumeLater(handle); }
    void await_resume() const noexcept {}
};

// Body of a scheduled refresh. The shared pointer parameter lives in the coroutine frame and keeps
// the engine alive until the refresh ends, even if its other owners let go during the wait.
QCoro::Task<void> runScheduledTeacherRefresh(std::shared_ptr<EnrollmentSyncEngine> engine, qint64 teacherId)
{
    NextEventLoopTurn later;
    co_await later;
    // Cleared before the checks below, so that an early return does not block later requests for
    // this teacher, and a change arriving while the refresh is running can schedule a new one.
    engine->scheduledTeacherRefreshes.remove(teacherId);
    // At the application's end the refresh is left to the next start, as
    // when the service is gone.
    if (engine->retired || outsideWaitsCut()) {
        co_return;
    }
    // A run or a pull under way re-stores at its own end.
    if (*engine->suppressionDepth > 0) {
        co_return;
    }
    // The account is read again because it may have been removed, merged into another one or given
    // another role between the scheduling and this turn.
    const std::optional<User> teacher = engine->database->getUserById(teacherId);
    if (!teacher || teacher->role != kTeacherRole) {
        co_return;
    }
    QCoro::Task<void> refresh = engine->refreshLocalState2(*teacher);
    co_await std::move(refresh);
}

} // namespace

// ---- the teacher category and its entry points

QCoro::Task<void> EnrollmentSyncEngine::syncTeacherIfState2Mismatch(User user, EnrollmentTransferSummary &summary)
{
    // The caller must pass a user with a remote id, since it is dereferenced here without a check.
    const qint64 serverUserId = *user.remoteUserId;
    // The local shared pointer keeps the service alive across the awaits below, independently of
    // the engine's member.
    const std::shared_ptr<ArtifactSyncApiService> api = artifactSyncApi;
    QCoro::Task<QString> remoteTask = api->getState2(QString::fromLatin1(kCourseBundleClass));
    const QString remoteState2 = co_await std::move(remoteTask);
    // A device with no stored state reads as empty here, so it differs from a non-empty server
    // state and goes on to the item comparison.
    const QString localState2 =
        secureStorage->readLocalSyncState2(teacherCategory(), serverUserId).value_or(QString()).trimmed();
    // The compared state was requested for the course bundle class, so a match says nothing about
    // enrollments. They are fetched and applied anyway, and the local state is then stored again.
    if (remoteState2 == localState2) {
        QCoro::Task<void> scaffolds = repairTeacherEnrollmentScaffoldsFromServer(user);
        co_await std::move(scaffolds);
        QCoro::Task<void> refresh = refreshLocalState2(user);
        co_await std::move(refresh);
        co_return;
    }

    QCoro::Task<ArtifactState1Result> listTask =
        api->getState1(ArtifactState1Filter{.artifactClass = QString::fromLatin1(kCourseBundleClass)});
    const ArtifactState1Result listed = co_await std::move(listTask);
    const std::vector<ArtifactState1Item> &items = listed.items;
    // The stored fingerprints are the baseline for both directions: items that differ from them
    // are changed, and courses they hold that the server list lacks are removed.
    const EnrollmentFingerprints stored = localState.readStoredLocalState1Fingerprints(teacherCategory(), serverUserId);
    const std::vector<ArtifactState1Item> changed =
        filterChangedState1Items(items, state1ItemScopeKey, teacherServerItemFingerprint, stored);
    const std::vector<qint64> removed =
        extractRemovedRemoteCourseIds(stored, buildRemoteTeacherCourseArtifactFingerprints(items));
    // The overall states differ, so something must explain it: a changed item, a removed course,
    // or a stored entry for a course that exists only locally. If none does, the stored state
    // contradicts itself and the run stops instead of overwriting it.
    if (changed.empty() && removed.empty() && !hasLocalOnlyTeacherCourseDiff(stored)) {
        throw StateError(QStringLiteral("Stored teacher sync state drifted from canonical local state1. "
                                        "Sync-time repair is not allowed."));
    }

    const std::shared_ptr<MarketplaceApiService> marketplace = marketplaceApi;
    QCoro::Task<std::vector<TeacherCourseSummary>> coursesTask = marketplace->listTeacherCourses();
    const std::vector<TeacherCourseSummary> courses = co_await std::move(coursesTask);
    // The complete list is needed besides the changed one, because links, ownership and subjects
    // are reconciled for all listed courses and not just for those to be pulled.
    std::vector<TeacherCourseSummary> all = resolveTeacherCoursesFromArtifacts(items, courses);
    QCoro::Task<std::vector<TeacherEnrollmentSummary>> enrollmentsTask = marketplace->listTeacherEnrollments();
    std::vector<TeacherEnrollmentSummary> enrollments = co_await std::move(enrollmentsTask);
    // Resolved against the full list, so this must happen before that list is moved into the pass
    // below.
    std::vector<TeacherCourseSummary> changedCourses = resolveTeacherCoursesFromArtifacts(changed, all);
    QCoro::Task<void> pass = syncTeacherCourses(std::move(changedCourses), user, std::move(all), serverUserId, removed,
                                                summary, std::move(enrollments), false);
    co_await std::move(pass);
}

// Skips the comparison of overall states and the filter for changed items, and hands all listed
// courses to the pass. Like the mismatch check, it needs a user whose remote id is set.
QCoro::Task<void> EnrollmentSyncEngine::forcePullTeacher(User user, EnrollmentTransferSummary &summary)
{
    const qint64 serverUserId = *user.remoteUserId;
    const std::shared_ptr<MarketplaceApiService> marketplace = marketplaceApi;
    QCoro::Task<std::vector<TeacherCourseSummary>> coursesTask = marketplace->listTeacherCourses();
    std::vector<TeacherCourseSummary> courses = co_await std::move(coursesTask);
    // No artifact list is fetched on this path, so removed courses are found by comparing the
    // stored fingerprints with ones built from the course listing itself.
    const EnrollmentFingerprints stored = localState.readStoredLocalState1Fingerprints(teacherCategory(), serverUserId);
    const std::vector<qint64> removed =
        extractRemovedRemoteCourseIds(stored, buildRemoteTeacherCoursePayloadFingerprints(courses));
    QCoro::Task<std::vector<TeacherEnrollmentSummary>> enrollmentsTask = marketplace->listTeacherEnrollments();
    std::vector<TeacherEnrollmentSummary> enrollments = co_await std::move(enrollmentsTask);
    // The same list serves as the courses to pull and as the full set, hence the two copies. The
    // final flag has the bundles downloaded together before the first import.
    QCoro::Task<void> pass =
        syncTeacherCourses(courses, user, courses, serverUserId, removed, summary, std::move(enrollments), true);
    co_await std::move(pass);
}

// Variant for a caller that already holds the server's item list, so neither the overall state nor
// the items are requested again. Finding no difference is a normal outcome here and does not
// throw.
QCoro::Task<void> EnrollmentSyncEngine::syncTeacherCoursesFromCanonicalState1(std::vector<ArtifactState1Item> items,
                                                                              User teacher, qint64 serverUserId,
                                                                              EnrollmentTransferSummary &summary)
{
    const EnrollmentFingerprints stored = localState.readStoredLocalState1Fingerprints(teacherCategory(), serverUserId);
    const std::vector<ArtifactState1Item> changed =
        filterChangedState1Items(items, state1ItemScopeKey, teacherServerItemFingerprint, stored);
    const std::vector<qint64> removed =
        extractRemovedRemoteCourseIds(stored, buildRemoteTeacherCourseArtifactFingerprints(items));

    const std::shared_ptr<MarketplaceApiService> marketplace = marketplaceApi;
    std::vector<TeacherCourseSummary> all;
    // With no items there is nothing to resolve, so the course listing is skipped. The removed ids
    // can still be non-empty then, and the pass below detaches those courses.
    if (!items.empty()) {
        QCoro::Task<std::vector<TeacherCourseSummary>> coursesTask = marketplace->listTeacherCourses();
        const std::vector<TeacherCourseSummary> courses = co_await std::move(coursesTask);
        all = resolveTeacherCoursesFromArtifacts(items, courses);
    }
    QCoro::Task<std::vector<TeacherEnrollmentSummary>> enrollmentsTask = marketplace->listTeacherEnrollments();
    std::vector<TeacherEnrollmentSummary> enrollments = co_await std::move(enrollmentsTask);
    // Enrollments can change without a bundle changing, so students are still scaffolded and the
    // local state stored again before returning.
    if (changed.empty() && removed.empty()) {
        reconcileTeacherEnrollmentScaffolds(teacher, enrollments);
        QCoro::Task<void> refresh = refreshLocalState2(teacher);
        co_await std::move(refresh);
        co_return;
    }
    std::vector<TeacherCourseSummary> changedCourses = resolveTeacherCoursesFromArtifacts(changed, all);
    QCoro::Task<void> pass = syncTeacherCourses(std::move(changedCourses), teacher, std::move(all), serverUserId,
                                                removed, summary, std::move(enrollments), false);
    co_await std::move(pass);
}

// Runs the common pass of all entry points. Its order matters: links come before scaffolds,
// scaffolds before pulls, and the state is stored after the duplicates are gone, so the
// fingerprints describe the final set of courses.
QCoro::Task<void> EnrollmentSyncEngine::syncTeacherCourses(std::vector<TeacherCourseSummary> toPull, User teacher,
                                                           std::vector<TeacherCourseSummary> all, qint64 serverUserId,
                                                           std::vector<qint64> removed,
                                                           EnrollmentTransferSummary &summary,
                                                           std::vector<TeacherEnrollmentSummary> enrollments,
                                                           bool prefetchRemoteBundles)
{
    // No recorded run for this teacher means a first run, on which server bundles replace local
    // courses without the conflict check.
    const bool firstRun = !secureStorage->readSyncRunAt(teacherCategory(), serverUserId).has_value();
    // Detaching first frees the local version for matching by name. If server course 7 is gone and
    // course 12 has the same subject, the version loses its link to 7 and can be linked to 12
    // instead of a second version being created.
    detachRemovedTeacherCourses(removed, teacher.id);
    reconcileTeacherCourseMetadata(teacher, all);
    // Needs the links made one step earlier, because an active enrollment for a course without a
    // local version throws.
    reconcileTeacherEnrollmentScaffolds(teacher, enrollments);
    // One course failing leaves the others following the server; the run
    // reports each failed course once, after everything else is stored.
    TeacherCourseFailures failures;
    QCoro::Task<void> pull = pullTeacherCoursesFromServer(teacher, firstRun, prefetchRemoteBundles, std::move(toPull),
                                                          serverUserId, summary, failures);
    co_await std::move(pull);
    // Runs after the pulls and before the refresh, so the duplicates it clears away are not taken
    // into the stored fingerprints.
    cleanupTeacherLocalDuplicates(teacher.id);
    // Sharing the failure list makes the refresh add its own failures to it instead of throwing,
    // which leaves a single throw at the end of the pass.
    QCoro::Task<void> refresh = refreshLocalState2(teacher, &failures);
    co_await std::move(refresh);
    failures.throwIfAny();
}

// ---- the steps of the teacher pass

std::vector<CourseVersion> EnrollmentSyncEngine::teacherCourseVersions(qint64 teacherId)
{
    // Sorted by id so that callers taking the first match, such as the duplicate cleanup, choose
    // the same version on each run whatever order the database returns.
    std::vector<CourseVersion> versions = database->getCourseVersionsForTeacher(teacherId);
    std::sort(versions.begin(), versions.end(),
              [](const CourseVersion &a, const CourseVersion &b) { return a.id < b.id; });
    return versions;
}

// Drops just the link to a server course that is gone. The local version and its student
// assignments stay, and the version counts as local from then on.
void EnrollmentSyncEngine::detachRemovedTeacherCourses(const std::vector<qint64> &removed, qint64 teacherId)
{
    if (removed.empty()) {
        return;
    }
    for (const CourseVersion &course : teacherCourseVersions(teacherId)) {
        // Zero stands for no link, and the check for at least 1 keeps unlinked versions out of the
        // search.
        const qint64 linked = database->getRemoteCourseId(course.id).value_or(0);
        if (linked >= 1 && std::find(removed.begin(), removed.end(), linked) != removed.end()) {
            database->deleteCourseRemoteLink(course.id);
        }
    }
}

// Gives each server course with a valid id a linked local version owned by this teacher. An
// existing link wins, then an unlinked version with a matching name, and failing both a new
// version is created.
void EnrollmentSyncEngine::reconcileTeacherCourseMetadata(const User &teacher,
                                                          const std::vector<TeacherCourseSummary> &all)
{
    std::vector<CourseVersion> versions = teacherCourseVersions(teacher.id);
    // A working copy of the links, kept in step with the database through the loop, so candidates
    // can be filtered without querying each version again.
    TeacherCourseLinks links;
    for (const CourseVersion &course : versions) {
        links.insert(course.id, database->getRemoteCourseId(course.id));
    }
    for (const TeacherCourseSummary &remote : all) {
        if (remote.courseId < 1) {
            continue;
        }
        // This lookup is not limited to the teacher's own versions, so it can return one owned by
        // another local account. The ownership claim below deals with that.
        std::optional<qint64> id = database->getCourseVersionIdForRemoteCourse(remote.courseId);
        if (!id) {
            if (const std::optional<CourseVersion> candidate = findLocalCourseCandidate(versions, links, remote.subject)) {
                id = candidate->id;
            } else {
                // Created with no textbook text, as a version that the link, the student scaffolds
                // and a later pull can attach to.
                id = database->createCourseVersion(
                    {.teacherId = teacher.id, .subject = remote.subject, .granularity = 1, .textbookText = QString()});
            }
            database->upsertCourseRemoteLink({.courseVersionId = *id, .remoteCourseId = remote.courseId});
            // Marks the version as taken for the rest of the loop. If server courses 3 and 9 share
            // a subject and course 3 takes version 5, course 9 passes over 5 and needs another
            // version.
            links.insert(*id, remote.courseId);
        }
        // Also called for versions the teacher already owns, because it brings assigned students
        // over to the teacher and updates the working lists.
        claimTeacherCourseOwnership(*id, teacher, versions, links);
        ensureCourseSubject(*id, remote.subject);
    }
}

// Makes the teacher the owner of the version and of the students assigned to it, then updates the
// caller's lists to match the database. A version that does not exist is skipped silently.
void EnrollmentSyncEngine::claimTeacherCourseOwnership(qint64 courseVersionId, const User &teacher,
                                                       std::vector<CourseVersion> &versions, TeacherCourseLinks &links)
{
    const std::optional<CourseVersion> course = database->getCourseVersionById(courseVersionId);
    if (!course) {
        return;
    }
    if (course->teacherId != teacher.id) {
        const std::optional<User> owner = database->getUserById(course->teacherId);
        // A missing owner and an owner without a remote id both give 0. The merge below still
        // requires an existing owner, so a version whose owner is gone just gets a new teacher id.
        const qint64 ownerServerId = owner ? owner->remoteUserId.value_or(0) : 0;
        // Only a local account of this same teacher (one from before sign-in,
        // or a duplicate of the same server account) is folded in; another
        // server teacher keeps its account and loses only this course.
        const bool sameTeacher = ownerServerId <= 0 || ownerServerId == teacher.remoteUserId.value_or(0);
        // With a teacher whose remote id is 40, a local teacher account with no remote id or with
        // 40 is merged. One with remote id 41 is kept, and just this version changes hands.
        if (owner && owner->role == kTeacherRole && sameTeacher) {
            database->mergeUsers({.keptUserId = teacher.id, .droppedUserId = owner->id});
        } else {
            database->updateCourseVersionTeacherId({.courseVersionId = courseVersionId, .teacherId = teacher.id});
        }
    }
    // Read again because the merge or the update may have changed the row, and the earlier copy
    // would put the old owner into the caller's list.
    const std::optional<CourseVersion> claimed = database->getCourseVersionById(courseVersionId);
    if (!claimed) {
        return;
    }
    // Students follow the course to its new owner. Those who already belong to this teacher are
    // left unwritten.
    for (const StudentCourseAssignment &assignment : database->getAssignmentsForCourse(courseVersionId)) {
        const std::optional<User> student = database->getUserById(assignment.studentId);
        if (student && student->teacherId != teacher.id) {
            database->updateStudentTeacherId({.studentId = assignment.studentId, .teacherId = teacher.id});
        }
    }
    // Replaces the entry in place, or appends it when the version was new or belonged to another
    // account, so later iterations match against current data.
    const auto existing = std::find_if(versions.begin(), versions.end(),
                                       [&](const CourseVersion &version) { return version.id == courseVersionId; });
    if (existing != versions.end()) {
        *existing = *claimed;
    } else {
        versions.push_back(*claimed);
    }
    links.insert(courseVersionId, database->getRemoteCourseId(courseVersionId));
}

// Turns active enrollments into local students assigned to the local course version. It only adds:
// an enrollment with another status is passed over, and an assignment made earlier is not
// withdrawn here.
void EnrollmentSyncEngine::reconcileTeacherEnrollmentScaffolds(const User &user,
                                                               const std::vector<TeacherEnrollmentSummary> &enrollments)
{
    if (user.role != kTeacherRole) {
        return;
    }
    for (const TeacherEnrollmentSummary &enrollment : enrollments) {
        if (enrollment.status.trimmed() != QLatin1String("active")) {
            continue;
        }
        // An active enrollment without usable ids stops the whole step. Enrollments handled
        // earlier in the loop keep their assignments.
        if (enrollment.courseId <= 0 || enrollment.studentRemoteUserId <= 0) {
            throw StateError(QStringLiteral("Teacher enrollment bootstrap returned an invalid enrollment."));
        }
        // Both the link and the version it points to must exist. An orphaned link is treated like
        // a missing course and throws.
        const std::optional<qint64> course = database->getCourseVersionIdForRemoteCourse(enrollment.courseId);
        if (!course || *course < 1 || !database->getCourseVersionById(*course)) {
            throw StateError(QStringLiteral("Remote teacher enrollment course %1 is not installed locally.")
                                 .arg(enrollment.courseId));
        }
        // The server's student id has to become a local one first, since assignments are keyed by
        // local ids. The username goes along for the case where the student has to be created.
        const qint64 student = studentIdentity.resolveOrCreateLocalStudentId(
            *database, enrollment.studentRemoteUserId, user.id, enrollment.studentUsername);
        // Notification is switched off because this assignment mirrors the server's listing and is
        // not a local change.
        database->assignStudent({.studentId = student, .courseVersionId = *course}, {.notifySyncUsers = false});
    }
}

// Fetches the enrollments itself, for the path where the bundle states match and no listing has
// been made yet.
QCoro::Task<void> EnrollmentSyncEngine::repairTeacherEnrollmentScaffoldsFromServer(User user)
{
    if (user.role != kTeacherRole) {
        co_return;
    }
    const std::shared_ptr<MarketplaceApiService> marketplace = marketplaceApi;
    QCoro::Task<std::vector<TeacherEnrollmentSummary>> listing = marketplace->listTeacherEnrollments();
    const std::vector<TeacherEnrollmentSummary> enrollments = co_await std::move(listing);
    reconcileTeacherEnrollmentScaffolds(user, enrollments);
}

// Works in three stages: resolve what to pull, optionally download it all, then decide course by
// course. A failure that can be set aside lands in the shared list and the loop moves on to the
// next course.
QCoro::Task<void> EnrollmentSyncEngine::pullTeacherCoursesFromServer(User teacher, bool firstRun,
                                                                     bool prefetchRemoteBundles,
                                                                     std::vector<TeacherCourseSummary> toPull,
                                                                     qint64 serverUserId,
                                                                     EnrollmentTransferSummary &summary,
                                                                     TeacherCourseFailures &failures)
{
    std::vector<TeacherPullItem> items;
    for (const TeacherCourseSummary &course : toPull) {
        // A missing version id counts as 0, so a server course without a published bundle is
        // skipped. It keeps the link and subject set earlier in the pass.
        if (course.latestBundleVersionId.value_or(0) < 1) {
            continue;
        }
        // Resolving happens outside the per-course handling below, so an exception here ends the
        // whole pull.
        QCoro::Task<ResolvedRemoteBundleInfo> resolve = resolveRemoteBundleInfo(
            course.subject, course.latestBundleHash, *course.latestBundleVersionId, course.courseId);
        const ResolvedRemoteBundleInfo info = co_await std::move(resolve);
        items.push_back({info.hash, info.bundleVersionId, course});
    }

    // Stays in scope until the loop has finished, because the imports use file paths taken from
    // it. It remains empty when prefetching is off.
    PrefetchedCourseBundles prefetched;
    if (prefetchRemoteBundles) {
        std::vector<CourseBundleRequest> requests;
        for (const TeacherPullItem &item : items) {
            requests.push_back({item.remoteCourse.subject, item.bundleHash, item.remoteCourse.courseId});
        }
        QCoro::Task<PrefetchedCourseBundles> download =
            downloadCourseBundleArtifacts(std::move(requests), summary.onProgress);
        prefetched = co_await std::move(download);
    }

    for (const TeacherPullItem &item : items) {
        const qint64 remoteCourseId = item.remoteCourse.courseId;
        std::optional<QString> artifact;
        // A course with no prefetched bundle goes on with no path, and its import is then given
        // nothing to reuse.
        if (const auto found = prefetched.find(remoteCourseId); found != prefetched.end()) {
            artifact = found->second.path();
        }
        // Built anew for each course and kept in this frame while the decision is awaited, as the
        // decision calls back into it.
        TeacherCourseSteps steps(*this, item, teacher, serverUserId, firstRun, std::move(artifact), summary);
        try {
            QCoro::Task<RemoteCourseSyncResult> decide = syncRemoteCourseFromServer(
                steps, item.bundleHash, item.bundleVersionId, remoteCourseId, serverUserId, teacherUploadDomain());
            co_await std::move(decide);
        } catch (...) {
            // The failure list decides which exceptions may be set aside. One it refuses is
            // rethrown and ends the pull, so the remaining courses are not attempted.
            if (!failures.setAside(item.remoteCourse.subject, std::current_exception())) {
                throw;
            }
        }
    }
}

// Records the course as synced now, keeping the earlier change time if the content is the same.
// With a stored hash equal to this one and changed at 10:00, a call at 12:00 writes changed 10:00
// and synced 12:00, which later reads as having no local changes.
void EnrollmentSyncEngine::markTeacherCourseSyncStateSynced(const QString &hash, qint64 bundleVersionId,
                                                            qint64 remoteCourseId, qint64 serverUserId,
                                                            const std::optional<SyncItemState> &itemState)
{
    const QDateTime now = utcNow();
    const QString trimmed = hash.trimmed();
    // For new content, or with no stored state, both times are set to now. As the unsynced check
    // asks for a strictly later change time, equal times count as synced.
    const QDateTime changedAt =
        itemState && itemState->contentHash.trimmed() == trimmed ? itemState->lastChangedAt.toUTC() : now;
    writeCourseSyncState(bundleVersionId, trimmed, teacherUploadDomain(), changedAt, now, remoteCourseId,
                         serverUserId);
}

// Folds unlinked versions whose names carry a version suffix into the linked version of the same
// base name. The student data moves to the linked version before the leftover is considered for
// removal.
void EnrollmentSyncEngine::cleanupTeacherLocalDuplicates(qint64 teacherId)
{
    struct Linked {
        CourseVersion course;
        qint64 remoteCourseId = 0;
    };
    // Versions and links are read once up front, so the changes made in the loop below do not
    // disturb the iteration or the search for targets.
    std::vector<Linked> list;
    for (const CourseVersion &course : teacherCourseVersions(teacherId)) {
        list.push_back({course, database->getRemoteCourseId(course.id).value_or(0)});
    }
    for (const Linked &version : list) {
        const QString subject = version.course.subject.trimmed();
        // A linked version is never folded away, and an unlinked one with a plain name is kept as
        // a course of its own.
        if (version.remoteCourseId >= 1 || !hasVersionSuffix(subject)) {
            continue;
        }
        const QString base = normalizeCourseNameKey(stripVersionSuffix(subject));
        // The suffix is stripped on both sides, so the linked version may carry one as well. If
        // several qualify, the lowest id wins because the list is sorted by id.
        const auto target = std::find_if(list.begin(), list.end(), [&](const Linked &other) {
            return other.course.id != version.course.id && other.remoteCourseId >= 1 &&
                   normalizeCourseNameKey(stripVersionSuffix(other.course.subject.trimmed())) == base;
        });
        if (target == list.end()) {
            continue;
        }
        // Must come before the cleanup, which would otherwise meet a version that still has
        // students and their data attached.
        for (const StudentCourseAssignment &assignment : database->getAssignmentsForCourse(version.course.id)) {
            database->migrateStudentCourseData({.studentId = assignment.studentId,
                                                .fromCourseVersionId = version.course.id,
                                                .toCourseVersionId = target->course.id});
        }
        cleanupCourseIfOrphaned(version.course.id);
    }
}

// ---- the teacher-home actions

QCoro::Task<CourseVersion> EnrollmentSyncEngine::downloadAndImportTeacherCourse(
    QString bundleHash, qint64 bundleVersionId, QString courseSubject, User teacher,
    std::optional<qint64> existingCourseVersionId, qint64 remoteCourseId, qint64 serverUserId,
    EnrollmentTransferSummary &summary, std::optional<QString> prefetched)
{
    // Receives the prefetched path if there is one, and yields the file that the remaining steps
    // work from.
    QCoro::Task<QString> download = downloadCourseBundleArtifactToFile(courseSubject, bundleHash, std::move(prefetched),
                                                                       remoteCourseId, summary.onProgress);
    const QString file = co_await std::move(download);
    // The downloaded zip lives only for the import, whatever happens to it.
    const TemporaryBundleFile guard(file);

    QCoro::Task<ImportedBundleCourse> import =
        importBundleCourse(file, courseSubject, existingCourseVersionId, teacher.id);
    const ImportedBundleCourse imported = co_await std::move(import);
    const CourseVersion &course = imported.course;
    // Written after the import because a newly created course has no id before it, and ahead of
    // the prompt metadata, which is applied for the same remote course.
    database->upsertCourseRemoteLink({.courseVersionId = course.id, .remoteCourseId = remoteCourseId});
    // Bundles without prompt metadata leave the teacher's existing prompts untouched by this step.
    if (imported.promptMetadata) {
        bundlepromptmetadata::applyForTeacher(*database, *promptRepository, validator, course, teacher,
                                              *imported.promptMetadata, remoteCourseId, utcNow());
    }
    QCoro::Task<void> store = storeImportedBundle(file, course, imported.scaffoldFolder);
    co_await std::move(store);

    // Name and size are read while the guard still holds the file.
    const QFileInfo info(file);
    summary.downloads.append(SyncTransferLogItem{.direction = QStringLiteral("download"),
                                                 .fileName = info.fileName(),
                                                 .sizeBytes = info.size(),
                                                 .courseSubject = courseSubject,
                                                 .remoteCourseId = remoteCourseId,
                                                 .bundleId = std::nullopt,
                                                 .bundleVersionId = bundleVersionId,
                                                 .hash = bundleHash,
                                                 .source = QStringLiteral("teacher_course_sync")});
    // The server may list a bundle without a hash. The bytes of the downloaded file are hashed in
    // that case, so that later comparisons have a value to work with.
    QString hash = bundleHash.trimmed();
    if (hash.isEmpty()) {
        const CourseBundleService bundleService = bundles;
        QCoro::Task<QString> hashing = bundleService.computeBundleByteHash(file);
        hash = co_await std::move(hashing);
    }
    // One timestamp serves as both change and sync time, so a course that still has this hash is
    // not taken for locally edited on the next run.
    const QDateTime now = utcNow();
    // Comes last, so an import that throws further up does not get recorded here as installed.
    writeCourseSyncState(bundleVersionId, hash, teacherUploadDomain(), now, now, remoteCourseId, serverUserId);
    co_return course;
}

// Replaces one course with the server's latest bundle at the teacher's request. It goes straight
// to the import without the conflict check of a sync run, so local edits do not stop it. This is
// the pull that the conflict error asks for.
QCoro::Task<CourseVersion> EnrollmentSyncEngine::pullLatestTeacherCourse(CourseVersion course, User user)
{
    if (user.role != kTeacherRole) {
        throw StateError(QStringLiteral("Only teachers can pull latest server course bundles."));
    }
    const qint64 serverUserId = user.remoteUserId.value_or(0);
    if (serverUserId <= 0) {
        throw StateError(QStringLiteral("Teacher remote user id is missing."));
    }
    // Held until the method returns, including across the awaits. A scheduled refresh that comes
    // due meanwhile gives up, and the refresh at the end covers its work.
    const EnrollmentSyncService::RefreshSuppression muted(suppressionDepth);

    const std::shared_ptr<MarketplaceApiService> marketplace = marketplaceApi;
    QCoro::Task<std::vector<TeacherCourseSummary>> listing = marketplace->listTeacherCourses();
    const std::vector<TeacherCourseSummary> courses = co_await std::move(listing);

    // Points into the course list above, which therefore has to stay alive and unchanged until the
    // entry is copied.
    const TeacherCourseSummary *remote = nullptr;
    // The link is tried first because it still identifies the course after a rename on either
    // side.
    if (const qint64 linked = database->getRemoteCourseId(course.id).value_or(0); linked >= 1) {
        const auto found = std::find_if(courses.begin(), courses.end(),
                                        [&](const TeacherCourseSummary &listed) { return listed.courseId == linked; });
        remote = found == courses.end() ? nullptr : &*found;
    }
    if (!remote) {
        // A course the server no longer lists under its linked id is found
        // again by name, so a course re-created on the server relinks.
        const QString wanted = normalizeCourseNameKey(course.subject);
        const auto found = std::find_if(courses.begin(), courses.end(), [&](const TeacherCourseSummary &listed) {
            return normalizeCourseNameKey(listed.subject) == wanted;
        });
        remote = found == courses.end() ? nullptr : &*found;
    }
    if (!remote) {
        throw StateError(QStringLiteral("No remote server course found for \"%1\".").arg(course.subject));
    }
    const TeacherCourseSummary server = *remote;
    // Written before the bundle check, so a course found by name stays linked even when there is
    // nothing to pull and the next step throws.
    database->upsertCourseRemoteLink({.courseVersionId = course.id, .remoteCourseId = server.courseId});
    if (server.latestBundleVersionId.value_or(0) < 1) {
        throw StateError(QStringLiteral("Remote server course \"%1\" has no bundle to pull.").arg(server.subject));
    }

    QCoro::Task<ResolvedRemoteBundleInfo> resolve = resolveRemoteBundleInfo(
        server.subject, server.latestBundleHash, *server.latestBundleVersionId, server.courseId);
    const ResolvedRemoteBundleInfo info = co_await std::move(resolve);
    // This download is the teacher's own action, not a sync run: nothing of
    // it reaches the sync log.
    EnrollmentTransferSummary discarded;
    // Passing the course's own id makes the import replace this version, and passing no prefetched
    // file makes it fetch the bundle itself.
    QCoro::Task<CourseVersion> import = downloadAndImportTeacherCourse(
        info.hash, info.bundleVersionId, server.subject, user, course.id, server.courseId, serverUserId, discarded,
        std::nullopt);
    const CourseVersion imported = co_await std::move(import);
    // Stores the new fingerprints at once, so the next sync run compares the server with the
    // bundle just installed. A course that fails to be fingerprinted makes this call throw, after
    // the import is already in place.
    QCoro::Task<void> refresh = refreshLocalState2(user);
    co_await std::move(refresh);
    co_return imported;
}

// Notes that the server now holds this bundle, so the upload is not pulled back or reported as a
// conflict. Calls from a non-teacher, or without valid remote ids, are ignored without an error.
QCoro::Task<void> EnrollmentSyncEngine::recordTeacherMarketplaceUpload(QString bundleHash, qint64 bundleVersionId,
                                                                       User user, qint64 remoteCourseId)
{
    const qint64 serverUserId = user.remoteUserId.value_or(0);
    if (user.role != kTeacherRole || serverUserId <= 0 || remoteCourseId <= 0) {
        co_return;
    }
    // The same time for change and sync marks the uploaded content as having no pending edits.
    const QDateTime now = utcNow();
    writeCourseSyncState(bundleVersionId, bundleHash, teacherUploadDomain(), now, now, remoteCourseId, serverUserId);
    QCoro::Task<void> refresh = refreshLocalState2(user);
    co_await std::move(refresh);
}

// Rebuilds the stored local state from what is in the database. Without a remote id there is no
// account to store it under, so nothing happens. Users who are not teachers take a shorter path
// through the local state helper.
QCoro::Task<void> EnrollmentSyncEngine::refreshLocalState2(User user, TeacherCourseFailures *failures)
{
    const qint64 serverUserId = user.remoteUserId.value_or(0);
    if (serverUserId <= 0) {
        co_return;
    }
    if (user.role != kTeacherRole) {
        localState.refreshStoredLocalState2(user);
        co_return;
    }
    {
        // The repair's own writes must not schedule another refresh of the
        // same teacher; writes by others during the wait below still do.
        const EnrollmentSyncService::RefreshSuppression muted(suppressionDepth);
        localState.repairTeacherStudentOwnership(user.id);
    }
    // Used when the caller passes no list. A caller that does pass one gets the failures added to
    // it and has to throw them itself.
    TeacherCourseFailures ownFailures;
    TeacherCourseFailures &gathered = failures ? *failures : ownFailures;
    QCoro::Task<EnrollmentFingerprints> building =
        teacherHashes.buildTeacherCourseState1Fingerprints(user, serverUserId, gathered);
    const EnrollmentFingerprints fingerprints = co_await std::move(building);
    const QString category = teacherCategory();
    // The item fingerprints are stored first. The overall state is built from the user alone and
    // is not handed the new fingerprints, so keep this write ahead of it.
    localState.writeLocalState1Fingerprints(category, fingerprints, serverUserId);
    secureStorage->writeLocalSyncState2(category, serverUserId, localState.buildCanonicalLocalState2(user));
    // Throws after both writes, so the courses that could be read are stored even if one failed.
    // With a caller's list this one stays empty and nothing is thrown here.
    ownFailures.throwIfAny();
}

// Merges bursts of changes into one refresh: three requests for teacher 7 before the event loop
// turns start a single coroutine, and the later two return at once. The id stays in the set until
// that coroutine resumes.
void EnrollmentSyncEngine::scheduleTeacherRefresh(qint64 teacherId)
{
    if (scheduledTeacherRefreshes.contains(teacherId)) {
        return;
    }
    scheduledTeacherRefreshes.insert(teacherId);
    // Nobody awaits this task, so it takes shared ownership of the engine. That requires the
    // engine itself to be held by a shared pointer.
    runDetached(runScheduledTeacherRefresh(shared_from_this(), teacherId),
                QStringLiteral("teacher enrollment state refresh"));
}

// ---- free helpers of the teacher pass

std::vector<TeacherCourseSummary> resolveTeacherCoursesFromArtifacts(const std::vector<ArtifactState1Item> &items,
                                                                     const std::vector<TeacherCourseSummary> &courses)
{
    // The callback is empty because teacher summaries are used as matched, with nothing copied
    // over from the artifact item.
    return matchCourseBundleArtifacts(items, courses, "teacher course",
                                      [](const ArtifactState1Item &, TeacherCourseSummary &) {});
}

// Tells whether the stored fingerprints hold a course that exists only on this device, which
// explains a state mismatch when no server item changed. Entries with a blank value do not count.
bool hasLocalOnlyTeacherCourseDiff(const EnrollmentFingerprints &stored)
{
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (it.key().startsWith(QLatin1String("local-course:")) && !it.value().trimmed().isEmpty()) {
            return true;
        }
    }
    return false;
}

// Finds an unlinked local version that can stand for a server course of this name. Version
// suffixes are ignored on both sides, and no match gives an empty result.
std::optional<CourseVersion> findLocalCourseCandidate(const std::vector<CourseVersion> &versions,
                                                      const TeacherCourseLinks &links, const QString &subject)
{
    const QString wanted = normalizeCourseNameKey(stripVersionSuffix(subject));
    std::vector<CourseVersion> candidates;
    for (const CourseVersion &course : versions) {
        // A version missing from the map counts as unlinked, just like one stored without a remote
        // id.
        if (links.value(course.id).value_or(0) > 0) {
            continue;
        }
        if (normalizeCourseNameKey(stripVersionSuffix(course.subject)) == wanted) {
            candidates.push_back(course);
        }
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    // Tuples compare left to right with false before true: names without a suffix win, then
    // versions with a source path, then the lowest id. Among 4 (suffix, path), 9 (plain, no path)
    // and 12 (plain, path), version 12 is chosen.
    const auto rank = [](const CourseVersion &course) {
        return std::tuple(hasVersionSuffix(course.subject.trimmed()),
                          course.sourcePath.value_or(QString()).trimmed().isEmpty(), course.id);
    };
    return *std::min_element(candidates.begin(), candidates.end(),
                             [&](const CourseVersion &a, const CourseVersion &b) { return rank(a) < rank(b); });
}

// Decides whether local content still waits for an upload. No local hash means nothing to protect,
// while a hash with no stored state, or one that differs from it, counts as unsynced.
bool hasUnsyncedLocalCourseChanges(const QString &localHash, const std::optional<SyncItemState> &itemState)
{
    const QString local = localHash.trimmed();
    if (local.isEmpty()) {
        return false;
    }
    if (!itemState) {
        return true;
    }
    if (itemState->contentHash.trimmed() == local) {
        // With an unchanged hash the times decide: changed 12:00 and synced 10:00 is pending,
        // while equal times are not. Both are converted to UTC before the comparison.
        return itemState->lastChangedAt.toUTC() > itemState->lastSyncedAt.toUTC();
    }
    return true;
}

} // namespace corvida
