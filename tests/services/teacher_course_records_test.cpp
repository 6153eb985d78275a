/*
 * Pins how the three teacher course records are read from server JSON. One test feeds complete and
 * sparse objects to each fromJson and compares the result with a record built by hand, so a
 * dropped, swapped or wrongly defaulted member shows up. The other feeds objects with a single
 * mistyped member and expects JsonReadError. Together they separate a missing or null member,
 * which may fall back to a default, from a mistyped one, which must not.
 */
#include "services/client/teacher_course_records.h"

#include "common/errors.h"
#include "common/json.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

Json parsed(const char *text)
{
    return parseJson(QByteArray(text));
}

TEST(TeacherCourseApiRecords, RecordsReadFullAnswersAndDefaultWhatIsMissing)
{
    // The null published_at reads as an empty string, and the stray 5 among the labels is skipped
    // rather than refused, which leaves one label.
    const Json course = parsed(R"({"course_id": 7, "subject": "Algebra", "grade": "", "description": "d",
        "visibility": "private", "approval_status": "pending", "published_at": null,
        "latest_bundle_version_id": 12, "latest_bundle_hash": "ab", "status": "active",
        "subject_labels": [{"subject_label_id": 4, "slug": "math", "name": "Math", "is_active": true}, 5]})");
    EXPECT_EQ(TeacherCourseSummary::fromJson(course),
              TeacherCourseSummary(7, "Algebra", "", "d", "private", "pending", "", 12, "ab", "active",
                                   {{4, "math", "Math"}}));
    EXPECT_EQ(TeacherCourseSummary::fromJson(parsed("{}")), TeacherCourseSummary());
    // A null id has to read as no value, not as version 0.
    EXPECT_FALSE(TeacherCourseSummary::fromJson(parsed(R"({"latest_bundle_version_id": null})"))
                     .latestBundleVersionId.has_value());

    EXPECT_EQ(LatestCourseBundleInfo::fromJson(parsed(R"({"course_id": 7, "bundle_id": 2,
        "bundle_version_id": 12, "version": 3, "hash": "ab", "file_missing": false})")),
              (LatestCourseBundleInfo{12, "ab"}));

    EXPECT_EQ(TeacherBundleVersionSummary::fromJson(parsed(R"({"bundle_version_id": 12, "bundle_id": 2,
        "version": 3, "hash": "ab", "created_at": "t", "size_bytes": 99, "is_latest": true, "file_missing": true})")),
              (TeacherBundleVersionSummary{12, 3, "ab", "t", 99, true, true}));
    // Without the two flags, neither holds.
    EXPECT_EQ(TeacherBundleVersionSummary::fromJson(parsed(R"({"bundle_version_id": 12})")),
              (TeacherBundleVersionSummary{12, 0, "", "", 0, false, false}));
}

TEST(TeacherCourseApiRecords, RecordsRefuseMembersOfAnotherType)
{
    // Members that a record does not keep are checked as well: LatestCourseBundleInfo holds just
    // the version id and hash, yet a mistyped file_missing or version still makes it throw.
    const char *const wrong[][2] = {
        {"course", R"({"approval_status": 1})"},
        {"course", R"({"latest_bundle_version_id": "12"})"},
        {"latest", R"({"file_missing": "no"})"},
        {"latest", R"({"version": "3"})"},
        {"version", R"({"is_latest": 1})"},
        {"version", R"({"bundle_id": "2"})"},
    };
    for (const auto &c : wrong) {
        SCOPED_TRACE(c[1]);
        const Json object = parsed(c[1]);
        const std::string kind = c[0];
        if (kind == "course") {
            EXPECT_THROW(TeacherCourseSummary::fromJson(object), JsonReadError);
        } else if (kind == "latest") {
            EXPECT_THROW(LatestCourseBundleInfo::fromJson(object), JsonReadError);
        } else {
            EXPECT_THROW(TeacherBundleVersionSummary::fromJson(object), JsonReadError);
        }
    }
}

} // namespace
