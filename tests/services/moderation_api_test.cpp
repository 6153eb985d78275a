// The moderation operations of the marketplace client: its own rules
// against scripted connections, then moderation end to end against our server.

#include "services/client/marketplace_api_service.h"

#include "scripted_marketplace.h"
#include "server/account_tables.h"
#include "server/bundle_tables.h"
#include "server/server_database.h"
#include "support/first_party_test_support.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <functional>

using namespace corvida;

namespace {

using server::Role;
using test::answer;

class ModerationApi : public test::ScriptedMarketplace {
protected:
    static MarketplaceApiService clientOf(const test::TestServer &server, const test::SignedInStore &user)
    {
        return MarketplaceApiService(user.storage.service, {.baseUrl = server.baseUrl()});
    }
};

TEST_F(ModerationApi, EveryCallGoesToItsPathWithItsBody)
{
    signIn();
    const MarketplaceApiService api = service();
    const QString base = QStringLiteral("http://127.0.0.1:9/api/");
    const struct {
        const char *name;
        std::function<QCoro::Task<void>()> call;
        QByteArray method;
        QString path;
        QByteArray body;
    } cases[] = {
        {"admin uploads", [&]() -> QCoro::Task<void> { co_await api.listAdminCourseUploadRequests(); }, "GET",
         "admin/course-upload-requests", ""},
        {"approve upload", [&]() -> QCoro::Task<void> { co_await api.approveAdminCourseUpload(4); }, "POST",
         "admin/course-upload-requests/4/approve", "{}"},
        {"reject upload", [&]() -> QCoro::Task<void> { co_await api.rejectAdminCourseUpload(4); }, "POST",
         "admin/course-upload-requests/4/reject", "{}"},
        {"admin registrations", [&]() -> QCoro::Task<void> { co_await api.listAdminTeacherRegistrationRequests(); },
         "GET", "admin/teacher-registration-requests", ""},
        {"approve registration", [&]() -> QCoro::Task<void> { co_await api.approveAdminTeacherRegistration(5); },
         "POST", "admin/teacher-registration-requests/5/approve", "{}"},
        {"reject registration", [&]() -> QCoro::Task<void> { co_await api.rejectAdminTeacherRegistration(5); },
         "POST", "admin/teacher-registration-requests/5/reject", "{}"},
        {"labels", [&]() -> QCoro::Task<void> { co_await api.listAdminSubjectLabels(); }, "GET",
         "admin/subject-labels", ""},
        {"create label", [&]() -> QCoro::Task<void> { co_await api.createAdminSubjectLabel(" Computer Science\t"); },
         "POST", "admin/subject-labels", R"({"name":"Computer Science","is_active":true})"},
        {"update label", [&]() -> QCoro::Task<void> { co_await api.updateAdminSubjectLabel(false, " Art ", 6); },
         "POST", "admin/subject-labels/6", R"({"name":"Art","is_active":false})"},
        {"assign", [&]() -> QCoro::Task<void> { co_await api.assignSubjectAdmin(6, 21); }, "POST",
         "admin/subject-labels/6/subject-admins", R"({"teacher_user_id":21})"},
        {"unassign", [&]() -> QCoro::Task<void> { co_await api.removeSubjectAdmin(6, 21); }, "POST",
         "admin/subject-labels/6/subject-admins/21/delete", "{}"},
        {"users", [&]() -> QCoro::Task<void> { co_await api.listAdminUsers(); }, "GET", "admin/users", ""},
        {"remove teacher", [&]() -> QCoro::Task<void> { co_await api.deleteAdminTeacher(21); }, "POST",
         "admin/users/21/delete", "{}"},
        {"subject admin uploads",
         [&]() -> QCoro::Task<void> { co_await api.listSubjectAdminCourseUploadRequests(); }, "GET",
         "subject-admin/course-upload-requests", ""},
        {"subject admin approves upload",
         [&]() -> QCoro::Task<void> { co_await api.approveSubjectAdminCourseUpload(7); }, "POST",
         "subject-admin/course-upload-requests/7/approve", "{}"},
        {"subject admin rejects upload",
         [&]() -> QCoro::Task<void> { co_await api.rejectSubjectAdminCourseUpload(7); }, "POST",
         "subject-admin/course-upload-requests/7/reject", "{}"},
        {"subject admin registrations",
         [&]() -> QCoro::Task<void> { co_await api.listSubjectAdminTeacherRegistrationRequests(); }, "GET",
         "subject-admin/teacher-registration-requests", ""},
        {"subject admin approves registration",
         [&]() -> QCoro::Task<void> { co_await api.approveSubjectAdminTeacherRegistration(8); }, "POST",
         "subject-admin/teacher-registration-requests/8/approve", "{}"},
        {"subject admin rejects registration",
         [&]() -> QCoro::Task<void> { co_await api.rejectSubjectAdminTeacherRegistration(8); }, "POST",
         "subject-admin/teacher-registration-requests/8/reject", "{}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script->sent.clear();
        // Writes take any 2xx answer, whatever JSON it holds, as done.
        reply({answer(c.method == "GET" ? 200 : 201, c.method == "GET" ? "[]" : R"(["not read"])")});
        test::run(c.call());
        ASSERT_EQ(script->sent.size(), 1u);
        const ApiHttpRequest &sent = script->sent[0].request;
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.url.toString(QUrl::FullyEncoded), base + c.path);
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(script->sent[0].header("Authorization"), "Bearer tok-1");
    }
}

TEST_F(ModerationApi, ListsReadTheirRecordsWithDefaults)
{
    signIn();
    const MarketplaceApiService api = service();
    const SubjectLabelSummary math{4, "math", "Math"};
    const QByteArray mathJson = R"({"subject_label_id": 4, "slug": "math", "name": "Math", "is_active": true})";

    reply({answer(200, R"([{"subject_label_id": 1}, {"subject_label_id": 2, "is_active": null},
        {"subject_label_id": 3, "is_active": false, "subject_admins": "none"},
        {"subject_label_id": 5, "slug": "art", "name": "Art",
         "subject_admins": [7, {"teacher_id": 9, "user_id": 9, "username": "sid"}, {}]}])")});
    EXPECT_EQ(test::run(api.listAdminSubjectLabels()),
              (std::vector<AdminSubjectLabelSummary>{{{}, 1, "", "", true},
                                                     {{}, 2, "", "", true},
                                                     {{}, 3, "", "", false},
                                                     {{{9, "sid"}, {0, ""}}, 5, "art", "Art", true}}));

    reply({answer(200, "[{}, {\"user_id\": 3, \"username\": \"ada\", \"email\": \"a@b.c\", \"role\": \"teacher\", "
                       "\"teacher_id\": 3, \"teacher_status\": \"approved\", \"teacher_subject_labels\": [1, " +
                           mathJson + ", null]}]")});
    EXPECT_EQ(test::run(api.listAdminUsers()),
              (std::vector<AdminUserSummary>{{}, {3, "ada", "a@b.c", "teacher", {math}}}));

    reply({answer(200, "[{}, {\"request_id\": 2, \"course_id\": 7, \"bundle_id\": 8, \"bundle_version_id\": 9, "
                       "\"course_subject\": \"Algebra\", \"teacher_id\": 3, \"teacher_name\": \"Ada\", "
                       "\"status\": \"pending\", \"requested_visibility\": \"public\", \"created_at\": \"t\", "
                       "\"subject_labels\": [" +
                           mathJson + "]}]")});
    EXPECT_EQ(test::run(api.listSubjectAdminCourseUploadRequests()),
              (std::vector<CourseUploadApprovalRequest>{{}, {2, "Algebra", "Ada", {math}}}));

    reply({answer(200, "[{\"request_id\": 6, \"user_id\": 3, \"teacher_id\": 3, \"username\": \"newt\", "
                       "\"display_name\": \" Newton \", \"status\": \"pending\", \"created_at\": \"t\", "
                       "\"subject_labels\": {}}]")});
    EXPECT_EQ(test::run(api.listAdminTeacherRegistrationRequests()),
              (std::vector<TeacherRegistrationApprovalRequest>{{6, "newt", " Newton ", {}}}));

    reply({answer(200, R"([{"subject_label_id": 1, "is_active": 1}])")});
    EXPECT_THROW(test::run(api.listAdminSubjectLabels()), JsonReadError);
    reply({answer(200, R"([{"request_id": 1, "bundle_id": "8"}])")});
    EXPECT_THROW(test::run(api.listAdminCourseUploadRequests()), JsonReadError);
    reply({answer(200, "{}")});
    EXPECT_EQ(failureOf([&] { return api.listSubjectAdminTeacherRegistrationRequests(); }).message(),
              "Unexpected response format.");
    reply({answer(404, R"({"message": "Request not found."})")});
    const MarketplaceApiException refused = failureOf([&] { return api.approveSubjectAdminCourseUpload(3); });
    EXPECT_EQ(refused.statusCode(), 404);
    EXPECT_EQ(refused.message(), "Request not found.");
}

// Against the server: two labels with a subject admin each, a teacher's
// course under the first label awaiting its upload decision, and a teacher
// registration under the first label.
TEST_F(ModerationApi, AgainstTheServerDecisionsPublishCoursesAndApproveTeachersWithinTheLabels)
{
    test::TestServer server;
    const qint64 math = server.seedSubjectLabel(QStringLiteral("math"), QStringLiteral("Math"));
    const qint64 physics = server.seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
    const test::SignedInStore admin = test::signInTestAccount(server, QStringLiteral("root"), Role::Admin);
    const test::SignedInStore teacher = test::signInTestAccount(server, QStringLiteral("ada"), Role::Teacher);
    const test::SignedInStore mathAdmin = test::signInTestAccount(server, QStringLiteral("sid"), Role::Teacher);
    const test::SignedInStore physicsAdmin = test::signInTestAccount(server, QStringLiteral("pia"), Role::Teacher);
    const test::SignedInStore student = test::signInTestAccount(server, QStringLiteral("sam"), Role::Student);
    const qint64 course = server.seedCourse(teacher.account.userId, {.subject = QStringLiteral("Algebra"),
                                                                     .subjectLabelIds = {math},
                                                                     .visibility = QStringLiteral("private"),
                                                                     .approvalStatus = QStringLiteral("pending")});
    server.database().transact([&](server::ServerDatabase &db) {
        const qint64 bundle = db.table<server::CourseBundles>().insert({.courseId = course, .createdAt = 1});
        const qint64 version = db.table<server::BundleVersions>().insert(
            {.bundleId = bundle, .version = 1, .hash = "ab", .sizeBytes = 2, .file = "b/v1.zip", .createdAt = 1});
        db.table<server::CourseUploadRequests>().insert(
            {.courseId = course, .teacherId = teacher.account.userId, .bundleVersionId = version, .createdAt = 1});
    });
    ASSERT_EQ(server.post("/api/auth/register-teacher", {{"username", "newt"},
                                                         {"password", "pw of newt"},
                                                         {"display_name", "Newton"},
                                                         {"subject_label_ids", {math}}})
                  .status,
              200);
    const MarketplaceApiService adminApi = clientOf(server, admin);
    const MarketplaceApiService mathApi = clientOf(server, mathAdmin);
    const MarketplaceApiService physicsApi = clientOf(server, physicsAdmin);

    // The administrator appoints the subject admins; only approved teachers qualify.
    test::run(adminApi.assignSubjectAdmin(math, mathAdmin.account.userId));
    test::run(adminApi.assignSubjectAdmin(physics, physicsAdmin.account.userId));
    try {
        test::run(adminApi.assignSubjectAdmin(physics, student.account.userId));
        ADD_FAILURE() << "a student became a subject admin";
    } catch (const MarketplaceApiException &error) {
        EXPECT_EQ(error.statusCode(), 400);
    }
    const std::vector<AdminSubjectLabelSummary> labels = test::run(adminApi.listAdminSubjectLabels());
    // After the "others" label every fresh server starts with.
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[1], (AdminSubjectLabelSummary{{{mathAdmin.account.userId, "sid"}}, math, "math", "Math", true}));

    // The registration is the math subject admin's to decide, not the physics one's.
    EXPECT_TRUE(test::run(physicsApi.listSubjectAdminTeacherRegistrationRequests()).empty());
    const std::vector<TeacherRegistrationApprovalRequest> registrations =
        test::run(mathApi.listSubjectAdminTeacherRegistrationRequests());
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].username, "newt");
    EXPECT_EQ(registrations[0].displayName, "Newton");
    EXPECT_EQ(registrations[0].subjectLabels, (std::vector<SubjectLabelSummary>{{math, "math", "Math"}}));
    try {
        test::run(physicsApi.approveSubjectAdminTeacherRegistration(registrations[0].requestId));
        ADD_FAILURE() << "another label's subject admin decided the registration";
    } catch (const MarketplaceApiException &error) {
        EXPECT_EQ(error.statusCode(), 404);
    }
    test::run(mathApi.approveSubjectAdminTeacherRegistration(registrations[0].requestId));
    const std::vector<AdminUserSummary> users = test::run(adminApi.listAdminUsers());
    ASSERT_EQ(users.size(), 6u);
    EXPECT_EQ(users.back().username, "newt");
    EXPECT_EQ(users.back().role, "teacher");

    // An approved upload puts the course in the catalog.
    const MarketplaceApiService studentApi = clientOf(server, student);
    EXPECT_TRUE(test::run(studentApi.listCourses()).empty());
    const std::vector<CourseUploadApprovalRequest> uploads = test::run(adminApi.listAdminCourseUploadRequests());
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].courseSubject, "Algebra");
    EXPECT_EQ(uploads[0].teacherName, "ada");
    test::run(adminApi.approveAdminCourseUpload(uploads[0].requestId));
    const std::vector<CatalogCourse> catalog = test::run(studentApi.listCourses());
    ASSERT_EQ(catalog.size(), 1u);
    EXPECT_EQ(catalog[0].courseId, course);

    // Removing the teacher takes the course away again.
    test::run(adminApi.deleteAdminTeacher(teacher.account.userId));
    EXPECT_TRUE(test::run(studentApi.listCourses()).empty());
}

TEST_F(ModerationApi, AgainstTheServerLabelsAreCreatedRenamedAndWithdrawn)
{
    test::TestServer server;
    const test::SignedInStore admin = test::signInTestAccount(server, QStringLiteral("root"), Role::Admin);
    const MarketplaceApiService api = clientOf(server, admin);
    test::run(api.createAdminSubjectLabel(QStringLiteral("  Computer Science ")));
    std::vector<AdminSubjectLabelSummary> labels = test::run(api.listAdminSubjectLabels());
    // After the "others" label every fresh server starts with.
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[1], (AdminSubjectLabelSummary{{}, labels[1].subjectLabelId, "computer-science",
                                                   "Computer Science", true}));
    test::run(api.updateAdminSubjectLabel(false, QStringLiteral(" Informatics "), labels[1].subjectLabelId));
    labels = test::run(api.listAdminSubjectLabels());
    // The slug stays the one the label was made with.
    EXPECT_EQ(labels[1],
              (AdminSubjectLabelSummary{{}, labels[1].subjectLabelId, "computer-science", "Informatics", false}));
    // A withdrawn label is no longer offered to everyone else.
    const std::vector<SubjectLabelSummary> offered = test::run(api.listSubjectLabels());
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].slug, QStringLiteral("others"));
}

} // namespace
