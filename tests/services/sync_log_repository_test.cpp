/*
 * Checks how sync progress is worded, how transfer totals add up and how both kinds of log row
 * reach sync_logs.jsonl. Totals built by statsOf go into run rows, while summary rows are made
 * from lists of transferred items. The repository tests append through tasks, wait for them and
 * then read the file back as one JSON object per line. They share a folder variable that the
 * repository asks for through a callback, so a test can redirect later appends by assigning to it.
 */
#include "services/sync/sync_log_repository.h"
#include "services/sync/sync_progress.h"
#include "services/sync/sync_run_stats.h"

#include "common/errors.h"
#include "services/device/settings_repository.h"
#include "support/qt_printers.h"
#include "support/raw_zip.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// Goes through the checked add methods, so the expected values in these tests obey the same
// no-negatives rule as the totals they are compared with.
SyncRunStats statsOf(qint64 upCount, qint64 upBytes, qint64 downCount, qint64 downBytes)
{
    SyncRunStats stats;
    stats.addUploaded(upCount, upBytes);
    stats.addDownloaded(downCount, downBytes);
    return stats;
}

TEST(SyncProgress, DetailJoinsCountsAndMegabytes)
{
    struct Case {
        SyncProgress progress;
        std::optional<QString> detail;
    };
    // The count part needs both done and a total above zero, and the size part needs a byte count
    // that is not negative. 1'572'864 / 1'048'576 gives 1.5 MB. Zero bytes are still shown, as 0.0
    // MB, and when neither part remains there is no detail at all.
    const Case cases[] = {
        {{.message = QStringLiteral("m"), .done = 3, .total = 10, .bytes = 1'572'864}, QStringLiteral("3 / 10 | 1.5 MB")},
        {{.message = QStringLiteral("m"), .done = 0, .total = 0, .bytes = 0}, QStringLiteral("0.0 MB")},
        {{.message = QStringLiteral("m"), .done = 2, .total = 5}, QStringLiteral("2 / 5")},
        {{.message = QStringLiteral("m"), .done = 2, .bytes = -1}, std::nullopt},
        {{.message = QStringLiteral("m"), .bytes = 104'858}, QStringLiteral("0.1 MB")},
        {SyncProgress::phase(QStringLiteral("Uploading student artifacts...")), std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.progress.detail(), c.detail) << c.detail.value_or(QStringLiteral("<none>")).toStdString();
    }
    EXPECT_TRUE(SyncProgress::phase(QStringLiteral("x")).indeterminate);
}

TEST(SyncProgress, ValueIsClampedShareOfTotal)
{
    struct Case {
        std::optional<qint64> done;
        std::optional<qint64> total;
        std::optional<double> value;
    };
    // A share outside the range is pulled to its nearest end: 12 of 10 gives 1.0 and -1 of 10
    // gives 0.0. A zero total gives no value, which avoids the division.
    const Case cases[] = {
        {12, 10, 1.0}, {-1, 10, 0.0}, {5, 10, 0.5}, {3, 0, std::nullopt}, {3, std::nullopt, std::nullopt},
        {std::nullopt, 10, std::nullopt},
    };
    for (const Case &c : cases) {
        const SyncProgress progress{.message = QStringLiteral("m"), .done = c.done, .total = c.total};
        // The -99 only marks an absent number in the failure message.
        EXPECT_EQ(progress.value(), c.value) << c.done.value_or(-99) << "/" << c.total.value_or(-99);
    }
}

TEST(SyncRunStats, AddsAndAbsorbsButRefusesNegativeValues)
{
    SyncRunStats stats = statsOf(2, 100, 3, 300);
    stats.absorb(statsOf(1, 10, 0, 5));
    EXPECT_EQ(stats, statsOf(3, 110, 3, 305));
    // Each pair has just one negative member, so count and bytes must both be checked, in either
    // direction.
    for (const auto &[count, bytes] : {std::pair<qint64, qint64>{-1, 0}, {0, -1}}) {
        EXPECT_THROW(stats.addUploaded(count, bytes), ArgumentError);
        EXPECT_THROW(stats.addDownloaded(count, bytes), ArgumentError);
    }
    // A refused add leaves the totals as they were, so both arguments have to be checked before
    // either is added.
    EXPECT_EQ(stats, statsOf(3, 110, 3, 305));
    try {
        stats.addUploaded(-1, -1);
    } catch (const ArgumentError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Sync run stats cannot be negative."));
    }
}

// The fixture has the same name as the class it tests, so the real one must be written with its
// namespace in here. The callback captures this and reads the folder anew whenever it is called.
class SyncLogRepository : public ::testing::Test {
protected:
    QString folder = test::testRoot() + QStringLiteral("/logs/deeper");
    corvida::SyncLogRepository log{[this] { return folder; }};

    QList<Json> rows() const
    {
        QList<Json> result;
        const QByteArray text = test::readBytes(folder + QStringLiteral("/sync_logs.jsonl"));
        // The newline after the last row yields an empty final piece, which is skipped because it
        // is not JSON.
        for (const QByteArray &line : text.split('\n')) {
            if (!line.isEmpty()) {
                result.append(parseJson(line));
            }
        }
        return result;
    }

    // Keeps the keys in the order of the row, so comparing the lists checks the order of the
    // columns as well as their names.
    static QStringList keysOf(const Json &row)
    {
        QStringList keys;
        for (const auto &[key, value] : row.items()) {
            keys << QString::fromStdString(key);
        }
        return keys;
    }
};

TEST_F(SyncLogRepository, RunRowHasFixedKeysKilobytesAndTrimmedError)
{
    struct Case {
        qint64 bytes;
        qint64 kb;
    };
    // Kilobytes are rounded up: 1 byte already counts as 1 KB, and 1025 bytes as 2.
    const Case kbCases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}};
    for (const Case &c : kbCases) {
        test::run(log.appendRunEvent(QStringLiteral("student"), 4, statsOf(1, c.bytes, 0, c.bytes), true,
                                     QStringLiteral(" timer ")));
    }
    test::run(log.appendRunEvent(QStringLiteral("teacher"), 5, SyncRunStats(), false, QStringLiteral("login"),
                                 QStringLiteral("  Server said no.  ")));
    test::run(log.appendRunEvent(QStringLiteral("teacher"), 5, SyncRunStats(), false, QStringLiteral("login"),
                                 QStringLiteral("   ")));
    test::run(log.appendRunEvent(QStringLiteral("teacher"), 5, SyncRunStats(), true, QStringLiteral("login")));

    const QList<Json> written = rows();
    // Seven appends leave six rows: a successful run that moved nothing is not logged, whereas a
    // failed run with the same zero totals is.
    ASSERT_EQ(written.size(), 6);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(written[i]["uploaded_kb"], kbCases[i].kb) << kbCases[i].bytes;
        EXPECT_EQ(written[i]["downloaded_kb"], kbCases[i].kb) << kbCases[i].bytes;
    }
    const QStringList keys{"created_at",     "event",          "status",           "trigger",
                           "actor_role",     "actor_user_id",  "uploaded_count",   "downloaded_count",
                           "uploaded_bytes", "downloaded_bytes", "uploaded_kb",    "downloaded_kb"};
    EXPECT_EQ(keysOf(written[0]), keys);
    EXPECT_EQ(keysOf(written[4]), keys + QStringList{"error"});
    // A blank error text leaves the key out altogether instead of writing an empty value.
    EXPECT_EQ(keysOf(written[5]), keys);
    EXPECT_EQ(written[0]["trigger"], "timer");
    EXPECT_EQ(written[0]["status"], "success");
    EXPECT_EQ(written[4]["status"], "failed");
    EXPECT_EQ(written[4]["error"], "Server said no.");
    // The time carries no Z or offset, and its fraction may have three or six digits.
    static const QRegularExpression localTime(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?$)"));
    EXPECT_TRUE(localTime.match(json::toQString(written[0]["created_at"])).hasMatch());
}

TEST_F(SyncLogRepository, SummaryRowListsUploadsWithFixedKeys)
{
    // An empty list writes nothing, which is why a single row is expected after two calls.
    test::run(log.appendSummary(QStringLiteral("teacher"), 5, {}));
    // The bundle version and the hash are left unset; the row must still name them, with null as
    // their value.
    const SyncTransferLogItem item{.direction = QStringLiteral("upload"),
                                   .fileName = QStringLiteral("bundle.zip"),
                                   .sizeBytes = 2048,
                                   .courseSubject = QStringLiteral("Algebra"),
                                   .remoteCourseId = 77,
                                   .bundleId = 3,
                                   .source = QStringLiteral("teacher_marketplace_upload")};
    test::run(log.appendSummary(QStringLiteral("teacher"), 5, {item}));

    const QList<Json> written = rows();
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(keysOf(written[0]),
              QStringList({"created_at", "event", "domain", "actor_role", "actor_user_id", "uploaded_count",
                           "downloaded_count", "uploaded_bytes", "downloaded_bytes", "uploaded", "downloaded"}));
    Json expected = parseJson(QByteArray(
        R"({"event":"sync_summary","domain":"teacher_marketplace_upload","actor_role":"teacher","actor_user_id":5,)"
        R"("uploaded_count":1,"downloaded_count":0,"uploaded_bytes":2048,"downloaded_bytes":0,"uploaded":[)"
        R"({"direction":"upload","file_name":"bundle.zip","size_bytes":2048,"course_subject":"Algebra",)"
        R"("remote_course_id":77,"bundle_id":3,"bundle_version_id":null,"hash":null,)"
        R"("source":"teacher_marketplace_upload"}],"downloaded":[]})"));
    Json actual = written[0];
    // The creation time changes with each run, so it is removed. The rest is compared as text,
    // which makes key order count.
    actual.erase("created_at");
    EXPECT_EQ(dumpJson(actual), dumpJson(expected));
}

TEST_F(SyncLogRepository, FailedAppendReachesOnlyItsCallerAndLaterRowsFollowInOrder)
{
    const QString good = folder;
    folder = test::testRoot() + QStringLiteral("/blocker/logs");
    // A plain file occupies the parent path, so the log folder cannot be created there. It has to
    // exist before the append is called, because the work may start at once.
    test::writeBytes(test::testRoot() + QStringLiteral("/blocker"), "a file where a folder should be");
    auto failing = log.appendRunEvent(QStringLiteral("student"), 4, SyncRunStats(), false, QStringLiteral("first"));
    // The folder is switched back before the first task is awaited, yet that append must still
    // fail. Each append therefore takes its folder when it is called, not when its turn to write
    // comes.
    folder = good;
    auto second = log.appendRunEvent(QStringLiteral("student"), 4, SyncRunStats(), false, QStringLiteral("second"));
    auto third = log.appendRunEvent(QStringLiteral("student"), 4, SyncRunStats(), false, QStringLiteral("third"));
    // The error surfaces only when this task is awaited. The two queued behind it still write, in
    // the order they were called.
    EXPECT_THROW(test::run(std::move(failing)), CorvidaError);
    test::run(std::move(second));
    test::run(std::move(third));
    const QList<Json> written = rows();
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(written[0]["trigger"], "second");
    EXPECT_EQ(written[1]["trigger"], "third");
}

TEST_F(SyncLogRepository, BlankFolderSettingWritesToTheWorkingFolder)
{
    const QString working = test::testRoot() + QStringLiteral("/work");
    QDir().mkpath(working);
    const QString previous = QDir::currentPath();
    QDir::setCurrent(working);
    folder = QStringLiteral("  ");
    test::run(log.appendRunEvent(QStringLiteral("student"), 4, statsOf(1, 1, 0, 0), true, QStringLiteral("login")));
    // The working folder belongs to the whole process, so it is put back before the check, and
    // only after the append has finished.
    QDir::setCurrent(previous);
    EXPECT_TRUE(QFile::exists(working + QStringLiteral("/sync_logs.jsonl")));
}

TEST_F(SyncLogRepository, SettingsRowNamesTheFolder)
{
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    auto settings = std::make_shared<SettingsRepository>(*db);
    const AppSetting row = settings->load();
    // Loading first supplies the id that limits the update to the settings row. The repository
    // built below gets no callback, so this column is its source for the folder that rows() reads.
    db->appSettings().update({.logDirectory = std::optional<QString>(folder)}, db->appSettings().col.id == row.id);
    corvida::SyncLogRepository fromSettings(settings);
    test::run(fromSettings.appendRunEvent(QStringLiteral("student"), 4, statsOf(0, 0, 1, 1), true, QStringLiteral("login")));
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(rows()[0]["downloaded_count"], 1);
}

} // namespace
