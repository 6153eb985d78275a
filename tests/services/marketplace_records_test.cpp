#include "services/client/marketplace_records.h"

#include "common/errors.h"
#include "common/json.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <functional>

using namespace corvida;

namespace {

Json parsed(const char *text)
{
    return parseJson(QByteArray(text));
}

TEST(MarketplaceApiServiceRecords, ReadHeldFieldsFromFullAnswers)
{
    const Json label = parsed(R"({"subject_label_id": 4, "slug": "math", "name": "Math", "is_active": true})");
    EXPECT_EQ(SubjectLabelSummary::fromJson(label), (SubjectLabelSummary{4, "math", "Math"}));

    Json course = parsed(R"({"course_id": 7, "subject": " Algebra ", "grade": "9", "description": "d",
        "teacher_id": 3, "teacher_name": "Ada", "teacher_avatar_url": "", "visibility": "public",
        "published_at": "2027-01-15T08:00:00Z", "latest_bundle_version_id": 12})");
    course["subject_labels"] = Json::array({label});
    EXPECT_EQ(CatalogCourse::fromJson(course),
              (CatalogCourse{7, " Algebra ", "9", "d", 3, "Ada", 12, {{4, "math", "Math"}}}));

    const Json enrollment = parsed(R"({"enrollment_id": 5, "course_id": 7, "teacher_id": 3, "status": "active",
        "assigned_at": "2027-01-15T08:00:00Z", "course_subject": "Algebra", "teacher_name": "Ada",
        "latest_bundle_version_id": 12, "latest_bundle_hash": "ab"})");
    EXPECT_EQ(EnrollmentSummary::fromJson(enrollment),
              EnrollmentSummary(5, 7, 3, "active", "2027-01-15T08:00:00Z", "Algebra", "Ada", 12, "ab"));

    const Json studentRequest = parsed(R"({"request_id": 9, "course_id": 7, "status": "pending", "message": "hi",
        "reason": "bye", "created_at": "t", "resolved_at": null, "course_subject": "Algebra", "teacher_id": 3,
        "teacher_name": "Ada"})");
    EXPECT_EQ(EnrollmentRequestSummary::fromJson(studentRequest), (EnrollmentRequestSummary{7, "pending"}));
    EXPECT_EQ(StudentQuitRequestSummary::fromJson(studentRequest), (StudentQuitRequestSummary{7, "pending"}));

    const Json teacherEnrollment = parsed(R"({"enrollment_id": 5, "course_id": 7, "student_remote_user_id": 8,
        "student_username": "bo", "status": "active", "assigned_at": "t", "course_subject": "Algebra",
        "latest_bundle_version_id": 12, "latest_bundle_hash": "ab"})");
    EXPECT_EQ(TeacherEnrollmentSummary::fromJson(teacherEnrollment), (TeacherEnrollmentSummary{7, 8, "bo", "active"}));

    const Json teacherRequest = parsed(R"({"request_id": 9, "course_id": 7, "course_subject": "Algebra",
        "student_id": 8, "student_username": "bo", "message": " hi ", "reason": "bye ", "status": "pending",
        "created_at": "t"})");
    EXPECT_EQ(TeacherRequestSummary::fromJson(teacherRequest), (TeacherRequestSummary{9, "Algebra", "bo", " hi "}));
    EXPECT_EQ(TeacherQuitRequestSummary::fromJson(teacherRequest),
              (TeacherQuitRequestSummary{9, "Algebra", "bo", "bye "}));
}

TEST(MarketplaceApiServiceRecords, MissingOrNullMembersGiveDefaultsAndAbsentBundleVersions)
{
    for (const char *text : {"{}",
                             R"({"course_id": null, "subject": null, "teacher_id": null,
                                 "latest_bundle_version_id": null, "subject_labels": null,
                                 "enrollment_id": null, "latest_bundle_hash": null})"}) {
        SCOPED_TRACE(text);
        const Json object = parsed(text);
        EXPECT_EQ(CatalogCourse::fromJson(object), CatalogCourse{});
        EXPECT_FALSE(CatalogCourse::fromJson(object).latestBundleVersionId.has_value());
        EXPECT_EQ(EnrollmentSummary::fromJson(object), EnrollmentSummary{});
        EXPECT_FALSE(EnrollmentSummary::fromJson(object).latestBundleVersionId.has_value());
        EXPECT_EQ(TeacherEnrollmentSummary::fromJson(object), TeacherEnrollmentSummary{});
        EXPECT_EQ(TeacherRequestSummary::fromJson(object), TeacherRequestSummary{});
    }
    // A present 0 is a bundle version id of 0, not an absent one.
    EXPECT_EQ(CatalogCourse::fromJson(parsed(R"({"latest_bundle_version_id": 0})")).latestBundleVersionId,
              std::optional<qint64>(0));
    EXPECT_EQ(EnrollmentSummary::fromJson(parsed(R"({"latest_bundle_version_id": 0})")).latestBundleVersionId,
              std::optional<qint64>(0));
}

TEST(MarketplaceApiServiceRecords, NumbersAreCutTowardZero)
{
    const struct {
        const char *text;
        qint64 courseId;
    } cases[] = {{R"({"course_id": 3.7})", 3}, {R"({"course_id": 12.9})", 12}, {R"({"course_id": -2.9})", -2},
                 {R"({"course_id": 1e3})", 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CatalogCourse::fromJson(parsed(c.text)).courseId, c.courseId);
        EXPECT_EQ(EnrollmentRequestSummary::fromJson(parsed(c.text)).courseId, c.courseId);
    }
    EXPECT_EQ(CatalogCourse::fromJson(parsed(R"({"latest_bundle_version_id": 4.5})")).latestBundleVersionId,
              std::optional<qint64>(4));
}

TEST(MarketplaceApiServiceRecords, LabelListsKeepOnlyObjectElements)
{
    const struct {
        const char *labels;
        std::size_t count;
    } cases[] = {{R"([5, {"subject_label_id": 1}, null, "x", [], {"name": "b"}])", 2},
                 {R"({"subject_label_id": 1})", 0},
                 {R"("1,2")", 0},
                 {"7", 0},
                 {"[]", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.labels);
        Json course = Json::object();
        course["subject_labels"] = parsed(c.labels);
        EXPECT_EQ(CatalogCourse::fromJson(course).subjectLabels.size(), c.count);
        EXPECT_EQ(_decodeSubjectLabelsList(parsed(c.labels)).size(), c.count);
    }
}

TEST(MarketplaceApiServiceRecords, AMemberOfTheWrongTypeFailsTheRead)
{
    using Read = std::function<void(const Json &)>;
    const Read catalog = [](const Json &o) { CatalogCourse::fromJson(o); };
    const Read enrollment = [](const Json &o) { EnrollmentSummary::fromJson(o); };
    const Read studentRequest = [](const Json &o) { EnrollmentRequestSummary::fromJson(o); };
    const Read studentQuit = [](const Json &o) { StudentQuitRequestSummary::fromJson(o); };
    const Read teacherEnrollment = [](const Json &o) { TeacherEnrollmentSummary::fromJson(o); };
    const Read teacherRequest = [](const Json &o) { TeacherRequestSummary::fromJson(o); };
    const Read teacherQuit = [](const Json &o) { TeacherQuitRequestSummary::fromJson(o); };
    const Read label = [](const Json &o) { SubjectLabelSummary::fromJson(o); };
    const struct {
        const char *name;
        Read read;
        const char *object;
    } cases[] = {
        {"held number as text", catalog, R"({"course_id": "4"})"},
        {"held text as number", catalog, R"({"subject": 4})"},
        {"type-only text", catalog, R"({"visibility": true})"},
        {"absent-able number as text", catalog, R"({"latest_bundle_version_id": "3"})"},
        {"a label inside the list", catalog, R"({"subject_labels": [{"subject_label_id": "1"}]})"},
        {"label active flag as number", label, R"({"is_active": 1})"},
        {"enrollment hash as number", enrollment, R"({"latest_bundle_hash": 5})"},
        {"number as boolean", enrollment, R"({"teacher_id": false})"},
        {"type-only message", studentRequest, R"({"message": 3})"},
        {"type-only reason", studentQuit, R"({"reason": {}})"},
        {"type-only resolution time", studentQuit, R"({"resolved_at": 3})"},
        {"type-only enrollment id", teacherEnrollment, R"({"enrollment_id": "5"})"},
        {"teacher enrollment student id", teacherEnrollment, R"({"student_remote_user_id": "8"})"},
        {"type-only student id", teacherRequest, R"({"student_id": "8"})"},
        {"teacher quit reason", teacherQuit, R"({"reason": 1})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.read(parsed(c.object)), JsonReadError);
    }
}

} // namespace
