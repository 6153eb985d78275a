#include "server/enrollment_store.h"

#include "server/course_catalog.h"
#include "server/row_status.h"
#include "server/server_database.h"

namespace corvida::server {

std::optional<EnrollmentRow> activeEnrollment(ServerDatabase &db, qint64 courseId, qint64 studentId)
{
    auto enrollments = db.table<Enrollments>();
    return enrollments.selectFirst(enrollments.col.courseId == courseId && enrollments.col.studentId == studentId
                                   && enrollments.col.status == kStatusActive);
}

std::optional<EnrollmentRow> activeEnrollmentOfStudent(ServerDatabase &db, qint64 enrollmentId, qint64 studentId)
{
    auto enrollments = db.table<Enrollments>();
    return enrollments.selectFirst(enrollments.col.id == enrollmentId && enrollments.col.studentId == studentId
                                   && enrollments.col.status == kStatusActive);
}

std::vector<EnrollmentRow> activeEnrollmentsOfStudent(ServerDatabase &db, qint64 studentId)
{
    auto enrollments = db.table<Enrollments>();
    return enrollments.select(enrollments.col.studentId == studentId && enrollments.col.status == kStatusActive,
                              {enrollments.col.id.asc()});
}

std::vector<EnrollmentRow> activeEnrollmentsInCourses(ServerDatabase &db, const std::vector<qint64> &courseIds)
{
    auto enrollments = db.table<Enrollments>();
    return enrollments.select(enrollments.col.courseId.isIn(courseIds) && enrollments.col.status == kStatusActive,
                              {enrollments.col.id.asc()});
}

std::vector<qint64> ownCourseIds(ServerDatabase &db, qint64 teacherId)
{
    auto courses = db.table<ServerCourses>();
    std::vector<qint64> ids;
    for (const ServerCourse &course : courses.select(courses.col.teacherId == teacherId)) {
        ids.push_back(course.id);
    }
    return ids;
}

bool ownsCourse(ServerDatabase &db, qint64 teacherId, qint64 courseId)
{
    const std::optional<ServerCourse> course = findCourse(db, courseId);
    return course && course->teacherId == teacherId;
}

std::optional<EnrollmentRequestRow> storeEnrollmentRequest(ServerDatabase &db, qint64 courseId, qint64 studentId,
                                                           const QString &message, qint64 now)
{
    auto requests = db.table<EnrollmentRequests>();
    if (requests.selectFirst(requests.col.courseId == courseId && requests.col.studentId == studentId
                             && requests.col.status == kStatusPending)) {
        return std::nullopt;
    }
    const qint64 id =
        requests.insert({.courseId = courseId, .studentId = studentId, .message = message, .createdAt = now});
    return requests.selectFirst(requests.col.id == id);
}

std::optional<QuitRequestRow> storeQuitRequest(ServerDatabase &db, const EnrollmentRow &enrollment,
                                               const QString &reason, qint64 now)
{
    auto quits = db.table<QuitRequests>();
    if (quits.selectFirst(quits.col.enrollmentId == enrollment.id && quits.col.status == kStatusPending)) {
        return std::nullopt;
    }
    const qint64 id = quits.insert({.enrollmentId = enrollment.id,
                                    .courseId = enrollment.courseId,
                                    .studentId = enrollment.studentId,
                                    .reason = reason,
                                    .createdAt = now});
    return quits.selectFirst(quits.col.id == id);
}

std::vector<EnrollmentRequestRow> enrollmentRequestsOfStudent(ServerDatabase &db, qint64 studentId)
{
    auto requests = db.table<EnrollmentRequests>();
    return requests.select(requests.col.studentId == studentId, {requests.col.id.asc()});
}

std::vector<QuitRequestRow> quitRequestsOfStudent(ServerDatabase &db, qint64 studentId)
{
    auto quits = db.table<QuitRequests>();
    return quits.select(quits.col.studentId == studentId, {quits.col.id.desc()});
}

void enrol(ServerDatabase &db, const EnrollmentRequestRow &request, qint64 now)
{
    if (!activeEnrollment(db, request.courseId, request.studentId)) {
        db.table<Enrollments>().insert({.courseId = request.courseId, .studentId = request.studentId, .assignedAt = now});
    }
}

void endEnrollment(ServerDatabase &db, const QuitRequestRow &request, qint64 now)
{
    auto enrollments = db.table<Enrollments>();
    enrollments.update({.status = kStatusEnded, .endedAt = now},
                       enrollments.col.id == request.enrollmentId && enrollments.col.status == kStatusActive);
}

} // namespace corvida::server
