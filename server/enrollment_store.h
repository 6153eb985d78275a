#pragma once

// The stored enrollments and the students' enrollment and quit requests.

#include "server/marketplace_tables.h"

#include <QString>

#include <optional>
#include <vector>

namespace corvida::server {

class ServerDatabase;

std::optional<EnrollmentRow> activeEnrollment(ServerDatabase &db, qint64 courseId, qint64 studentId);
// The student's active enrollment with this id.
std::optional<EnrollmentRow> activeEnrollmentOfStudent(ServerDatabase &db, qint64 enrollmentId, qint64 studentId);
// Active enrollments, oldest first: of one student, or in any of the courses.
std::vector<EnrollmentRow> activeEnrollmentsOfStudent(ServerDatabase &db, qint64 studentId);
std::vector<EnrollmentRow> activeEnrollmentsInCourses(ServerDatabase &db, const std::vector<qint64> &courseIds);

// The ids of the courses a teacher owns, deleted ones included, so requests
// made before a deletion can still be decided.
std::vector<qint64> ownCourseIds(ServerDatabase &db, qint64 teacherId);
bool ownsCourse(ServerDatabase &db, qint64 teacherId, qint64 courseId);

// A new pending request; none when one for the course (or enrollment) is
// already pending.
std::optional<EnrollmentRequestRow> storeEnrollmentRequest(ServerDatabase &db, qint64 courseId, qint64 studentId,
                                                           const QString &message, qint64 now);
std::optional<QuitRequestRow> storeQuitRequest(ServerDatabase &db, const EnrollmentRow &enrollment,
                                               const QString &reason, qint64 now);
// A student's enrollment requests, oldest first: a client that lets a later
// row for a course replace an earlier one then shows the newest request.
std::vector<EnrollmentRequestRow> enrollmentRequestsOfStudent(ServerDatabase &db, qint64 studentId);
// A student's quit requests, newest first.
std::vector<QuitRequestRow> quitRequestsOfStudent(ServerDatabase &db, qint64 studentId);

// What approving a request changes: a new active enrollment (unless there
// is one), or the enrollment ended.
void enrol(ServerDatabase &db, const EnrollmentRequestRow &request, qint64 now);
void endEnrollment(ServerDatabase &db, const QuitRequestRow &request, qint64 now);

} // namespace corvida::server
