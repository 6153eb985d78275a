// The database file keeps every committed write through a killed program.
#include "db/app_database.h"

#include "db_test_util.h"
#include "support/test_env.h"

#include <SQLiteCpp/Database.h>

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvida;

namespace {

constexpr int kRowsPerCommit = 5;

void insertMessages(AppDatabase &db, int first, int count)
{
    db.transaction([&] {
        for (int i = first; i < first + count; ++i) {
            db.chatMessages().insert(
                {.sessionId = 1, .role = QStringLiteral("user"), .content = QStringLiteral("message %1").arg(i)});
        }
    });
}

// In a forked child: writes transactions until killed, reporting each
// committed row count on `out`. Never returns.
[[noreturn]] void writeUntilKilled(int out)
{
    auto db = AppDatabase::open();
    for (int committed = 0;; committed += kRowsPerCommit) {
        insertMessages(*db, committed, kRowsPerCommit);
        const int total = committed + kRowsPerCommit;
        if (::write(out, &total, sizeof total) != sizeof total) {
            ::_exit(2);
        }
    }
}

} // namespace

TEST(WriteAheadLog, TheFileUsesItAndAKilledWriterLosesNoCommittedRow)
{
    {
        auto db = AppDatabase::open();
        EXPECT_EQ(db->select({QStringLiteral("PRAGMA journal_mode"), {}, {}}).front().at(0).text(),
                  QStringLiteral("wal"));
        EXPECT_EQ(db->select({QStringLiteral("PRAGMA synchronous"), {}, {}}).front().at(0).integer(), 1);
    }

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        writeUntilKilled(pipeEnds[1]);
    }
    ::close(pipeEnds[1]);
    int lastReported = 0;
    pollfd readable{pipeEnds[0], POLLIN, 0};
    while (lastReported < 400 && ::poll(&readable, 1, 10000) > 0) {
        int total = 0;
        if (::read(pipeEnds[0], &total, sizeof total) != sizeof total) {
            break;
        }
        lastReported = total;
    }
    ::kill(child, SIGKILL); // in the middle of its next transaction, most likely
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeEnds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_GE(lastReported, 400);

    auto db = AppDatabase::open();
    EXPECT_EQ(db->select({QStringLiteral("PRAGMA integrity_check"), {}, {}}).front().at(0).text(),
              QStringLiteral("ok"));
    const qint64 rows = qint64(db->chatMessages().select().size());
    EXPECT_GE(rows, lastReported);
    EXPECT_EQ(rows % kRowsPerCommit, 0) << "a transaction was kept in part";
}
