// What a server finds in its data folder at start, left by one that was
// killed.

#include "support/test_env.h"
#include "support/test_server.h"

#include "server/server_database.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/resource.h>

#include <algorithm>

namespace corvida {
namespace {

using test::TestServer;

// The leftovers are planted from the configure callback, which learns the data folder before the
// start clears it. Files written after the constructor returned would miss that clearing.
TEST(ServerStart, UploadsAndDownloadsAKilledServerLeftAreRemoved)
{
    const QStringList stale{QStringLiteral("artifacts/incoming/upload-a1b2c3.part"),
                            QStringLiteral("bundles/incoming/upload-d4e5f6.part"),
                            QStringLiteral("artifacts/outgoing/batch-1.zip")};
    // A bundle outside the incoming and outgoing folders must survive, so a clean-up that removes
    // too much fails here too.
    const QString kept = QStringLiteral("bundles/3/7.zip");
    QString dataDir;
    TestServer server(TestServer::Options{.configure = [&](server::ServerOptions &options) {
        dataDir = options.dataDir;
        for (const QString &path : stale + QStringList{kept}) {
            const QString file = QDir(options.dataDir).filePath(path);
            // QFile::open creates no missing folders, so the parent has to exist first.
            ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write("left over");
        }
    }});
    for (const QString &path : stale) {
        EXPECT_FALSE(QFile::exists(QDir(dataDir).filePath(path))) << path.toStdString();
    }
    EXPECT_TRUE(QFile::exists(QDir(dataDir).filePath(kept)));
    EXPECT_EQ(server.get("/api/subject-labels").status, 200);
}

// The limit belongs to the whole process, so it is lowered for one server's lifetime and put back
// before the expectations run.
TEST(ServerStart, RaisesItsOpenFileSoftLimitToTheHardLimitAndLogsIt)
{
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    // setrlimit refuses a soft limit above the hard one, hence the minimum. A hard limit of 4096
    // gives 256, which leaves room to raise; one of 200 gives 200, and the test is skipped.
    lowered.rlim_cur = std::min<rlim_t>(256, original.rlim_max);
    if (lowered.rlim_cur == original.rlim_max) {
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    rlimit raised{};
    QStringList log;
    {
        TestServer server;
        ::getrlimit(RLIMIT_NOFILE, &raised);
        log = server.logLines();
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
    // With an unlimited hard limit the exact value is left open, and only the rise above the
    // lowered limit is checked.
    if (original.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(raised.rlim_cur, original.rlim_max);
    }
    EXPECT_GT(raised.rlim_cur, lowered.rlim_cur);
    EXPECT_EQ(log.filter(QStringLiteral("open files: at most %1 at once").arg(raised.rlim_cur)).size(), 1)
        << log.join(QLatin1Char('\n')).toStdString();
}

// The old file is made by creating a current one and undoing the later change. The inner scope
// ends that database object before the second one opens the file.
TEST(ServerStart, AFileOfTheVersionBeforeRecoveryCodeAddressesIsBroughtUpToDate)
{
    const QString file = test::testRoot() + QStringLiteral("/data/server.sqlite");
    QDir().mkpath(QFileInfo(file).absolutePath());
    {
        // A file as the version before left it, with a code bound to no address.
        server::ServerDatabase database(file);
        database.openNow();
        database.transact([](server::ServerDatabase &db) {
            db.execute(QStringLiteral("ALTER TABLE recovery_codes DROP COLUMN requested_from"));
            // Without this row, the count of 0 below would hold even if the upgrade deleted
            // nothing.
            db.execute(QStringLiteral("INSERT INTO recovery_codes (user_id, salt, code_hash, expires_at, created_at) "
                                      "VALUES (1, 's', 'h', 9999999999, 1)"));
            // The version goes back along with the column, so that the next open finds upgrade
            // steps still to run.
            db.execute(QStringLiteral("PRAGMA user_version = 5"));
        });
    }
    server::ServerDatabase database(file);
    database.openNow();
    database.transact([](server::ServerDatabase &db) {
        const auto count = [&](const char *sql) {
            return db.select({QString::fromLatin1(sql), {}, {}}).front().integer(QStringLiteral("n"));
        };
        EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pragma_table_info('recovery_codes') WHERE name = 'requested_from'"),
                  1);
        EXPECT_EQ(count("SELECT COUNT(*) AS n FROM recovery_codes"), 0);
        // Comparing with the last schema step keeps this true when further steps are added.
        EXPECT_EQ(count("SELECT user_version AS n FROM pragma_user_version"), server::serverSchemaSteps().back().version);
    });
}

} // namespace
} // namespace corvida
