#include "app/single_instance_service.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace corvida {
namespace {

QString makeFolder(const QString &name)
{
    const QString folder = QDir(test::testRoot()).filePath(name);
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

TEST(SingleInstanceTest, ASecondApplicationOnTheSameRuntimeFolderExitsWithZeroWhileTheLockIsHeld)
{
    const QString runtime = makeFolder(QStringLiteral("runtime"));
    SingleInstanceService held(runtime);
    ASSERT_TRUE(held.acquire());
    EXPECT_EQ(held.lockFilePath(), QDir(runtime).filePath(QStringLiteral("corvida.lock")));
    // A second holder in the same process is refused as well: the lock, not
    // the process, decides.
    EXPECT_FALSE(SingleInstanceService(runtime).acquire());

    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(CORVIDA_APP_EXECUTABLE), {});
    ASSERT_TRUE(second.waitForFinished(20000)) << "the second instance kept running";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(held.held());
}

TEST(SingleInstanceTest, TheLockNotTheLeftoverFileDecides)
{
    const QString runtime = makeFolder(QStringLiteral("stale"));
    QFile leftover(QDir(runtime).filePath(QStringLiteral("corvida.lock")));
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.write("12345");
    leftover.close();
    {
        SingleInstanceService first(runtime);
        EXPECT_TRUE(first.acquire());
    }
    // The first holder has gone (its handle closed, as at a process's end).
    EXPECT_TRUE(SingleInstanceService(runtime).acquire());
}

TEST(SingleInstanceTest, APlantedLinkIsNotFollowedAndItsTargetStaysUnchanged)
{
    const QString runtime = makeFolder(QStringLiteral("planted"));
    const QString target = QDir(test::testRoot()).filePath(QStringLiteral("precious.txt"));
    QFile precious(target);
    ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
    precious.write("keep me");
    precious.close();
    ASSERT_TRUE(QFile::link(target, QDir(runtime).filePath(QStringLiteral("corvida.lock"))));

    EXPECT_FALSE(SingleInstanceService(runtime).acquire());
    ASSERT_TRUE(precious.open(QIODevice::ReadOnly));
    EXPECT_EQ(precious.readAll(), QByteArray("keep me"));
}

TEST(SingleInstanceTest, AFolderThatCannotBeMadeGivesFalse)
{
    const QString file = QDir(test::testRoot()).filePath(QStringLiteral("a-file"));
    QFile plain(file);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_FALSE(SingleInstanceService(QDir(file).filePath(QStringLiteral("runtime"))).acquire());
}

} // namespace
} // namespace corvida
