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

#include <functional>
#include <optional>

namespace corvida {

class CourseArtifactService;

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
    // "local-course:<version id>", each with its course sync hash.
    QCoro::Task<EnrollmentFingerprints> buildTeacherCourseState1Fingerprints(User teacher, qint64 serverUserId) const;

private:
    QCoro::Task<std::optional<QDateTime>> readInputUpdatedAtWithManifest(CourseVersion course, User teacher) const;

    AppDatabase &m_database;
    const CourseArtifactService &m_courseArtifacts;
    SecureStorageService &m_storage;
    Clock m_now;
};

} // namespace corvida
