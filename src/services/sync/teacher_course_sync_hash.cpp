/*
 * Decides whether a course version's recorded bundle hash can still stand or must be computed
 * again, and turns the result into fingerprints of a teacher's courses. The fingerprint pass walks
 * the versions, resolves a hash for each, and sets aside failures that belong to one course so the
 * loop goes on. A linked course uses the sync state in storage, keyed by server user and server
 * course; an unlinked one is hashed afresh and nothing is recorded. The newest input time,
 * gathered from the manifest and the database, decides whether the recorded hash is reused.
 */
#include "services/sync/teacher_course_sync_hash.h"

#include "common/errors.h"
#include "common/zip_archive.h"
#include "db/prompt_scope.h"
#include "services/course/bundle_prompt_metadata.h"
#include "services/course/course_artifact_service.h"
#include "services/sync/enrollment_fingerprints.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>

namespace corvida {

namespace {

// The later of two times in UTC, or the one present.
std::optional<QDateTime> maxUtc(const std::optional<QDateTime> &a, const std::optional<QDateTime> &b)
{
    // An invalid time counts as absent, so a damaged or unset column can't win the comparison or
    // hide a real time on the other side.
    if (!a || !a->isValid()) {
        return b && b->isValid() ? std::optional<QDateTime>(b->toUTC()) : std::nullopt;
    }
    if (!b || !b->isValid()) {
        return a->toUTC();
    }
    return std::max(a->toUTC(), b->toUTC());
}

// Stands in as the last-synced time of a course that has no sync state yet, so recording its hash
// doesn't make it look synced.
const QDateTime kEpoch = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);

} // namespace

// Rethrows the stored exception only to sort it by type: state, format and zip errors belong to
// the course, and anything else returns false so that the caller can let it go on up. Call it with
// a non-null exception pointer, as inside a catch block.
bool TeacherCourseFailures::setAside(const QString &courseName, std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StateError &) {
    } catch (const FormatError &) {
    } catch (const ZipError &) {
    } catch (...) {
        return false;
    }
    // The first reason for a name is kept. A second failure under the same name adds no entry but
    // still returns true, because it has been dealt with.
    const bool known = std::any_of(m_failures.begin(), m_failures.end(),
                                   [&](const auto &failure) { return failure.first == courseName; });
    if (!known) {
        m_failures.emplace_back(courseName, errorText(error).trimmed());
    }
    return true;
}

void TeacherCourseFailures::throwIfAny() const
{
    if (m_failures.empty()) {
        return;
    }
    QStringList sentences;
    for (const auto &[name, reason] : m_failures) {
        // A reason that names its course already (a conflict of its copies) stands as it is.
        const bool named = reason.contains(QLatin1Char('"') + name + QLatin1Char('"'));
        // With the name Algebra, the reason "bad zip" becomes: Course "Algebra" was not synced:
        // bad zip. Both values go into one arg call, so a "%2" inside a course name is not taken
        // for a placeholder.
        sentences.append(named ? reason : QStringLiteral("Course \"%1\" was not synced: %2").arg(name, reason));
    }
    throw StateError(sentences.join(u' '));
}

TeacherCourseSyncHash::TeacherCourseSyncHash(AppDatabase &database, const CourseArtifactService &courseArtifacts,
                                             SecureStorageService &storage, Clock now)
    : m_database(database), m_courseArtifacts(courseArtifacts), m_storage(storage), m_now(std::move(now))
{
}

QCoro::Task<bool> TeacherCourseSyncHash::hasCachedCourseArtifacts(qint64 courseVersionId) const
{
    auto reading = m_courseArtifacts.readCourseArtifacts(courseVersionId);
    const std::optional<CourseArtifactManifest> manifest = co_await reading;
    // The manifest alone is not enough: its bundle path must be filled and lead to an existing
    // file, since a missing file or a directory can't be packed.
    const bool cached = manifest && !manifest->contentBundlePath.isEmpty() &&
                        QFileInfo(manifest->contentBundlePath).isFile();
    co_return cached;
}

QCoro::Task<QString> TeacherCourseSyncHash::prepareTeacherCourseBundle(CourseVersion course, qint64 remoteCourseId,
                                                                       User teacher) const
{
    // The metadata document takes in the server course id, so the same version can hash
    // differently once it is linked. That is why callers pass 0 until a link exists.
    Json document = bundlepromptmetadata::buildPromptBundleMetadata(m_database, course, remoteCourseId, teacher);
    auto preparing = m_courseArtifacts.prepareUploadBundle(course.subject, course.id, std::move(document));
    const PreparedCourseUploadBundle prepared = co_await preparing;
    QString sha256 = prepared.sha256;
    co_return sha256;
}

// Folds every source into one running maximum, in which missing times simply drop out. Whatever
// feeds the upload bundle has to be counted here, or a change to it would leave the old hash in
// use.
std::optional<QDateTime> TeacherCourseSyncHash::readInputUpdatedAt(const CourseVersion &course, const User &teacher,
                                                                   const std::optional<QDateTime> &manifestBuiltAt) const
{
    std::optional<QDateTime> latest = maxUtc(course.createdAt, course.updatedAt);
    latest = maxUtc(latest, manifestBuiltAt);

    std::vector<qint64> students;
    // Assignments do two jobs: their times count as inputs, and their student ids limit the
    // template, profile and pass config queries below.
    for (const StudentCourseAssignment &assignment : m_database.getAssignmentsForCourse(course.id)) {
        students.push_back(assignment.studentId);
        latest = maxUtc(latest, assignment.assignedAt);
    }

    // The four scopes that reach this course's students: teacher-wide, a
    // student's global one, the course's, a student's in the course. The
    // key goes through the database's one normaliser so other spellings of
    // the folder still match.
    const std::optional<QString> courseKey = normalizePromptCourseKey(course.sourcePath);
    auto &templates = m_database.promptTemplates();
    // Rows without a course key apply to every course, so they always qualify. Rows with a key
    // qualify only when the version's source path yields the same key.
    SqlCondition templateCourse = templates.col.courseKey.isNull();
    if (courseKey) {
        templateCourse = templateCourse || templates.col.courseKey == *courseKey;
    }
    for (const PromptTemplate &row :
         templates.select(templates.col.teacherId == teacher.id && templates.col.isActive == true && templateCourse &&
                          (templates.col.studentId.isNull() || templates.col.studentId.isIn(students)))) {
        latest = maxUtc(latest, row.createdAt);
    }

    auto &profiles = m_database.studentPromptProfiles();
    SqlCondition profileCourse = profiles.col.courseKey.isNull();
    if (courseKey) {
        profileCourse = profileCourse || profiles.col.courseKey == *courseKey;
    }
    for (const StudentPromptProfile &row :
         profiles.select(profiles.col.teacherId == teacher.id && profileCourse &&
                         (profiles.col.studentId.isNull() || profiles.col.studentId.isIn(students)))) {
        // A profile that was never updated counts with its creation time.
        latest = maxUtc(latest, row.updatedAt ? row.updatedAt : std::optional<QDateTime>(row.createdAt));
    }

    // Pass configs are looked up per student, so a course without assignments has none to ask for.
    if (!students.empty()) {
        auto &passConfigs = m_database.studentPassConfigs();
        for (const StudentPassConfig &row : passConfigs.select(passConfigs.col.courseVersionId == course.id &&
                                                               passConfigs.col.studentId.isIn(students))) {
            latest = maxUtc(latest, row.updatedAt ? row.updatedAt : std::optional<QDateTime>(row.createdAt));
        }
    }
    return latest;
}

QCoro::Task<std::optional<QDateTime>> TeacherCourseSyncHash::readInputUpdatedAtWithManifest(CourseVersion course,
                                                                                             User teacher) const
{
    auto reading = m_courseArtifacts.readCourseArtifacts(course.id);
    const std::optional<CourseArtifactManifest> manifest = co_await reading;
    std::optional<QDateTime> latest =
        readInputUpdatedAt(course, teacher, manifest ? std::optional<QDateTime>(manifest->builtAt) : std::nullopt);
    co_return latest;
}

QCoro::Task<std::optional<QString>> TeacherCourseSyncHash::readTeacherCourseSyncHash(
    CourseVersion course, qint64 remoteCourseId, qint64 serverUserId, std::optional<SyncItemState> itemState,
    User teacher) const
{
    // An empty string means no usable recorded hash, whether the state is missing or its hash is
    // blank. The test for it below also guards the access to itemState.
    const QString stored = itemState ? itemState->contentHash.trimmed() : QString();
    auto readingInputs = readInputUpdatedAtWithManifest(course, teacher);
    const std::optional<QDateTime> inputTime = co_await readingInputs;
    auto checkingCache = hasCachedCourseArtifacts(course.id);
    const bool canCompute = co_await checkingCache;

    // Equal times still count as unchanged: with a change recorded at 10:00, an input from 10:00
    // keeps the hash and one from 10:01 forces a new bundle. Without any input time the recorded
    // hash stands. The cached bundle must exist even for reuse.
    if (!stored.isEmpty() && canCompute && itemState->lastChangedAt.isValid() &&
        (!inputTime || inputTime->toUTC() <= itemState->lastChangedAt.toUTC())) {
        co_return stored;
    }
    if (!canCompute) {
        co_return std::nullopt;
    }
    auto preparing = prepareTeacherCourseBundle(course, remoteCourseId, teacher);
    const QString fresh = (co_await preparing).trimmed();
    if (fresh.isEmpty()) {
        co_return std::nullopt;
    }
    // Writes only when there is no state or the hash differs. The change time is that of the
    // newest input, not of this computation, so the next call finds no input newer than it and can
    // reuse the hash. The clock serves only when no input has a time, and the last-synced time is
    // carried over because computing a hash is not a sync.
    if (!(itemState && stored == fresh)) {
        m_storage.writeSyncItemState(QString::fromLatin1(enrollmentsync::kTeacherUploadDomain), serverUserId,
                                     enrollmentsync::teacherCourseScopeKey(remoteCourseId),
                                     {.contentHash = fresh,
                                      .lastChangedAt = inputTime ? inputTime->toUTC() : m_now().toUTC(),
                                      .lastSyncedAt = itemState ? itemState->lastSyncedAt : kEpoch});
    }
    co_return fresh;
}

QCoro::Task<QString> TeacherCourseSyncHash::resolveLocalState1Hash(CourseVersion course, qint64 remoteCourseId,
                                                                   qint64 serverUserId, User teacher) const
{
    auto checkingCache = hasCachedCourseArtifacts(course.id);
    const bool cached = co_await checkingCache;
    if (!cached) {
        co_return QString();
    }
    // Server course ids start at 1; 0 or less means unlinked. Sync state is keyed by the server
    // id, so only a linked course can have its hash looked up or recorded.
    if (remoteCourseId >= 1) {
        const std::optional<SyncItemState> state =
            m_storage.readSyncItemState(QString::fromLatin1(enrollmentsync::kTeacherUploadDomain), serverUserId,
                                        enrollmentsync::teacherCourseScopeKey(remoteCourseId));
        auto reading = readTeacherCourseSyncHash(course, remoteCourseId, serverUserId, state, teacher);
        const std::optional<QString> hash = co_await reading;
        co_return hash.value_or(QString()).trimmed();
    }
    // Without a server id there is no key to record under, so the bundle is prepared again on each
    // call.
    auto preparing = prepareTeacherCourseBundle(course, 0, teacher);
    const QString fresh = co_await preparing;
    co_return fresh.trimmed();
}

QCoro::Task<EnrollmentFingerprints> TeacherCourseSyncHash::buildTeacherCourseState1Fingerprints(
    User teacher, qint64 serverUserId, TeacherCourseFailures &failures) const
{
    EnrollmentFingerprints fingerprints;
    for (const CourseVersion &course : m_database.getCourseVersionsForTeacher(teacher.id)) {
        const qint64 remoteCourseId = m_database.getRemoteCourseId(course.id).value_or(0);
        QString hash;
        // The try covers one course at a time, so a damaged bundle costs that course its hash and
        // not the whole pass. Failures that setAside turns down are rethrown and end the loop.
        try {
            auto resolving = resolveLocalState1Hash(course, remoteCourseId, serverUserId, teacher);
            hash = co_await resolving;
        } catch (...) {
            if (!failures.setAside(course.subject, std::current_exception())) {
                throw;
            }
        }
        // The key changes form when a course gains its link: version 7 is listed under its local
        // key until it is linked to, say, server course 42, and from then on under the remote key
        // for 42.
        const QString key = remoteCourseId >= 1 ? enrollmentsync::remoteCourseScopeKey(remoteCourseId)
                                                : enrollmentsync::localCourseScopeKey(course.id);
        fingerprints.insert(key, enrollmentsync::teacherCourseItemFingerprint(hash, course.id, remoteCourseId));
    }
    co_return fingerprints;
}

} // namespace corvida
