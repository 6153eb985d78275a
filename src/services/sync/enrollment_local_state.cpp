/*
 * Works out and stores which course bundles a user has locally. Courses, assignments and links
 * come from the database, and the recorded bundle hashes come from item states in protected
 * storage. The two are combined into a fingerprint map, which tells which course differs, and a
 * hash map condensed into one digest, which tells whether anything differs. The student refresh
 * stores both from the same recorded hashes, so that they agree when a later sync compares them
 * with the server.
 */
#include "services/sync/enrollment_local_state.h"

#include "common/artifact_state.h"

#include <QSet>

namespace corvida {

using namespace enrollmentsync;

EnrollmentLocalState::EnrollmentLocalState(AppDatabase &database, SecureStorageService &storage, Clock now)
    : m_database(database), m_storage(storage), m_now(std::move(now))
{
}

EnrollmentFingerprints EnrollmentLocalState::readStoredLocalState1Fingerprints(const QString &domain,
                                                                               qint64 serverUserId) const
{
    auto &entries = m_database.syncMetadataEntries();
    const auto rows = entries.select(entries.col.remoteUserId == serverUserId &&
                                     entries.col.kind == QString::fromLatin1(kLocalState1Kind) &&
                                     entries.col.domain == domain);
    EnrollmentFingerprints fingerprints;
    for (const SyncMetadataEntry &row : rows) {
        const QString key = row.scopeKey.trimmed();
        const QString value = row.value.trimmed();
        // A missing fingerprint already compares as "", so dropping a blank value does not alter
        // change detection. It does keep that key out of the removal check, which looks at keys
        // alone.
        if (!key.isEmpty() && !value.isEmpty()) {
            fingerprints.insert(key, value);
        }
    }
    return fingerprints;
}

void EnrollmentLocalState::writeLocalState1Fingerprints(const QString &domain,
                                                        const EnrollmentFingerprints &fingerprints,
                                                        qint64 serverUserId) const
{
    auto &entries = m_database.syncMetadataEntries();
    const QString kind = QString::fromLatin1(kLocalState1Kind);
    // The same condition selects and deletes, which keeps the rows of other users, kinds and
    // domains out of reach.
    const SqlCondition ofDomain =
        entries.col.remoteUserId == serverUserId && entries.col.kind == kind && entries.col.domain == domain;
    // Read once, so every row written by this call carries the same time.
    const QDateTime now = m_now().toUTC();
    m_database.transaction([&]() {
        for (const SyncMetadataEntry &row : entries.select(ofDomain)) {
            // Compares the key as stored, without trimming. A row saved with a padded key is
            // therefore deleted when the map holds only the trimmed form, and the loop below
            // writes that form. An empty map deletes all rows of the domain.
            if (!fingerprints.contains(row.scopeKey)) {
                entries.deleteWhere(ofDomain && entries.col.scopeKey == row.scopeKey);
            }
        }
        for (auto it = fingerprints.cbegin(); it != fingerprints.cend(); ++it) {
            entries.upsert({.remoteUserId = serverUserId,
                            .kind = kind,
                            .domain = domain,
                            .scopeKey = it.key(),
                            .value = it.value(),
                            .updatedAt = now});
        }
    });
}

void EnrollmentLocalState::repairTeacherStudentOwnership(qint64 teacherId) const
{
    // A student may be assigned to several of the teacher's courses; the set limits the user
    // lookup and the possible update to one per student.
    QSet<qint64> seen;
    for (const CourseVersion &course : m_database.getCourseVersionsForTeacher(teacherId)) {
        for (const StudentCourseAssignment &assignment : m_database.getAssignmentsForCourse(course.id)) {
            if (seen.contains(assignment.studentId)) {
                continue;
            }
            seen.insert(assignment.studentId);
            const std::optional<User> student = m_database.getUserById(assignment.studentId);
            if (student && student->role == QLatin1String("student") && student->teacherId != teacherId) {
                m_database.updateStudentTeacherId({.studentId = student->id, .teacherId = teacherId});
            }
        }
    }
}

QString EnrollmentLocalState::installedStudentBundleHash(qint64 remoteCourseId, qint64 serverUserId) const
{
    // Item states are stored under "course:<id>", not under the "remote-course:<id>" key of the
    // fingerprint maps. Mixing up the two forms would look like a course that was never installed.
    const std::optional<SyncItemState> state = m_storage.readSyncItemState(
        QString::fromLatin1(kStudentBundleDomain), serverUserId, teacherCourseScopeKey(remoteCourseId));
    return state ? state->contentHash.trimmed() : QString();
}

EnrollmentFingerprints EnrollmentLocalState::buildStudentEnrollmentState1Fingerprints(qint64 studentId,
                                                                                      qint64 serverUserId) const
{
    EnrollmentFingerprints fingerprints;
    for (const AssignedRemoteCourseInfo &pair : m_database.getAssignedRemoteCoursesForStudent(studentId)) {
        const std::optional<CourseVersion> course = m_database.getCourseVersionById(pair.courseVersionId);
        // An assignment whose course version cannot be found adds no entry, so its key is absent
        // from the map.
        if (!course) {
            continue;
        }
        const std::optional<User> teacher = m_database.getUserById(course->teacherId);
        // A teacher who is unknown locally or has no server id counts as 0. The fingerprint then
        // differs from a server item that names a real teacher id.
        const qint64 teacherServerId = teacher ? teacher->remoteUserId.value_or(0) : 0;
        // Inserted even when no bundle is recorded. Course 7 of teacher 3 then gives
        // "student_course|7|3|" with an empty end, which differs from the server's
        // "student_course|7|3|ab" and so marks the course as changed.
        fingerprints.insert(remoteCourseScopeKey(pair.remoteCourseId),
                            studentCourseFingerprint(pair.remoteCourseId, teacherServerId,
                                                     installedStudentBundleHash(pair.remoteCourseId, serverUserId)));
    }
    return fingerprints;
}

VisibleArtifactHashes EnrollmentLocalState::buildStudentVisibleArtifactHashes(qint64 studentId,
                                                                            qint64 serverUserId) const
{
    VisibleArtifactHashes hashes;
    for (const AssignedRemoteCourseInfo &pair : m_database.getAssignedRemoteCoursesForStudent(studentId)) {
        if (pair.remoteCourseId < 1) {
            continue;
        }
        const QString hash = installedStudentBundleHash(pair.remoteCourseId, serverUserId);
        // Unlike the fingerprint map, this one leaves out a course without a recorded hash, so
        // such a course has no part in the digest.
        if (!hash.isEmpty()) {
            hashes.insert(courseBundleArtifactId(pair.remoteCourseId), hash);
        }
    }
    return hashes;
}

VisibleArtifactHashes EnrollmentLocalState::buildTeacherVisibleArtifactHashes(qint64 serverUserId) const
{
    VisibleArtifactHashes hashes;
    // Reads the links of all courses, whoever teaches them. The teacher is singled out below by
    // the upload state, which is looked up under this server user id.
    for (const CourseRemoteLink &link : m_database.courseRemoteLinks().select()) {
        if (link.remoteCourseId < 1) {
            continue;
        }
        const std::optional<SyncItemState> state = m_storage.readSyncItemState(
            QString::fromLatin1(kTeacherUploadDomain), serverUserId, teacherCourseScopeKey(link.remoteCourseId));
        const QString hash = state ? state->contentHash.trimmed() : QString();
        if (!hash.isEmpty()) {
            hashes.insert(courseBundleArtifactId(link.remoteCourseId), hash);
        }
    }
    return hashes;
}

QString EnrollmentLocalState::buildState2FromArtifactHashes(const VisibleArtifactHashes &hashes)
{
    std::vector<ArtifactStateEntry> entries;
    entries.reserve(std::size_t(hashes.size()));
    // The map is walked in key order, so equal maps hand over the same sequence regardless of how
    // they were filled.
    for (auto it = hashes.cbegin(); it != hashes.cend(); ++it) {
        if (!it.key().trimmed().isEmpty() && !it.value().trimmed().isEmpty()) {
            entries.push_back({it.key(), it.value()});
        }
    }
    return artifactState2Digest(std::move(entries));
}

VisibleArtifactHashes EnrollmentLocalState::buildCanonicalVisibleArtifactHashes(const User &user) const
{
    const qint64 serverUserId = user.remoteUserId.value_or(0);
    if (serverUserId <= 0) {
        return {};
    }
    if (user.role == QLatin1String("teacher")) {
        return buildTeacherVisibleArtifactHashes(serverUserId);
    }
    // Two ids of the same person are needed: assignments are found by the local id, recorded
    // hashes by the server id.
    return buildStudentVisibleArtifactHashes(user.id, serverUserId);
}

QString EnrollmentLocalState::buildCanonicalLocalState2(const User &user) const
{
    // A user without a server id gets the digest of an empty list here, not an error.
    return buildState2FromArtifactHashes(buildCanonicalVisibleArtifactHashes(user));
}

void EnrollmentLocalState::refreshStoredLocalState2(const User &user) const
{
    const qint64 serverUserId = user.remoteUserId.value_or(0);
    if (serverUserId <= 0 || user.role == QLatin1String("teacher")) {
        return;
    }
    const QString category = QString::fromLatin1(kStudentCategory);
    // Fingerprints and digest have to be renewed together. If only one were written, a later
    // student sync could find a differing digest with no differing course, which it treats as an
    // error.
    writeLocalState1Fingerprints(category, buildStudentEnrollmentState1Fingerprints(user.id, serverUserId),
                                 serverUserId);
    m_storage.writeLocalSyncState2(category, serverUserId, buildCanonicalLocalState2(user));
}

} // namespace corvida
