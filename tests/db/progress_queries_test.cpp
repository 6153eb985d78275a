/*
 * Checks how a student's progress on one key of a course is written, normalised, merged and
 * watched. Progress arrives by three routes that treat the same numbers differently: setting the
 * lit state, counting a passed question, and taking over a synced row. The tests therefore compare
 * the lit flag, percent, counts and level together, since changing one often changes another. A
 * view state shares the table under a reserved key, and batches must be stored completely or not
 * at all.
 */
#include "db/app_database.h"

#include "db_test_util.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// Neither this student nor this course version is ever inserted; progress rows can be written
// without them.
const StudentKpKey kKey{.studentId = 7, .courseVersionId = 3, .kpKey = QStringLiteral("1.2")};

// What a progress row holds, for comparing against expectations.
struct Stored {
    // Leaves out the id, the times and the summary, so tests that care about those check them on
    // the entry itself.
    bool lit;
    qint64 litPercent;
    PassedCounts counts;
    std::optional<QString> questionLevel;

    bool operator==(const Stored &) const = default;
};

// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as the
// type. NULL is printed for a missing level to tell it from an empty text.
void PrintTo(const Stored &s, std::ostream *out)
{
    *out << "{lit " << s.lit << ", percent " << s.litPercent << ", counts " << s.counts.easy << '/'
         << s.counts.medium << '/' << s.counts.hard << ", level "
         << (s.questionLevel ? s.questionLevel->toStdString() : std::string("NULL")) << '}';
}

Stored stored(const ProgressEntry &entry)
{
    return {entry.lit,
            entry.litPercent,
            {.easy = entry.easyPassedCount, .medium = entry.mediumPassedCount, .hard = entry.hardPassedCount},
            entry.questionLevel};
}

class ProgressQueriesTest : public ::testing::Test {
protected:
    void SetUp() override { db = AppDatabase::open(); }

    // A missing row is reported as a failure, but a default value is returned so that the test
    // goes on without dereferencing an empty optional. ASSERT_TRUE cannot be used here, as it
    // returns without a value.
    Stored storedAt(const StudentKpKey &key = kKey)
    {
        const std::optional<ProgressEntry> entry = db->getProgress(key);
        EXPECT_TRUE(entry.has_value());
        return entry ? stored(*entry) : Stored{};
    }

    // Converted to a signed number so that it compares with plain integer literals without mixing
    // signs.
    qint64 rowCount() { return qint64(db->progressEntries().select().size()); }

    std::unique_ptr<AppDatabase> db;
};

} // namespace

TEST_F(ProgressQueriesTest, SetProgressLitClampsAndStartsANewRowWithTheImpliedPass)
{
    struct Case {
        const char *label;
        ProgressLit state;
        Stored expected;
    };
    // A new row gets one pass that fits its state: hard when lit or at 100, medium at 70, none at
    // 0. Clamping comes first, so 150 counts as 100 and gives a hard pass. The percent itself
    // stays as clamped: 70 is stored as 70, and lit at 10 keeps 10 despite the hard pass.
    const Case cases[] = {
        {"lit at 100", {.lit = true, .litPercent = 100}, {true, 100, {0, 0, 1}, {}}},
        {"unlit at 0", {.lit = false, .litPercent = 0}, {false, 0, {0, 0, 0}, {}}},
        {"150 stores 100", {.lit = false, .litPercent = 150}, {false, 100, {0, 0, 1}, {}}},
        {"-5 stores 0", {.lit = false, .litPercent = -5}, {false, 0, {0, 0, 0}, {}}},
        {"70 is a medium pass", {.lit = false, .litPercent = 70}, {false, 70, {0, 1, 0}, {}}},
        {"lit at 10 is a hard pass", {.lit = true, .litPercent = 10}, {true, 10, {0, 0, 1}, {}}},
    };
    for (const Case &c : cases) {
        // The implied pass is given only to a new row, so the row from the previous case has to
        // go; otherwise its counts would be kept.
        db->progressEntries().deleteAll();
        db->setProgressLit(kKey, c.state);
        EXPECT_EQ(storedAt(), c.expected) << c.label;
    }
}

TEST_F(ProgressQueriesTest, SetProgressLitOnAnExistingRowKeepsCountsAndSummaryAndClearsTheLevel)
{
    auto &progress = db->progressEntries();
    // Inserted directly to get a row with a level, a summary and an old time all at once.
    const qint64 id = progress.insert({.studentId = kKey.studentId,
                                       .courseVersionId = kKey.courseVersionId,
                                       .kpKey = kKey.kpKey,
                                       .questionLevel = QStringLiteral("hard"),
                                       .easyPassedCount = 2,
                                       .summaryText = QStringLiteral("summary"),
                                       .summaryValid = true,
                                       .updatedAt = at(1000)});
    db->setProgressLit(kKey, {.lit = true, .litPercent = 150});
    const ProgressEntry entry = *db->getProgress(kKey);
    EXPECT_EQ(entry.id, id);
    // The percent is clamped to 100, but no hard pass is added: the two easy passes stand as they
    // were. The level "hard" is gone.
    EXPECT_EQ(stored(entry), (Stored{true, 100, {2, 0, 0}, {}}));
    EXPECT_EQ(entry.summaryText, QStringLiteral("summary"));
    EXPECT_EQ(entry.summaryValid, true);
    EXPECT_GT(entry.updatedAt, at(1000));
}

TEST_F(ProgressQueriesTest, IncrementCountsANormalisedLevelAndSetsTheCoarsePercent)
{
    // Spaces and capitals are removed before the level is matched. The percent is coarse: 33, 66
    // or 100 for easy, medium or hard, whatever the number of passes.
    db->incrementProgressPassedCount(kKey, QStringLiteral(" Medium "));
    EXPECT_EQ(storedAt(), (Stored{false, 66, {0, 1, 0}, {}}));
    db->incrementProgressPassedCount(kKey, QStringLiteral("hard"));
    // The highest level with a pass decides, so one medium and one hard give 100. Reaching 100
    // does not set the lit flag.
    EXPECT_EQ(storedAt(), (Stored{false, 100, {0, 1, 1}, {}}));

    // The lit flag is the caller's to set; an increment leaves it.
    db->setProgressLit(kKey, {.lit = true, .litPercent = 100});
    db->incrementProgressPassedCount(kKey, QStringLiteral("EASY"));
    // An easy pass on top does not pull the percent down to 33, because the hard pass still
    // decides.
    EXPECT_EQ(storedAt(), (Stored{true, 100, {1, 1, 1}, {}}));

    const StudentKpKey other{.studentId = 7, .courseVersionId = 3, .kpKey = QStringLiteral("2")};
    db->incrementProgressPassedCount(other, QStringLiteral("easy"));
    EXPECT_EQ(storedAt(other), (Stored{false, 33, {1, 0, 0}, {}}));
}

TEST_F(ProgressQueriesTest, IncrementWithAnUnknownLevelFailsBeforeAnyStatement)
{
    // Run before the observer is set, so anything the database might do on first use would not end
    // up in the list.
    db->execute(QStringLiteral("SELECT 1"));
    QStringList statements;
    db->setStatementObserver([&](const QString &sql) { statements << sql; });
    // "hard!" shows that normalising does not strip punctuation: a near match is refused too.
    for (const QString &level : {QStringLiteral("expert"), QString(), QStringLiteral("hard!")}) {
        try {
            db->incrementProgressPassedCount(kKey, level);
            FAIL() << "accepted " << level.toStdString();
        } catch (const StateError &error) {
            // The message carries the level exactly as it was passed in.
            EXPECT_EQ(error.message(), QStringLiteral("Unsupported passed level: ") + level);
        }
    }
    // The level is checked before a transaction is opened, so not even a BEGIN appears.
    EXPECT_TRUE(statements.isEmpty());
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(ProgressQueriesTest, SyncUpsertNormalisesCountsPercentAndLevel)
{
    struct Case {
        const char *label;
        bool lit;
        qint64 percent;
        PassedCounts counts;
        std::optional<QString> level;
        Stored expected;
    };
    // When a count is above 0, the counts set the percent: two easy passes turn 90 into 33.
    // Without counts, a pass is derived from the lit flag, the percent or the level, and the
    // percent then follows it: 80 becomes a medium pass and 66. If nothing is derived, as at 20,
    // the percent stays. At 70 with level "easy" the stronger medium pass wins, while the level is
    // still stored as "easy".
    const Case cases[] = {
        {"80 alone is a medium pass", false, 80, {0, 0, 0}, {}, {false, 66, {0, 1, 0}, {}}},
        {"20 alone stays 20", false, 20, {0, 0, 0}, {}, {false, 20, {0, 0, 0}, {}}},
        {"lit at 0 is a hard pass", true, 0, {0, 0, 0}, {}, {true, 100, {0, 0, 1}, {}}},
        {"counts decide the percent", false, 90, {2, 0, 0}, {}, {false, 33, {2, 0, 0}, {}}},
        {"negative counts become 0", false, 10, {-3, -1, -8}, {}, {false, 10, {0, 0, 0}, {}}},
        {"a percent above 100 is clamped", false, 250, {0, 0, 0}, {}, {false, 100, {0, 0, 1}, {}}},
        {"a level gives a pass and is kept", false, 0, {0, 0, 0}, QStringLiteral(" HARD "),
         {false, 100, {0, 0, 1}, QStringLiteral("hard")}},
        {"an unknown level is stored as NULL", false, 0, {0, 0, 0}, QStringLiteral("expert"),
         {false, 0, {0, 0, 0}, {}}},
        {"the percent wins over a lower level", false, 70, {0, 0, 0}, QStringLiteral("easy"),
         {false, 66, {0, 1, 0}, QStringLiteral("easy")}},
    };
    // The table is not cleared between cases. Each upsert replaces the row of the one before, so
    // no count or level carries over.
    for (const Case &c : cases) {
        db->upsertProgressFromSync({.studentId = kKey.studentId,
                                    .courseVersionId = kKey.courseVersionId,
                                    .kpKey = kKey.kpKey,
                                    .lit = c.lit,
                                    .litPercent = c.percent,
                                    .easyPassedCount = c.counts.easy,
                                    .mediumPassedCount = c.counts.medium,
                                    .hardPassedCount = c.counts.hard,
                                    .questionLevel = c.level,
                                    .updatedAt = at(5000)});
        EXPECT_EQ(storedAt(), c.expected) << c.label;
    }
}

TEST_F(ProgressQueriesTest, SyncUpsertReplacesTheLocalRowWhole)
{
    // Leaves a local hard pass that would show up in the result if the synced row were merged
    // instead of replacing it.
    db->incrementProgressPassedCount(kKey, QStringLiteral("hard"));
    const qint64 oldId = db->getProgress(kKey)->id;
    db->upsertProgressFromSync({.studentId = kKey.studentId,
                                .courseVersionId = kKey.courseVersionId,
                                .kpKey = kKey.kpKey,
                                .lit = false,
                                .litPercent = 0,
                                .easyPassedCount = 1,
                                .summaryText = QStringLiteral("from the server"),
                                .summaryValid = false,
                                .updatedAt = at(5000)});
    ASSERT_EQ(rowCount(), 1);
    const ProgressEntry entry = *db->getProgress(kKey);
    // The row is replaced and gets a new id, so an id read before a sync must not be used after
    // it.
    EXPECT_NE(entry.id, oldId);
    // The single synced easy pass gives 33, although the synced percent was 0. The local hard pass
    // is gone.
    EXPECT_EQ(stored(entry), (Stored{false, 33, {1, 0, 0}, {}}));
    EXPECT_EQ(entry.summaryText, QStringLiteral("from the server"));
    EXPECT_EQ(entry.summaryValid, false);
    EXPECT_EQ(entry.updatedAt, at(5000));
}

TEST_F(ProgressQueriesTest, BatchIsAllOrNothingAndAnEmptyBatchRunsNoStatement)
{
    db->execute(QStringLiteral("SELECT 1"));
    QStringList statements;
    db->setStatementObserver([&](const QString &sql) { statements << sql; });
    db->upsertProgressBatchFromSync({});
    // An empty batch returns without opening a transaction.
    EXPECT_TRUE(statements.isEmpty());

    // Only the key and the time vary. An invalid time makes a row that cannot be stored, which is
    // how the failure below is caused.
    const auto row = [](const QString &kpKey, const QDateTime &updatedAt) {
        return SyncedProgressUpsert{
            .studentId = 7, .courseVersionId = 3, .kpKey = kpKey, .litPercent = 40, .updatedAt = updatedAt};
    };
    // The third row cannot be stored (no time): the first two go with it.
    EXPECT_THROW(db->upsertProgressBatchFromSync(
                     {row(QStringLiteral("a"), at(1)), row(QStringLiteral("b"), at(2)), row(QStringLiteral("c"), {})}),
                 IntegrityError);
    EXPECT_EQ(statements.first(), QStringLiteral("BEGIN TRANSACTION"));
    // The last statement is the rollback, so nothing runs after the failure and the two good rows
    // are undone.
    EXPECT_EQ(statements.last(), QStringLiteral("ROLLBACK TRANSACTION"));
    EXPECT_EQ(rowCount(), 0);

    statements.clear();
    db->upsertProgressBatchFromSync({row(QStringLiteral("a"), at(1)), row(QStringLiteral("b"), at(2))});
    EXPECT_EQ(rowCount(), 2);
    // One transaction covers the whole batch; a transaction per row would give two here.
    EXPECT_EQ(statements.count(QStringLiteral("BEGIN TRANSACTION")), 1);
    EXPECT_EQ(statements.count(QStringLiteral("COMMIT TRANSACTION")), 1);
}

TEST_F(ProgressQueriesTest, ViewStateRowIsReplacedAndCountsAmongTheCourseRows)
{
    const StudentCourseKey course = kKey.course();
    // One ordinary row, so the course has two rows once the view state is added.
    db->incrementProgressPassedCount(kKey, QStringLiteral("easy"));
    auto stream = db->watchProgressForCourse(course);
    QObject context;
    std::vector<std::vector<ProgressEntry>> seen;
    stream->listen(&context, [&](const std::vector<ProgressEntry> &rows) { seen.push_back(rows); });
    test::settle();

    // Two saves with no settle between them. The watcher reports them together, which is why only
    // two results are expected: the first one and one after both saves.
    db->upsertTreeViewState(course, QStringLiteral("{\"zoom\":1}"));
    const qint64 id = db->upsertTreeViewState(course, QStringLiteral("{\"zoom\":2}"));
    test::settle();

    // The view state has no table of its own. It is a progress row under a reserved key, with the
    // text held in the summary column.
    const StudentKpKey viewKey{.studentId = 7, .courseVersionId = 3, .kpKey = QString::fromLatin1(kViewStateKpKey)};
    const ProgressEntry view = *db->getProgress(viewKey);
    EXPECT_EQ(view.id, id);
    EXPECT_EQ(view.summaryText, QStringLiteral("{\"zoom\":2}"));
    EXPECT_EQ(stored(view), (Stored{false, 0, {0, 0, 0}, {}}));
    // Reading a course's progress returns the view state row too, so a caller that wants only real
    // keys has to leave it out.
    EXPECT_EQ(db->getProgressForCourse(course).size(), 2u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back().size(), 2u);
    // Another student's or course's rows are not the course's.
    EXPECT_TRUE(db->getProgressForCourse({.studentId = 7, .courseVersionId = 4}).empty());
    // The same two numbers swapped: this would find rows if student and course ids were mixed up
    // in the query.
    EXPECT_TRUE(db->getProgressForCourse({.studentId = 3, .courseVersionId = 7}).empty());
}

TEST_F(ProgressQueriesTest, MergeTakesTheLargerCountsAndTheNewerSummary)
{
    auto &progress = db->progressEntries();
    // Reads the row back after inserting it, so the merge receives complete entries with their ids
    // and column defaults. The student id differs per row; course and key are the same.
    const auto insert = [&](qint64 studentId, ProgressEntriesCompanion values) {
        values.studentId = studentId;
        values.courseVersionId = 3;
        values.kpKey = QStringLiteral("k");
        const qint64 id = progress.insert(values);
        return *progress.selectFirst(progress.col.id == id);
    };
    const ProgressEntry kept = insert(1, {.lit = false,
                                          .litPercent = 10,
                                          .questionLevel = QStringLiteral("easy"),
                                          .easyPassedCount = 3,
                                          .mediumPassedCount = 0,
                                          .summaryText = QStringLiteral("kept"),
                                          .summaryValid = true,
                                          .updatedAt = at(1000)});
    const ProgressEntry newer = insert(2, {.lit = true,
                                           .litPercent = 20,
                                           .easyPassedCount = 1,
                                           .mediumPassedCount = 2,
                                           .summaryText = QStringLiteral("newer"),
                                           .summaryRawResponse = QStringLiteral("raw"),
                                           .updatedAt = at(2000)});
    db->mergeProgressRows({.target = kept, .other = newer});
    ProgressEntry merged = *progress.selectFirst(progress.col.id == kept.id);
    // Counts are taken per level: max(3, 1) easy and max(0, 2) medium. Medium is then the highest
    // level with a pass, so the percent is 66 and neither of the stored 10 or 20. Lit on one side
    // is enough, and the target's level "easy" is not kept.
    EXPECT_EQ(stored(merged), (Stored{true, 66, {3, 2, 0}, {}}));
    EXPECT_EQ(merged.summaryText, QStringLiteral("newer"));
    EXPECT_EQ(merged.summaryRawResponse, QStringLiteral("raw"));
    // The summary fields move as a set. The newer row has no validity flag, so the target's true
    // must not stay behind and vouch for a text it never belonged to.
    EXPECT_EQ(merged.summaryValid, std::nullopt);
    EXPECT_EQ(merged.updatedAt, at(2000));
    // The result is written into the target, which keeps its own id and student.
    EXPECT_EQ(merged.studentId, 1);
    EXPECT_EQ(progress.select().size(), 2u); // the other row is the caller's to remove

    // Equal times keep the target's summary; no counts fall back to the larger percent.
    const ProgressEntry quiet = insert(3, {.litPercent = 20, .summaryText = QStringLiteral("quiet"), .updatedAt = at(2000)});
    const ProgressEntry loud = insert(4, {.litPercent = 150, .summaryText = QStringLiteral("loud"), .updatedAt = at(2000)});
    db->mergeProgressRows({.target = quiet, .other = loud});
    merged = *progress.selectFirst(progress.col.id == quiet.id);
    // With no counts on either side, the larger percent is taken: max(20, 150) is 150, clamped to
    // 100. No pass is derived from it, unlike for a new row or a synced one.
    EXPECT_EQ(stored(merged), (Stored{false, 100, {0, 0, 0}, {}}));
    EXPECT_EQ(merged.summaryText, QStringLiteral("quiet"));
}
