// A student's application of a course bundle's prompt metadata.

#include "services/course/bundle_prompt_metadata.h"

#include "bundle_test_support.h"
#include "prompt_metadata_test_support.h"

#include "common/errors.h"
#include "llm/prompt_repository.h"
#include "llm/prompt_template_validator.h"
#include "services/device/secure_storage_service.h"
#include "services/tutoring/database_prompt_template_lookup.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;
using namespace corvida::test::prompt_metadata;

namespace {

// Serves both as the course's source folder and as the courseKey of its prompt scopes, so the two
// uses must stay the same string.
const QString kFolder = QStringLiteral("/courses/algebra");

// Applies documents for one student, Sam, against a database that also holds a second student,
// kim, whose rows show whether an import reaches too far. Member order matters: db refers into
// data, and the users, the course and the prompt repository are built from them.
class StudentPromptMetadata : public ::testing::Test {
protected:
    PromptMetadataDatabase data;
    AppDatabase &db = *data.db;
    qint64 teacher = data.addUser(QStringLiteral("teach"), QStringLiteral("teacher"), 100);
    // The last argument is the server id that documents carry as student_remote_user_id; the
    // returned value is the local id used in scopes and queries. The capital in "Sam" lets "SAM"
    // and "sam" in the entries test matching without regard to case.
    qint64 student = data.addUser(QStringLiteral("Sam"), QStringLiteral("student"), 201);
    qint64 other = data.addUser(QStringLiteral("kim"), QStringLiteral("student"), 202);
    CourseVersion course = data.addCourse(teacher, kFolder);
    PromptRepository prompts{std::make_shared<DatabasePromptTemplateLookup>(db)};
    PromptTemplateValidator validator;

    void SetUp() override { data.assign(student, course.id); }

    // Takes the version separately so that a test can pass a course other than the fixture's. The
    // user is read from the database at the call.
    void apply(const Json &document, const CourseVersion &version)
    {
        bundlepromptmetadata::applyForStudent(db, prompts, validator, version, data.user(student), document, at(99));
    }
    void apply(const Json &document) { apply(document, course); }

    // With no arguments this gives a document that is accepted and has three empty lists, which is
    // not a no-op: applying it still clears the student's existing rows.
    static Json document(Json templates = Json::array(), Json profiles = Json::array(), Json passConfigs = Json::array(),
                         const char *schema = "corvida_prompt_bundle_v1")
    {
        return Json{{"schema", schema},
                    {"prompt_templates", std::move(templates)},
                    {"student_prompt_profiles", std::move(profiles)},
                    {"student_pass_configs", std::move(passConfigs)}};
    }

    // The defaults, id 0 and an empty name, name no student, which suits the teacher and course
    // scopes. Student scopes need one of the two to match. The fixed created_at is the same moment
    // as at(), so tests can tell a kept time from a new one.
    static Json templateEntry(const QString &promptName, const QString &content, const char *scope,
                              qint64 studentServerId = 0, const char *username = "")
    {
        return Json{{"prompt_name", toStd(promptName)},
                    {"content", toStd(content)},
                    {"scope", scope},
                    {"student_remote_user_id", studentServerId},
                    {"student_username", username},
                    {"created_at", "2024-05-01T08:30:00Z"}};
    }

    // Looks up exactly the given scope, with no fall back to a wider one: a teacher-wide "learn"
    // is not returned for the student's own scope. No row gives nullopt, which is different from a
    // row with other content.
    std::optional<QString> active(const QString &promptName, const PromptScope &scope)
    {
        const auto row = db.getActivePromptTemplate({.teacherId = teacher, .scope = scope, .promptName = promptName});
        return row ? std::optional<QString>(row->content) : std::nullopt;
    }

    // A scope is a course key and a student id, either of which may be absent. The entry scope
    // "teacher" maps to neither, "course" to the folder alone, "student_global" to the student
    // alone and "student_course" to both.
    PromptScope courseScope() const { return {kFolder, std::nullopt}; }
    PromptScope studentCourseScope() const { return {kFolder, student}; }
};

// These documents are ignored without an error. The stored "learn" row is the evidence, because an
// accepted document with an empty list would have cleared it.
TEST_F(StudentPromptMetadata, ADocumentThatDoesNotApplyChangesNothing)
{
    data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, kFolder, std::nullopt, at());
    const CourseVersion blankFolder = data.addCourse(teacher, QStringLiteral("  "));
    const struct {
        const char *name;
        Json document;
        CourseVersion version;
    } cases[] = {
        {"no schema", Json{{"prompt_templates", Json::array()}}, course},
        {"another schema", document(Json::array(), Json::array(), Json::array(), "other_v1"), course},
        {"blank source folder", document(), blankFolder},
        {"not an object", Json::array(), course},
    };
    for (const auto &c : cases) {
        apply(c.document, c.version);
        EXPECT_EQ(active(QStringLiteral("learn"), courseScope()), kValidLearn) << c.name;
    }
}

TEST_F(StudentPromptMetadata, TheLegacySchemaIsAppliedLikeTheCurrentOne)
{
    // Differs from a current document in the schema string alone, so a stored template shows that
    // this name is accepted too.
    apply(document(Json::array({templateEntry(QStringLiteral("learn"), kValidLearn, "course")}), Json::array(),
                   Json::array(), "marrowind_prompt_bundle_v1"));
    EXPECT_EQ(active(QStringLiteral("learn"), courseScope()), kValidLearn);
}

TEST_F(StudentPromptMetadata, AnInvalidTemplateAnywhereFailsWithItsTextBeforeAnyWrite)
{
    // These two rows would be removed by the clearing step, so finding them after a failure shows
    // that validation ran first.
    data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, kFolder, std::nullopt, at());
    data.addPassConfig(course.id, student, 0.3, at());
    // Placed ahead of the bad entry in two cases: if entries were written as they were checked,
    // this "review" would already be stored when the next one failed.
    const Json valid = templateEntry(QStringLiteral("review"), kValidReview, "course");
    // In the last case the text contains student_input, so only kp_description and lesson_content
    // are reported missing. "bogus" is not a known variable, and "{{ }}" has no name and is
    // reported as "{{}}" with its blank removed.
    const struct {
        Json templates;
        QString error;
    } cases[] = {
        {Json::object(), QStringLiteral("Invalid download prompt metadata: prompt_templates must be a list.")},
        {Json::array({valid, 5}),
         QStringLiteral("Invalid download prompt metadata: prompt_templates entry is not an object.")},
        {Json::array({templateEntry(QStringLiteral("learn"), QStringLiteral("  "), "course")}),
         QStringLiteral("Invalid download prompt metadata: prompt entry is missing prompt_name, scope, or content.")},
        // A scope the import would skip is still checked.
        {Json::array({valid, templateEntry(QStringLiteral("learn"), QStringLiteral("{{student_input}} {{bogus}} {{ }}"),
                                           "elsewhere")}),
         QStringLiteral("Invalid download prompt metadata for \"learn\" scope \"elsewhere\". "
                        "missing=kp_description,lesson_content unknown=bogus invalid={{}}")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bundles::errorOf([&] { apply(document(c.templates)); }), c.error);
        EXPECT_EQ(active(QStringLiteral("learn"), courseScope()), kValidLearn);
        EXPECT_FALSE(active(QStringLiteral("review"), courseScope()));
        EXPECT_TRUE(db.getStudentPassConfig({.studentId = student, .courseVersionId = course.id}));
    }
}

TEST_F(StudentPromptMetadata, StudentEntriesApplyByServerIdOrUserNameInAnyCase)
{
    // Of the seven entries four are stored. The first two need no student, the third matches by id
    // 201 and the fourth by name, its id being 0. The fifth belongs to kim, the sixth has a blank
    // name and id 0 and so matches nobody, and the seventh has an unknown scope but valid text, so
    // it is skipped instead of failing.
    const Json templates = Json::array({
        templateEntry(QStringLiteral("learn"), kValidLearn, "teacher"),
        templateEntry(QStringLiteral("review"), kValidReview, "course"),
        templateEntry(QStringLiteral("learn"), kValidLearn + QStringLiteral(" by id"), "student_course", 201),
        templateEntry(QStringLiteral("review"), kValidReview + QStringLiteral(" by name"), "student_global", 0, "SAM"),
        templateEntry(QStringLiteral("learn"), kValidLearn + QStringLiteral(" other"), "student_global", 202, "kim"),
        templateEntry(QStringLiteral("learn"), kValidLearn + QStringLiteral(" nobody"), "student_global", 0, " "),
        templateEntry(QStringLiteral("learn"), kValidLearn + QStringLiteral(" skipped"), "somewhere"),
    });
    apply(document(templates));

    EXPECT_EQ(active(QStringLiteral("learn"), {}), kValidLearn);
    EXPECT_EQ(active(QStringLiteral("review"), courseScope()), kValidReview);
    EXPECT_EQ(active(QStringLiteral("learn"), studentCourseScope()), kValidLearn + QStringLiteral(" by id"));
    EXPECT_EQ(active(QStringLiteral("review"), {std::nullopt, student}), kValidReview + QStringLiteral(" by name"));
    // Both the entry for kim and the one for nobody would have landed in a student-wide scope, so
    // neither student may have a "learn" there.
    EXPECT_FALSE(active(QStringLiteral("learn"), {std::nullopt, student}));
    EXPECT_FALSE(active(QStringLiteral("learn"), {std::nullopt, other}));
    // The total catches a row written under a scope that the lookups above do not ask about.
    EXPECT_EQ(db.promptTemplates().select().size(), 4u);
    // The entry's own creation time is kept.
    const auto byId =
        db.getActivePromptTemplate({.teacherId = teacher, .scope = studentCourseScope(), .promptName = "learn"});
    EXPECT_EQ(byId->createdAt, at());
}

TEST_F(StudentPromptMetadata, ADocumentWithoutTemplatesStillClearsLearnAndReviewOfTheStudentsScopes)
{
    // Fills all four scopes that can affect this student in this course, each with both templates
    // and a profile.
    for (const PromptScope &scope : {PromptScope{}, PromptScope{std::nullopt, student}, courseScope(),
                                     studentCourseScope()}) {
        data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, scope.courseKey, scope.studentId, at());
        data.addTemplate(teacher, QStringLiteral("review"), kValidReview, scope.courseKey, scope.studentId, at());
        data.addProfile(teacher, scope.courseKey, scope.studentId, QStringLiteral("g"), at());
    }
    // These rows must survive: "summary" sits in a cleared scope but is neither learn nor review,
    // and the rows of kim belong to another student.
    data.addTemplate(teacher, QStringLiteral("summary"), QStringLiteral("keep"), kFolder, std::nullopt, at());
    data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, std::nullopt, other, at());
    data.addPassConfig(course.id, student, 0.3, at());
    data.addPassConfig(course.id, other, 0.3, at());

    // The lists are absent here, not empty. A missing prompt_templates counts as no entries,
    // whereas one present with the wrong type, such as an object, is an error.
    apply(Json{{"schema", "corvida_prompt_bundle_v1"}});

    for (const PromptScope &scope : {PromptScope{}, PromptScope{std::nullopt, student}, courseScope(),
                                     studentCourseScope()}) {
        EXPECT_FALSE(active(QStringLiteral("learn"), scope));
        EXPECT_FALSE(active(QStringLiteral("review"), scope));
        EXPECT_FALSE(db.getStudentPromptProfile(teacher, scope));
    }
    EXPECT_EQ(active(QStringLiteral("summary"), courseScope()), QStringLiteral("keep"));
    EXPECT_EQ(active(QStringLiteral("learn"), {std::nullopt, other}), kValidLearn);
    EXPECT_FALSE(db.getStudentPassConfig({.studentId = student, .courseVersionId = course.id}));
    EXPECT_TRUE(db.getStudentPassConfig({.studentId = other, .courseVersionId = course.id}));
}

TEST_F(StudentPromptMetadata, ProfilesAndPassConfigsOfTheStudentAreImportedWithTheirDefaults)
{
    // The id 201.9 is cut to 201 and so matches Sam; rounding would give 202, which is kim. The
    // bare 7 is skipped, unlike a non-object in prompt_templates, which fails the whole document.
    const Json profiles = Json::array({
        Json{{"scope", "course"}, {"grade_level", "Grade 7"}, {"created_at", "2024-05-01T08:30:00Z"}},
        Json{{"scope", "student_course"}, {"student_remote_user_id", 201.9}, {"interests", "chess"}},
        Json{{"scope", "student_course"}, {"student_remote_user_id", 202}, {"interests", "go"}},
        7,
    });
    // The first entry gives no weights, so the values checked below are the defaults: 0.25, 0.5
    // and 1.0 for easy, medium and hard, and a threshold of 1.0. The second is well formed but
    // meant for kim, so it is not stored.
    const Json passConfigs = Json::array({
        Json{{"student_username", "sam"}},
        Json{{"student_remote_user_id", 202}, {"easy_weight", 0.9}},
    });
    apply(document(Json::array(), profiles, passConfigs));

    EXPECT_EQ(db.getStudentPromptProfile(teacher, courseScope())->gradeLevel, QStringLiteral("Grade 7"));
    EXPECT_EQ(db.getStudentPromptProfile(teacher, courseScope())->createdAt, at());
    EXPECT_EQ(db.getStudentPromptProfile(teacher, studentCourseScope())->interests, QStringLiteral("chess"));
    EXPECT_FALSE(db.getStudentPromptProfile(teacher, {kFolder, other}));
    const auto config = db.getStudentPassConfig({.studentId = student, .courseVersionId = course.id});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->easyWeight, 0.25);
    EXPECT_EQ(config->mediumWeight, 0.5);
    EXPECT_EQ(config->hardWeight, 1.0);
    EXPECT_EQ(config->passThreshold, 1.0);
    EXPECT_FALSE(db.getStudentPassConfig({.studentId = other, .courseVersionId = course.id}));
}

TEST_F(StudentPromptMetadata, AnEntryOfTheWrongTypeFailsBeforeAnyWrite)
{
    // The clearing would delete this row, so it shows after both failures that nothing was
    // written.
    data.addPassConfig(course.id, student, 0.3, at());
    EXPECT_THROW(apply(document(Json::array(), Json::array({Json{{"scope", "course"}, {"grade_level", 7}}}))),
                 JsonReadError);
    // The document is read whole before the clearing, so nothing changed.
    EXPECT_TRUE(db.getStudentPassConfig({.studentId = student, .courseVersionId = course.id}));
    // Also in an entry meant for another student.
    EXPECT_THROW(apply(document(Json::array(), Json::array(),
                                Json::array({Json{{"student_remote_user_id", 202}, {"easy_weight", "heavy"}}}))),
                 JsonReadError);
    EXPECT_TRUE(db.getStudentPassConfig({.studentId = student, .courseVersionId = course.id}));
    // A schema that is not a string is a read error, while a missing or unfamiliar one makes the
    // document be ignored quietly.
    EXPECT_THROW(apply(Json{{"schema", 1}}), JsonReadError);
}

TEST_F(StudentPromptMetadata, TheCachedPromptsAreDroppedSoTheNewTemplateIsUsed)
{
    const PromptScope scope = studentCourseScope();
    // This first load puts a prompt for the student's course scope into the cache. The import then
    // writes to the wider course scope, so the cached result must go even though its own scope
    // received no row.
    const QString before = prompts.loadPrompt(QStringLiteral("learn"), teacher, scope);
    // Without this check the last one could pass on a prompt that had never changed.
    EXPECT_NE(before, kValidLearn);
    apply(document(Json::array({templateEntry(QStringLiteral("learn"), kValidLearn, "course")})));
    EXPECT_EQ(prompts.loadPrompt(QStringLiteral("learn"), teacher, scope), kValidLearn);
}

// ---- the marketplace download's import

class DownloadedPromptMetadata : public StudentPromptMetadata {
protected:
    // The server's id for the course, separate from the local course.id. Together with the
    // student's server id 201 it is the key under which the installed version is stored.
    static constexpr qint64 kRemoteCourse = 40;
    OpenedSecureStorage storage = makeOpenedSecureStorage();

    // Unlike apply, this path takes the secure storage and a bundle version, and returns whether
    // the import was applied, not applied, or held back by local edits.
    bundlepromptmetadata::PromptMetadataApplyResult download(const Json &document, qint64 version)
    {
        return bundlepromptmetadata::applyDownloadedForStudent(
            db, prompts, *storage.service, validator, {.bundleVersionId = version, .remoteCourseId = kRemoteCourse},
            course, data.user(student), document);
    }
    // Gives nullopt until a download has recorded a version.
    std::optional<qint64> installedVersion()
    {
        return storage.service->readInstalledCourseBundleVersion(kRemoteCourse, 201);
    }
};

TEST_F(DownloadedPromptMetadata, OnlyLearnAndReviewObjectsAreImportedAsNewRowsAndTheVersionIsRecorded)
{
    using Result = bundlepromptmetadata::PromptMetadataApplyResult;
    // This path is more lenient than applyForStudent: the bare string is skipped, and "summary" is
    // passed over before its unknown variable can fail validation. The "galaxy" entry has valid
    // text but an unknown scope, so one row remains.
    const Json templates = Json::array({
        Json("not an object"),
        templateEntry(QStringLiteral("summary"), QStringLiteral("{{bogus}}"), "course"),
        templateEntry(QStringLiteral("learn"), kValidLearn, "course"),
        templateEntry(QStringLiteral("review"), kValidReview, "galaxy"),
    });
    EXPECT_EQ(download(document(templates), 5), Result::Applied);

    EXPECT_EQ(active(QStringLiteral("learn"), courseScope()), kValidLearn);
    EXPECT_EQ(db.promptTemplates().select().size(), 1u);
    // Written as a new local row, not with the entry's own time.
    EXPECT_NE(
        db.getActivePromptTemplate({.teacherId = teacher, .scope = courseScope(), .promptName = "learn"})->createdAt,
        at());
    EXPECT_EQ(installedVersion(), 5);
    EXPECT_TRUE(storage.service->readPromptMetadataAppliedAt(kRemoteCourse, 201));

    // The same version again imports nothing.
    data.addTemplate(teacher, QStringLiteral("review"), kValidReview, kFolder, std::nullopt, at());
    EXPECT_EQ(download(document(), 5), Result::NotApplied);
    EXPECT_EQ(active(QStringLiteral("review"), courseScope()), kValidReview);
    // A newer one after a local edit records the version and imports nothing.
    data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, std::nullopt, student,
                     QDateTime::currentDateTimeUtc().addSecs(60));
    // The edit is dated a minute ahead so that it falls after the import that has just run,
    // however close together the two calls are. It lies in the student's own scope, not in the
    // course scope that was imported.
    EXPECT_EQ(download(document(), 6), Result::LocalEditsPreserved);
    EXPECT_EQ(installedVersion(), 6);
    EXPECT_EQ(active(QStringLiteral("review"), courseScope()), kValidReview);
}

TEST_F(DownloadedPromptMetadata, AnInvalidTemplateForAnyoneFailsWithTheDownloadTextBeforeAnyWrite)
{
    data.addPassConfig(course.id, student, 0.3, at());
    data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, kFolder, std::nullopt, at());
    // The bad entry is for "sue", who is not the student being imported, yet it still fails the
    // document. Its text lacks kp_description and has the unknown "nonsense", while the unclosed
    // "{{ bad" is not listed, so the message ends with an empty "invalid=". Unlike "learn", a
    // "review" does not report lesson_content as missing.
    const Json templates = Json::array({
        templateEntry(QStringLiteral("review"), kValidReview, "course"),
        templateEntry(QStringLiteral("review"), QStringLiteral("{{student_input}} {{nonsense}} {{ bad"), "student", 0,
                      "sue"),
    });
    EXPECT_EQ(bundles::errorOf([&] { download(document(templates), 5); }),
              QStringLiteral("Downloaded prompt metadata is invalid for \"review\" scope \"student\". "
                             "missing=kp_description unknown=nonsense invalid="));
    // Uses version 5 again: the failed attempt above recorded no version, so this call is not
    // turned away as already installed and gets as far as reading the profile.
    EXPECT_THROW(download(document(Json::array(), Json::array({Json{{"scope", "teacher"}, {"grade_level", 5}}})), 5),
                 JsonReadError);
    EXPECT_EQ(active(QStringLiteral("learn"), courseScope()), kValidLearn);
    EXPECT_FALSE(active(QStringLiteral("review"), courseScope()));
    EXPECT_TRUE(db.getStudentPassConfig({.studentId = student, .courseVersionId = course.id}));
    // The version is recorded only by an import that got through, so a failed download can be
    // tried again under the same number.
    EXPECT_FALSE(installedVersion());
}

} // namespace
