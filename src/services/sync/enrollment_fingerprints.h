#pragma once

// The per-course fingerprints of the enrollment sync's "course_bundle"
// comparison, and the small name rules around them. A fingerprint is plain
// text compared whole after trimming; each has the scope key it is stored and
// compared under. Pure functions: no database, no store, no server.

#include "services/client/artifact_sync_records.h"
#include "services/client/marketplace_records.h"
#include "services/client/teacher_course_records.h"

#include <QMap>
#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// Scope key -> fingerprint, as stored in the "local_state1" rows.
using EnrollmentFingerprints = QMap<QString, QString>;

namespace enrollmentsync {

// The two categories: throttle key, local state2 domain and state1 domain at once.
inline constexpr const char *kStudentCategory = "enrollment_sync_student";
inline constexpr const char *kTeacherCategory = "enrollment_sync_teacher";
// Item-state domains of the per-course sync state.
inline constexpr const char *kStudentBundleDomain = "enrollment_sync_student_bundle";
inline constexpr const char *kTeacherUploadDomain = "enrollment_sync_teacher_upload";
inline constexpr const char *kCourseBundleClass = "course_bundle";
inline constexpr const char *kLocalState1Kind = "local_state1";

// "enrollment_sync_teacher" for role "teacher", else "enrollment_sync_student".
QString categoryForRole(const QString &role);

// "remote-course:<id>"
QString remoteCourseScopeKey(qint64 remoteCourseId);
// "local-course:<id>"
QString localCourseScopeKey(qint64 courseVersionId);
// "course:<id>": the item-state scope of a course, both sides.
QString teacherCourseScopeKey(qint64 remoteCourseId);
// "course_bundle:<id>"
QString courseBundleArtifactId(qint64 remoteCourseId);

// "student_course|<course>|<teacher>|<hash trimmed>": the shape of the three
// student forms (server item, enrollment list, local course version).
QString studentCourseFingerprint(qint64 remoteCourseId, qint64 teacherId, const QString &hash);
// Student, enrollment list (force pull).
QString studentEnrollmentPayloadFingerprint(const EnrollmentSummary &enrollment);

// "teacher_course|remote:<remote id>|<hash>" when the remote id is at least
// 1, else "teacher_course|local:<local id or 0>|<hash>".
QString teacherCourseItemFingerprint(const QString &hash, std::optional<qint64> localCourseVersionId,
                                     qint64 remoteCourseId);
// Teacher, course list (force pull).
QString teacherCoursePayloadFingerprint(const TeacherCourseSummary &course);

// Student, server item: "student_course|<course_id>|<teacher_user_id>|<sha256>".
QString studentServerItemFingerprint(const ArtifactState1Item &item);
// Teacher, server item: "teacher_course|remote:<course_id>|<sha256>".
QString teacherServerItemFingerprint(const ArtifactState1Item &item);
// "remote-course:<course_id>" for a course id of at least 1.
std::optional<QString> state1ItemScopeKey(const ArtifactState1Item &item);
// Each "course_bundle" item with a course id above 0 (a later one replaces an earlier one).
EnrollmentFingerprints buildRemoteStudentEnrollmentArtifactFingerprints(const std::vector<ArtifactState1Item> &items);
EnrollmentFingerprints buildRemoteTeacherCourseArtifactFingerprints(const std::vector<ArtifactState1Item> &items);

// Each enrollment with a course id of at least 1, under its scope key (a
// later one with the same course replaces an earlier one).
EnrollmentFingerprints buildRemoteStudentEnrollmentPayloadFingerprints(const std::vector<EnrollmentSummary> &enrollments);
EnrollmentFingerprints buildRemoteTeacherCoursePayloadFingerprints(const std::vector<TeacherCourseSummary> &courses);

// The server course ids of stored "remote-course:<n>" keys (n an integer
// above 0) that the remote map lacks, in the stored map's order.
// "local-course:" keys and malformed ids never count.
std::vector<qint64> extractRemovedRemoteCourseIds(const EnrollmentFingerprints &stored,
                                                  const EnrollmentFingerprints &remote);

// The items whose fingerprint (trimmed) differs from the stored value under
// their scope key (trimmed; "" when not stored), in input order. Items
// without a scope key are passed over.
template <typename Item, typename ScopeKeyOf, typename FingerprintOf>
std::vector<Item> filterChangedState1Items(const std::vector<Item> &items, ScopeKeyOf scopeKeyOf,
                                           FingerprintOf fingerprintOf, const EnrollmentFingerprints &stored)
{
    std::vector<Item> changed;
    for (const Item &item : items) {
        const std::optional<QString> key = scopeKeyOf(item);
        const QString trimmedKey = key ? key->trimmed() : QString();
        if (trimmedKey.isEmpty()) {
            continue;
        }
        if (fingerprintOf(item).trimmed() != stored.value(trimmedKey).trimmed()) {
            changed.push_back(item);
        }
    }
    return changed;
}

// An underscore and ten or more digits ending the trimmed text.
bool hasVersionSuffix(const QString &text);
// The text trimmed, its version suffix removed.
QString stripVersionSuffix(const QString &text);

} // namespace enrollmentsync
} // namespace corvida
