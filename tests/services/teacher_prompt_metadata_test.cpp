// A teacher's application of a course bundle's prompt metadata, the record of
// the imported time texts and the document rebuilt from the database.

#include "services/course/bundle_prompt_metadata.h"

#include "prompt_metadata_test_support.h"

#include "common/errors.h"
#include "llm/prompt_repository.h"
#include "llm/prompt_template_validator.h"
#include "services/tutoring/database_prompt_template_lookup.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test::prompt_metadata;
namespace bpm = corvida::bundlepromptmetadata;

namespace {

// The course's folder serves as the course key of prompt rows, so scopes in these tests name the
// course by this path.
const QString kFolder = QStringLiteral("/courses/algebra");
// The course's id on the server. The timestamp record is filed under it, as "course:40".
constexpr qint64 kMetadataRemoteCourse = 40;

class TeacherPromptMetadata : public ::testing::Test {
protected:
    PromptMetadataDatabase data;
    AppDatabase &db = *data.db;
    // The last argument is the user's server id. Documents and the timestamp record name users by
    // server id, while database rows use the local id returned here.
    qint64 teacher = data.addUser(QStringLiteral("teach"), QStringLiteral("teacher"), 100);
    qint64 otherTeacher = data.addUser(QStringLiteral("other"), QStringLiteral("teacher"), 101);
    qint64 assigned = data.addUser(QStringLiteral("sam"), QStringLiteral("student"), 201);
    qint64 unassigned = data.addUser(QStringLiteral("kim"), QStringLiteral("student"), 202);
    CourseVersion course = data.addCourse(teacher, kFolder);
    PromptRepository prompts{std::make_shared<DatabasePromptTemplateLookup>(db)};
    PromptTemplateValidator validator;

    // Only sam is assigned before an import. Kim stays unassigned, so the tests can tell students
    // assigned earlier from those the document brings in.
    void SetUp() override { data.assign(assigned, course.id); }

    // Applies a document as the course's teacher, or as the user given, which lets a test change
    // the applying user without touching the stored row.
    void apply(const Json &document, std::optional<User> as = std::nullopt)
    {
        bpm::applyForTeacher(db, prompts, validator, course, as.value_or(data.user(teacher)), document, kMetadataRemoteCourse,
                             at(99));
    }

    // Builds a document with the three lists, each empty by default. An empty document is still a
    // valid import: it clears the old rows and adds nothing.
    static Json document(Json templates = Json::array(), Json profiles = Json::array(), Json passConfigs = Json::array())
    {
        return Json{{"schema", "corvida_prompt_bundle_v1"},
                    {"prompt_templates", std::move(templates)},
                    {"student_prompt_profiles", std::move(profiles)},
                    {"student_pass_configs", std::move(passConfigs)}};
    }

    // A student id of 0 means that no usable student is named. The default time has a +02:00
    // offset, so the original text can be told from the same moment written in UTC.
    static Json templateEntry(const QString &promptName, const QString &content, const char *scope,
                              qint64 studentServerId = 0, const char *username = "",
                              const char *createdAt = "2024-05-01T10:30:00+02:00")
    {
        return Json{{"prompt_name", toStd(promptName)},
                    {"content", toStd(content)},
                    {"scope", scope},
                    {"student_remote_user_id", studentServerId},
                    {"student_username", username},
                    {"created_at", createdAt}};
    }

    // The row must exist, since the result is dereferenced without a check.
    bool isActive(qint64 templateId)
    {
        return db.promptTemplates().selectFirst(db.promptTemplates().col.id == templateId)->isActive;
    }

    // Counts profiles of exactly this scope. An absent course key or student matches only rows
    // where that column is null, so a teacher-wide query does not count course rows.
    int profileCount(qint64 teacherId, const std::optional<QString> &courseKey, std::optional<qint64> studentId)
    {
        auto &profiles = db.studentPromptProfiles();
        return int(profiles.select(profiles.col.teacherId == teacherId && profiles.col.courseKey.is(courseKey) &&
                                   profiles.col.studentId.is(studentId))
                       .size());
    }

    // Turns a server id into the local id, or nothing when no such user is stored, which is how
    // the tests see whether an import created a student.
    std::optional<qint64> localIdOfServerUser(qint64 serverId)
    {
        const auto row = db.users().selectFirst(db.users().col.remoteUserId == serverId);
        return row ? std::optional<qint64>(row->id) : std::nullopt;
    }

    bool isAssigned(qint64 studentId)
    {
        for (const StudentCourseAssignment &assignment : db.getAssignmentsForCourse(course.id)) {
            if (assignment.studentId == studentId) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(TeacherPromptMetadata, ClearingCoversTheCourseTheTeacherAndTheStudentsAssignedBefore)
{
    const QString learn = QStringLiteral("learn");
    // A row with this course's key is cleared even for a student who is not assigned. A row
    // without a course key but with a student is cleared only if that student was assigned before
    // the import, so sam's goes and kim's stays.
    const struct {
        const char *name;
        qint64 teacherId;
        std::optional<QString> courseKey;
        std::optional<qint64> studentId;
        bool cleared;
    } cases[] = {
        {"course key", teacher, kFolder, std::nullopt, true},
        {"course key spelled with a trailing separator", teacher, kFolder + QStringLiteral("/"), std::nullopt, true},
        {"course key and a student", teacher, kFolder, unassigned, true},
        {"teacher-wide", teacher, std::nullopt, std::nullopt, true},
        {"student-global of a student assigned before", teacher, std::nullopt, assigned, true},
        {"student-global of a student not assigned", teacher, std::nullopt, unassigned, false},
        {"another course", teacher, QStringLiteral("/courses/geometry"), std::nullopt, false},
        {"another teacher's teacher-wide", otherTeacher, std::nullopt, std::nullopt, false},
    };
    std::vector<qint64> ids;
    for (const auto &c : cases) {
        // Stored through the database's writer, which normalises course keys.
        ids.push_back(db.insertPromptTemplate(
            {.teacherId = c.teacherId, .scope = {c.courseKey, c.studentId}, .promptName = learn}, kValidLearn));
        // The key is normalised here so that the profile lands under the same course key as the
        // template. The first two rows therefore share one scope.
        data.addProfile(c.teacherId, normalizePromptCourseKey(c.courseKey), c.studentId, QStringLiteral("7"), at());
    }
    data.addPassConfig(course.id, assigned, 0.3, at());

    // With nothing to import, whatever has changed afterwards is the work of the clearing alone.
    apply(document());

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        EXPECT_EQ(isActive(ids[i]), !c.cleared) << c.name;
        // Rows deactivated stay as history.
        EXPECT_TRUE(db.promptTemplates().selectFirst(db.promptTemplates().col.id == ids[i]).has_value()) << c.name;
        // Unlike templates, cleared profiles are deleted, so the count drops to 0. A row that is
        // not cleared keeps its single profile.
        EXPECT_EQ(profileCount(c.teacherId, normalizePromptCourseKey(c.courseKey), c.studentId), c.cleared ? 0 : 1)
            << c.name;
    }
    EXPECT_TRUE(db.studentPassConfigs().select(db.studentPassConfigs().col.courseVersionId == course.id).empty());
}

TEST_F(TeacherPromptMetadata, AnInvalidTemplateFailsBeforeTheClearing)
{
    const qint64 kept = db.insertPromptTemplate(
        {.teacherId = teacher, .scope = {kFolder, std::nullopt}, .promptName = QStringLiteral("learn")}, kValidLearn);
    // The unknown placeholder fails validation. All templates must be checked before the clearing
    // starts, or a bad document would cost the teacher the prompts already in use.
    EXPECT_THROW(apply(document(Json::array({templateEntry(QStringLiteral("learn"), QStringLiteral("{{bogus}}"),
                                                           "course")}))),
                 StateError);
    EXPECT_TRUE(isActive(kept));
}

TEST_F(TeacherPromptMetadata, NamedStudentsAreResolvedOrCreatedAndAssigned)
{
    // Kim is already stored under server id 202 and is found by it, although the name is written
    // differently. Id 305 is unknown, so that student has to be created.
    const Json templates = Json::array({
        templateEntry(QStringLiteral("learn"), kValidLearn, "student_global", 202, "Kim"),
        templateEntry(QStringLiteral("learn"), kValidLearn, "student_course", 305, "newbie"),
        // No usable server id: skipped, nobody created.
        templateEntry(QStringLiteral("review"), kValidReview, "student", 0, "ghost"),
        templateEntry(QStringLiteral("review"), kValidReview, "course"),
    });
    // Pat appears in no template, so a pass config alone must be enough to create and assign a
    // student.
    const Json passConfigs = Json::array({Json{{"student_remote_user_id", 306}, {"student_username", "pat"},
                                               {"easy_weight", 0.5}}});
    apply(document(templates, Json::array(), passConfigs));

    const std::optional<qint64> newbie = localIdOfServerUser(305);
    const std::optional<qint64> pat = localIdOfServerUser(306);
    // Both ids are dereferenced below, so the test has to stop here if either student was not
    // created.
    ASSERT_TRUE(newbie && pat);
    EXPECT_EQ(data.user(*newbie).teacherId, teacher);
    EXPECT_EQ(data.user(*newbie).role, QStringLiteral("student"));
    // A student_global entry names no course, yet it still assigns its student to the course being
    // imported.
    EXPECT_TRUE(isAssigned(unassigned));
    EXPECT_TRUE(isAssigned(*newbie));
    EXPECT_TRUE(isAssigned(*pat));
    EXPECT_FALSE(db.users().selectFirst(db.users().col.username == QStringLiteral("ghost")).has_value());

    // Gives an empty text when the scope has no active template, so a missing row fails the
    // comparison instead of being dereferenced.
    const auto active = [&](const QString &name, const PromptScope &scope) {
        const auto row = db.getActivePromptTemplate({.teacherId = teacher, .scope = scope, .promptName = name});
        return row ? row->content : QString();
    };
    // These three checks show how the scopes are stored: student_global has a student and no
    // course key, student_course has both, and course has only the key.
    EXPECT_EQ(active(QStringLiteral("learn"), {std::nullopt, unassigned}), kValidLearn);
    EXPECT_EQ(active(QStringLiteral("learn"), {kFolder, *newbie}), kValidLearn);
    EXPECT_EQ(active(QStringLiteral("review"), {kFolder, std::nullopt}), kValidReview);
    const auto passConfig = db.studentPassConfigs().selectFirst(db.studentPassConfigs().col.studentId == *pat);
    ASSERT_TRUE(passConfig.has_value());
    EXPECT_DOUBLE_EQ(passConfig->easyWeight, 0.5);
}

TEST_F(TeacherPromptMetadata, TheTimestampsRecordRoundTripsTheImportedTexts)
{
    // The padded created_at must come back trimmed, and the empty updated_at must leave no field
    // in the record.
    const Json profiles = Json::array({Json{{"scope", "course"},
                                            {"grade_level", "7"},
                                            {"created_at", " 2024-05-01T08:00:00Z "},
                                            {"updated_at", ""}}});
    const Json passConfigs = Json::array({Json{{"student_remote_user_id", 201},
                                               {"created_at", "2024-05-01T08:00:00Z"},
                                               {"updated_at", "2024-05-02T08:00:00Z"}}});
    apply(document(Json::array({templateEntry(QStringLiteral("learn"), kValidLearn, "course")}), profiles, passConfigs));

    // Keys join the kind of entry, the prompt name for templates, the scope and the student. The
    // last part is empty when no student is named, and a pass config uses the student's server id.
    // The times keep their imported spelling, offset included.
    const PromptBundleTimestampIndex expected{
        {QStringLiteral("prompt::learn::course::"), Json{{"created_at", "2024-05-01T10:30:00+02:00"}}},
        {QStringLiteral("profile::course::"), Json{{"created_at", "2024-05-01T08:00:00Z"}}},
        {QStringLiteral("pass_config::201"),
         Json{{"created_at", "2024-05-01T08:00:00Z"}, {"updated_at", "2024-05-02T08:00:00Z"}}},
    };
    EXPECT_EQ(bpm::readTeacherPromptTimestampMetadata(db, kMetadataRemoteCourse, 100), expected);
    // Another course or another teacher has no record.
    EXPECT_TRUE(bpm::readTeacherPromptTimestampMetadata(db, kMetadataRemoteCourse + 1, 100).empty());
    EXPECT_TRUE(bpm::readTeacherPromptTimestampMetadata(db, kMetadataRemoteCourse, 101).empty());
}

// The reader must treat a damaged record like a missing one, without throwing.
TEST_F(TeacherPromptMetadata, AMalformedRecordReadsAsEmpty)
{
    const struct {
        const char *name;
        QString value;
    } cases[] = {
        {"blank", QStringLiteral("  ")},
        {"not JSON", QStringLiteral("{")},
        {"not an object", QStringLiteral("[1]")},
        {"a numeric created_at", QStringLiteral(R"({"a":{"created_at":"x"},"b":{"created_at":5}})")},
    };
    for (const auto &c : cases) {
        // The kind, domain and scope key must be those the reader looks up, here course 40 for
        // server user 100. Otherwise each row would pass merely because no record was found.
        db.syncMetadataEntries().upsert({.remoteUserId = 100,
                                         .kind = QString::fromLatin1(bpm::kTeacherPromptTimestampsKind),
                                         .domain = QString::fromLatin1(bpm::kTeacherPromptTimestampsDomain),
                                         .scopeKey = QStringLiteral("course:40"),
                                         .value = c.value,
                                         .updatedAt = at()});
        EXPECT_TRUE(bpm::readTeacherPromptTimestampMetadata(db, kMetadataRemoteCourse, 100).empty()) << c.name;
    }
}

TEST_F(TeacherPromptMetadata, ATeacherWithoutServerIdKeepsNoRecordButStillImports)
{
    // Only this copy loses its server id. The stored user keeps it, so the import has to go by the
    // user it is handed.
    User local = data.user(teacher);
    local.remoteUserId = std::nullopt;
    apply(document(Json::array({templateEntry(QStringLiteral("learn"), kValidLearn, "course")})), local);
    // The record is filed by the teacher's server id, so without one nothing may be written. The
    // template itself must still be active, as the next check shows.
    EXPECT_TRUE(db.syncMetadataEntries().select().empty());
    EXPECT_TRUE(
        db.getActivePromptTemplate({.teacherId = teacher, .scope = {kFolder, std::nullopt}, .promptName = QStringLiteral("learn")}));
}

TEST_F(TeacherPromptMetadata, ADocumentRebuiltAfterAnImportCarriesTheImportedTimes)
{
    // The second time is 2024-05-01T00:00:00Z in UTC and falls on another date there, while the
    // first is 08:30:00Z. A rebuild that converted the times would give different texts.
    const Json imported = document(Json::array({templateEntry(QStringLiteral("learn"), kValidLearn, "course"),
                                                templateEntry(QStringLiteral("review"), kValidReview, "student_global",
                                                              201, "sam", "2024-04-30T23:00:00-01:00")}));
    apply(imported);

    const Json rebuilt = bpm::buildPromptBundleMetadata(db, course, kMetadataRemoteCourse, data.user(teacher));
    QStringList times;
    for (const Json &entry : rebuilt.at("prompt_templates")) {
        times << json::toQString(entry.at("created_at"));
    }
    // Sorted so that the check does not depend on the order of the rebuilt entries. As text, the
    // April time comes first.
    times.sort();
    EXPECT_EQ(times, (QStringList{QStringLiteral("2024-04-30T23:00:00-01:00"),
                                  QStringLiteral("2024-05-01T10:30:00+02:00")}));

    // Without the record the same rows are written in UTC.
    db.syncMetadataEntries().deleteWhere(db.syncMetadataEntries().col.remoteUserId == 100);
    const Json plain = bpm::buildPromptBundleMetadata(db, course, kMetadataRemoteCourse, data.user(teacher));
    for (const Json &entry : plain.at("prompt_templates")) {
        EXPECT_TRUE(json::toQString(entry.at("created_at")).endsWith(QLatin1Char('Z')));
    }
}

} // namespace
