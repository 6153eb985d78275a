// Typed bulk inserts through the SQL layer against the SQLite C API with one
// prepared statement, on the same schema, journal mode and synchronous level,
// and indexes, in the same process. The reference converts the same QStrings
// to UTF-8, as any Qt program using the C API must.
#include "db/app_database.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QElapsedTimer>

#include <algorithm>
#include <iostream>

using namespace corvida;

namespace {

constexpr double kGoal = 1.2;
constexpr int kRepeats = 5;

std::vector<ChatMessagesCompanion> makeRows(int count)
{
    std::vector<ChatMessagesCompanion> rows;
    rows.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        rows.push_back({.sessionId = i % 50,
                        .role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                        .content = QStringLiteral("message number %1 with some text in it").arg(i),
                        .rawContent = std::nullopt,
                        .action = QStringLiteral("learn")});
    }
    return rows;
}

void check(int result, sqlite3 *db)
{
    ASSERT_TRUE(result == SQLITE_OK || result == SQLITE_DONE) << sqlite3_errmsg(db);
}

void exec(sqlite3 *db, const QString &sql)
{
    check(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr), db);
}

void bindText(sqlite3_stmt *statement, int index, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

qint64 rawInsertNs(sqlite3 *db, const std::vector<ChatMessagesCompanion> &rows)
{
    exec(db, QStringLiteral("DELETE FROM chat_messages"));
    QElapsedTimer timer;
    timer.start();
    exec(db, QStringLiteral("BEGIN TRANSACTION"));
    sqlite3_stmt *statement = nullptr;
    const char *sql = "INSERT INTO \"chat_messages\" (\"session_id\", \"role\", \"content\", \"raw_content\", \"action\") "
                      "VALUES (?, ?, ?, ?, ?)";
    check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
    for (const ChatMessagesCompanion &row : rows) {
        sqlite3_bind_int64(statement, 1, row.sessionId.value());
        bindText(statement, 2, row.role.value());
        bindText(statement, 3, row.content.value());
        sqlite3_bind_null(statement, 4);
        bindText(statement, 5, *row.action.value());
        check(sqlite3_step(statement), db);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    sqlite3_finalize(statement);
    exec(db, QStringLiteral("COMMIT TRANSACTION"));
    return timer.nsecsElapsed();
}

qint64 layerInsertNs(AppDatabase &db, const std::vector<ChatMessagesCompanion> &rows)
{
    db.chatMessages().deleteAll();
    QElapsedTimer timer;
    timer.start();
    db.chatMessages().insertAll(rows);
    return timer.nsecsElapsed();
}

} // namespace

TEST(SqlBulkInsertBenchmark, TypedInsertsAgainstTheCApi)
{
    auto db = AppDatabase::open();
    const std::vector<SqlRow> mode = db->select({QStringLiteral("PRAGMA journal_mode"), {}, {}});
    const std::vector<SqlRow> sync = db->select({QStringLiteral("PRAGMA synchronous"), {}, {}});

    sqlite3 *raw = nullptr;
    const QByteArray rawPath = (test::testRoot() + QStringLiteral("/raw.sqlite")).toUtf8();
    ASSERT_EQ(sqlite3_open(rawPath.constData(), &raw), SQLITE_OK);
    exec(raw, QStringLiteral("PRAGMA journal_mode = ") + mode.front().at(0).text());
    exec(raw, QStringLiteral("PRAGMA synchronous = %1").arg(sync.front().at(0).integer()));
    exec(raw, db->chatMessages().createStatement());
    exec(raw, QString::fromLatin1(kChatMessagesSessionIdIndexStatement));

    double worst = 0;
    for (const int count : {10000, 100000}) {
        const std::vector<ChatMessagesCompanion> rows = makeRows(count);
        qint64 bestRaw = std::numeric_limits<qint64>::max();
        qint64 bestLayer = std::numeric_limits<qint64>::max();
        for (int repeat = 0; repeat < kRepeats; ++repeat) {
            bestRaw = std::min(bestRaw, rawInsertNs(raw, rows));
            bestLayer = std::min(bestLayer, layerInsertNs(*db, rows));
        }
        ASSERT_EQ(db->chatMessages().select().size(), rows.size());
        const double ratio = double(bestLayer) / double(bestRaw);
        worst = std::max(worst, ratio);
        std::cout << count << " rows: layer " << bestLayer / 1000000.0 << " ms, C API " << bestRaw / 1000000.0
                  << " ms, ratio " << ratio << "\n";
    }
    sqlite3_close(raw);
    test::reportBenchmarkRatio("sql_bulk_insert_vs_raw", worst, kGoal);
}
