// A 200 MiB course bundle uploaded to and downloaded from the in-process
// server by a streaming client: each direction should take at most twice
// as long as copying the file on disk, and the process (client and server
// together) should grow its peak resident memory by less than 64 MiB.
#include "common/zip_archive.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <fstream>
#include <iostream>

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
    const test::SeededAccount teacher = server.seedAccount(QStringLiteral("ada"), server::Role::Teacher);
    const qint64 course = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Large")});
    const std::string token = "Bearer " + teacher.accessToken.toStdString();
    const QString source = test::testRoot() + QStringLiteral("/bundle.zip");
    writeBundle(source);
    const qint64 size = QFileInfo(source).size();

    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(QFile::copy(source, test::testRoot() + QStringLiteral("/copy.zip")));
    const qint64 copyMs = std::max<qint64>(timer.elapsed(), 1);

    const qint64 peakBefore = peakResidentBytes();
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(600);
    client.set_write_timeout(600);
    const auto slot = client.Post("/api/teacher/courses/" + std::to_string(course) + "/bundles",
                                  {{"Authorization", token}}, "{}", "application/json");
    ASSERT_TRUE(slot && slot->status == 200);
    const qint64 bundleId = Json::parse(slot->body).at("bundle_id").get<qint64>();

    timer.restart();
    auto file = std::make_shared<QFile>(source);
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    const httplib::MultipartFormDataProviderItems parts = {
        {"bundle",
         [file, buffer = QByteArray(256 * 1024, Qt::Uninitialized)](std::size_t, httplib::DataSink &sink) mutable {
             const qint64 read = file->read(buffer.data(), buffer.size());
             if (read > 0) {
                 return sink.write(buffer.constData(), std::size_t(read));
             }
             sink.done();
             return read == 0;
         },
         "bundle.zip", "application/octet-stream"}};
    const auto uploaded = client.Post("/api/bundles/upload?course_name=Large&bundle_id=" + std::to_string(bundleId),
                                      {{"Authorization", token}}, {}, parts);
    const qint64 uploadMs = timer.elapsed();
    ASSERT_TRUE(uploaded) << httplib::to_string(uploaded.error());
    ASSERT_EQ(uploaded->status, 200) << uploaded->body;
    const Json answer = Json::parse(uploaded->body);
    ASSERT_EQ(answer.at("size_bytes").get<qint64>(), size);

    timer.restart();
    QFile target(test::testRoot() + QStringLiteral("/downloaded.zip"));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    qint64 received = 0;
    const auto downloaded = client.Get(
        "/api/bundles/download?bundle_version_id=" + std::to_string(answer.at("bundle_version_id").get<qint64>()),
        {{"Authorization", token}}, [&](const char *data, std::size_t length) {
            received += qint64(length);
            return target.write(data, qint64(length)) == qint64(length);
        });
    target.close();
    const qint64 downloadMs = timer.elapsed();
    ASSERT_TRUE(downloaded && downloaded->status == 200);
    ASSERT_EQ(received, size);

    const qint64 growth = peakResidentBytes() - peakBefore;
    std::cout << "bundle " << size / kMiB << " MiB: disk copy " << copyMs << " ms, upload " << uploadMs
              << " ms, download " << downloadMs << " ms, peak memory growth " << growth / kMiB << " MiB\n";
    EXPECT_LT(growth, 64 * kMiB);
    test::reportBenchmarkRatio("bundle_transfer", double(std::max(uploadMs, downloadMs)) / double(copyMs), 2.0);
}
