/*
 * Checks the rule that turns a student's passed counts into a percentage and a lit flag, and the
 * stored weights behind it. The first test works on the rule alone, with a table of ordinary and
 * extreme numbers. The others save, import, delete and watch configurations for a student and
 * course, then read them back directly or resolved into a rule, where a missing row means the
 * default weights. Notices go to the course's teacher, looked up through the course version.
 */
#include "db/app_database.h"

#include "db_test_util.h"
#include "notice_recorder.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace corvida;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class PassRuleQueriesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = AppDatabase::open();
        // This helper gives the user the role "student". The notices still reach them, because the
        // recipient is found by the course version's teacher id and not by role.
        teacher = db->users().insert(test::userNamed(QStringLiteral("tess")));
        course = db->courseVersions().insert(
            {.teacherId = teacher, .subject = QStringLiteral("Math"), .granularity = 1, .textbookText = QString()});
        // Student 7 has no user row; only the course version is real, which is what the teacher
        // lookup needs.
        key = {.studentId = 7, .courseVersionId = course};
    }

    // Moves both times of one row far into the past, so a later write can be told apart from the
    // first even when the two run within the same clock tick.
    void backdate(const StudentCourseKey &row, qint64 seconds)
    {
        auto &configs = db->studentPassConfigs();
        configs.update({.createdAt = at(seconds), .updatedAt = std::optional(at(seconds))},
                       configs.col.studentId == row.studentId && configs.col.courseVersionId == row.courseVersionId);
    }

    std::unique_ptr<AppDatabase> db;
    qint64 teacher = 0;
    qint64 course = 0;
    StudentCourseKey key;
};

} // namespace

TEST(ResolvedStudentPassRule, PercentAndLitFollowTheWeightedScore)
{
    struct Case {
        const char *label;
        PassWeights weights;
        PassedCounts counts;
        int percent;
        bool lit;
    };
    const PassWeights defaults;
    // The score is the sum of count times weight, and the percent is score over threshold, kept
    // within 0 to 100. With the defaults (0.25, 0.5, 1, threshold 1), one easy and one medium pass
    // give 0.75, so 75 and unlit; {2, 1, 1} gives 2.0, so 200 is cut to 100. A threshold of 0 or
    // less counts as reached in these cases. Infinity times a count of 0 is NaN, which yields 0
    // and unlit, while 1e308 times the largest count overflows to infinity and yields 100.
    const Case cases[] = {
        {"one easy", defaults, {1, 0, 0}, 25, false},
        {"easy and medium", defaults, {1, 1, 0}, 75, false},
        {"four easy", defaults, {4, 0, 0}, 100, true},
        {"two medium", defaults, {0, 2, 0}, 100, true},
        {"one hard", defaults, {0, 0, 1}, 100, true},
        {"over the threshold is clamped", defaults, {2, 1, 1}, 100, true},
        {"nothing passed", defaults, {0, 0, 0}, 0, false},
        {"12.5 rounds away from zero", {.easyWeight = 0.125}, {1, 0, 0}, 13, false},
        {"threshold 0", {.passThreshold = 0.0}, {0, 0, 0}, 100, true},
        {"negative threshold", {.passThreshold = -2.0}, {1, 0, 0}, 100, true},
        {"negative weight", {.easyWeight = -1.0}, {1, 0, 0}, 0, false},
        // Downloaded rules are not checked: nothing undefined may come of them.
        {"NaN weight", {.easyWeight = kNaN}, {1, 0, 0}, 0, false},
        {"NaN weight times 0 is still NaN", {.mediumWeight = kNaN}, {1, 0, 0}, 0, false},
        {"infinite weight", {.hardWeight = kInf}, {0, 0, 1}, 100, true},
        {"infinite weight times 0", {.hardWeight = kInf}, {4, 0, 0}, 0, false},
        {"minus infinite weight", {.easyWeight = -kInf}, {1, 0, 0}, 0, false},
        {"NaN threshold", {.passThreshold = kNaN}, {0, 0, 1}, 0, false},
        {"infinite threshold", {.passThreshold = kInf}, {0, 0, 1}, 0, false},
        {"huge counts", {.hardWeight = 1e308}, {0, 0, std::numeric_limits<qint64>::max()}, 100, true},
    };
    for (const Case &c : cases) {
        // Built from the weights alone, so the arithmetic is tested without a database.
        const ResolvedStudentPassRule rule(c.weights);
        EXPECT_EQ(rule.litPercentForCounts(c.counts), c.percent) << c.label;
        EXPECT_EQ(rule.litForCounts(c.counts), c.lit) << c.label;
    }
}

TEST_F(PassRuleQueriesTest, UpsertKeepsCreationTimeAndResolvesWithDefaultsAfterDelete)
{
    // No row has been saved yet. The defaults are spelled out as easy, medium, hard and threshold,
    // so changing one of them fails here.
    EXPECT_EQ(db->resolveStudentPassRule(key), ResolvedStudentPassRule(PassWeights{0.25, 0.5, 1.0, 1.0}));
    db->upsertStudentPassConfig(key, {.easyWeight = 0.1, .mediumWeight = 0.2, .hardWeight = 0.3, .passThreshold = 2});
    std::optional<StudentPassConfig> config = db->getStudentPassConfig(key);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->updatedAt.has_value());

    // Gives the row an old creation time, so the next save shows whether it keeps that time or
    // sets a new one.
    backdate(key, 1000);
    db->upsertStudentPassConfig(key, {.easyWeight = 0.5, .mediumWeight = 1, .hardWeight = 2, .passThreshold = 4});
    config = db->getStudentPassConfig(key);
    EXPECT_EQ(config->createdAt, at(1000));
    // An empty optional compares as less than any value, so this also fails if the update time was
    // lost.
    EXPECT_GT(config->updatedAt, at(1000));
    // The second save changed the student's existing row and did not add another.
    EXPECT_EQ(db->studentPassConfigs().select().size(), 1u);
    EXPECT_EQ(db->resolveStudentPassRule(key).weights(),
              (PassWeights{.easyWeight = 0.5, .mediumWeight = 1, .hardWeight = 2, .passThreshold = 4}));

    db->deleteStudentPassConfig(key);
    EXPECT_FALSE(db->getStudentPassConfig(key));
    EXPECT_EQ(db->resolveStudentPassRule(key), ResolvedStudentPassRule());
}

TEST_F(PassRuleQueriesTest, WeightsAreStoredAsPassed)
{
    // Saving does not check or clamp the weights: negative, huge and infinite values come back
    // unchanged. It is the rule that has to cope with them when it computes.
    db->upsertStudentPassConfig(key, {.easyWeight = -3, .mediumWeight = 1e300, .hardWeight = kInf, .passThreshold = 0});
    const ResolvedStudentPassRule rule = db->resolveStudentPassRule(key);
    EXPECT_EQ(rule.weights(), (PassWeights{.easyWeight = -3, .mediumWeight = 1e300, .hardWeight = kInf, .passThreshold = 0}));
    EXPECT_EQ(rule.litPercentForCounts({0, 0, 1}), 100);
}

TEST_F(PassRuleQueriesTest, ImportFillsAMissingTimeFromTheOtherAndOverwritesCreation)
{
    const StudentCourseKey second{.studentId = 8, .courseVersionId = course};
    const StudentCourseKey third{.studentId = 9, .courseVersionId = course};
    db->importStudentPassConfig(key, {}, {.createdAt = at(1000)});
    db->importStudentPassConfig(second, {}, {.updatedAt = at(2000)});
    // Cut down to whole seconds. If the stored time has no fraction, a row written at 10.7 s reads
    // back as 10, which would be earlier than an uncut 10.7 but is not earlier than 10.
    const QDateTime before = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    db->importStudentPassConfig(third, {.hardWeight = 3}, {});
    const QDateTime after = QDateTime::currentDateTime();

    EXPECT_EQ(db->getStudentPassConfig(key)->createdAt, at(1000));
    EXPECT_EQ(db->getStudentPassConfig(key)->updatedAt, at(1000));
    EXPECT_EQ(db->getStudentPassConfig(second)->createdAt, at(2000));
    EXPECT_EQ(db->getStudentPassConfig(second)->updatedAt, at(2000));
    const StudentPassConfig fresh = *db->getStudentPassConfig(third);
    // With neither time given, both are filled with the same current time.
    EXPECT_EQ(fresh.createdAt, fresh.updatedAt);
    EXPECT_GE(fresh.createdAt, before);
    EXPECT_LE(fresh.createdAt, after);
    EXPECT_EQ(fresh.hardWeight, 3.0);

    // Unlike a normal save, an import replaces the creation time as well, here with an earlier
    // one.
    db->importStudentPassConfig(key, {.passThreshold = 5}, {.createdAt = at(500), .updatedAt = at(3000)});
    const StudentPassConfig replaced = *db->getStudentPassConfig(key);
    EXPECT_EQ(replaced.createdAt, at(500));
    EXPECT_EQ(replaced.updatedAt, at(3000));
    EXPECT_EQ(replaced.passThreshold, 5.0);
    EXPECT_EQ(db->studentPassConfigs().select().size(), 3u);
}

TEST_F(PassRuleQueriesTest, DeleteForCourseLeavesOtherCourses)
{
    // Same student as the main key, so only the course id can keep this row from being deleted.
    const StudentCourseKey elsewhere{.studentId = 7, .courseVersionId = course + 1};
    db->upsertStudentPassConfig(key, {});
    db->upsertStudentPassConfig({.studentId = 8, .courseVersionId = course}, {});
    db->upsertStudentPassConfig(elsewhere, {});
    db->deleteStudentPassConfigsForCourse(course);
    const auto rows = db->studentPassConfigs().select();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().courseVersionId, elsewhere.courseVersionId);
}

TEST_F(PassRuleQueriesTest, EveryWriterNotifiesTheCourseTeacherAlone)
{
    // Assigns the student to the course, so they would appear in the notices if students were told
    // as well.
    db->studentCourseAssignments().insert({.studentId = 7, .courseVersionId = course});
    test::NoticeRecorder recorder(*db);
    db->upsertStudentPassConfig(key, {});
    db->importStudentPassConfig(key, {}, {});
    db->deleteStudentPassConfig(key);
    db->deleteStudentPassConfig(key); // nothing to delete: still announced
    db->deleteStudentPassConfigsForCourse(course);
    // Five calls, five notices, each naming only the teacher.
    EXPECT_EQ(recorder.userIds(), std::vector<std::vector<qint64>>(5, {teacher}));

    // A course version without a teacher: the write happens, nobody is told.
    recorder.notices.clear();
    const qint64 orphan = db->courseVersions().insert(
        {.teacherId = 0, .subject = QStringLiteral("Orphan"), .granularity = 1, .textbookText = QString()});
    db->upsertStudentPassConfig({.studentId = 7, .courseVersionId = orphan}, {});
    // No course version has this id. The configuration is stored all the same, which makes two
    // rows at the end together with the orphan's; the main key's row was deleted above.
    db->upsertStudentPassConfig({.studentId = 7, .courseVersionId = 4242}, {});
    EXPECT_TRUE(recorder.notices.empty());
    EXPECT_EQ(db->studentPassConfigs().select().size(), 2u);
}

TEST_F(PassRuleQueriesTest, WatchersSeeEverySaveAndDelete)
{
    QObject context;
    std::vector<std::optional<double>> thresholds;
    auto configs = db->watchStudentPassConfig(key);
    // An absent configuration is recorded as an empty optional, so a delete shows up in the list
    // as clearly as a save.
    configs->listen(&context, [&](const std::optional<StudentPassConfig> &config) {
        thresholds.push_back(config ? std::optional(config->passThreshold) : std::nullopt);
    });
    std::vector<PassWeights> rules;
    auto resolved = db->watchResolvedStudentPassRule(key);
    resolved->listen(&context, [&](const ResolvedStudentPassRule &rule) { rules.push_back(rule.weights()); });
    // Each step is followed by a settle so that its result arrives separately; writes made back to
    // back may be delivered as one.
    test::settle();

    db->upsertStudentPassConfig(key, {.passThreshold = 2});
    test::settle();
    db->importStudentPassConfig(key, {.passThreshold = 3}, {});
    test::settle();
    db->deleteStudentPassConfig(key);
    test::settle();

    EXPECT_EQ(thresholds, (std::vector<std::optional<double>>{std::nullopt, 2.0, 3.0, std::nullopt}));
    // The rule watcher has no "missing" state: before the first save and after the delete it
    // delivers the default weights.
    EXPECT_EQ(rules, (std::vector<PassWeights>{{}, {.passThreshold = 2}, {.passThreshold = 3}, {}}));
}
