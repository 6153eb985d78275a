#pragma once

// A teacher's course sync hash: the SHA-256 of the upload bundle a course
// version would be sent as (its stored content bundle plus the prompt
// metadata document built from the database). Preparing that bundle means a
// zip and a hash over it, so a stored hash is kept while none of the
// course's inputs (the version, its artifact cache, its assignments, the
// teacher's active templates, profiles and pass configs that reach its
// students) is newer than the time the hash was recorded.

#include "db/app_database.h"
#include "services/sync/enrollment_fingerprints.h"
#include "services/device/secure_storage_service.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace corvida {

class CourseArtifactService;

// The courses a teacher's pass could not carry this time, each with its first
// reason. A course's own fault (its files, its bundle, a conflict between its
// copies) is set aside so the pass carries the teacher's other courses; the
// pass then fails once, naming the courses, and the next run tries them again.
class TeacherCourseFailures {
public:
    // Keeps the failure under the course's name and returns true when it is
    // the course's own; false for anything else (the server, the connection,
    // the database), which ends the pass as before.
    bool setAside(const QString &courseName, std::exception_ptr error);
    bool empty() const { return m_failures.empty(); }
    // Throws StateError "Course "<name>" was not synced: <reason>" (one
    // sentence per course, in the order they failed; a reason naming its
    // course stands alone) when any course failed.
    void throwIfAny() const;

private:
    std::vector<std::pair<QString, QString>> m_failures; // name, reason
};

class TeacherCourseSyncHash {
public:
    using Clock = std::function<QDateTime()>;

    // All must outlive this object and every task it returns.
    TeacherCourseSyncHash(AppDatabase &database, const CourseArtifactService &courseArtifacts,
                          SecureStorageService &storage, Clock now);

    // True when the version's artifact manifest exists and the content
    // bundle it names is a file.
    QCoro::Task<bool> hasCachedCourseArtifacts(qint64 courseVersionId) const;
    // The SHA-256 hex of the version's upload bundle for that server course
    // (0 for a course without one).
    QCoro::Task<QString> prepareTeacherCourseBundle(CourseVersion course, qint64 remoteCourseId, User teacher) const;

    // The latest, in UTC, of the times of everything the upload bundle is
    // built from; none when nothing has a time.
    std::optional<QDateTime> readInputUpdatedAt(const CourseVersion &course, const User &teacher,
                                                const std::optional<QDateTime> &manifestBuiltAt) const;

    // The recorded hash while no input is newer than its last-changed time;
    // otherwise a freshly prepared one, recorded when it differs (none when
    // the version has no cached artifacts).
    QCoro::Task<std::optional<QString>> readTeacherCourseSyncHash(CourseVersion course, qint64 remoteCourseId,
                                                                  qint64 serverUserId,
                                                                  std::optional<SyncItemState> itemState,
                                                                  User teacher) const;
    // The hash a local fingerprint carries: "" without cached artifacts; the
    // recorded-or-fresh hash for a linked course; a fresh one otherwise.
    QCoro::Task<QString> resolveLocalState1Hash(CourseVersion course, qint64 remoteCourseId, qint64 serverUserId,
                                                User teacher) const;

    // One fingerprint per course version of the teacher: the linked form
    // under "remote-course:<id>", or the unlinked one under
    // "local-course:<version id>", each with its course sync hash. A course
    // whose hash fails on its own fault goes into `failures` and carries the
    // empty hash, as one without cached artifacts does.
    QCoro::Task<EnrollmentFingerprints> buildTeacherCourseState1Fingerprints(User teacher, qint64 serverUserId,
                                                                             TeacherCourseFailures &failures) const;

private:
    QCoro::Task<std::optional<QDateTime>> readInputUpdatedAtWithManifest(CourseVersion course, User teacher) const;

    AppDatabase &m_database;
    const CourseArtifactService &m_courseArtifacts;
    SecureStorageService &m_storage;
    Clock m_now;
};

} // namespace corvida
