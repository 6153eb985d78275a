// What a server finds in its data folder at start, left by one that was
// killed.

#include "support/test_env.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace corvida {
namespace {

using test::TestServer;

TEST(ServerStart, UploadsAndDownloadsAKilledServerLeftAreRemoved)
{
    const QStringList stale{QStringLiteral("artifacts/incoming/upload-a1b2c3.part"),
                            QStringLiteral("bundles/incoming/upload-d4e5f6.part"),
                            QStringLiteral("artifacts/outgoing/batch-1.zip")};
    const QString kept = QStringLiteral("bundles/3/7.zip");
    QString dataDir;
    TestServer server(TestServer::Options{.configure = [&](server::ServerOptions &options) {
        dataDir = options.dataDir;
        for (const QString &path : stale + QStringList{kept}) {
            const QString file = QDir(options.dataDir).filePath(path);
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

} // namespace
} // namespace corvida
