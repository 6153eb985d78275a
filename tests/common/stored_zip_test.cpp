/*
 * Checks two independent things: that archives from buildStoredZip read back through ZipReader
 * unchanged and in order, and that artifactState2Digest gives fixed values whatever the order of
 * its entries.
 */
#include "common/artifact_state.h"
#include "common/stored_zip.h"
#include "common/zip_archive.h"
#include "support/qt_printers.h"
#include "support/raw_zip.h"

#include <gtest/gtest.h>

using namespace corvida;

TEST(StoredZip, EntriesReadBackInOrderWithTheirData)
{
    // Covers a name outside ASCII, an entry without data, and one of 70,000 bytes, more than a
    // 16-bit size could hold.
    const QByteArray zip = buildStoredZip({{QStringLiteral("0.zip"), QByteArray("first")},
                                           {QStringLiteral("sub/\u00e9t\u00e9.txt"), QByteArray()},
                                           {QStringLiteral("2.zip"), QByteArray(70'000, 'x')}});
    ZipReader reader = ZipReader::openBytes(zip);
    const QList<ZipEntryInfo> &entries = reader.entries();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].name, QStringLiteral("0.zip"));
    EXPECT_EQ(entries[1].name, QStringLiteral("sub/\u00e9t\u00e9.txt"));
    EXPECT_EQ(reader.read(entries[0]), QByteArray("first"));
    EXPECT_EQ(reader.read(entries[1]), QByteArray());
    EXPECT_EQ(reader.read(entries[2]), QByteArray(70'000, 'x'));
    for (const ZipEntryInfo &entry : entries) {
        // Method 0 means stored without compression in the ZIP format.
        EXPECT_EQ(entry.method, 0);
        EXPECT_TRUE(entry.isFile());
    }
    // An archive without entries is just the end-of-central-directory record, 22 bytes long.
    EXPECT_EQ(buildStoredZip({}).size(), 22);
}

TEST(StoredZip, StateDigestSortsPairsAndMatchesKnownValues)
{
    // With no entries, the part after the prefix is the SHA-256 of empty input.
    EXPECT_EQ(artifactState2Digest({}),
              QStringLiteral("artifact_state2_v1:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(artifactState2Digest({{QStringLiteral("student_kp:7:42:ch1"), QStringLiteral("abc")}}),
              QStringLiteral("artifact_state2_v1:02d3ee76bb6d80466cc8f6b3b3ab227342a4ee441822975713f1187c8b4f4602"));
    const ArtifactStateEntry a{QStringLiteral("a"), QStringLiteral("1")};
    const ArtifactStateEntry b{QStringLiteral("b"), QStringLiteral("2")};
    EXPECT_EQ(artifactState2Digest({a, b}), artifactState2Digest({b, a}));
    EXPECT_NE(artifactState2Digest({a, b}), artifactState2Digest({a}));
}
