/*
 * Pins down the JSON document that PromptBundleMetadataBuilder makes from the prompt rows of one
 * teacher and course, and the timestamp helpers it relies on. The fixture seeds a teacher, three
 * students with remote ids and one course; each test then adds its own rows, calls build and
 * compares the document or the error text. A student's rows count only once the student is
 * assigned to the course, so tests that expect student entries call assign before they build. The
 * expected times of seeded rows are offsets from at(), and the expected student ids are remote
 * ids, not the local ones used for seeding.
 */
#include "services/course/prompt_bundle_metadata_builder.h"

#include "bundle_test_support.h"
#include "prompt_metadata_test_support.h"

#include "common/json.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;
using namespace corvida::test::prompt_metadata;

namespace {

// The course key as rows store it. The fixture's course has the same path with blanks around it,
// so a course row is found only if the builder trims the source path first.
const QString kCourseKey = QStringLiteral("/courses/algebra");

class PromptBundleMetadataBuilderTest : public ::testing::Test {
protected:
    // Runs before each test, after data has opened its database. The order matters: addCourse
    // needs the teacher's id.
    void SetUp() override
    {
        // addUser returns the local id, while the last argument is the remote one. Expected
        // documents show 201 to 203, so a builder that wrote local ids would be caught.
        teacher = data.addUser(QStringLiteral("teach"), QStringLiteral("teacher"), 100);
        s1 = data.addUser(QStringLiteral("sam"), QStringLiteral("student"), 201);
        s2 = data.addUser(QStringLiteral("kim"), QStringLiteral("student"), 202);
        s3 = data.addUser(QStringLiteral("lee"), QStringLiteral("student"), 203);
        course = data.addCourse(teacher, QStringLiteral("  ") + kCourseKey + QStringLiteral(" "));
    }

    // Builds for the fixture's course with 42 as the remote course id. With the default empty
    // index there is no earlier text to reuse, so each time is formatted from its row.
    Json build(const PromptBundleTimestampIndex &timestamps = {})
    {
        return PromptBundleMetadataBuilder(*data.db).build(course, 42, data.user(teacher), timestamps);
    }

    // Gives the text of the error that build raises, or "<no error>" when it succeeds, so that
    // both outcomes can be compared as plain strings.
    QString buildError()
    {
        return bundles::errorOf([&] { build(); });
    }

    PromptMetadataDatabase data;
    // These are local row ids, set in SetUp. Rows are seeded with them, and error messages quote
    // them.
    qint64 teacher = 0;
    qint64 s1 = 0;
    qint64 s2 = 0;
    qint64 s3 = 0;
    // A copy of the stored row. Tests can change a further copy, as the blank path test does,
    // without touching the database.
    CourseVersion course;
};

// Lists the keys in the object's own iteration order. The template test compares them as a
// sequence, so it also checks that fields keep the order they were written in; sorted keys would
// put content first.
QStringList keysOf(const Json &object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys << QString::fromStdString(it.key());
    }
    return keys;
}

// Turns a null or a number into "<not text>", so a field of the wrong type shows up as a failed
// comparison instead of an exception that ends the test.
QString text(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QStringLiteral("<not text>");
}

} // namespace

TEST_F(PromptBundleMetadataBuilderTest, BlankSourcePathGivesEmptyListsWithoutReadingTheDatabase)
{
    // A database whose file cannot be opened: any read would throw.
    const QString blocker = testRoot() + QStringLiteral("/blocker");
    writeBytes(blocker, "a file, not a folder");
    // The path lies below a regular file, so it can never be opened. The test needs open itself to
    // succeed and the failure to come with the first read.
    std::unique_ptr<AppDatabase> unusable =
        AppDatabase::open({.locateFile = [blocker] { return blocker + QStringLiteral("/corvida.db"); }});
    // Read from the working database beforehand, because the builder is given only the unusable
    // one.
    const User teacherRow = data.user(teacher);
    // Covers a path that is absent and one that holds only blanks; both must count as no source
    // path.
    for (const std::optional<QString> &sourcePath : {std::optional<QString>(), std::optional(QStringLiteral(" \t "))}) {
        CourseVersion blank = course;
        blank.sourcePath = sourcePath;
        const Json document = PromptBundleMetadataBuilder(*unusable).build(blank, 42, teacherRow);
        // Compares the whole text, which fixes the key order and shows that the three lists are
        // present as empty arrays rather than left out.
        EXPECT_EQ(dumpJson(document),
                  QStringLiteral(R"({"schema":"corvida_prompt_bundle_v1","remote_course_id":42,"teacher_username":"teach",)"
                                 R"("prompt_templates":[],"student_prompt_profiles":[],"student_pass_configs":[]})"));
    }
    // The control for the loop above: it proves that a read on this database does throw. Without
    // it, the loop could pass even if the builder had read something.
    EXPECT_ANY_THROW(unusable->getAssignmentsForCourse(course.id));
}

TEST_F(PromptBundleMetadataBuilderTest, WithoutAssignedStudentsOnlyTeacherAndCourseScopesAppear)
{
    // Has remote id 0 and is never assigned. Were the builder to resolve this student, the build
    // would fail with the error for a missing remote id, so a clean result shows that the rows are
    // skipped earlier.
    const qint64 unsynced = data.addUser(QStringLiteral("new"), QStringLiteral("student"), 0);
    data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, std::nullopt, std::nullopt, at());
    data.addTemplate(teacher, QStringLiteral("review"), kValidReview, kCourseKey, std::nullopt, at());
    // From here the student's rows are mixed with wider ones. Of four templates and three
    // profiles, only the two of each without a student may survive.
    data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, std::nullopt, unsynced, at());
    data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, kCourseKey, unsynced, at());
    data.addProfile(teacher, std::nullopt, std::nullopt, QStringLiteral("5"), at());
    data.addProfile(teacher, kCourseKey, std::nullopt, QStringLiteral("6"), at());
    data.addProfile(teacher, kCourseKey, unsynced, QStringLiteral("7"), at());
    data.addPassConfig(course.id, unsynced, 0.3, at());

    const Json document = build();
    // Template scopes are collected first and profile scopes second, so the expected list reads as
    // teacher, course for templates and then teacher, course again for profiles.
    QStringList scopes;
    for (const Json &item : document["prompt_templates"]) {
        scopes << text(item["scope"]);
    }
    for (const Json &item : document["student_prompt_profiles"]) {
        scopes << text(item["scope"]);
    }
    EXPECT_EQ(scopes, (QStringList{QStringLiteral("teacher"), QStringLiteral("course"), QStringLiteral("teacher"),
                                   QStringLiteral("course")}));
    // A pass config always names a student, so without assigned students none can remain.
    EXPECT_TRUE(document["student_pass_configs"].empty());
}

TEST_F(PromptBundleMetadataBuilderTest, NewestActiveTemplatePerPromptAndScopeSurvives)
{
    // Only s1 and s2 are assigned here, so the s3 template below must drop out although it is
    // active and belongs to the right teacher.
    data.assign(s1, course.id);
    data.assign(s2, course.id);
    // Assigning s1 to a second course must not pull that course's template into this document.
    data.assign(s1, data.addCourse(teacher, QStringLiteral("/courses/other")).id);
    const qint64 otherTeacher = data.addUser(QStringLiteral("other"), QStringLiteral("teacher"), 101);

    data.addTemplate(teacher, QStringLiteral("learn"), QStringLiteral("old ") + kValidLearn, std::nullopt, std::nullopt,
                     at());
    data.addTemplate(teacher, QStringLiteral("learn"), QStringLiteral("new ") + kValidLearn, std::nullopt,
                     std::nullopt, at(60));
    // The latest of the three teacher-wide learn rows, but inactive. The row from at(60) must win,
    // so inactive rows have to be dropped before the newest is picked.
    data.addTemplate(teacher, QStringLiteral("learn"), QStringLiteral("inactive ") + kValidLearn, std::nullopt,
                     std::nullopt, at(120), false);
    // Two in the same second: the later row is the newer.
    data.addTemplate(teacher, QStringLiteral("review"), QStringLiteral("first ") + kValidReview, std::nullopt,
                     std::nullopt, at(5));
    // Has the same time as the row before it, so the time alone cannot decide and the insertion
    // order must.
    data.addTemplate(teacher, QStringLiteral("review"), QStringLiteral("second ") + kValidReview, std::nullopt,
                     std::nullopt, at(5));
    data.addTemplate(teacher, QStringLiteral("learn"), QStringLiteral("s1 ") + kValidLearn, std::nullopt, s1, at());
    data.addTemplate(teacher, QStringLiteral("learn"), QStringLiteral("s3 ") + kValidLearn, std::nullopt, s3, at());
    data.addTemplate(teacher, QStringLiteral("learn"), QStringLiteral("course ") + kValidLearn, kCourseKey,
                     std::nullopt, at());
    data.addTemplate(teacher, QStringLiteral("learn"), QStringLiteral("other course ") + kValidLearn,
                     QStringLiteral("/courses/other"), std::nullopt, at());
    data.addTemplate(teacher, QStringLiteral("review"), QStringLiteral("s2 old ") + kValidReview, kCourseKey, s2,
                     at());
    data.addTemplate(teacher, QStringLiteral("review"), QStringLiteral("s2 new ") + kValidReview, kCourseKey, s2,
                     at(1));
    // Newer than all other rows, yet it belongs to another teacher and must not displace the "new"
    // row.
    data.addTemplate(otherTeacher, QStringLiteral("learn"), QStringLiteral("theirs ") + kValidLearn, std::nullopt,
                     std::nullopt, at(300));

    // Copies the list out of the temporary document. A reference would dangle, since the document
    // is gone at the end of this statement.
    const Json templates = build()["prompt_templates"];
    QStringList contents;
    for (const Json &item : templates) {
        // Reduces each entry to its marker word and scope. For example, content starting "s2 new "
        // in scope student_course becomes "s2/student_course".
        contents << text(item["content"]).section(QLatin1Char(' '), 0, 0) + QLatin1Char('/') + text(item["scope"]);
    }
    // Five of the twelve rows remain. The first word of both s2 rows is "s2", so this list proves
    // that one of them was dropped but not which one.
    EXPECT_EQ(contents, (QStringList{QStringLiteral("new/teacher"), QStringLiteral("second/teacher"),
                                     QStringLiteral("s1/student_global"), QStringLiteral("course/course"),
                                     QStringLiteral("s2/student_course")}));

    // Index 2 is the s1 entry of the list just checked, the first one that carries a student.
    const Json &student = templates[2];
    EXPECT_EQ(keysOf(student), (QStringList{QStringLiteral("prompt_name"), QStringLiteral("scope"),
                                            QStringLiteral("content"), QStringLiteral("student_remote_user_id"),
                                            QStringLiteral("student_username"), QStringLiteral("created_at")}));
    EXPECT_EQ(student["prompt_name"], "learn");
    // The remote id given in SetUp, not the local id that the template row holds.
    EXPECT_EQ(student["student_remote_user_id"], 201);
    EXPECT_EQ(student["student_username"], "sam");
    EXPECT_EQ(student["created_at"], "2024-05-01T08:30:00.000Z");
    // Entries without a student keep both student fields and set them to null.
    EXPECT_TRUE(templates[0]["student_remote_user_id"].is_null());
    EXPECT_TRUE(templates[0]["student_username"].is_null());
    // The surviving row was created at(60), one minute after 08:30, hence 08:31. Times are written
    // in UTC with milliseconds.
    EXPECT_EQ(templates[0]["created_at"], "2024-05-01T08:31:00.000Z");
}

// Each template here is also invalid, so the order of the two checks decides which error the
// caller sees.
TEST_F(PromptBundleMetadataBuilderTest, UnsyncedStudentIsReportedBeforeTheTemplateCheck)
{
    // Four ways to lack a usable remote id: zero, null, negative, and an assigned id that has no
    // user row at all.
    const qint64 zero = data.addUser(QStringLiteral("zero"), QStringLiteral("student"), 0);
    const qint64 none = data.addUser(QStringLiteral("none"), QStringLiteral("student"), std::nullopt);
    const qint64 negative = data.addUser(QStringLiteral("neg"), QStringLiteral("student"), -4);
    // No user is added under this id, but assign accepts it, so the assignment points at nobody.
    const qint64 missing = 999;
    for (const qint64 student : {zero, none, negative, missing}) {
        data.assign(student, course.id);
    }
    // A well-formed placeholder that no valid template here uses. If templates were checked first,
    // the first two cases would report it instead of the student.
    const QString invalid = QStringLiteral("{{ nope }}");
    // Builds the expected message. The kind is the scope name for templates and profiles but the
    // fixed word pass_config for pass configs, and the id is the local one.
    const auto expected = [](const char *kind, qint64 id) {
        return QStringLiteral("Cannot upload %1 prompt metadata for local student %2 without a synced remote student id.")
            .arg(QLatin1String(kind))
            .arg(id);
    };
    // seed adds the rows of one case, and error is the exact text that build must then raise.
    struct Case {
        std::function<void()> seed;
        QString error;
    };
    const Case cases[] = {
        {[&] { data.addTemplate(teacher, QStringLiteral("learn"), invalid, kCourseKey, zero, at()); },
         expected("student_course", zero)},
        {[&] { data.addTemplate(teacher, QStringLiteral("learn"), invalid, std::nullopt, none, at()); },
         expected("student_global", none)},
        {[&] { data.addProfile(teacher, std::nullopt, negative, QStringLiteral("5"), at()); },
         expected("student_global", negative)},
        {[&] { data.addProfile(teacher, kCourseKey, zero, QStringLiteral("5"), at()); },
         expected("student_course", zero)},
        {[&] { data.addPassConfig(course.id, missing, 0.5, at()); }, expected("pass_config", missing)},
        // Students that nothing names are never resolved.
        {[] {}, QStringLiteral("<no error>")},
    };
    for (const Case &c : cases) {
        // Clears the rows of the previous case, whose error could otherwise surface first. The
        // assignments stay, so all four students are still assigned in the last case, which seeds
        // nothing and must succeed.
        data.db->promptTemplates().deleteAll();
        data.db->studentPromptProfiles().deleteAll();
        data.db->studentPassConfigs().deleteAll();
        c.seed();
        EXPECT_EQ(buildError(), c.error);
    }
}

TEST_F(PromptBundleMetadataBuilderTest, InvalidTemplateFailsWithItsNameScopeAndProblems)
{
    // Holds one of the three names learn needs, so two are missing. "nope" is well formed but
    // unknown, "a-b" is not a valid name, and the empty placeholder has no name and is quoted with
    // its braces.
    data.addTemplate(teacher, QStringLiteral("learn"), QStringLiteral("{{kp_description}} {{ nope }} {{ a-b }} {{}}"),
                     std::nullopt, std::nullopt, at());
    EXPECT_EQ(buildError(), QStringLiteral("Invalid upload prompt metadata for \"learn\" scope \"teacher\". "
                                           "missing=student_input,lesson_content unknown=nope invalid=a-b,{{}}"));

    // The first template would still fail the build, so it has to go before the second case.
    data.db->promptTemplates().deleteAll();
    data.assign(s2, course.id);
    // lesson_content is valid for learn but not for review, so what counts as unknown depends on
    // the prompt name. Nothing is missing, because kValidReview follows.
    data.addTemplate(teacher, QStringLiteral("review"), QStringLiteral("{{lesson_content}}") + kValidReview,
                     kCourseKey, s2, at());
    // Empty lists keep their labels, so the message has the same shape whichever part is at fault.
    EXPECT_EQ(buildError(), QStringLiteral("Invalid upload prompt metadata for \"review\" scope \"student_course\". "
                                           "missing= unknown=lesson_content invalid="));
}

TEST_F(PromptBundleMetadataBuilderTest, ProfilesAndPassConfigsCarryTheirFieldsAndTimes)
{
    data.assign(s1, course.id);
    data.assign(s2, course.id);
    // Assigns s1 to a course version id other than the fixture's. The pass config seeded for it
    // below must not appear.
    data.assign(s1, course.id + 100);
    data.addProfile(teacher, std::nullopt, std::nullopt, QStringLiteral("teacher-wide"), at());
    // Two profiles for the same teacher and student. They share the creation time, but the second
    // was updated ten seconds later and is the one kept.
    data.addProfile(teacher, std::nullopt, s1, QStringLiteral("s1 old"), at(), at(10));
    data.addProfile(teacher, std::nullopt, s1, QStringLiteral("s1 new"), at(), at(20));
    data.addProfile(teacher, kCourseKey, std::nullopt, QStringLiteral("course"), at(), at(30));
    data.addProfile(teacher, kCourseKey, s2, QStringLiteral("s2 course"), at(), at(40));
    // Belongs to an assigned student but names another course, so it is left out.
    data.addProfile(teacher, QStringLiteral("/courses/other"), s1, QStringLiteral("elsewhere"), at());
    data.addPassConfig(course.id, s1, 0.25, at(), at(100));
    data.addPassConfig(course.id, s2, 0.75, at(), at(200));
    data.addPassConfig(course.id + 100, s1, 0.5, at());

    const Json document = build();
    const Json &profiles = document["student_prompt_profiles"];
    // Stops the test on a wrong count, because the checks below index up to entry 3 and a read
    // past the end of a constant array is undefined.
    ASSERT_EQ(profiles.size(), 4u);
    QStringList summary;
    for (const Json &item : profiles) {
        summary << text(item["scope"]) + QLatin1Char('/') + text(item["grade_level"]);
    }
    EXPECT_EQ(summary, (QStringList{QStringLiteral("teacher/teacher-wide"), QStringLiteral("student_global/s1 new"),
                                    QStringLiteral("course/course"), QStringLiteral("student_course/s2 course")}));
    // Fields that were never set are written as null rather than omitted. This row has no update
    // time, so updated_at repeats created_at.
    EXPECT_EQ(dumpJson(profiles[0]),
              QStringLiteral(R"({"scope":"teacher","student_remote_user_id":null,"student_username":null,)"
                             R"("grade_level":"teacher-wide","reading_level":null,"preferred_language":null,)"
                             R"("interests":null,"preferred_tone":null,"preferred_pace":null,"preferred_format":null,)"
                             R"("support_notes":null,"created_at":"2024-05-01T08:30:00.000Z",)"
                             R"("updated_at":"2024-05-01T08:30:00.000Z"})"));
    EXPECT_EQ(profiles[3]["student_remote_user_id"], 202);
    // The row was updated at(40), so 08:30:40, while its creation time stays 08:30:00.
    EXPECT_EQ(profiles[3]["updated_at"], "2024-05-01T08:30:40.000Z");

    const Json &passConfigs = document["student_pass_configs"];
    ASSERT_EQ(passConfigs.size(), 2u);
    // kim's config comes first although sam's was inserted before it. Only the easy weight was
    // seeded; the other weights and the threshold are the stored defaults. at(200) is 3 minutes 20
    // seconds later, hence 08:33:20.
    EXPECT_EQ(dumpJson(passConfigs[0]),
              QStringLiteral(R"({"student_remote_user_id":202,"student_username":"kim","easy_weight":0.75,)"
                             R"("medium_weight":0.5,"hard_weight":1.0,"pass_threshold":1.0,)"
                             R"("created_at":"2024-05-01T08:30:00.000Z","updated_at":"2024-05-01T08:33:20.000Z"})"));
    EXPECT_EQ(passConfigs[1]["student_username"], "sam");
}

// An earlier text survives only if it names the same instant as the row; otherwise the time is
// formatted afresh.
TEST_F(PromptBundleMetadataBuilderTest, EarlierTextForTheSameInstantIsReusedVerbatim)
{
    data.assign(s1, course.id);
    data.assign(s2, course.id);
    data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, std::nullopt, std::nullopt, at());
    data.addTemplate(teacher, QStringLiteral("review"), kValidReview, kCourseKey, s2, at());
    data.addProfile(teacher, kCourseKey, std::nullopt, QStringLiteral("6"), at(), at());
    data.addPassConfig(course.id, s1, 0.25, at());

    PromptBundleTimestampIndex index;
    // 10:30 at +02:00 is 08:30 UTC, the row's time, so the text is kept with its offset. Only the
    // outer blanks go. The key ends in an empty part because no student is named.
    index.insert(QStringLiteral("prompt::learn::teacher::"), Json{{"created_at", " 2024-05-01T10:30:00+02:00 "}});
    // 10:31 at +02:00 is 08:31 UTC, one minute off the row, so this text must be replaced. The key
    // holds the remote id 202.
    index.insert(QStringLiteral("prompt::review::student_course::202"),
                 Json{{"created_at", "2024-05-01T10:31:00+02:00"}});
    // The two times are judged separately: the unreadable created_at is replaced, while updated_at
    // matches and keeps its form without milliseconds.
    index.insert(QStringLiteral("profile::course::"),
                 Json{{"created_at", "not a time"}, {"updated_at", "2024-05-01T08:30:00Z"}});
    // Text without an offset is read as local time, so the match depends on the tests running in
    // UTC. The number 5 is not text and is replaced.
    index.insert(QStringLiteral("pass_config::201"), Json{{"created_at", "2024-05-01 08:30:00.0"}, {"updated_at", 5}});

    const Json document = build(index);
    EXPECT_EQ(document["prompt_templates"][0]["created_at"], "2024-05-01T10:30:00+02:00");
    EXPECT_EQ(document["prompt_templates"][1]["created_at"], "2024-05-01T08:30:00.000Z");
    EXPECT_EQ(document["student_prompt_profiles"][0]["created_at"], "2024-05-01T08:30:00.000Z");
    EXPECT_EQ(document["student_prompt_profiles"][0]["updated_at"], "2024-05-01T08:30:00Z");
    EXPECT_EQ(document["student_pass_configs"][0]["created_at"], "2024-05-01 08:30:00.0");
    EXPECT_EQ(document["student_pass_configs"][0]["updated_at"], "2024-05-01T08:30:00.000Z");
}

// Profiles are stored through the upsert with the raw source path as key and then found through
// the builder, so both sides must reduce a path to the same key.
TEST_F(PromptBundleMetadataBuilderTest, CourseProfilesStoredForTheSourceFolderAreFoundWhateverItsSpelling)
{
    // Cleaning "geometry /" leaves "geometry ": a key cleaned twice would miss it.
    const QString sourcePaths[] = {QStringLiteral("/courses/geometry /"), QStringLiteral("C:\\courses\\geometry\\")};
    for (const QString &sourcePath : sourcePaths) {
        SCOPED_TRACE(sourcePath.toStdString());
        const CourseVersion version = data.addCourse(teacher, sourcePath);
        // Without this assignment the student_course profile would be left out.
        data.assign(s1, version.id);
        data.db->upsertStudentPromptProfile(teacher, {.courseKey = sourcePath, .studentId = std::nullopt},
                                            {.gradeLevel = QStringLiteral("6")});
        data.db->upsertStudentPromptProfile(teacher, {.courseKey = sourcePath, .studentId = s1},
                                            {.gradeLevel = QStringLiteral("7")});

        // Calls the builder directly because the fixture's build always uses its own course.
        const Json document = PromptBundleMetadataBuilder(*data.db).build(version, 42, data.user(teacher));
        QStringList found;
        for (const Json &item : document["student_prompt_profiles"]) {
            found << text(item["scope"]) + u'=' + text(item["grade_level"]);
        }
        EXPECT_EQ(found, (QStringList{QStringLiteral("course=6"), QStringLiteral("student_course=7")}));
    }
}

TEST(PromptBundleTimestampMetadata, ParsesTextTimesAndBuildsLookupKeys)
{
    const QDateTime eightThirty(QDate(2024, 5, 1), QTime(8, 30), Qt::UTC);
    EXPECT_EQ(PromptBundleTimestampMetadata::parseTimestamp(" 2024-05-01T10:30:00+02:00 "), eightThirty);
    // No offset means local time. The expected value is in UTC, so this line holds only where the
    // local zone is UTC.
    EXPECT_EQ(PromptBundleTimestampMetadata::parseTimestamp("2024-05-01T08:30:00"), eightThirty) << "local (UTC here)";
    EXPECT_EQ(PromptBundleTimestampMetadata::parseTimestamp("2024-05-01"),
              QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC));
    // QDateTime compares instants and ignores the zone they are expressed in, so the UTC form
    // needs its own check.
    EXPECT_EQ(PromptBundleTimestampMetadata::parseTimestamp("2024-05-01T08:30:00Z")->timeSpec(), Qt::UTC);
    // Blank text, words, a month 13 and values that are not strings must all give no time instead
    // of an exception.
    for (const Json &value : {Json(""), Json("  "), Json("May 1st"), Json("2024-13-01"), Json(5), Json(nullptr),
                              Json::object()}) {
        EXPECT_FALSE(PromptBundleTimestampMetadata::parseTimestamp(value)) << value.dump();
    }
    // 09:30 at +01:00 is the same instant as 08:30 UTC, so the earlier text wins. One second more,
    // in the next check, and the row's time is formatted instead.
    EXPECT_EQ(PromptBundleTimestampMetadata::resolveTimestampString(eightThirty, "2024-05-01T09:30:00+01:00"),
              QStringLiteral("2024-05-01T09:30:00+01:00"));
    EXPECT_EQ(PromptBundleTimestampMetadata::resolveTimestampString(eightThirty, "2024-05-01T09:30:01+01:00"),
              QStringLiteral("2024-05-01T08:30:00.000Z"));
    EXPECT_EQ(PromptBundleTimestampMetadata::resolveTimestampString(eightThirty, nullptr),
              QStringLiteral("2024-05-01T08:30:00.000Z"));

    // Blanks around the name and scope are trimmed, and a missing student leaves the closing
    // separator in place, so the number of parts stays the same.
    EXPECT_EQ(PromptBundleTimestampMetadata::promptTemplateKey(QStringLiteral(" learn "), QStringLiteral(" teacher "),
                                                               std::nullopt),
              QStringLiteral("prompt::learn::teacher::"));
    EXPECT_EQ(PromptBundleTimestampMetadata::promptTemplateKey(QStringLiteral("review"),
                                                               QStringLiteral("student_course"), 42),
              QStringLiteral("prompt::review::student_course::42"));
    EXPECT_EQ(PromptBundleTimestampMetadata::profileKey(QStringLiteral("course"), std::nullopt),
              QStringLiteral("profile::course::"));
    EXPECT_EQ(PromptBundleTimestampMetadata::profileKey(QStringLiteral("student_global"), 7),
              QStringLiteral("profile::student_global::7"));
    // Pass configs have no scope part, since the student alone tells them apart within a course.
    EXPECT_EQ(PromptBundleTimestampMetadata::passConfigKey(7), QStringLiteral("pass_config::7"));
}
