/*
 * Checks how a teacher's prompt profiles are stored per scope and merged into the text given to a
 * prompt. A scope is an optional course key plus an optional student id, and leaving both out
 * means the whole teacher. Writes go through upsert, import and delete; reads return either one
 * scope's newest row or the merged context. Course keys are normalised on the way in, so different
 * spellings of one path meet in the same row.
 */
#include "db/app_database.h"

#include "db_test_util.h"
#include "notice_recorder.h"
#include "prompt_test_values.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

constexpr qint64 kStudent = 3;

// Opens a database anew for each test, which the row counts below depend on.
class StudentPromptProfilesTest : public ::testing::Test {
protected:
    void SetUp() override { db = AppDatabase::open(); }

    // Resolves the merged context for the one teacher these tests use.
    StudentPromptContext context(const PromptScope &scope) { return db->resolveStudentPromptContext(kTeacher, scope); }

    std::unique_ptr<AppDatabase> db;
};

} // namespace

TEST_F(StudentPromptProfilesTest, TheContextMergesTheFourScopesFieldByFieldInTheFixedLineOrder)
{
    // Without any stored profile the result is an empty context, not an error.
    EXPECT_EQ(context({kCourse, kStudent}), StudentPromptContext{});

    db->upsertStudentPromptProfile(kTeacher, {},
                                   {.gradeLevel = QStringLiteral("Grade 5"),
                                    .readingLevel = QStringLiteral("basic"),
                                    .preferredTone = QStringLiteral("warm"),
                                    .preferredFormat = QStringLiteral("lists")});
    // The fields are split in two: grade and reading level go into the first text, tone and format
    // into the second. Fields without a value produce no line.
    EXPECT_EQ(context({}), (StudentPromptContext{QStringLiteral("Grade level: Grade 5\nReading level: basic"),
                                                 QStringLiteral("Tone: warm\nFormat: lists")}));

    db->upsertStudentPromptProfile(kTeacher, {kCourse, std::nullopt},
                                   {.gradeLevel = QStringLiteral("Grade 6"),
                                    .supportNotes = QStringLiteral("Needs diagrams\nand examples")});
    // The student scope outranks the course scope, so for this student Grade 7 will win over the
    // course's Grade 6. The spaces around the interest are dropped in the merged text.
    db->upsertStudentPromptProfile(kTeacher, {std::nullopt, kStudent},
                                   {.gradeLevel = QStringLiteral("Grade 7"),
                                    .interests = QStringLiteral(" football "),
                                    .preferredPace = QStringLiteral("slow")});
    // The most specific scope comes first, but its blank grade counts as missing. Only its tone
    // "brisk" takes effect, ahead of the teacher-wide "warm".
    db->upsertStudentPromptProfile(kTeacher, {kCourse, kStudent},
                                   {.gradeLevel = QStringLiteral("   "), .preferredTone = QStringLiteral("brisk")});
    // Another teacher's profile never enters.
    db->upsertStudentPromptProfile(8, {kCourse, kStudent}, {.preferredLanguage = QStringLiteral("French")});

    // Grade falls back past the blank course-and-student value to the
    // student scope; support notes come from the course scope but are listed
    // after the interests of the student scope.
    EXPECT_EQ(context({kCourse, kStudent}),
              (StudentPromptContext{QStringLiteral("Grade level: Grade 7\nReading level: basic\nInterests: football\n"
                                                   "Support notes: Needs diagrams\nand examples"),
                                    QStringLiteral("Tone: brisk\nPace: slow\nFormat: lists")}));
    // With a course but no student, neither student scope is read.
    EXPECT_EQ(context({QStringLiteral(" /home/t/Courses/Math/ "), std::nullopt}),
              (StudentPromptContext{QStringLiteral("Grade level: Grade 6\nReading level: basic\n"
                                                   "Support notes: Needs diagrams\nand examples"),
                                    QStringLiteral("Tone: warm\nFormat: lists")}));
    // A blank course key is no course.
    EXPECT_EQ(context({QStringLiteral("  "), kStudent}).studentPreferences,
              QStringLiteral("Tone: warm\nPace: slow\nFormat: lists"));
}

TEST_F(StudentPromptProfilesTest, UpsertAndImportRewriteTheScopesNewestRow)
{
    // A Windows spelling with a trailing backslash. It is stored as C:/Courses/Math, and both
    // spellings find the same row.
    const PromptScope scope{QStringLiteral("C:\\Courses\\Math\\"), kStudent};
    db->importStudentPromptProfile(kTeacher, scope, {.gradeLevel = QStringLiteral("Grade 5")}, std::nullopt,
                                   QDateTime::fromSecsSinceEpoch(1000));
    auto row = db->getStudentPromptProfile(kTeacher, {QStringLiteral("C:/Courses/Math"), kStudent});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->courseKey, QStringLiteral("C:/Courses/Math"));
    EXPECT_EQ(row->createdAt, QDateTime::fromSecsSinceEpoch(1000)); // only an update time: both take it
    EXPECT_EQ(row->updatedAt, QDateTime::fromSecsSinceEpoch(1000));

    // An upsert blanks a field to NULL, stamps updated_at and keeps created_at.
    db->upsertStudentPromptProfile(kTeacher, scope, {.gradeLevel = QStringLiteral(" "), .interests = QStringLiteral("chess")});
    row = db->getStudentPromptProfile(kTeacher, scope);
    EXPECT_EQ(row->gradeLevel, std::nullopt);
    EXPECT_EQ(row->interests, QStringLiteral("chess"));
    EXPECT_EQ(row->createdAt, QDateTime::fromSecsSinceEpoch(1000));
    // The update stamp is the time of the write, far beyond the 1000 that was imported.
    EXPECT_GT(*row->updatedAt, QDateTime::fromSecsSinceEpoch(1000));

    // An import into the row replaces its creation time; neither time given means now.
    db->importStudentPromptProfile(kTeacher, scope, {}, QDateTime::fromSecsSinceEpoch(500), std::nullopt);
    // The reverse of the first import: given only a creation time, the update time takes it too.
    row = db->getStudentPromptProfile(kTeacher, scope);
    EXPECT_EQ(row->createdAt, QDateTime::fromSecsSinceEpoch(500));
    EXPECT_EQ(row->updatedAt, QDateTime::fromSecsSinceEpoch(500));
    // An import replaces the whole set of fields. "chess" is gone because the imported profile did
    // not carry it.
    EXPECT_EQ(row->interests, std::nullopt);
    // One second of slack, because times are stored in whole seconds. A row written at 10.7 reads
    // back as 10, which would be earlier than an exact "before" of 10.6.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    db->importStudentPromptProfile(kTeacher, {}, {}, std::nullopt, std::nullopt);
    const auto teacherWide = db->getStudentPromptProfile(kTeacher, {});
    EXPECT_GE(teacherWide->createdAt, before);
    EXPECT_EQ(teacherWide->updatedAt, teacherWide->createdAt);
    // One row for the course and student, rewritten by every later write to that scope, and one
    // for the whole teacher.
    EXPECT_EQ(db->studentPromptProfiles().select().size(), 2u);
}

TEST_F(StudentPromptProfilesTest, TheNewestRowOfAScopeWinsAndDeleteRemovesThemAll)
{
    // The duplicates are inserted straight into the table, since upsert and import would rewrite
    // the existing row of the scope instead of adding one.
    auto &profiles = db->studentPromptProfiles();
    const auto add = [&](const char *grade, std::optional<qint64> updated, qint64 created) {
        return profiles.insert({.teacherId = kTeacher,
                                .courseKey = std::optional<QString>(kCourse),
                                .gradeLevel = std::optional<QString>(QString::fromLatin1(grade)),
                                .createdAt = QDateTime::fromSecsSinceEpoch(created),
                                .updatedAt = updated ? std::optional<QDateTime>(QDateTime::fromSecsSinceEpoch(*updated))
                                                     : std::optional<QDateTime>()});
    };
    add("no update time", std::nullopt, 9000); // NULL sorts after every time
    add("older update", 100, 50);
    const qint64 c = add("update 200, created 60", 200, 60);
    // Ties with the previous row on update time 200, so the creation time decides: 70 beats 60.
    const qint64 d = add("update 200, created 70", 200, 70);
    // Reads again on each call, so it reflects the changes made between the checks.
    const auto grade = [&]() { return db->getStudentPromptProfile(kTeacher, {kCourse, std::nullopt})->gradeLevel; };
    EXPECT_EQ(grade(), QStringLiteral("update 200, created 70"));
    // Moves the creation time from 70 to 40, below the other row's 60. That row now wins although
    // its id is lower, which shows that creation time is compared before the id.
    profiles.update({.createdAt = QDateTime::fromSecsSinceEpoch(40)}, profiles.col.id == d);
    EXPECT_EQ(grade(), QStringLiteral("update 200, created 60"));

    // Writers update only that newest row.
    db->upsertStudentPromptProfile(kTeacher, {kCourse, std::nullopt}, {.gradeLevel = QStringLiteral("rewritten")});
    // The row that was newest at the time of the upsert took the new grade, while its three
    // duplicates stayed as they were.
    EXPECT_EQ(profiles.selectFirst(profiles.col.id == c)->gradeLevel, QStringLiteral("rewritten"));
    EXPECT_EQ(profiles.selectFirst(profiles.col.id == d)->gradeLevel, QStringLiteral("update 200, created 70"));
    EXPECT_EQ(profiles.select().size(), 4u);

    // Gives the delete a neighbour in another scope that it must leave alone.
    db->upsertStudentPromptProfile(kTeacher, {}, {.gradeLevel = QStringLiteral("teacher-wide")});
    // The trailing slash is normalised here as well, so this reaches the rows stored under
    // kCourse.
    db->deleteStudentPromptProfile(kTeacher, {QStringLiteral("/home/t/Courses/Math/"), std::nullopt});
    EXPECT_EQ(db->getStudentPromptProfile(kTeacher, {kCourse, std::nullopt}), std::nullopt);
    EXPECT_EQ(profiles.select().size(), 1u); // all four course rows went
    EXPECT_TRUE(db->getStudentPromptProfile(kTeacher, {}));
}

TEST_F(StudentPromptProfilesTest, WritesNotifyTheTeacherAloneEvenWhenNothingChanged)
{
    test::NoticeRecorder notices(*db);
    db->upsertStudentPromptProfile(kTeacher, {kCourse, kStudent}, {.interests = QStringLiteral("chess")});
    db->importStudentPromptProfile(kTeacher, {}, {}, std::nullopt, std::nullopt);
    db->deleteStudentPromptProfile(kTeacher, {QStringLiteral("/no/such/course"), std::nullopt});
    db->upsertStudentPromptProfile(-1, {}, {.interests = QStringLiteral("no teacher")});
    // Three notices, each for the teacher alone: the upsert, the import of an empty profile and
    // the delete that matched no row. The write for teacher -1 adds none.
    EXPECT_EQ(notices.userIds(), (std::vector<std::vector<qint64>>(3, {kTeacher})));
    // That write was silent but not refused, since its row is stored.
    EXPECT_TRUE(db->getStudentPromptProfile(-1, {}));
}
