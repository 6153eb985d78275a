/*
 * Checks when a watched query runs again and what its listeners receive. Listening queues a first
 * run, and a later write that changes rows of a table the query names queues another; both happen
 * once the event loop is spun, which the tests do with settle(). Transactions hold the wake-up
 * back until commit, and several writes before a rerun are merged into one. The fixture counts the
 * runs and keeps the last rows, so a test can tell a missing run from a superfluous one.
 */
#include "db/app_database.h"

#include "db_test_util.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;
using test::settle;

namespace {

class QueryStreamTest : public ::testing::Test {
protected:
    void SetUp() override { db = AppDatabase::open(); }

    // Listens to a watch of users and counts its runs.
    void listenToUsers()
    {
        // Assigning here destroys an earlier stream, so a test may call this again to start over
        // with a new one. runs is not reset and goes on counting.
        stream = db->users().watch({}, {db->users().col.id.asc()});
        stream->listen(&context, [this](const std::vector<User> &rows) {
            ++runs;
            last = rows;
        });
    }

    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<QueryStream<std::vector<User>>> stream;
    QObject context;
    int runs = 0;
    std::vector<User> last;
};

} // namespace

TEST_F(QueryStreamTest, RunsOnListenAndOncePerWriteThatChangedRows)
{
    listenToUsers();
    EXPECT_EQ(runs, 0); // queued, not run inside listen()
    settle();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(last.empty());

    const qint64 id = db->users().insert(test::userNamed(QStringLiteral("ann")));
    settle();
    EXPECT_EQ(runs, 2);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last.front().username, QStringLiteral("ann"));

    auto &users = db->users();
    EXPECT_EQ(users.update({.role = QStringLiteral("teacher")}, users.col.id == id), 1);
    settle();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(last.front().role, QStringLiteral("teacher"));

    // Writes that change nothing wake nobody.
    EXPECT_EQ(users.update({.role = QStringLiteral("admin")}, users.col.id == id + 100), 0);
    // The condition matches ann, but with no field present there is nothing to set, so the count
    // is 0.
    EXPECT_EQ(users.update({}, users.col.id == id), 0);
    EXPECT_EQ(users.deleteWhere(users.col.username == QStringLiteral("nobody")), 0);
    // The username is already taken, so the insert is skipped and returns 0 in place of a new id.
    EXPECT_EQ(users.insert(test::userNamed(QStringLiteral("ann")), InsertMode::InsertOrIgnore), 0);
    settle();
    EXPECT_EQ(runs, 3);

    // Nor does a raw statement, though it changed a row.
    EXPECT_EQ(db->execute(QStringLiteral("UPDATE users SET role = ?"), {QStringLiteral("x")}), 1);
    settle();
    EXPECT_EQ(runs, 3);

    // ...unless it names the tables it writes.
    db->execute(QStringLiteral("UPDATE users SET role = ?"), {QStringLiteral("y")}, {QStringLiteral("users")});
    settle();
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(last.front().role, QStringLiteral("y"));
}

TEST_F(QueryStreamTest, WritesOfOtherTablesDoNotWakeIt)
{
    listenToUsers();
    settle();
    db->chatMessages().insert({.sessionId = 1, .role = QStringLiteral("user"), .content = QStringLiteral("hi")});
    settle();
    EXPECT_EQ(runs, 1);
}

TEST_F(QueryStreamTest, TransactionWakesItOnceAfterCommitAndNotAfterRollback)
{
    listenToUsers();
    settle();
    db->transaction([&] {
        db->users().insert(test::userNamed(QStringLiteral("a")));
        settle(); // even with the event loop spun inside, nothing runs before the commit
        db->users().insert(test::userNamed(QStringLiteral("b")));
        // The nested transaction's commit wakes nobody by itself; its row is part of the single
        // run that follows the outer commit and finds a, b and c.
        db->transaction([&] { db->users().insert(test::userNamed(QStringLiteral("c"))); });
        EXPECT_EQ(runs, 1);
    });
    settle();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(last.size(), 3u);

    // The exception undoes the insert and passes through to the caller, and the wake-up is dropped
    // along with the row.
    EXPECT_THROW(db->transaction([&] {
        db->users().insert(test::userNamed(QStringLiteral("d")));
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    settle();
    EXPECT_EQ(runs, 2);
}

TEST_F(QueryStreamTest, SeveralWritesBeforeTheRerunGiveOneRun)
{
    listenToUsers();
    settle();
    // The first write queues a run and the second finds it still waiting, so one run sees both
    // rows. A listener therefore cannot count writes by counting deliveries.
    db->users().insert(test::userNamed(QStringLiteral("a")));
    db->users().insert(test::userNamed(QStringLiteral("b")));
    settle();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(last.size(), 2u);
}

TEST_F(QueryStreamTest, LateListenerGetsTheCurrentResult)
{
    listenToUsers();
    settle();
    db->users().insert(test::userNamed(QStringLiteral("a")));
    settle();
    QObject other;
    std::vector<User> seen;
    // The stream already has a result, which is handed to the new listener alone without waiting
    // for another write.
    stream->listen(&other, [&](const std::vector<User> &rows) { seen = rows; });
    settle();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(runs, 2); // the first listener is not called again
}

TEST_F(QueryStreamTest, RawSelectDeclaringItsTablesIsWokenByTheirWrites)
{
    auto counts = db->watch<qint64>(
        {QStringLiteral("SELECT COUNT(*) AS n FROM users u JOIN chat_sessions s ON s.student_id = u.id"),
         {},
         {QStringLiteral("users"), QStringLiteral("chat_sessions")}},
        [](std::vector<SqlRow> rows) { return rows.front().integer(u"n"); });
    QList<qint64> seen;
    counts->listen(&context, [&](qint64 n) { seen << n; });
    settle();
    const qint64 student = db->users().insert(test::userNamed(QStringLiteral("ann")));
    settle();
    db->chatSessions().insert({.studentId = student, .courseVersionId = 1, .kpKey = QStringLiteral("1")});
    settle();
    // The first 0 is the run on listen. The new user wakes the query, but the join finds no
    // session yet, so 0 is delivered again: equal results are not filtered out. The session then
    // makes it 1.
    EXPECT_EQ(seen, (QList<qint64>{0, 0, 1}));
}

TEST_F(QueryStreamTest, FailedRunReachesListenersAsAnError)
{
    // Preparing the watch does not throw; the bad table name shows up when the query runs, and
    // goes to the error callback.
    auto broken = db->watch({QStringLiteral("SELECT * FROM no_such_table"), {}, {QStringLiteral("users")}});
    QString error;
    broken->listen(
        &context, [](const std::vector<SqlRow> &) {},
        [&](const std::exception_ptr &failure) { error = errorText(failure); });
    settle();
    EXPECT_TRUE(error.contains(QStringLiteral("no such table"))) << error.toStdString();
    EXPECT_FALSE(broken->hasValue());
}

TEST_F(QueryStreamTest, WatchFirstGivesOneRowOrNone)
{
    auto &users = db->users();
    auto newest = users.watchFirst({}, {users.col.id.desc()});
    std::vector<std::optional<QString>> seen;
    newest->listen(&context, [&](const std::optional<User> &user) {
        seen.push_back(user ? std::optional(user->username) : std::nullopt);
    });
    settle();
    users.insert(test::userNamed(QStringLiteral("a")));
    settle();
    users.insert(test::userNamed(QStringLiteral("b")));
    settle();
    // Descending id makes the newest user the first row: no row at the start, then a, then b. An
    // empty table is delivered as an empty optional, not left out.
    EXPECT_EQ(seen, (std::vector<std::optional<QString>>{std::nullopt, QStringLiteral("a"), QStringLiteral("b")}));
}

TEST_F(QueryStreamTest, DestroyedStreamOrDatabaseLeavesNoRunBehind)
{
    listenToUsers();
    db->users().insert(test::userNamed(QStringLiteral("a")));
    // Destroying the stream discards the run that listen() queued, so the callback is not called
    // at all.
    stream.reset(); // a run was queued
    settle();
    EXPECT_EQ(runs, 0);

    listenToUsers();
    // Now the stream outlives its database. The queued run is dropped and the stream reports
    // itself finished, so it stays valid to hold and query.
    db.reset();
    settle();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(stream->isFinished());
}
