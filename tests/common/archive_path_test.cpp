/*
 * Pins how stored archive names become slash-separated paths, which raw names are refused, and
 * which paths count as file system metadata. Refusal is judged on the raw name, because
 * normalising can hide the problem: a share path comes out as plain "server/share/x.txt" but is
 * still refused.
 */
#include "common/archive_path.h"

#include <gtest/gtest.h>

using namespace corvida;

// A ".." cancels the segment before it. With nothing left to cancel it stays in a relative name
// and vanishes in a rooted one: "a/../../x.txt" gives "../x.txt", "/../x.txt" gives "x.txt".
TEST(ArchivePath, NormalisesStoredNamesWithWindowsRules)
{
    const struct {
        const char *stored;
        const char *archivePath;
    } cases[] = {
        {"/1\\lecture.txt", "1/lecture.txt"},
        {"a/./b/../c.txt", "a/c.txt"},
        {"a\\b\\", "a/b"},
        {"a//b.txt", "a/b.txt"},
        {"a/../b.txt", "b.txt"},
        {"../x.txt", "../x.txt"},
        {"a/../../x.txt", "../x.txt"},
        {"/../x.txt", "x.txt"},
        {"C:\\x.txt", "C:/x.txt"},
        {"C:x.txt", "C:x.txt"},
        {"\\\\server\\share\\x.txt", "server/share/x.txt"},
        {"///", ""},
        {"\\", ""},
        {"", "."},
        {"./", "."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(normalizeArchivePath(QString::fromUtf8(c.stored)), QString::fromUtf8(c.archivePath)) << c.stored;
    }
    // Unlike the archive form, this one keeps backslashes and the leading pair of a share path.
    EXPECT_EQ(normalizeWindowsPath(QStringLiteral("C:/a/../b")), QStringLiteral("C:\\b"));
    EXPECT_EQ(normalizeWindowsPath(QStringLiteral("\\\\server\\share\\x")), QStringLiteral("\\\\server\\share\\x"));
}

TEST(ArchivePath, RefusesNamesThatLeaveTheirFolder)
{
    // A ".." counts only if the path ends above its start, so "a/../x.txt" passes and
    // "a/../../x.txt" does not.
    const struct {
        const char *stored;
        bool unsafe;
    } cases[] = {
        {"../x.txt", true},
        {"a/../../x.txt", true},
        {"a/..\\..\\x.txt", true},
        {"..", true},
        {"/x.txt", true},
        {"\\x.txt", true},
        {"C:\\x.txt", true},
        {"c:/x.txt", true},
        {"\\\\server\\share\\x.txt", true},
        {"a/../x.txt", false},
        {"C:x.txt", false},
        {"..a/b.txt", false},
        {"a/b..txt", false},
        {"1/lecture.txt", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isUnsafeArchiveEntryName(QString::fromUtf8(c.stored)), c.unsafe) << c.stored;
    }
    // The explicit length of 7 carries the embedded NUL into the string; without it the name would
    // end after "a".
    EXPECT_TRUE(isUnsafeArchiveEntryName(QString::fromUtf8("a\0b.txt", 7)));
}

TEST(ArchivePath, RecognisesFileSystemMetadataFiles)
{
    EXPECT_TRUE(isFileSystemMetadataPath(QStringLiteral("__MACOSX/contents.txt")));
    EXPECT_TRUE(isFileSystemMetadataPath(QStringLiteral("._contents.txt")));
    EXPECT_TRUE(isFileSystemMetadataPath(QStringLiteral("prompts/._learn.txt")));
    EXPECT_TRUE(isFileSystemMetadataPath(QStringLiteral("a/._b/c.txt")));
    // "__MACOSX" counts only as the first segment with something below it, while "._" counts at
    // the start of a segment at any depth.
    EXPECT_FALSE(isFileSystemMetadataPath(QStringLiteral("__MACOSX")));
    EXPECT_FALSE(isFileSystemMetadataPath(QStringLiteral("a/__MACOSX/b.txt")));
    EXPECT_FALSE(isFileSystemMetadataPath(QStringLiteral("a/b._c.txt")));
    EXPECT_TRUE(hasAppleDoubleSegment(QStringLiteral("x/._y")));
    EXPECT_FALSE(hasAppleDoubleSegment(QStringLiteral("__MACOSX/y")));
}
