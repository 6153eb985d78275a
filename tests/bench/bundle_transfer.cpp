// A 200 MiB course bundle uploaded to and downloaded from the in-process
// server by the application's own client: each direction should take at most twice
// as long as copying the file on disk, and the process (client and server
// together) should grow its peak resident memory by less than 64 MiB.
// Three rounds of copy, upload and download, compared by their medians: one
// copy on this kind of machine may take four times as long as the next.
#include "common/zip_archive.h"
#include "services/client/marketplace_api_service.h"
#include "support/first_party_test_support.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <vector>

using namespace corvida;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kEntries = 200; // of 1 MiB each, stored

// Peak resident set size of this process so far, in bytes.
qint64 peakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return 0;
}

void writeBundle(const QString &path)
{
    ZipWriter writer = ZipWriter::toFile(path);
    QByteArray piece(kMiB, Qt::Uninitialized);
    ZipEntryOptions stored;
    stored.level = 0;
    for (int i = 0; i < kEntries; ++i) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(piece.data()), piece.size() / 4);
        writer.addFile(QStringLiteral("kp/%1.bin").arg(i), piece, stored);
    }
    writer.finish();
}

} // namespace

TEST(BundleTransferBenchmark, TwoHundredMebibytesUpAndDown)
{
    test::TestServer server;
    test::SignedInStore teacher = test::signInTestAccount(server, QStringLiteral("ada"), server::Role::Teacher);
    const qint64 course = server.seedCourse(teacher.account.userId, {.subject = QStringLiteral("Large")});
    const QString source = test::testRoot() + QStringLiteral("/bundle.zip");
    writeBundle(source);
    const qint64 size = QFileInfo(source).size();

    const qint64 peakBefore = peakResidentBytes();
    const MarketplaceApiService api(teacher.storage.service, {.baseUrl = server.baseUrl()});
    const qint64 bundleId = test::run(api.ensureBundle(course, QStringLiteral("Large"))).bundleId;

    constexpr int kRounds = 3;
    std::vector<double> copies;
    std::vector<double> uploads;
    std::vector<double> downloads;
    QElapsedTimer timer;
    for (int round = 0; round < kRounds; ++round) {
        const QString copy = test::testRoot() + QStringLiteral("/copy.zip");
        const QString target = test::testRoot() + QStringLiteral("/downloaded.zip");
        QFile::remove(copy);
        QFile::remove(target);

        timer.start();
        ASSERT_TRUE(QFile::copy(source, copy));
        copies.push_back(double(std::max<qint64>(timer.elapsed(), 1)));

        timer.restart();
        const Json answer = test::run(api.uploadBundle(source, bundleId, QStringLiteral("Large")));
        uploads.push_back(double(timer.elapsed()));
        ASSERT_EQ(answer.at("size_bytes").get<qint64>(), size);

        timer.restart();
        test::run(api.downloadBundleToFile(answer.at("bundle_version_id").get<qint64>(), target));
        downloads.push_back(double(timer.elapsed()));
        ASSERT_EQ(QFileInfo(target).size(), size);
    }
    const double copyMs = test::benchmarkMedian(copies);
    const double uploadMs = test::benchmarkMedian(uploads);
    const double downloadMs = test::benchmarkMedian(downloads);

    const qint64 growth = peakResidentBytes() - peakBefore;
    std::cout << "bundle " << size / kMiB << " MiB, medians of " << kRounds << ": disk copy " << copyMs
              << " ms, upload " << uploadMs << " ms, download " << downloadMs << " ms; peak memory growth "
              << growth / kMiB << " MiB\n";
    EXPECT_LT(growth, 64 * kMiB);
    test::reportBenchmarkRatio("bundle_transfer", std::max(uploadMs, downloadMs) / copyMs, 2.0);
}
