// The subject-label list and the course catalog.

#include "support/test_server.h"

#include <gtest/gtest.h>

namespace corvida {
namespace {

using server::Role;
using test::TestServer;

// Keeps the order the server sent, so one vector comparison checks both which courses are listed
// and how they are sorted. at() throws when an entry has no subject and get() throws when it is
// not a string, so a malformed entry ends the test instead of passing as an empty name. An empty
// list gives an empty vector.
std::vector<std::string> subjects(const Json &list)
{
    std::vector<std::string> names;
    for (const Json &course : list) {
        names.push_back(course.at("subject").get<std::string>());
    }
    return names;
}

// Nothing is seeded here: the label is there from the start, and the tests that seed labels of
// their own have to reckon with it.
TEST(CatalogEndpoints, AFreshServerListsOneActiveOthersLabel)
{
    TestServer server;
    const test::HttpAnswer answer = server.get("/api/subject-labels");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Must stop the test on failure, as the lines below index the first entry.
    ASSERT_EQ(answer.json.size(), 1u) << answer.body;
    // The fallbacks given to value() here and below all differ from the expected values, so a
    // missing key fails the check just as a wrong one does.
    EXPECT_EQ(answer.json[0].value("slug", ""), "others");
    EXPECT_EQ(answer.json[0].value("name", ""), "Others");
    EXPECT_TRUE(answer.json[0].value("is_active", false));
}

// Sends no token. The labels are seeded as physics, latin, algebra after the built-in one, so a
// list in seeding order would read others, physics, algebra and fail against the expected order by
// name.
TEST(CatalogEndpoints, SubjectLabelsArePublicActiveOnesByName)
{
    TestServer server;
    // The built-in label is not seeded by the test, so its id is written down here; the expected
    // JSON below depends on it.
    const qint64 others = 1;
    const qint64 physics = server.seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
    // Inactive, so it must be absent from the answer; its id is not needed.
    server.seedSubjectLabel(QStringLiteral("latin"), QStringLiteral("Latin"), false);
    const qint64 algebra = server.seedSubjectLabel(QStringLiteral("algebra"), QStringLiteral("Algebra"));

    const test::HttpAnswer answer = server.get("/api/subject-labels");
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Compares the whole document: an extra row, an extra key or another row order fails, while
    // the order of keys within an object does not matter. The chained arg() calls fill %1 to %3 in
    // turn, so they have to follow the order of the placeholders.
    EXPECT_EQ(answer.json, Json::parse(QStringLiteral(R"([
        {"subject_label_id": %1, "slug": "algebra", "name": "Algebra", "is_active": true},
        {"subject_label_id": %2, "slug": "others", "name": "Others", "is_active": true},
        {"subject_label_id": %3, "slug": "physics", "name": "Physics", "is_active": true}])")
                                           .arg(algebra)
                                           .arg(others)
                                           .arg(physics)
                                           .toStdString()));
}

// Eight courses are seeded and two may be listed. Each of the other six departs from a listed
// course in one respect only, its visibility, approval, status or teacher, so a dropped condition
// shows up as one extra subject.
TEST(CatalogEndpoints, CatalogHoldsApprovedPublicCoursesOfApprovedTeachersOnly)
{
    TestServer server;
    const qint64 algebra = server.seedSubjectLabel(QStringLiteral("algebra"), QStringLiteral("Algebra"));
    const qint64 latin = server.seedSubjectLabel(QStringLiteral("latin"), QStringLiteral("Latin"), false);
    const qint64 physics = server.seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
    const auto teacher = server.seedAccount(QStringLiteral("ada"), Role::Teacher);
    const auto pending = server.seedAccount(QStringLiteral("pat"), Role::TeacherPending);
    const auto rejected = server.seedAccount(QStringLiteral("rex"), Role::TeacherRejected);
    const auto student = server.seedAccount(QStringLiteral("sam"), Role::Student);

    // The labels are given as physics, latin, algebra. The expected answer has physics before
    // algebra, so a course keeps its labels in the order given, not by name, and the inactive
    // latin is left out.
    const qint64 listed = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra I"),
                                                             .grade = QStringLiteral("9"),
                                                             .description = QStringLiteral("Linear equations"),
                                                             .subjectLabelIds = {physics, latin, algebra}});
    // Puts a minute between the two listed courses, so that the newest-first order expected below
    // is definite.
    server.advanceClock(60);
    server.seedCourse(teacher.userId, {.subject = QStringLiteral("Physics"), .subjectLabelIds = {physics}});
    server.seedCourse(teacher.userId, {.subject = "Private", .visibility = "private"});
    server.seedCourse(teacher.userId, {.subject = "Unapproved", .approvalStatus = "pending"});
    server.seedCourse(teacher.userId, {.subject = "Refused", .approvalStatus = "rejected"});
    server.seedCourse(teacher.userId, {.subject = "Deleted", .status = "deleted"});
    server.seedCourse(pending.userId, {.subject = QStringLiteral("Of a pending teacher")});
    server.seedCourse(rejected.userId, {.subject = QStringLiteral("Of a rejected teacher")});

    const test::HttpAnswer answer = server.get("/api/catalog/courses", student.accessToken);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(subjects(answer.json), (std::vector<std::string>{"Physics", "Algebra I"}));
    // Entry 1 is the older course. Its published_at is the test clock's starting time because it
    // was seeded before the clock moved, and its bundle version is null because none was uploaded.
    EXPECT_EQ(answer.json.at(1), Json::parse(QStringLiteral(R"({
        "course_id": %1, "subject": "Algebra I", "grade": "9", "description": "Linear equations",
        "teacher_id": %2, "teacher_name": "ada", "teacher_avatar_url": "", "visibility": "public",
        "published_at": "2027-01-15T08:00:00.000Z", "latest_bundle_version_id": null,
        "subject_labels": [
            {"subject_label_id": %3, "slug": "physics", "name": "Physics", "is_active": true},
            {"subject_label_id": %4, "slug": "algebra", "name": "Algebra", "is_active": true}]})")
                                                 .arg(listed)
                                                 .arg(teacher.userId)
                                                 .arg(physics)
                                                 .arg(algebra)
                                                 .toStdString()));
}

// Several ids widen the result instead of narrowing it, an empty parameter means no filter, and a
// malformed id is an error while an unknown one just matches nothing.
TEST(CatalogEndpoints, LabelFilterKeepsCoursesWithAnyOfTheLabels)
{
    TestServer server;
    const qint64 algebra = server.seedSubjectLabel(QStringLiteral("algebra"), QStringLiteral("Algebra"));
    const qint64 physics = server.seedSubjectLabel(QStringLiteral("physics"), QStringLiteral("Physics"));
    const qint64 latin = server.seedSubjectLabel(QStringLiteral("latin"), QStringLiteral("Latin"));
    const auto teacher = server.seedAccount(QStringLiteral("ada"), Role::Teacher);
    server.seedCourse(teacher.userId, {.subject = QStringLiteral("Both"), .subjectLabelIds = {algebra, physics}});
    // One second between courses is enough to fix their newest-first order.
    server.advanceClock(1);
    server.seedCourse(teacher.userId, {.subject = QStringLiteral("Physics"), .subjectLabelIds = {physics}});
    server.advanceClock(1);
    server.seedCourse(teacher.userId, {.subject = QStringLiteral("Unlabelled")});

    // Joins the ids with commas in the order given: the single id 999 gives
    // "subject_label_ids=999", and two ids a and b give "a,b".
    const auto query = [](std::initializer_list<qint64> ids) {
        QStringList texts;
        for (const qint64 id : ids) {
            texts << QString::number(id);
        }
        return "/api/catalog/courses?subject_label_ids=" + texts.join(QLatin1Char(',')).toStdString();
    };
    // The latin and algebra row finds "Both" through algebra alone, as no course carries latin.
    // The unlabelled course appears only in the two rows without a filter.
    const struct {
        std::string path;
        std::vector<std::string> subjects;
    } cases[] = {
        {"/api/catalog/courses", {"Unlabelled", "Physics", "Both"}},
        {"/api/catalog/courses?subject_label_ids=", {"Unlabelled", "Physics", "Both"}},
        {query({algebra}), {"Both"}},
        {query({physics}), {"Physics", "Both"}},
        {query({latin, algebra}), {"Both"}},
        {query({latin}), {}},
        {query({999}), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const test::HttpAnswer answer = server.get(c.path, teacher.accessToken);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(subjects(answer.json), c.subjects);
    }
    // "1,x" shows that one bad part spoils a list that also holds a well-formed id. "0" and "-2"
    // are numbers but not positive ids, so they get 400, unlike 999 above. The loop variable is a
    // std::string so that the path can be joined with +.
    for (const std::string bad : {"abc", "1,x", "0", "-2"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(server.get("/api/catalog/courses?subject_label_ids=" + bad, teacher.accessToken).status, 400);
    }
}

} // namespace
} // namespace corvida
