// A 200 MiB course bundle uploaded to and downloaded from the in-process
// server by the application's own client: each direction should take at
// most twice as long as the cheapest honest transfer of the same bytes (a
// minimal HTTP/1.1 POST or GET on loopback, raw_transfer.h), and the process
// (client and server together) should grow its peak resident memory by less
// than 64 MiB while it uploads and downloads. Three rounds, each side in
// turns, compared by their medians.
#include "raw_transfer.h"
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
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

using namespace corvida;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kEntries = 200; // of 1 MiB each, stored

// A field of /proc/self/status given in kB ("VmHWM:", "VmRSS:"), in bytes.
qint64 statusBytes(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stoll(line.substr(std::strlen(field))) * 1024;
        }
    }
    return 0;
}

// Starts a new peak at the present resident size (the baseline's buffers
// are given back before the measured transfers); returns that size.
qint64 restartPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusBytes("VmRSS:");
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

    QFile sourceFile(source);
    ASSERT_TRUE(sourceFile.open(QIODevice::ReadOnly));
    const QByteArray bytes = sourceFile.readAll();
    sourceFile.close();

    const MarketplaceApiService api(teacher.storage.service, {.baseUrl = server.baseUrl()});
    const qint64 bundleId = test::run(api.ensureBundle(course, QStringLiteral("Large"))).bundleId;

    constexpr int kRounds = 3;
    std::vector<double> rawPosts;
    std::vector<double> rawGets;
    std::vector<double> uploads;
    std::vector<double> downloads;
    qint64 growth = 0;
    QElapsedTimer timer;
    for (int round = 0; round < kRounds; ++round) {
        const QString target = test::testRoot() + QStringLiteral("/downloaded.zip");
        QFile::remove(target);
        {
            test::RawTransferServer raw;
            const test::RawTransferServer::RoundTrip times = raw.roundTrip(bytes);
            ASSERT_GE(times.totalMs(), 0);
            rawPosts.push_back(times.postMs);
            rawGets.push_back(times.getMs);
        }

        const qint64 residentBefore = restartPeak();
        timer.start();
        const Json answer = test::run(api.uploadBundle(source, bundleId, QStringLiteral("Large")));
        uploads.push_back(double(timer.nsecsElapsed()) / 1e6);
        ASSERT_EQ(answer.at("size_bytes").get<qint64>(), size);

        timer.restart();
        test::run(api.downloadBundleToFile(answer.at("bundle_version_id").get<qint64>(), target));
        downloads.push_back(double(timer.nsecsElapsed()) / 1e6);
        ASSERT_EQ(QFileInfo(target).size(), size);
        growth = std::max(growth, statusBytes("VmHWM:") - residentBefore);
    }
    const double rawPostMs = test::benchmarkMedian(rawPosts);
    const double rawGetMs = test::benchmarkMedian(rawGets);
    const double uploadMs = test::benchmarkMedian(uploads);
    const double downloadMs = test::benchmarkMedian(downloads);

    std::cout << "bundle " << size / kMiB << " MiB, medians of " << kRounds << ": upload " << uploadMs
              << " ms (raw POST " << rawPostMs << " ms), download " << downloadMs << " ms (raw GET " << rawGetMs
              << " ms); peak memory growth " << growth / kMiB << " MiB\n";
    EXPECT_LT(growth, 64 * kMiB);
    test::reportBenchmarkRatio("bundle_transfer", std::max(uploadMs / rawPostMs, downloadMs / rawGetMs), 2.0);
}
