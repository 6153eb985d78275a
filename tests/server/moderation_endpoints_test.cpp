// Moderation by administrators and subject admins, and who may call what of
// the account and moderation families.

#include "server/account_tables.h"
#include "server/bundle_tables.h"
#include "server/marketplace_tables.h"
#include "server/server_database.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace corvida {
namespace {

using server::Role;
using server::ServerDatabase;
using test::HttpAnswer;
using test::idPath;
using test::SeededAccount;
using test::TestServer;

// Two labels with a subject admin each; a teacher's course under the first
// label with a pending upload request; a pending teacher registration under
// the first label.
struct Moderation {
    TestServer server;
    qint64 math = server.seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Mathematics"));
    qint64 physics = server.seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
    SeededAccount admin = server.seedAccount(QStringLiteral("root"), Role::Admin);
    SeededAccount teacher = server.seedAccount(QStringLiteral("ada"), Role::Teacher);
    SeededAccount student = server.seedAccount(QStringLiteral("sam"), Role::Student);
    SeededAccount mathAdmin = server.seedAccount(QStringLiteral("sid"), Role::Teacher);
    SeededAccount physicsAdmin = server.seedAccount(QStringLiteral("pia"), Role::Teacher);
    qint64 course = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra"),
                                                       .subjectLabelIds = {math},
                                                       .visibility = QStringLiteral("private"),
                                                       .approvalStatus = QStringLiteral("pending")});
    qint64 upload = requestUpload(course);
    SeededAccount applicant = registerTeacher("newt", {math});
    qint64 registration = registrationOf(applicant.userId);

    Moderation()
    {
        assignSubjectAdmin(math, mathAdmin.userId);
        assignSubjectAdmin(physics, physicsAdmin.userId);
    }

    void assignSubjectAdmin(qint64 label, qint64 userId)
    {
        server.database().transact([&](ServerDatabase &db) {
            db.table<server::SubjectAdminAssignments>().insert(
                {.subjectLabelId = label, .userId = userId, .createdAt = server.now()});
        });
    }

    // A first bundle version of the course and the request it raised.
    qint64 requestUpload(qint64 courseId)
    {
        return server.database().transact([&](ServerDatabase &db) {
            const qint64 now = server.now();
            const qint64 bundle = db.table<server::CourseBundles>().insert({.courseId = courseId, .createdAt = now});
            const qint64 version = db.table<server::BundleVersions>().insert(
                {.bundleId = bundle, .version = 1, .hash = "ab", .sizeBytes = 2, .file = "b/v1.zip", .createdAt = now});
            return db.table<server::CourseUploadRequests>().insert(
                {.courseId = courseId, .teacherId = teacher.userId, .bundleVersionId = version, .createdAt = now});
        });
    }

    SeededAccount registerTeacher(const std::string &name, const std::vector<qint64> &labels)
    {
        const HttpAnswer answer = server.post("/api/auth/register-teacher", {{"username", name},
                                                                             {"password", "pw of the applicant"},
                                                                             {"display_name", "Newton"},
                                                                             {"subject_label_ids", labels}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return {answer.json.value("user_id", qint64(0)), QString::fromStdString(name),
                QStringLiteral("pw of the applicant"), Role::TeacherPending,
                QString::fromStdString(answer.json.value("access_token", "")), {}};
    }

    qint64 registrationOf(qint64 userId)
    {
        return server.database().transact([&](ServerDatabase &db) {
            auto requests = db.table<server::TeacherRegistrationRequests>();
            return requests.selectFirst(requests.col.userId == userId)->id;
        });
    }

    QString roleOf(qint64 userId)
    {
        return server.database().transact([&](ServerDatabase &db) {
            auto users = db.table<server::ServerUsers>();
            const auto user = users.selectFirst(users.col.id == userId);
            return user ? user->role : QString();
        });
    }

    std::vector<qint64> catalogIds()
    {
        std::vector<qint64> ids;
        for (const Json &course : server.get("/api/catalog/courses", student.accessToken).json) {
            ids.push_back(course.at("course_id").get<qint64>());
        }
        return ids;
    }
};

Json mathLabel(const Moderation &m)
{
    return {{"subject_label_id", m.math}, {"slug", "math"}, {"name", "Mathematics"}, {"is_active", true}};
}

TEST(ModerationEndpoints, AnApprovedUploadPublishesTheCourseAndARejectedOneKeepsItOut)
{
    Moderation m;
    TestServer &server = m.server;
    const HttpAnswer list = server.get("/api/admin/course-upload-requests", m.admin.accessToken);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.json.size(), 1u);
    Json expected = Json::parse(QStringLiteral(R"({"request_id": %1, "course_id": %2, "bundle_id": 1,
        "bundle_version_id": 1, "course_subject": "Algebra", "teacher_id": %3, "teacher_name": "ada",
        "status": "pending", "requested_visibility": "public", "created_at": "2027-01-15T08:00:00.000Z"})")
                                    .arg(m.upload)
                                    .arg(m.course)
                                    .arg(m.teacher.userId)
                                    .toStdString());
    expected["subject_labels"] = Json::array({mathLabel(m)});
    EXPECT_EQ(list.json[0], expected);
    EXPECT_TRUE(m.catalogIds().empty());

    server.advanceClock(60);
    const std::string approve = idPath("/api/admin/course-upload-requests/", m.upload, "/approve");
    const HttpAnswer approved = server.post(approve, Json::object(), m.admin.accessToken);
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(approved.json.value("status", ""), "approved");
    EXPECT_EQ(m.catalogIds(), std::vector<qint64>{m.course});
    const Json catalogCourse = server.get("/api/catalog/courses", m.student.accessToken).json.at(0);
    EXPECT_EQ(catalogCourse.value("published_at", ""), "2027-01-15T08:01:00.000Z");
    EXPECT_EQ(server.get("/api/admin/course-upload-requests", m.admin.accessToken).json, Json::array());
    EXPECT_EQ(server.post(approve, Json::object(), m.admin.accessToken).status, 409);
    EXPECT_EQ(server.post(idPath("/api/admin/course-upload-requests/", 99, "/approve"), Json::object(),
                          m.admin.accessToken)
                  .status,
              404);

    const qint64 second = server.seedCourse(m.teacher.userId, {.subject = QStringLiteral("Geometry"),
                                                               .visibility = QStringLiteral("private"),
                                                               .approvalStatus = QStringLiteral("pending")});
    const qint64 secondUpload = m.requestUpload(second);
    EXPECT_EQ(server.post(idPath("/api/admin/course-upload-requests/", secondUpload, "/reject"), Json::object(),
                          m.admin.accessToken)
                  .json.value("status", ""),
              "rejected");
    const Json teacherCourses = server.get("/api/teacher/courses", m.teacher.accessToken).json;
    ASSERT_EQ(teacherCourses.size(), 2u);
    EXPECT_EQ(teacherCourses[1].value("approval_status", ""), "rejected");
    EXPECT_EQ(m.catalogIds(), std::vector<qint64>{m.course});
}

TEST(ModerationEndpoints, SubjectAdminsSeeAndDecideOnlyRequestsCarryingTheirLabels)
{
    Moderation m;
    TestServer &server = m.server;
    const std::string registrations = "/api/subject-admin/teacher-registration-requests";
    const HttpAnswer mine = server.get(registrations, m.mathAdmin.accessToken);
    ASSERT_EQ(mine.status, 200) << mine.body;
    Json expected = Json::parse(QStringLiteral(R"({"request_id": %1, "user_id": %2, "teacher_id": %2,
        "username": "newt", "display_name": "Newton", "status": "pending",
        "created_at": "2027-01-15T08:00:00.000Z"})")
                                    .arg(m.registration)
                                    .arg(m.applicant.userId)
                                    .toStdString());
    expected["subject_labels"] = Json::array({mathLabel(m)});
    EXPECT_EQ(mine.json, Json::array({expected}));
    EXPECT_EQ(server.get(registrations, m.physicsAdmin.accessToken).json, Json::array());
    EXPECT_EQ(server.get("/api/subject-admin/course-upload-requests", m.mathAdmin.accessToken).json.size(), 1u);
    EXPECT_EQ(server.get("/api/subject-admin/course-upload-requests", m.physicsAdmin.accessToken).json, Json::array());

    // The pending applicant may not yet act as a teacher.
    EXPECT_EQ(server.get("/api/teacher/courses", m.applicant.accessToken).status, 403);
    const std::string approve = idPath("/api/subject-admin/teacher-registration-requests/", m.registration, "/approve");
    EXPECT_EQ(server.post(approve, Json::object(), m.physicsAdmin.accessToken).status, 404);
    EXPECT_EQ(m.roleOf(m.applicant.userId), "teacher_pending");
    const HttpAnswer approved = server.post(approve, Json::object(), m.mathAdmin.accessToken);
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(approved.json.value("status", ""), "approved");
    EXPECT_EQ(m.roleOf(m.applicant.userId), "teacher");
    EXPECT_EQ(server.get("/api/teacher/courses", m.applicant.accessToken).status, 200);

    const SeededAccount other = m.registerTeacher("olga", {m.physics});
    EXPECT_EQ(server.post(idPath("/api/subject-admin/teacher-registration-requests/", m.registrationOf(other.userId),
                                 "/reject"),
                          Json::object(), m.mathAdmin.accessToken)
                  .status,
              404);
    EXPECT_EQ(server.post(idPath("/api/admin/teacher-registration-requests/", m.registrationOf(other.userId),
                                 "/reject"),
                          Json::object(), m.admin.accessToken)
                  .status,
              200);
    EXPECT_EQ(m.roleOf(other.userId), "teacher_rejected");

    // Upload decisions follow the same labels.
    const std::string reject = idPath("/api/subject-admin/course-upload-requests/", m.upload, "/reject");
    EXPECT_EQ(server.post(reject, Json::object(), m.physicsAdmin.accessToken).status, 404);
    EXPECT_EQ(server.post(reject, Json::object(), m.mathAdmin.accessToken).status, 200);
    EXPECT_EQ(server.post(reject, Json::object(), m.mathAdmin.accessToken).status, 409);
}

TEST(ModerationEndpoints, LabelNamesOfAnyScriptAreTakenAndControlCharactersAreRefused)
{
    Moderation m;
    TestServer &server = m.server;
    const QString token = m.admin.accessToken;
    const struct {
        const char *name;
        const char *slug;
    } accepted[] = {
        {"数学", "数学"},
        {"Русский язык", "русский-язык"},
        {"हिन्दी", "हिन्दी"},
        {"🎨", "🎨"},
        {"👩‍🔬 Science", "👩‍🔬-science"},
        {"Ελληνικά B1", "ελληνικά-b1"},
    };
    qint64 chinese = 0;
    for (const auto &label : accepted) {
        const HttpAnswer created = server.post("/api/admin/subject-labels", {{"name", label.name}}, token);
        ASSERT_EQ(created.status, 200) << label.name << created.body;
        chinese = chinese ? chinese : created.json.value("subject_label_id", qint64(0));
        EXPECT_EQ(created.json.value("name", ""), label.name);
        EXPECT_EQ(created.json.value("slug", ""), label.slug);
    }
    const std::string refused[] = {
        "Line\nbreak", std::string("Nul\0byte", 8), "Tab\there", "Back\u202Ewards", "Isolated\u2066text", "Mark\u200Fed",
        "Next\u0085line",
    };
    for (const std::string &name : refused) {
        const HttpAnswer answer = server.post("/api/admin/subject-labels", {{"name", name}}, token);
        EXPECT_EQ(answer.status, 400) << Json(name).dump();
        EXPECT_EQ(answer.json.value("message", ""), "\"name\" holds a control character.") << answer.body;
    }
    EXPECT_EQ(server.post(idPath("/api/admin/subject-labels/", chinese), {{"name", "数学\n"}}, token).status, 200);
    EXPECT_EQ(server.post(idPath("/api/admin/subject-labels/", chinese), {{"name", "数\n学"}}, token).status, 400);

    // A renamed label keeps its slug; its old name stays taken by that slug,
    // and the new name is refused to every other label.
    const qint64 others = server.get("/api/admin/subject-labels", token).json.at(0).value("subject_label_id", qint64(0));
    const HttpAnswer renamed =
        server.post(idPath("/api/admin/subject-labels/", others), {{"name", "Everything else"}}, token);
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(renamed.json.value("slug", ""), "others");
    EXPECT_EQ(server.post("/api/admin/subject-labels", {{"name", "Others"}}, token).status, 409);
    EXPECT_EQ(server.post("/api/admin/subject-labels", {{"name", "everything-else"}}, token).status, 409);
    EXPECT_EQ(server.post(idPath("/api/admin/subject-labels/", others), {{"name", "Others"}}, token).status, 200);
}

TEST(ModerationEndpoints, LabelsGetSlugsFromTheirNamesAndOnlyApprovedTeachersAdministerThem)
{
    Moderation m;
    TestServer &server = m.server;
    const QString token = m.admin.accessToken;
    const HttpAnswer created =
        server.post("/api/admin/subject-labels", {{"name", "  Computer  Science! "}, {"is_active", true}}, token);
    ASSERT_EQ(created.status, 200) << created.body;
    const qint64 label = created.json.at("subject_label_id").get<qint64>();
    EXPECT_EQ(created.json, Json::parse(QStringLiteral(R"({"subject_admins": [], "subject_label_id": %1,
        "slug": "computer-science", "name": "Computer  Science!", "is_active": true})")
                                            .arg(label)
                                            .toStdString()));
    const struct {
        Json body;
        int status;
    } refusals[] = {
        {{{"name", "computer science"}}, 409},
        {{{"name", " "}}, 400},
        {{{"name", "--"}}, 400},
        {{{"name", "Chemistry"}, {"is_active", "yes"}}, 400},
    };
    for (const auto &refusal : refusals) {
        EXPECT_EQ(server.post("/api/admin/subject-labels", refusal.body, token).status, refusal.status)
            << refusal.body.dump();
    }
    // A body without the flag makes an offered label.
    EXPECT_TRUE(server.post("/api/admin/subject-labels", {{"name", "Chemistry"}}, token).json.value("is_active", false));

    const std::string path = idPath("/api/admin/subject-labels/", label);
    const HttpAnswer renamed = server.post(path, {{"name", "Informatics"}, {"is_active", false}}, token);
    EXPECT_EQ(renamed.json.value("name", ""), "Informatics");
    EXPECT_EQ(renamed.json.value("slug", ""), "computer-science");
    EXPECT_EQ(renamed.json.value("is_active", true), false);
    EXPECT_EQ(server.post(path, {{"name", "Math"}, {"is_active", true}}, token).status, 409);
    EXPECT_EQ(server.post(idPath("/api/admin/subject-labels/", 99), {{"name", "X"}}, token).status, 404);

    const std::string admins = path + "/subject-admins";
    EXPECT_EQ(server.post(admins, {{"teacher_user_id", m.student.userId}}, token).status, 400);
    EXPECT_EQ(server.post(admins, {{"teacher_user_id", m.applicant.userId}}, token).status, 400);
    EXPECT_EQ(server.post(admins, {{"teacher_user_id", 999}}, token).status, 400);
    EXPECT_EQ(server.post(admins, {{"teacher_user_id", m.teacher.userId}}, token).status, 200);
    const HttpAnswer twice = server.post(admins, {{"teacher_user_id", m.teacher.userId}}, token);
    EXPECT_EQ(twice.json.at("subject_admins"),
              Json::parse(QStringLiteral(R"([{"teacher_id": %1, "user_id": %1, "username": "ada"}])")
                              .arg(m.teacher.userId)
                              .toStdString()));
    const Json listed = server.get("/api/admin/subject-labels", token).json;
    // After the "others" label every fresh server starts with.
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[0].value("slug", ""), "others");
    EXPECT_EQ(listed[1].at("subject_admins").at(0).value("username", ""), "sid");
    EXPECT_EQ(listed[3].at("subject_admins").size(), 1u);

    const std::string remove = idPath((admins + "/").c_str(), m.teacher.userId, "/delete");
    EXPECT_EQ(server.post(remove, Json::object(), token).status, 200);
    EXPECT_EQ(server.post(remove, Json::object(), token).status, 404);
    // A teacher without labels in care sees nothing and decides nothing.
    const HttpAnswer none = server.get("/api/subject-admin/course-upload-requests", m.teacher.accessToken);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.json, Json::array());
    EXPECT_EQ(server.post(idPath("/api/subject-admin/course-upload-requests/", m.upload, "/approve"), Json::object(),
                          m.teacher.accessToken)
                  .status,
              404);
}

TEST(ModerationEndpoints, RemovingATeacherVoidsTheSignInAndTakesTheCoursesAway)
{
    Moderation m;
    TestServer &server = m.server;
    const qint64 listed = server.seedCourse(m.teacher.userId, {.subject = QStringLiteral("Listed")});
    server.database().transact([&](ServerDatabase &db) {
        db.table<server::Enrollments>().insert({.courseId = listed, .studentId = m.student.userId, .assignedAt = 1});
    });
    const Json users = server.get("/api/admin/users", m.admin.accessToken).json;
    ASSERT_EQ(users.size(), 6u);
    EXPECT_EQ(users[0], Json::parse(QStringLiteral(R"({"user_id": %1, "username": "root", "email": null,
        "role": "admin", "teacher_id": null, "teacher_status": null, "teacher_subject_labels": []})")
                                        .arg(m.admin.userId)
                                        .toStdString()));
    Json applicant = Json::parse(QStringLiteral(R"({"user_id": %1, "username": "newt", "email": null,
        "role": "teacher_pending", "teacher_id": %1, "teacher_status": "pending"})")
                                     .arg(m.applicant.userId)
                                     .toStdString());
    applicant["teacher_subject_labels"] = Json::array({mathLabel(m)});
    EXPECT_EQ(users[5], applicant);

    const auto remove = [&](qint64 userId) {
        return server.post(idPath("/api/admin/users/", userId, "/delete"), Json::object(), m.admin.accessToken);
    };
    EXPECT_EQ(remove(m.student.userId).status, 400);
    EXPECT_EQ(remove(m.admin.userId).status, 400);
    EXPECT_EQ(remove(999).status, 404);
    EXPECT_EQ(m.catalogIds(), std::vector<qint64>{listed});

    ASSERT_EQ(remove(m.teacher.userId).status, 200);
    EXPECT_EQ(server.get("/api/teacher/courses", m.teacher.accessToken).status, 401);
    EXPECT_EQ(server.post("/api/auth/login", {{"username", "ada"}, {"password", toStd(m.teacher.password)}}).status,
              401);
    EXPECT_TRUE(m.catalogIds().empty());
    EXPECT_EQ(server.get("/api/enrollments", m.student.accessToken).json, Json::array());
    EXPECT_EQ(server.get("/api/admin/course-upload-requests", m.admin.accessToken).json, Json::array());
    EXPECT_EQ(server.get("/api/admin/users", m.admin.accessToken).json.size(), 5u);
    // A removed subject admin leaves its labels.
    ASSERT_EQ(remove(m.mathAdmin.userId).status, 200);
    EXPECT_EQ(server.get("/api/admin/subject-labels", m.admin.accessToken).json.at(0).at("subject_admins"),
              Json::array());
}

TEST(ModerationEndpoints, EveryAccountAndModerationEndpointAdmitsOnlyItsRolesAndOwners)
{
    // Callers: nobody, a student, a teacher who administers no label, a
    // pending teacher, an administrator, the subject admin of the requests'
    // label, the subject admin of another label.
    constexpr int kCallers = 7;
    const struct {
        const char *method;
        std::function<std::string(const Moderation &)> path;
        std::array<int, kCallers> statuses; // in the callers' order
    } endpoints[] = {
        {"GET", [](const Moderation &) { return "/api/account/profile"; }, {401, 200, 200, 200, 200, 200, 200}},
        {"POST", [](const Moderation &) { return "/api/account/recovery-email"; }, {401, 200, 200, 200, 200, 200, 200}},
        {"GET", [](const Moderation &) { return "/api/account/devices"; }, {401, 200, 200, 200, 200, 200, 200}},
        {"POST", [](const Moderation &) { return "/api/account/devices/sam%2Fphone/delete"; },
         {401, 200, 404, 404, 404, 404, 404}},
        {"GET", [](const Moderation &) { return "/api/admin/course-upload-requests"; },
         {401, 403, 403, 403, 200, 403, 403}},
        {"POST", [](const Moderation &m) { return idPath("/api/admin/course-upload-requests/", m.upload, "/approve"); },
         {401, 403, 403, 403, 200, 403, 403}},
        {"POST", [](const Moderation &m) { return idPath("/api/admin/course-upload-requests/", m.upload, "/reject"); },
         {401, 403, 403, 403, 200, 403, 403}},
        {"GET", [](const Moderation &) { return "/api/admin/teacher-registration-requests"; },
         {401, 403, 403, 403, 200, 403, 403}},
        {"POST",
         [](const Moderation &m) {
             return idPath("/api/admin/teacher-registration-requests/", m.registration, "/approve");
         },
         {401, 403, 403, 403, 200, 403, 403}},
        {"POST",
         [](const Moderation &m) {
             return idPath("/api/admin/teacher-registration-requests/", m.registration, "/reject");
         },
         {401, 403, 403, 403, 200, 403, 403}},
        {"GET", [](const Moderation &) { return "/api/admin/subject-labels"; }, {401, 403, 403, 403, 200, 403, 403}},
        {"POST", [](const Moderation &) { return "/api/admin/subject-labels"; }, {401, 403, 403, 403, 200, 403, 403}},
        {"POST", [](const Moderation &m) { return idPath("/api/admin/subject-labels/", m.physics); },
         {401, 403, 403, 403, 200, 403, 403}},
        {"POST", [](const Moderation &m) { return idPath("/api/admin/subject-labels/", m.math, "/subject-admins"); },
         {401, 403, 403, 403, 200, 403, 403}},
        {"POST",
         [](const Moderation &m) {
             return idPath("/api/admin/subject-labels/", m.math, "/subject-admins/") + std::to_string(m.mathAdmin.userId)
                    + "/delete";
         },
         {401, 403, 403, 403, 200, 403, 403}},
        {"GET", [](const Moderation &) { return "/api/admin/users"; }, {401, 403, 403, 403, 200, 403, 403}},
        {"POST", [](const Moderation &m) { return idPath("/api/admin/users/", m.teacher.userId, "/delete"); },
         {401, 403, 403, 403, 200, 403, 403}},
        {"GET", [](const Moderation &) { return "/api/subject-admin/course-upload-requests"; },
         {401, 403, 200, 403, 403, 200, 200}},
        {"POST",
         [](const Moderation &m) { return idPath("/api/subject-admin/course-upload-requests/", m.upload, "/approve"); },
         {401, 403, 404, 403, 403, 200, 404}},
        {"POST",
         [](const Moderation &m) { return idPath("/api/subject-admin/course-upload-requests/", m.upload, "/reject"); },
         {401, 403, 404, 403, 403, 200, 404}},
        {"GET", [](const Moderation &) { return "/api/subject-admin/teacher-registration-requests"; },
         {401, 403, 200, 403, 403, 200, 200}},
        {"POST",
         [](const Moderation &m) {
             return idPath("/api/subject-admin/teacher-registration-requests/", m.registration, "/approve");
         },
         {401, 403, 404, 403, 403, 200, 404}},
        {"POST",
         [](const Moderation &m) {
             return idPath("/api/subject-admin/teacher-registration-requests/", m.registration, "/reject");
         },
         {401, 403, 404, 403, 403, 200, 404}},
    };
    for (const auto &endpoint : endpoints) {
        Moderation m;
        // The student's device, with "/" in its key.
        m.server.post("/api/auth/login", {{"username", "sam"},
                                          {"password", toStd(m.student.password)},
                                          {"device_key", "sam/phone"}});
        const SeededAccount pending = m.server.seedAccount(QStringLiteral("pat"), Role::TeacherPending);
        const std::string path = endpoint.path(m);
        const std::array<const SeededAccount *, kCallers> callers = {
            nullptr, &m.student, &m.teacher, &pending, &m.admin, &m.mathAdmin, &m.physicsAdmin};
        for (int caller = 0; caller < kCallers; ++caller) {
            SCOPED_TRACE(std::string(endpoint.method) + " " + path + " caller " + std::to_string(caller));
            const SeededAccount *account = callers[caller];
            const QString token = account ? account->accessToken : QString();
            // Each caller's own address, its right password, an approved teacher
            // and a new label name.
            const Json body = {{"current_password", toStd(account ? account->password : QString())},
                               {"email", toStd((account ? account->username : QString()) + "@example.com")},
                               {"name", "Chemistry"},
                               {"is_active", true},
                               {"teacher_user_id", m.teacher.userId}};
            const HttpAnswer answer = std::string(endpoint.method) == "GET" ? m.server.get(path, token)
                                                                            : m.server.post(path, body, token);
            EXPECT_EQ(answer.status, endpoint.statuses[caller]) << answer.body;
        }
    }
}

} // namespace
} // namespace corvida
