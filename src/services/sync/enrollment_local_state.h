#pragma once

// The local half of the enrollment sync's "course_bundle" comparison: the
// state1 fingerprints stored as "local_state1" rows, the local fingerprints
// of a student's courses, the visible artifact hashes and the local state2
// digest built from them, and the refresh that re-stores both.
//
// Synchronous: it uses only the database and the opened protected store, so
// the database's change hook may run it inside the writer's transaction, and
// a failure here rolls that transaction back.

#include "db/app_database.h"
#include "services/sync/enrollment_fingerprints.h"
#include "services/device/secure_storage_service.h"

#include <QDateTime>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace corvida {

// "course_bundle:<remote course id>" -> hash.
using VisibleArtifactHashes = QMap<QString, QString>;

class EnrollmentLocalState {
public:
    using Clock = std::function<QDateTime()>;

    // Both must outlive this object; `now` gives the current time (UTC).
    EnrollmentLocalState(AppDatabase &database, SecureStorageService &storage, Clock now);

    // The user's rows of kind "local_state1" in the domain: trimmed scope key
    // to trimmed value; rows blank in either are left out.
    EnrollmentFingerprints readStoredLocalState1Fingerprints(const QString &domain, qint64 serverUserId) const;
    // Replaces the domain's rows with the map in one transaction: rows whose
    // key the map lacks go, every entry is written with updated_at now.
    void writeLocalState1Fingerprints(const QString &domain, const EnrollmentFingerprints &fingerprints,
                                      qint64 serverUserId) const;

    // One fingerprint per assigned course version linked to a server course:
    // "student_course|<remote>|<teacher's server id or 0>|<installed hash>".
    EnrollmentFingerprints buildStudentEnrollmentState1Fingerprints(qint64 studentId, qint64 serverUserId) const;
    // The installed bundle hashes of the student's linked courses (none for
    // a course without one).
    VisibleArtifactHashes buildStudentVisibleArtifactHashes(qint64 studentId, qint64 serverUserId) const;
    // Every linked course with this teacher's recorded upload hash.
    VisibleArtifactHashes buildTeacherVisibleArtifactHashes(qint64 serverUserId) const;
    // The digest of the entries whose key and hash are not blank.
    static QString buildState2FromArtifactHashes(const VisibleArtifactHashes &hashes);

    // The user's side of the visible hashes (teacher for role "teacher");
    // empty unless the user has a server id above 0.
    VisibleArtifactHashes buildCanonicalVisibleArtifactHashes(const User &user) const;
    QString buildCanonicalLocalState2(const User &user) const;

    // Re-stores a student's fingerprints and local state2 (nothing without a
    // server id above 0). A teacher's side needs its course hashes from
    // prepared bundles and is re-stored by the enrollment sync's own
    // asynchronous refresh; a teacher is left alone here.
    void refreshStoredLocalState2(const User &user) const;

    // Each student assigned to one of the teacher's course versions who has
    // another teacher, or none, is moved to this teacher (users of other
    // roles are left alone).
    void repairTeacherStudentOwnership(qint64 teacherId) const;

    // The trimmed hash of the student's installed bundle of a course; "" when
    // none is recorded.
    QString installedStudentBundleHash(qint64 remoteCourseId, qint64 serverUserId) const;

private:
    AppDatabase &m_database;
    SecureStorageService &m_storage;
    Clock m_now;
};

} // namespace corvida
