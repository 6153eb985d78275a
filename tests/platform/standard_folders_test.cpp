#include "platform/standard_folders.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

TEST(StandardFolders, TestOverridePutsEveryFolderBelowTheTestRoot)
{
    const QString root = test::testRoot();
    ASSERT_FALSE(root.isEmpty());
    EXPECT_EQ(StandardFolders::documents(), root + QStringLiteral("/Documents"));
    EXPECT_EQ(StandardFolders::applicationData(), root + QStringLiteral("/data"));
    EXPECT_EQ(StandardFolders::temporary(), root + QStringLiteral("/tmp"));
    EXPECT_EQ(StandardFolders::defaultLogFolder(), root + QStringLiteral("/data/logs"));
}

TEST(StandardFolders, WithoutOverrideFollowsTheXdgFolders)
{
    StandardFolders::setOverrideRoot(QString());
    const QString home = qEnvironmentVariable("HOME");
    EXPECT_EQ(StandardFolders::documents(), home + QStringLiteral("/Documents"));
    EXPECT_EQ(StandardFolders::applicationData(), home + QStringLiteral("/.local/share/Corvida"));
    StandardFolders::setOverrideRoot(test::testRoot());
}
