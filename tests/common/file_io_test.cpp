/*
 * Checks that reads of a file or a device under a byte cap return the content when it fits and
 * throw StateError otherwise.
 */
#include "common/errors.h"
#include "common/file_io.h"

#include "support/raw_zip.h"
#include "support/test_env.h"

#include <QBuffer>

#include <gtest/gtest.h>

using namespace corvida;

TEST(FileIo, CourseTextsOverTheCapAreRefusedWithTheirSizes)
{
    constexpr quint64 kMiB = 1024 * 1024;
    const QString path = test::testRoot() + QStringLiteral("/contents.txt");
    test::writeBytes(path, QByteArray(int(2 * kMiB + 1), '\n'));
    EXPECT_EQ(readFileBytesWithin(path, 3 * kMiB).size(), qsizetype(2 * kMiB + 1));
    try {
        readFileBytesWithin(path, 2 * kMiB);
        ADD_FAILURE() << "read";
    } catch (const StateError &error) {
        // Sizes in the message are rounded up: 2 MiB plus one byte reads as 3 MiB, never as "2
        // MiB, at most 2 MiB".
        EXPECT_EQ(error.message(), path + QStringLiteral(" is too large (3 MiB, at most 2 MiB)."));
    }

    // A device without a size is cut off just past the cap.
    QByteArray endless(int(kMiB) + 10, 'x');
    QBuffer device(&endless);
    device.open(QIODevice::ReadOnly);
    EXPECT_THROW(readAllWithin(device, QStringLiteral("stream"), kMiB), StateError);
    EXPECT_LE(device.pos(), qint64(kMiB + 1));
}
