// The student's enrollment and quit requests and enrollments, the teacher's
// lists and decisions, and who may call what.

#include "support/test_server.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace corvida {
namespace {

using server::Role;
using test::HttpAnswer;
using test::idPath;
using test::SeededAccount;
using test::TestServer;

// A teacher's catalog course, two students, a second teacher, and one
// account of every other role.
struct Marketplace {
    // Must stay the first member: members are initialised in the order they are declared, and each
    // one below calls the server to seed itself. For the same reason the course comes after its
    // teacher.
    TestServer server;
    SeededAccount teacher = server.seedAccount(QStringLiteral("ada"), Role::Teacher);
    SeededAccount otherTeacher = server.seedAccount(QStringLiteral("otto"), Role::Teacher);
    SeededAccount student = server.seedAccount(QStringLiteral("sam"), Role::Student);
    SeededAccount otherStudent = server.seedAccount(QStringLiteral("sue"), Role::Student);
    SeededAccount pendingTeacher = server.seedAccount(QStringLiteral("pat"), Role::TeacherPending);
    SeededAccount rejectedTeacher = server.seedAccount(QStringLiteral("rex"), Role::TeacherRejected);
    SeededAccount admin = server.seedAccount(QStringLiteral("root"), Role::Admin);
    // Seeded with the defaults, which put it in the catalog, so students can ask to join it.
    qint64 course = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")});

    // Returns the answer unchecked, so that it serves both for requests that succeed and for those
    // a test expects to be refused.
    HttpAnswer requestEnrollment(const SeededAccount &who, qint64 courseId, const std::string &message = "")
    {
        return server.post("/api/enrollment-requests", {{"course_id", courseId}, {"message", message}},
                           who.accessToken);
    }

    // Requested and approved: the enrollment's id.
    qint64 enrol(const SeededAccount &who)
    {
        // Works only for a student who has no pending request or active enrollment in the course:
        // a refusal carries just a message, so at("request_id") throws.
        const qint64 request = requestEnrollment(who, course).json.at("request_id").get<qint64>();
        server.post("/api/teacher/enrollment-requests/" + std::to_string(request) + "/approve", Json::object(),
                    teacher.accessToken);
        const HttpAnswer enrollments = server.get("/api/enrollments", who.accessToken);
        // Takes the last enrollment listed. The callers use it for a student who has just this
        // one, so the order of the list does not matter.
        return enrollments.json.back().at("enrollment_id").get<qint64>();
    }

    // Needs a quit request filed beforehand, as at(0) throws on an empty list. The tests using it
    // have filed exactly one by then, so the first entry is the one they mean.
    qint64 firstPendingQuitRequest()
    {
        const HttpAnswer quits = server.get("/api/teacher/quit-requests", teacher.accessToken);
        return quits.json.at(0).at("request_id").get<qint64>();
    }
};

// Follows one student through the whole cycle: request, approval, enrollment, quit request, its
// approval, and a new request. Each step is checked from the student's or the teacher's side,
// often from both, and the ids found in one step feed the next.
TEST(EnrollmentEndpoints, RequestApprovalEnrolsAndQuitApprovalEndsTheEnrollment)
{
    Marketplace m;
    TestServer &server = m.server;
    // Sent with a space on either side; the expected answer holds "Please", so the server trims
    // the message.
    const HttpAnswer created = m.requestEnrollment(m.student, m.course, " Please ");
    ASSERT_EQ(created.status, 200) << created.body;
    // The id is read from the answer and put back into the expected JSON, so the comparison pins
    // every other field without guessing the id.
    const qint64 request = created.json.at("request_id").get<qint64>();
    EXPECT_EQ(created.json, Json::parse(QStringLiteral(R"({"request_id": %1, "course_id": %2, "status": "pending",
        "message": "Please", "created_at": "2027-01-15T08:00:00.000Z", "resolved_at": null,
        "course_subject": "Algebra", "teacher_id": %3, "teacher_name": "ada"})")
                                            .arg(request)
                                            .arg(m.course)
                                            .arg(m.teacher.userId)
                                            .toStdString()));

    // The teacher's view of the same request names the student instead of the teacher and has no
    // resolved_at.
    const HttpAnswer pending = server.get("/api/teacher/enrollment-requests", m.teacher.accessToken);
    EXPECT_EQ(pending.json, Json::parse(QStringLiteral(R"([{"request_id": %1, "course_id": %2,
        "course_subject": "Algebra", "student_id": %3, "student_username": "sam", "message": "Please",
        "status": "pending", "created_at": "2027-01-15T08:00:00.000Z"}])")
                                            .arg(request)
                                            .arg(m.course)
                                            .arg(m.student.userId)
                                            .toStdString()));
    // Another teacher gets an empty list, not an error.
    EXPECT_EQ(server.get("/api/teacher/enrollment-requests", m.otherTeacher.accessToken).json, Json::array());

    // Moves the clock from 08:00 to 08:01, so that the time of the decision can be told from the
    // time of the request.
    server.advanceClock(60);
    EXPECT_EQ(server.post(idPath("/api/teacher/enrollment-requests/", request, "/approve"), Json::object(),
                          m.teacher.accessToken)
                  .status,
              200);
    // A decided request leaves the teacher's list but stays in the student's own, where its status
    // and time of decision can be read.
    EXPECT_EQ(server.get("/api/teacher/enrollment-requests", m.teacher.accessToken).json, Json::array());
    const Json mine = server.get("/api/enrollment-requests", m.student.accessToken).json;
    EXPECT_EQ(mine.at(0).at("status"), "approved");
    EXPECT_EQ(mine.at(0).at("resolved_at"), "2027-01-15T08:01:00.000Z");

    const HttpAnswer enrollments = server.get("/api/enrollments", m.student.accessToken);
    ASSERT_EQ(enrollments.json.size(), 1u) << enrollments.body;
    const qint64 enrollment = enrollments.json.at(0).at("enrollment_id").get<qint64>();
    // assigned_at is the moment of approval, 08:01, not that of the request. The course has no
    // bundle yet, which shows as a null version id and an empty hash.
    EXPECT_EQ(enrollments.json.at(0), Json::parse(QStringLiteral(R"({"enrollment_id": %1, "course_id": %2,
        "teacher_id": %3, "status": "active", "assigned_at": "2027-01-15T08:01:00.000Z",
        "course_subject": "Algebra", "teacher_name": "ada", "latest_bundle_version_id": null,
        "latest_bundle_hash": ""})")
                                                      .arg(enrollment)
                                                      .arg(m.course)
                                                      .arg(m.teacher.userId)
                                                      .toStdString()));
    // Here the student's id is called student_remote_user_id, while the list of requests above
    // calls it student_id.
    const HttpAnswer taught = server.get("/api/teacher/enrollments", m.teacher.accessToken);
    EXPECT_EQ(taught.json, Json::parse(QStringLiteral(R"([{"enrollment_id": %1, "course_id": %2,
        "student_remote_user_id": %3, "student_username": "sam", "status": "active",
        "assigned_at": "2027-01-15T08:01:00.000Z", "course_subject": "Algebra",
        "latest_bundle_version_id": null, "latest_bundle_hash": ""}])")
                                           .arg(enrollment)
                                           .arg(m.course)
                                           .arg(m.student.userId)
                                           .toStdString()));

    const HttpAnswer quit = server.post(idPath("/api/enrollments/", enrollment, "/quit-request"),
                                        {{"reason", "Done"}}, m.student.accessToken);
    ASSERT_EQ(quit.status, 200) << quit.body;
    const HttpAnswer quits = server.get("/api/teacher/quit-requests", m.teacher.accessToken);
    ASSERT_EQ(quits.json.size(), 1u) << quits.body;
    EXPECT_EQ(quits.json.at(0).at("reason"), "Done");
    EXPECT_EQ(quits.json.at(0).at("student_username"), "sam");
    // The quit request's id is taken from the teacher's list, as a teacher would come by it.
    EXPECT_EQ(server.post(idPath("/api/teacher/quit-requests/", quits.json.at(0).at("request_id").get<qint64>(),
                                 "/approve"),
                          Json::object(), m.teacher.accessToken)
                  .status,
              200);
    // Approval takes the enrollment off both lists, while the student's quit request remains as a
    // record with its new status.
    EXPECT_EQ(server.get("/api/enrollments", m.student.accessToken).json, Json::array());
    EXPECT_EQ(server.get("/api/teacher/enrollments", m.teacher.accessToken).json, Json::array());
    EXPECT_EQ(server.get("/api/enrollments/quit-requests", m.student.accessToken).json.at(0).at("status"),
              "approved");

    // Having left, the student may ask again.
    EXPECT_EQ(m.requestEnrollment(m.student, m.course).status, 200);
}

// The setup leaves the two students in different positions: one was rejected and has asked again,
// the other is enrolled and had a quit request rejected. The rows of the table rely on exactly
// this state.
TEST(EnrollmentEndpoints, RefusalsNameTheConflict)
{
    Marketplace m;
    TestServer &server = m.server;
    // An approved teacher's course that is outside the catalog only because it is private.
    const qint64 hidden = server.seedCourse(m.teacher.userId, {.subject = QStringLiteral("Hidden"),
                                                                .visibility = QStringLiteral("private")});
    const qint64 request = m.requestEnrollment(m.student, m.course).json.at("request_id").get<qint64>();
    // Enrols the other student, so that both a pending request and an active enrollment exist for
    // the same course.
    const qint64 enrollment = m.enrol(m.otherStudent);
    server.post(idPath("/api/enrollments/", enrollment, "/quit-request"), {{"reason", ""}}, m.otherStudent.accessToken);
    const qint64 quit = m.firstPendingQuitRequest();

    // Both paths are kept because the table posts to them again, when the requests have already
    // been decided.
    const std::string rejectRequest = idPath("/api/teacher/enrollment-requests/", request, "/reject");
    const std::string rejectQuit = idPath("/api/teacher/quit-requests/", quit, "/reject");
    EXPECT_EQ(server.post(rejectRequest, Json::object(), m.teacher.accessToken).status, 200);
    EXPECT_EQ(server.post(rejectQuit, Json::object(), m.teacher.accessToken).status, 200);
    // Rejecting a request creates no enrollment, and rejecting a quit request leaves the existing
    // one in place.
    EXPECT_EQ(server.get("/api/enrollments", m.student.accessToken).json, Json::array());
    EXPECT_EQ(server.get("/api/enrollments", m.otherStudent.accessToken).json.size(), 1u);
    // A rejected student may ask again. This new request is the pending one that the table's first
    // row collides with, and it is approved at the end.
    const qint64 second = m.requestEnrollment(m.student, m.course).json.at("request_id").get<qint64>();

    // The calls are stored as functions, so each runs at its turn in the loop and not while the
    // table is built. That matters for the rows that change the server's state.
    const struct {
        const char *name;
        std::function<HttpAnswer()> call;
        int status;
        std::string message;
    } cases[] = {
        {"a second pending request", [&] { return m.requestEnrollment(m.student, m.course); }, 409,
         "An enrollment request for this course is already pending."},
        {"a request while enrolled", [&] { return m.requestEnrollment(m.otherStudent, m.course); }, 409,
         "You are already enrolled in this course."},
        {"a course outside the catalog", [&] { return m.requestEnrollment(m.student, hidden); }, 409,
         "There is no course with the id " + std::to_string(hidden) + " in the catalog."},
        {"a request without a course",
         [&] { return server.post("/api/enrollment-requests", Json::object(), m.student.accessToken); }, 400,
         "\"course_id\" must be a positive id."},
        {"a decided request", [&] { return server.post(rejectRequest, Json::object(), m.teacher.accessToken); }, 409,
         "This request has already been decided."},
        {"a decided quit request", [&] { return server.post(rejectQuit, Json::object(), m.teacher.accessToken); }, 409,
         "This request has already been decided."},
        {"a second pending quit request",
         [&] {
             // The earlier quit request was rejected, so the first post opens a new one and only
             // the second meets a pending one. The empty object shows that a reason may be left
             // out.
             const std::string path = idPath("/api/enrollments/", enrollment, "/quit-request");
             server.post(path, Json::object(), m.otherStudent.accessToken);
             return server.post(path, Json::object(), m.otherStudent.accessToken);
         },
         409, "A quit request for this enrollment is already pending."},
        {"a message of the wrong type",
         [&] {
             // This student is already enrolled, yet 400 is expected and not 409, so the message's
             // type is checked before the enrollment.
             return server.post("/api/enrollment-requests", {{"course_id", m.course}, {"message", 5}},
                                m.otherStudent.accessToken);
         },
         400, "\"message\" must be a string."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = c.call();
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // The refusal must consist of the message alone. The extra parentheses keep the comma
        // inside the braces from splitting the macro's arguments.
        EXPECT_EQ(answer.json, (Json{{"message", c.message}}));
    }
    // The request is still pending after all the refused attempts and can be approved, so none of
    // them decided or replaced it.
    EXPECT_EQ(server.post(idPath("/api/teacher/enrollment-requests/", second, "/approve"), Json::object(),
                          m.teacher.accessToken)
                  .status,
              200);
}

// Who may call what: no token 401, a role the endpoint does not admit 403,
// someone else's row 404.
TEST(EnrollmentEndpoints, EveryEndpointAdmitsOnlyItsRolesAndOwners)
{
    // Callers: nobody, the student, another student, the teacher, another
    // teacher, a pending teacher, a rejected teacher, an administrator.
    constexpr int kCallers = 8;
    // The student's pending request and pending quit request in the
    // teacher's course; the other teacher's course.
    struct Ids {
        // The second course seeded by prepare, not the one that Marketplace holds.
        qint64 course = 0;
        qint64 request = 0;
        qint64 enrollment = 0;
        qint64 quit = 0;
    };
    // Brings the server to a state in which each POST has something to act on. The enrollment is
    // in the first course and the pending request in the second, because a student who is enrolled
    // in a course cannot have a new request for it.
    const auto prepare = [](Marketplace &m) {
        Ids ids;
        // Belongs to the same teacher as the first course, so this teacher may decide the request
        // and the other teacher gets 404.
        ids.course = m.server.seedCourse(m.teacher.userId, {.subject = QStringLiteral("Second")});
        ids.enrollment = m.enrol(m.student);
        // Has to come before the next line, which reads the quit request back from the teacher's
        // list.
        m.server.post(idPath("/api/enrollments/", ids.enrollment, "/quit-request"), Json::object(),
                      m.student.accessToken);
        ids.quit = m.firstPendingQuitRequest();
        ids.request = m.requestEnrollment(m.student, ids.course).json.at("request_id").get<qint64>();
        return ids;
    };
    // A role that is not admitted gets 403 even where the row belongs to someone else; 404 is left
    // for a caller of the right role who is not its owner. The two 409s are the student's: a
    // request for the second course and a quit request are both pending already.
    const struct {
        const char *method;
        // A function, because the ids are known only after prepare has run on the endpoint's own
        // server.
        std::function<std::string(const Ids &)> path;
        std::array<int, kCallers> statuses; // in the callers' order
    } endpoints[] = {
        {"GET", [](const Ids &) { return "/api/subject-labels"; }, {200, 200, 200, 200, 200, 200, 200, 200}},
        {"GET", [](const Ids &) { return "/api/catalog/courses"; }, {401, 200, 200, 200, 200, 200, 200, 200}},
        {"POST", [](const Ids &) { return "/api/enrollment-requests"; }, {401, 409, 200, 403, 403, 403, 403, 403}},
        {"GET", [](const Ids &) { return "/api/enrollment-requests"; }, {401, 200, 200, 403, 403, 403, 403, 403}},
        {"GET", [](const Ids &) { return "/api/enrollments"; }, {401, 200, 200, 403, 403, 403, 403, 403}},
        {"POST", [](const Ids &i) { return idPath("/api/enrollments/", i.enrollment, "/quit-request"); },
         {401, 409, 404, 403, 403, 403, 403, 403}},
        {"GET", [](const Ids &) { return "/api/enrollments/quit-requests"; }, {401, 200, 200, 403, 403, 403, 403, 403}},
        {"GET", [](const Ids &) { return "/api/teacher/enrollments"; }, {401, 403, 403, 200, 200, 403, 403, 403}},
        {"GET", [](const Ids &) { return "/api/teacher/enrollment-requests"; },
         {401, 403, 403, 200, 200, 403, 403, 403}},
        {"POST", [](const Ids &i) { return idPath("/api/teacher/enrollment-requests/", i.request, "/approve"); },
         {401, 403, 403, 200, 404, 403, 403, 403}},
        {"POST", [](const Ids &i) { return idPath("/api/teacher/enrollment-requests/", i.request, "/reject"); },
         {401, 403, 403, 200, 404, 403, 403, 403}},
        {"GET", [](const Ids &) { return "/api/teacher/quit-requests"; }, {401, 403, 403, 200, 200, 403, 403, 403}},
        {"POST", [](const Ids &i) { return idPath("/api/teacher/quit-requests/", i.quit, "/approve"); },
         {401, 403, 403, 200, 404, 403, 403, 403}},
        {"POST", [](const Ids &i) { return idPath("/api/teacher/quit-requests/", i.quit, "/reject"); },
         {401, 403, 403, 200, 404, 403, 403, 403}},
    };
    for (const auto &endpoint : endpoints) {
        // A new server for each endpoint, as a successful approval or rejection would spoil the
        // state for the next one. The eight callers of one endpoint share it.
        Marketplace m;
        const Ids ids = prepare(m);
        const std::string path = endpoint.path(ids);
        // The order must match the columns of the status table, and null stands for the caller
        // without an account. The pointers refer to members of m, so they are good for this pass
        // of the loop only.
        const std::array<const SeededAccount *, kCallers> callers = {
            nullptr, &m.student, &m.otherStudent, &m.teacher, &m.otherTeacher, &m.pendingTeacher, &m.rejectedTeacher,
            &m.admin};
        // The body asks for the second course, where only the other student
        // has no request yet.
        const Json body = {{"course_id", ids.course}, {"message", ""}, {"reason", ""}};
        // The order of the calls counts. On the approve and reject paths the teacher decides first
        // and the other teacher comes next, still expecting 404 and not the 409 of a decided
        // request, so ownership is checked before the request's state.
        for (int caller = 0; caller < kCallers; ++caller) {
            SCOPED_TRACE(std::string(endpoint.method) + " " + path + " caller " + std::to_string(caller));
            // The caller without an account gets an empty token, for which the table expects 401
            // everywhere except on the public label list.
            const QString token = callers[caller] ? callers[caller]->accessToken : QString();
            // Turned into a std::string so that the text is compared and not the pointer. Whatever
            // is not "GET" is sent as a POST, so a row with another method would need a branch
            // here.
            const HttpAnswer answer = std::string(endpoint.method) == "GET" ? m.server.get(path, token)
                                                                            : m.server.post(path, body, token);
            EXPECT_EQ(answer.status, endpoint.statuses[caller]) << answer.body;
        }
    }
}

} // namespace
} // namespace corvida
