// Opening a 1 MiB zip whose central directory holds sixteen 64 KiB extra
// fields, against `unzip -l` listing the same file.
#include "common/zip_archive.h"

#include "support/raw_zip.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <vector>

using namespace corvida;
using namespace corvida::test;

namespace {

template <typename Fn>
double medianMicroseconds(int runs, Fn &&fn)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        fn();
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

TEST(ZipOpenBenchmark, LargeExtraFieldsOpenNearTheSpeedOfUnzipList)
{
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    if (unzip.isEmpty()) {
        GTEST_SKIP() << "unzip is not installed (scripts/install-deps.sh installs it)";
    }
    QList<RawZipEntry> entries;
    for (int i = 0; i < 16; ++i) {
        RawZipEntry entry = rawFile(QStringLiteral("entry%1.txt").arg(i), QByteArray(64, 'x'));
        entry.centralExtra = QByteArray(0xFFFF, '\0');
        entries.append(entry);
    }
    const QString path = testRoot() + QStringLiteral("/extra.zip");
    writeRawZip(path, entries);

    constexpr int kRuns = 31;
    std::size_t listed = 0;
    const double ours = medianMicroseconds(kRuns, [&] { listed = ZipReader::openFile(path).entries().size(); });
    ASSERT_EQ(listed, 16u);
    const double theirs = medianMicroseconds(kRuns, [&] {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(unzip, {QStringLiteral("-l"), path});
        process.waitForFinished();
    });
    const double ratio = ours / theirs;
    std::cout << "open: " << ours << " us, unzip -l: " << theirs << " us\n";
    reportBenchmarkRatio("zip_open", ratio, 2.0);
}
