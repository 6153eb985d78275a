/*
 * Checks that a write replaces the whole target or leaves it as it was, by reading the file back
 * after good writes and after a writer callback that throws halfway.
 */
#include "common/atomic_file.h"
#include "common/errors.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace corvida;

namespace {
QByteArray readAll(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened distinct from an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}
} // namespace

TEST(AtomicFile, WritesWholeFileAndCreatesParents)
{
    const QString path = test::testRoot() + QStringLiteral("/a/b/c.json");
    writeFileAtomically(path, QByteArray("first"));
    EXPECT_EQ(readAll(path), QByteArray("first"));
    writeFileAtomically(path, QByteArray("second"));
    EXPECT_EQ(readAll(path), QByteArray("second"));
}

TEST(AtomicFile, FailedWriteLeavesOldFileIntactAndNoTemporaryBehind)
{
    const QString path = test::testRoot() + QStringLiteral("/manifest.json");
    writeFileAtomically(path, QByteArray("old content"));

    // The callback throws after some bytes have gone to the device, and its exception must reach
    // the caller.
    EXPECT_THROW(writeFileAtomically(path,
                                     [](QIODevice &device) {
                                         device.write("partial new con");
                                         throw CorvidaError(QStringLiteral("disk full"));
                                     }),
                 CorvidaError);
    EXPECT_EQ(readAll(path), QByteArray("old content"));
    // Expects the target to be the only file listed, so the test root must hold no others.
    EXPECT_EQ(QDir(test::testRoot()).entryList(QDir::Files), QStringList{QStringLiteral("manifest.json")});
}

TEST(AtomicFile, UnwritableTargetReportsPath)
{
    // A folder already at the target path makes the write fail.
    const QString folder = test::testRoot() + QStringLiteral("/is-a-folder");
    QDir().mkpath(folder);
    try {
        writeFileAtomically(folder, QByteArray("x"));
        FAIL() << "expected an error";
    } catch (const CorvidaError &e) {
        EXPECT_TRUE(e.message().contains(folder)) << e.message().toStdString();
    }
}
