// 10,000 typed inserts in one transaction, then reading them back.
#include "db/app_database.h"

#include "support/test_env.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <iostream>

using namespace corvida;

// Measures three bulk operations on one database: a batch insert of prepared chat messages, a full
// read of them, and single upserts of progress rows inside one transaction. The message rows are
// built before the timer starts, so formatting their text is not counted. The timer is restarted
// for each operation, and the row count is checked only after all three. Only the two writes have
// a limit.
TEST(DbBulkInsertBenchmark, TenThousandInsertsInOneTransaction)
{
    constexpr int kRows = 10000;
    auto db = AppDatabase::open();
    db->execute(QStringLiteral("SELECT 1")); // the opening is not part of the measurement

    std::vector<ChatMessagesCompanion> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        // Spreads the rows over session ids 0 to 49, 200 each, with the roles alternating.
        rows.push_back({.sessionId = i % 50,
                        .role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                        .content = QStringLiteral("message number %1 with some text in it").arg(i),
                        .rawContent = std::nullopt,
                        .action = QStringLiteral("learn")});
    }

    QElapsedTimer timer;
    timer.start();
    db->chatMessages().insertAll(rows);
    const qint64 insertMs = timer.elapsed();

    timer.restart();
    const auto messages = db->chatMessages().select({}, {db->chatMessages().col.id.asc()});
    const qint64 selectMs = timer.elapsed();

    timer.restart();
    auto &progress = db->progressEntries();
    db->transaction([&] {
        for (int i = 0; i < kRows; ++i) {
            // kpKey is the loop index, so no two rows of this loop share it.
            progress.insert({.studentId = i % 7, .courseVersionId = 1, .kpKey = QString::number(i), .litPercent = i % 100},
                            InsertMode::InsertOrReplace);
        }
    });
    const qint64 upsertMs = timer.elapsed();

    ASSERT_EQ(messages.size(), std::size_t(kRows));
    std::cout << "insertAll of " << kRows << " chat_messages rows: " << insertMs << " ms\n"
              << "select of " << kRows << " rows: " << selectMs << " ms\n"
              << kRows << " INSERT OR REPLACE into progress_entries in one transaction: " << upsertMs << " ms\n";
    EXPECT_LT(insertMs, 1000);
    EXPECT_LT(upsertMs, 1000);
}
