// Opening a 1 MiB zip whose central directory holds sixteen 64 KiB extra
// fields, against reading the same file's bytes whole in the same process:
// the central directory is nearly all of the file, so an open that skips the
// extra fields costs about one read of it. (A minizip listing, which walks
// each extra field a few bytes at a time, takes over a second here.)
#include "common/zip_archive.h"

#include "support/raw_zip.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <vector>

using namespace corvida;
using namespace corvida::test;

namespace {

double microsecondsOf(const std::function<void()> &fn)
{
    QElapsedTimer timer;
    timer.start();
    fn();
    return static_cast<double>(timer.nsecsElapsed()) / 1000.0;
}

} // namespace

TEST(ZipOpenBenchmark, LargeExtraFieldsOpenAtTheSpeedOfReadingTheFile)
{
    QList<RawZipEntry> entries;
    for (int i = 0; i < 16; ++i) {
        RawZipEntry entry = rawFile(QStringLiteral("entry%1.txt").arg(i), QByteArray(64, 'x'));
        entry.centralExtra = QByteArray(0xFFFF, '\0');
        entries.append(entry);
    }
    const QString path = testRoot() + QStringLiteral("/extra.zip");
    writeRawZip(path, entries);

    // Interleaved, so that a busy moment of the machine weighs on both.
    constexpr int kRuns = 31;
    std::vector<double> ours;
    std::vector<double> reading;
    for (int i = 0; i < kRuns; ++i) {
        ours.push_back(microsecondsOf([&] { ASSERT_EQ(ZipReader::openFile(path).entries().size(), 16u); }));
        reading.push_back(microsecondsOf([&] {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            ASSERT_GT(file.readAll().size(), 16 * 0xFFFF);
        }));
    }
    const double openUs = test::benchmarkMedian(ours);
    const double readUs = test::benchmarkMedian(reading);
    std::cout << "open: " << openUs << " us, reading the file: " << readUs << " us (medians of " << kRuns << ")\n";
    reportBenchmarkRatio("zip_open", openUs / readUs, 2.0);
}
