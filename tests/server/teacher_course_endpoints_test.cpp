// The teacher's courses: create, list, labels, publish, delete, and who may
// call each teacher-course and bundle endpoint.

#include "teacher_courses_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <functional>

namespace corvida {
namespace {

using test::HttpAnswer;
using test::idPath;
using test::SeededAccount;
using test::TeacherCourses;

TEST(TeacherCourseEndpoints, CreatedCourseIsPrivatePendingAndFollowsLabelsPublishAndItsLatestBundle)
{
    TeacherCourses t;
    test::TestServer &server = t.server;
    const qint64 physics = server.seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
    const HttpAnswer created = server.post("/api/teacher/courses",
                                           {{"subject", "  Geometry "},
                                            {"grade", ""},
                                            {"description", "Uploaded from Corvida."},
                                            {"subject_label_ids", {physics, t.label}}},
                                           t.teacher.accessToken);
    ASSERT_EQ(created.status, 200) << created.body;
    const qint64 id = created.json.at("course_id").get<qint64>();
    EXPECT_EQ(created.json, Json::parse(QStringLiteral(R"({"course_id": %1, "subject": "Geometry", "grade": "",
        "description": "Uploaded from Corvida.", "visibility": "private", "approval_status": "pending",
        "published_at": null, "latest_bundle_version_id": null, "latest_bundle_hash": "", "status": "active",
        "subject_labels": [
            {"subject_label_id": %2, "slug": "physics", "name": "Physics", "is_active": true},
            {"subject_label_id": %3, "slug": "math", "name": "Mathematics", "is_active": true}]})")
                                            .arg(id)
                                            .arg(physics)
                                            .arg(t.label)
                                            .toStdString()));

    const HttpAnswer relabelled = server.post(idPath("/api/teacher/courses/", id, "/subject-labels"),
                                              {{"subject_label_ids", {t.label}}}, t.teacher.accessToken);
    ASSERT_EQ(relabelled.status, 200) << relabelled.body;
    ASSERT_EQ(relabelled.json.at("subject_labels").size(), 1u);
    EXPECT_EQ(relabelled.json.at("subject_labels").at(0).at("subject_label_id"), t.label);

    const HttpAnswer published = server.post(idPath("/api/teacher/courses/", id, "/publish"),
                                             {{"visibility", "public"}}, t.teacher.accessToken);
    ASSERT_EQ(published.status, 200) << published.body;
    EXPECT_EQ(published.json.at("visibility"), "public");
    EXPECT_EQ(published.json.at("published_at"), "2027-01-15T08:00:00.000Z");
    // Still pending: not in the catalog until approved.
    EXPECT_EQ(server.get("/api/catalog/courses", t.student.accessToken).json, Json::array());

    const qint64 bundle = t.bundleSlot(id);
    const HttpAnswer uploaded = t.upload(bundle, test::zipBytes(QStringLiteral("one")));
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;

    const HttpAnswer list = server.get("/api/teacher/courses", t.teacher.accessToken);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.json.size(), 2u); // the seeded course first, then the new one
    EXPECT_EQ(list.json.at(0).at("course_id"), t.course);
    EXPECT_EQ(list.json.at(1).at("latest_bundle_version_id"), uploaded.json.at("bundle_version_id"));
    EXPECT_EQ(list.json.at(1).at("latest_bundle_hash"), uploaded.json.at("hash"));
    EXPECT_EQ(server.get("/api/teacher/courses", t.otherTeacher.accessToken).json, Json::array());
}

TEST(TeacherCourseEndpoints, EnrollmentListsNameTheCoursesLatestBundle)
{
    TeacherCourses t;
    t.withEnrolledStudentAndSubjectAdmin();
    const auto latestOf = [&](const std::string &path, const QString &token) {
        const HttpAnswer answer = t.server.get(path, token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json.at(0);
    };
    EXPECT_EQ(latestOf("/api/enrollments", t.student.accessToken).at("latest_bundle_version_id"), nullptr);
    const qint64 slot = t.bundleSlot();
    t.upload(slot, test::zipBytes(QStringLiteral("one")));
    const HttpAnswer second = t.upload(slot, test::zipBytes(QStringLiteral("two")));
    ASSERT_EQ(second.status, 200) << second.body;

    for (const Json &listed : {latestOf("/api/enrollments", t.student.accessToken),
                               latestOf("/api/teacher/enrollments", t.teacher.accessToken)}) {
        EXPECT_EQ(listed.at("latest_bundle_version_id"), second.json.at("bundle_version_id"));
        EXPECT_EQ(listed.at("latest_bundle_hash"), second.json.at("hash"));
    }
}

TEST(TeacherCourseEndpoints, DeletedCourseLeavesEveryListAndItsSlot)
{
    TeacherCourses t;
    test::TestServer &server = t.server;
    const qint64 course = server.seedCourse(t.teacher.userId, {.subject = QStringLiteral("Listed")});
    const HttpAnswer request =
        server.post("/api/enrollment-requests", {{"course_id", course}, {"message", ""}}, t.student.accessToken);
    server.post(idPath("/api/teacher/enrollment-requests/", request.json.at("request_id").get<qint64>(), "/approve"),
                Json::object(), t.teacher.accessToken);
    server.post("/api/enrollment-requests", {{"course_id", course}, {"message", ""}}, t.otherStudent.accessToken);
    ASSERT_EQ(server.get("/api/enrollments", t.student.accessToken).json.size(), 1u);

    const HttpAnswer deleted =
        server.post(idPath("/api/teacher/courses/", course, "/delete"), Json::object(), t.teacher.accessToken);
    ASSERT_EQ(deleted.status, 200) << deleted.body;

    const HttpAnswer own = server.get("/api/teacher/courses", t.teacher.accessToken);
    ASSERT_EQ(own.json.size(), 1u);
    EXPECT_EQ(own.json.at(0).at("course_id"), t.course);
    EXPECT_EQ(server.get("/api/catalog/courses", t.student.accessToken).json, Json::array());
    EXPECT_EQ(server.get("/api/enrollments", t.student.accessToken).json, Json::array());
    EXPECT_EQ(server.get("/api/teacher/enrollments", t.teacher.accessToken).json, Json::array());
    EXPECT_EQ(server.get("/api/teacher/enrollment-requests", t.teacher.accessToken).json, Json::array());
    EXPECT_EQ(server.post(idPath("/api/teacher/courses/", course, "/bundles"), Json::object(), t.teacher.accessToken)
                  .status,
              404);
    EXPECT_EQ(server.post(idPath("/api/teacher/courses/", course, "/delete"), Json::object(), t.teacher.accessToken)
                  .status,
              404);
}

TEST(TeacherCourseEndpoints, RefusesInvalidInputNamingIt)
{
    TeacherCourses t;
    const qint64 retired = t.server.seedSubjectLabel(QStringLiteral("old"), QStringLiteral("Old"), false);
    const struct {
        const char *name;
        std::string path;
        Json body;
        const char *message;
    } cases[] = {
        {"blank subject", "/api/teacher/courses", {{"subject", "  "}}, "subject"},
        {"inactive label", "/api/teacher/courses", {{"subject", "A"}, {"subject_label_ids", {retired}}}, "label"},
        {"labels not a list", idPath("/api/teacher/courses/", t.course, "/subject-labels"),
         {{"subject_label_ids", "1"}}, "subject_label_ids"},
        {"unknown label", idPath("/api/teacher/courses/", t.course, "/subject-labels"),
         {{"subject_label_ids", {9999}}}, "label"},
        {"other visibility", idPath("/api/teacher/courses/", t.course, "/publish"), {{"visibility", "everyone"}},
         "visibility"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = t.server.post(c.path, c.body, t.teacher.accessToken);
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_NE(answer.json.value("message", std::string()).find(c.message), std::string::npos) << answer.body;
    }
    const HttpAnswer list = t.server.get("/api/teacher/courses", t.teacher.accessToken);
    EXPECT_EQ(list.json.size(), 1u);
    EXPECT_EQ(list.json.at(0).at("subject_labels").size(), 1u);
}

// Who may call what: no token 401, a role the endpoint does not admit 403,
// a course or bundle that is not the caller's to see 404.
TEST(TeacherCourseEndpoints, EveryTeacherCourseAndBundleEndpointAdmitsOnlyItsRolesAndOwners)
{
    // Callers: nobody, the owner, another teacher, the enrolled student,
    // another student, a pending teacher, a rejected teacher, an
    // administrator, the subject admin of the course's label (a teacher).
    constexpr int kCallers = 9;
    struct Ids {
        qint64 course = 0;
        qint64 bundle = 0;
        qint64 version = 0;
    };
    enum class Kind { Get, Post, Upload };
    const std::string zip = test::zipBytes(QStringLiteral("another"));
    const struct {
        Kind kind;
        std::function<std::string(const Ids &)> path;
        std::array<int, kCallers> statuses; // in the callers' order
    } endpoints[] = {
        {Kind::Get, [](const Ids &) { return "/api/teacher/courses"; }, {401, 200, 200, 403, 403, 403, 403, 403, 200}},
        {Kind::Post, [](const Ids &) { return "/api/teacher/courses"; }, {401, 200, 200, 403, 403, 403, 403, 403, 200}},
        {Kind::Post, [](const Ids &i) { return idPath("/api/teacher/courses/", i.course, "/subject-labels"); },
         {401, 200, 404, 403, 403, 403, 403, 403, 404}},
        {Kind::Post, [](const Ids &i) { return idPath("/api/teacher/courses/", i.course, "/publish"); },
         {401, 200, 404, 403, 403, 403, 403, 403, 404}},
        {Kind::Post, [](const Ids &i) { return idPath("/api/teacher/courses/", i.course, "/bundles"); },
         {401, 200, 404, 403, 403, 403, 403, 403, 404}},
        {Kind::Get, [](const Ids &i) { return idPath("/api/teacher/courses/", i.course, "/bundle-versions"); },
         {401, 200, 404, 403, 403, 403, 403, 403, 404}},
        {Kind::Upload, [](const Ids &i) { return idPath("/api/bundles/upload?course_name=A&bundle_id=", i.bundle); },
         {401, 200, 404, 403, 403, 403, 403, 403, 404}},
        {Kind::Get, [](const Ids &i) { return idPath("/api/bundles/download?bundle_version_id=", i.version); },
         {401, 200, 404, 200, 404, 403, 403, 200, 200}},
        {Kind::Get, [](const Ids &i) { return idPath("/api/bundles/latest-info?course_id=", i.course); },
         {401, 200, 404, 200, 404, 403, 403, 200, 200}},
        {Kind::Post,
         [](const Ids &i) {
             return idPath("/api/teacher/courses/", i.course, "/bundle-versions/") + std::to_string(i.version) +
                    "/delete";
         },
         {401, 200, 404, 403, 403, 403, 403, 403, 404}},
        {Kind::Post, [](const Ids &i) { return idPath("/api/teacher/courses/", i.course, "/delete"); },
         {401, 200, 404, 403, 403, 403, 403, 403, 404}},
    };
    for (const auto &endpoint : endpoints) {
        TeacherCourses t;
        t.withEnrolledStudentAndSubjectAdmin();
        Ids ids;
        ids.course = t.course;
        ids.bundle = t.bundleSlot();
        ids.version = t.upload(ids.bundle, test::zipBytes(QStringLiteral("first"))).json.at("bundle_version_id");
        const std::string path = endpoint.path(ids);
        const std::array<const SeededAccount *, kCallers> callers = {
            nullptr,          &t.teacher,         &t.otherTeacher, &t.student,       &t.otherStudent,
            &t.pendingTeacher, &t.rejectedTeacher, &t.admin,        &t.subjectAdmin};
        const Json body = {{"subject", "New"}, {"subject_label_ids", Json::array()}, {"visibility", "public"}};
        for (int caller = 0; caller < kCallers; ++caller) {
            SCOPED_TRACE(path + " caller " + std::to_string(caller));
            const QString token = callers[caller] ? callers[caller]->accessToken : QString();
            HttpAnswer answer;
            switch (endpoint.kind) {
            case Kind::Get:
                answer = t.server.get(path, token);
                break;
            case Kind::Post:
                answer = t.server.post(path, body, token);
                break;
            case Kind::Upload:
                answer = t.server.postFile(path, zip, token);
                break;
            }
            EXPECT_EQ(answer.status, endpoint.statuses[caller]) << answer.body << answer.error;
        }
    }
}

TEST(TeacherCourseEndpoints, AnotherTeachersCourseIsNotFoundWhateverTheBody)
{
    TeacherCourses t;
    const Json invalid = {{"visibility", "everyone"}, {"subject_label_ids", "none"}};
    httplib::Client client("127.0.0.1", t.server.port());
    const auto postText = [&](const std::string &path, const test::SeededAccount &who) {
        const httplib::Result answer =
            client.Post(path, {{"Authorization", "Bearer " + who.accessToken.toStdString()}}, "not JSON",
                        "application/json");
        return answer ? answer->status : 0;
    };
    for (const char *action : {"/publish", "/subject-labels"}) {
        SCOPED_TRACE(action);
        const std::string path = idPath("/api/teacher/courses/", t.course, action);
        EXPECT_EQ(t.server.post(path, invalid, t.otherTeacher.accessToken).status, 404);
        EXPECT_EQ(postText(path, t.otherTeacher), 404);
        EXPECT_EQ(t.server.post(path, invalid, t.teacher.accessToken).status, 400);
        EXPECT_EQ(postText(path, t.teacher), 400);
    }
}

} // namespace
} // namespace corvida
