#include "server/enrollment_routes.h"

#include "server/body_fields.h"
#include "server/bundle_store.h"
#include "server/course_catalog.h"
#include "server/enrollment_store.h"
#include "server/http_error.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/server_database.h"
#include "server/row_status.h"

#include <functional>

namespace corvida::server {

namespace {

using body::Presence;


[[noreturn]] void alreadyDecided()
{
    throw HttpError(status::Conflict, QStringLiteral("This request has already been decided."));
}

// A student's request as the student sees it; `wordsKey` is "message" or
// "reason".
Json studentRequestJson(ServerDatabase &db, qint64 id, qint64 courseId, const QString &status, const char *wordsKey,
                        const QString &words, qint64 createdAt, std::optional<qint64> resolvedAt)
{
    const std::optional<ServerCourse> course = findCourse(db, courseId);
    const std::optional<ServerUser> teacher = course ? findUser(db, course->teacherId) : std::nullopt;
    return {{"request_id", id},
            {"course_id", courseId},
            {"status", toStd(status)},
            {wordsKey, toStd(words)},
            {"created_at", isoTime(createdAt)},
            {"resolved_at", isoTime(resolvedAt)},
            {"course_subject", toStd(course ? course->subject : QString())},
            {"teacher_id", course ? course->teacherId : 0},
            {"teacher_name", toStd(teacherName(teacher))}};
}

// A request as the teacher of its course sees it.
Json teacherRequestJson(ServerDatabase &db, qint64 id, qint64 courseId, qint64 studentId, const char *wordsKey,
                        const QString &words, const QString &status, qint64 createdAt)
{
    const std::optional<ServerCourse> course = findCourse(db, courseId);
    const std::optional<ServerUser> student = findUser(db, studentId);
    return {{"request_id", id},
            {"course_id", courseId},
            {"course_subject", toStd(course ? course->subject : QString())},
            {"student_id", studentId},
            {"student_username", toStd(student ? student->username : QString())},
            {wordsKey, toStd(words)},
            {"status", toStd(status)},
            {"created_at", isoTime(createdAt)}};
}

Json studentRequestJson(ServerDatabase &db, const EnrollmentRequestRow &row)
{
    return studentRequestJson(db, row.id, row.courseId, row.status, "message", row.message, row.createdAt,
                              row.resolvedAt);
}

Json studentRequestJson(ServerDatabase &db, const QuitRequestRow &row)
{
    return studentRequestJson(db, row.id, row.courseId, row.status, "reason", row.reason, row.createdAt,
                              row.resolvedAt);
}

Json teacherRequestJson(ServerDatabase &db, const EnrollmentRequestRow &row)
{
    return teacherRequestJson(db, row.id, row.courseId, row.studentId, "message", row.message, row.status,
                              row.createdAt);
}

Json teacherRequestJson(ServerDatabase &db, const QuitRequestRow &row)
{
    return teacherRequestJson(db, row.id, row.courseId, row.studentId, "reason", row.reason, row.status,
                              row.createdAt);
}

// ---- the student ----

Response createEnrollmentRequest(Request &request)
{
    const Json &body = request.jsonBody();
    const qint64 courseId = body::integer(body, "course_id");
    if (courseId <= 0) {
        throw HttpError(status::BadRequest, QStringLiteral("\"course_id\" must be a positive id."));
    }
    const QString message = body::text(body, "message", Presence::Optional);
    const qint64 studentId = request.account().userId;
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        if (!findCatalogCourse(db, courseId)) {
            throw HttpError(status::Conflict,
                            QStringLiteral("There is no course with the id %1 in the catalog.").arg(courseId));
        }
        if (activeEnrollment(db, courseId, studentId)) {
            throw HttpError(status::Conflict, QStringLiteral("You are already enrolled in this course."));
        }
        const std::optional<EnrollmentRequestRow> stored =
            storeEnrollmentRequest(db, courseId, studentId, message, context.now());
        if (!stored) {
            throw HttpError(status::Conflict,
                            QStringLiteral("An enrollment request for this course is already pending."));
        }
        return Response::json(studentRequestJson(db, *stored));
    });
}

Response listStudentRequests(Request &request)
{
    const qint64 studentId = request.account().userId;
    return request.context().database().transact([&](ServerDatabase &db) {
        Json list = Json::array();
        for (const EnrollmentRequestRow &row : enrollmentRequestsOfStudent(db, studentId)) {
            list.push_back(studentRequestJson(db, row));
        }
        return Response::json(std::move(list));
    });
}

// The client sends no validators, so the answer is always the full list.
Response listEnrollments(Request &request)
{
    const qint64 studentId = request.account().userId;
    return request.context().database().transact([&](ServerDatabase &db) {
        Json list = Json::array();
        for (const EnrollmentRow &row : activeEnrollmentsOfStudent(db, studentId)) {
            const std::optional<ServerCourse> course = findCourse(db, row.courseId);
            const std::optional<ServerUser> teacher = course ? findUser(db, course->teacherId) : std::nullopt;
            list.push_back({{"enrollment_id", row.id},
                            {"course_id", row.courseId},
                            {"teacher_id", course ? course->teacherId : 0},
                            {"status", toStd(row.status)},
                            {"assigned_at", isoTime(row.assignedAt)},
                            {"course_subject", toStd(course ? course->subject : QString())},
                            {"teacher_name", toStd(teacherName(teacher))},
                            {"latest_bundle_version_id", latestBundleVersionIdJson(db, row.courseId)},
                            {"latest_bundle_hash", latestBundleHashText(db, row.courseId)}});
        }
        return Response::json(std::move(list));
    });
}

Response createQuitRequest(Request &request)
{
    const qint64 enrollmentId = request.pathId("enrollment_id");
    const qint64 studentId = request.account().userId;
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        const std::optional<EnrollmentRow> enrollment = activeEnrollmentOfStudent(db, enrollmentId, studentId);
        if (!enrollment) {
            throw HttpError(status::NotFound,
                            QStringLiteral("There is no active enrollment with the id %1.").arg(enrollmentId));
        }
        // Read only once the enrollment is known to be the caller's.
        const QString reason = body::text(request.jsonBody(), "reason", Presence::Optional);
        const std::optional<QuitRequestRow> stored = storeQuitRequest(db, *enrollment, reason, context.now());
        if (!stored) {
            throw HttpError(status::Conflict,
                            QStringLiteral("A quit request for this enrollment is already pending."));
        }
        return Response::json(studentRequestJson(db, *stored));
    });
}

Response listStudentQuitRequests(Request &request)
{
    const qint64 studentId = request.account().userId;
    return request.context().database().transact([&](ServerDatabase &db) {
        Json list = Json::array();
        for (const QuitRequestRow &row : quitRequestsOfStudent(db, studentId)) {
            list.push_back(studentRequestJson(db, row));
        }
        return Response::json(std::move(list));
    });
}

// ---- the teacher ----

Response listTeacherEnrollments(Request &request)
{
    const qint64 teacherId = request.account().userId;
    return request.context().database().transact([&](ServerDatabase &db) {
        Json list = Json::array();
        for (const EnrollmentRow &row : activeEnrollmentsInCourses(db, ownCourseIds(db, teacherId))) {
            const std::optional<ServerCourse> course = findCourse(db, row.courseId);
            const std::optional<ServerUser> student = findUser(db, row.studentId);
            list.push_back({{"enrollment_id", row.id},
                            {"course_id", row.courseId},
                            {"student_remote_user_id", row.studentId},
                            {"student_username", toStd(student ? student->username : QString())},
                            {"status", toStd(row.status)},
                            {"assigned_at", isoTime(row.assignedAt)},
                            {"course_subject", toStd(course ? course->subject : QString())},
                            {"latest_bundle_version_id", latestBundleVersionIdJson(db, row.courseId)},
                            {"latest_bundle_hash", latestBundleHashText(db, row.courseId)}});
        }
        return Response::json(std::move(list));
    });
}

// The pending requests of one kind for the teacher's courses, oldest first.
template <typename Table>
Response listPendingForTeacher(Request &request)
{
    const qint64 teacherId = request.account().userId;
    return request.context().database().transact([&](ServerDatabase &db) {
        auto requests = db.table<Table>();
        Json list = Json::array();
        for (const auto &row : requests.select(
                 requests.col.courseId.isIn(ownCourseIds(db, teacherId)) && requests.col.status == kStatusPending,
                 {requests.col.id.asc()})) {
            list.push_back(teacherRequestJson(db, row));
        }
        return Response::json(std::move(list));
    });
}

// Decides a pending request of one kind for one of the teacher's courses:
// `apply` makes the approval's change. Another teacher's request is not
// found, a decided one is a conflict.
template <typename Table>
Response decide(Request &request, const QString &outcome,
                const std::function<void(ServerDatabase &, const typename Table::Record &, qint64 now)> &apply)
{
    const qint64 requestId = request.pathId("request_id");
    const qint64 teacherId = request.account().userId;
    ServerContext &context = request.context();
    return context.database().transact([&](ServerDatabase &db) {
        auto requests = db.table<Table>();
        const std::optional<typename Table::Record> row = requests.selectFirst(requests.col.id == requestId);
        if (!row || !ownsCourse(db, teacherId, row->courseId)) {
            throw HttpError(status::NotFound, QStringLiteral("There is no request with the id %1.").arg(requestId));
        }
        if (row->status != kStatusPending) {
            alreadyDecided();
        }
        const qint64 now = context.now();
        if (apply) {
            apply(db, *row, now);
        }
        requests.update({.status = outcome, .resolvedAt = now, .resolvedBy = teacherId}, requests.col.id == requestId);
        return Response::json(teacherRequestJson(db, *requests.selectFirst(requests.col.id == requestId)));
    });
}

} // namespace

void registerEnrollmentRoutes(Router &router)
{
    const Roles student{Role::Student};
    router.post("/api/enrollment-requests", student, &createEnrollmentRequest);
    router.get("/api/enrollment-requests", student, &listStudentRequests);
    router.get("/api/enrollments", student, &listEnrollments);
    router.post("/api/enrollments/{enrollment_id}/quit-request", student, &createQuitRequest);
    router.get("/api/enrollments/quit-requests", student, &listStudentQuitRequests);

    const Roles teacher{Role::Teacher};
    router.get("/api/teacher/enrollments", teacher, &listTeacherEnrollments);
    router.get("/api/teacher/enrollment-requests", teacher, &listPendingForTeacher<EnrollmentRequests>);
    router.post("/api/teacher/enrollment-requests/{request_id}/approve", teacher,
                [](Request &request) { return decide<EnrollmentRequests>(request, kStatusApproved, &enrol); });
    router.post("/api/teacher/enrollment-requests/{request_id}/reject", teacher,
                [](Request &request) { return decide<EnrollmentRequests>(request, kStatusRejected, {}); });
    router.get("/api/teacher/quit-requests", teacher, &listPendingForTeacher<QuitRequests>);
    router.post("/api/teacher/quit-requests/{request_id}/approve", teacher,
                [](Request &request) { return decide<QuitRequests>(request, kStatusApproved, &endEnrollment); });
    router.post("/api/teacher/quit-requests/{request_id}/reject", teacher,
                [](Request &request) { return decide<QuitRequests>(request, kStatusRejected, {}); });
}

} // namespace corvida::server
