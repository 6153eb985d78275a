// The marketplace client against our own server, in-process.

#include "services/client/marketplace_api_service.h"

#include "support/first_party_test_support.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

using server::Role;

class MarketplaceApiServiceServer : public ::testing::Test {
protected:
    test::TestServer server;
    qint64 algebraLabel = server.seedSubjectLabel(QStringLiteral("algebra"), QStringLiteral("Algebra"));
    qint64 physicsLabel = server.seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
    test::SignedInStore teacher = test::signInTestAccount(server, QStringLiteral("ada"), Role::Teacher);
    test::SignedInStore student = test::signInTestAccount(server, QStringLiteral("sam"), Role::Student);
    qint64 course = server.seedCourse(teacher.account.userId, {.subject = QStringLiteral("Algebra I"),
                                                               .subjectLabelIds = {algebraLabel}});

    MarketplaceApiService clientOf(const test::SignedInStore &user)
    {
        return MarketplaceApiService(user.storage.service, {.baseUrl = server.baseUrl()});
    }
};

TEST_F(MarketplaceApiServiceServer, StudentsFindCatalogCoursesByLabel)
{
    // Every fresh server starts with it, as the first row.
    const qint64 kOthersLabel = 1;
    const qint64 teacherId = teacher.account.userId;
    server.seedCourse(teacherId, {.subject = "Private", .subjectLabelIds = {algebraLabel}, .visibility = "private"});
    server.seedCourse(teacherId,
                      {.subject = "Unapproved", .subjectLabelIds = {algebraLabel}, .approvalStatus = "pending"});
    server.advanceClock(10);
    const qint64 physics = server.seedCourse(teacherId, {.subject = "Mechanics", .subjectLabelIds = {physicsLabel}});
    const MarketplaceApiService api = clientOf(student);

    EXPECT_EQ(test::run(api.listSubjectLabels()),
              (std::vector<SubjectLabelSummary>{{algebraLabel, "algebra", "Algebra"},
                                                {kOthersLabel, "others", "Others"},
                                                {physicsLabel, "physics", "Physics"}}));
    const std::vector<CatalogCourse> all = test::run(api.listCourses());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].courseId, physics);
    EXPECT_EQ(all[1], (CatalogCourse{course, "Algebra I", "", "", teacher.account.userId, "ada", std::nullopt,
                                     {{algebraLabel, "algebra", "Algebra"}}}));
    const std::vector<CatalogCourse> filtered = test::run(api.listCourses({0, algebraLabel}));
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].courseId, course);
}

TEST_F(MarketplaceApiServiceServer, ARequestIsApprovedAndLaterQuit)
{
    const MarketplaceApiService studentApi = clientOf(student);
    const MarketplaceApiService teacherApi = clientOf(teacher);
    test::run(studentApi.createEnrollmentRequest(course, QStringLiteral("Hello")));
    EXPECT_EQ(test::run(studentApi.listStudentRequests()),
              (std::vector<EnrollmentRequestSummary>{{course, "pending"}}));

    // A second request while one is pending: the server's refusal.
    try {
        test::run(studentApi.createEnrollmentRequest(course, QString()));
        ADD_FAILURE() << "a second request was accepted";
    } catch (const MarketplaceApiException &error) {
        EXPECT_EQ(error.statusCode(), 409);
        EXPECT_EQ(error.message(), "An enrollment request for this course is already pending.");
    }

    const std::vector<TeacherRequestSummary> requests = test::run(teacherApi.listTeacherRequests());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].courseSubject, "Algebra I");
    EXPECT_EQ(requests[0].studentUsername, "sam");
    EXPECT_EQ(requests[0].message, "Hello");
    test::run(teacherApi.approveRequest(requests[0].requestId));
    EXPECT_TRUE(test::run(teacherApi.listTeacherRequests()).empty());

    const std::vector<EnrollmentSummary> enrollments = test::run(studentApi.listEnrollments());
    ASSERT_EQ(enrollments.size(), 1u);
    const EnrollmentSummary &enrollment = enrollments[0];
    EXPECT_EQ(enrollment.courseId, course);
    EXPECT_EQ(enrollment.teacherId, teacher.account.userId);
    EXPECT_EQ(enrollment.status, "active");
    EXPECT_EQ(enrollment.courseSubject, "Algebra I");
    EXPECT_EQ(enrollment.teacherName, "ada");
    EXPECT_EQ(enrollment.assignedAt, "2027-01-15T08:00:00.000Z");
    EXPECT_EQ(enrollment.latestBundleVersionId, std::nullopt);
    EXPECT_EQ(test::run(teacherApi.listTeacherEnrollments()),
              (std::vector<TeacherEnrollmentSummary>{{course, student.account.userId, "sam", "active"}}));
    EXPECT_EQ(test::run(studentApi.listStudentRequests()),
              (std::vector<EnrollmentRequestSummary>{{course, "approved"}}));

    EXPECT_TRUE(test::run(studentApi.listStudentQuitRequests()).empty());
    test::run(studentApi.createQuitRequest(enrollment.enrollmentId, QStringLiteral("Finished")));
    EXPECT_EQ(test::run(studentApi.listStudentQuitRequests()),
              (std::vector<StudentQuitRequestSummary>{{course, "pending"}}));
    const std::vector<TeacherQuitRequestSummary> quits = test::run(teacherApi.listTeacherQuitRequests());
    ASSERT_EQ(quits.size(), 1u);
    EXPECT_EQ(quits[0].reason, "Finished");
    test::run(teacherApi.approveQuitRequest(quits[0].requestId));
    EXPECT_TRUE(test::run(studentApi.listEnrollments()).empty());
    EXPECT_TRUE(test::run(teacherApi.listTeacherEnrollments()).empty());
}

TEST_F(MarketplaceApiServiceServer, AnExpiredAccessTokenIsRefreshedOnce)
{
    const MarketplaceApiService api = clientOf(student);
    server.advanceClock(2 * 3600);
    EXPECT_EQ(test::run(api.listCourses()).size(), 1u);
    EXPECT_EQ(server.requestCount("POST", "/api/auth/refresh"), 1);
    EXPECT_EQ(server.requestCount("GET", "/api/catalog/courses"), 2);
}

} // namespace
