// Artifact sync against the in-process server.
// 1. 1,000 artifacts of 16 KiB: batch uploads (as large as the server takes)
//    plus one batch download should take at most a fifth of the time of
//    moving them one by one, and at most 1.5x the floor of the same work
//    (required_work_floor.h: the same batches over one keep-alive
//    connection, each artifact hashed, written to a file of its own and
//    recorded in an index on the server, read back and hashed on the
//    client). Each round times the
//    three back to back; the median of the rounds' ratios judges. Like
//    the server, the floor holds an earlier version of every artifact, so
//    each round replaces what it stores. A raw POST and GET of the bytes is
//    printed beside them.
// 2. A student with 20,000 stored artifacts: the state list, the state
//    digest and the teacher's list, printed beside a raw GET of the list's
//    bytes on a bare server; no goal yet. They come from the table; the files
//    are not read, so the rows are seeded without files.
#include "common/hashing.h"
#include "raw_transfer.h"
#include "required_work_floor.h"
#include "server/artifact_fixture.h"
#include "server/artifact_store.h"
#include "services/client/artifact_sync_api_service.h"
#include "support/protected_store_doubles.h"
#include "support/test_env.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <iostream>

using namespace corvida;

namespace {

constexpr int kArtifacts = 1000;
constexpr int kArtifactBytes = 16 * 1024;
constexpr int kListed = 20000;
constexpr int kRounds = 7;
// The parts of one upload the server takes, less the manifest, rounded down.
constexpr std::size_t kPerBatch = 64;

double elapsedMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

ArtifactSyncApiService clientOf(const test::TestServer &server, const test::SeededAccount &account)
{
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    storage.service->writeAuthTokens(account.accessToken, account.refreshToken);
    return ArtifactSyncApiService(storage.service, {.baseUrl = server.baseUrl()});
}

std::vector<PendingArtifactUpload> freshVersions(const test::ArtifactCourse &t)
{
    std::vector<PendingArtifactUpload> uploads;
    for (int i = 0; i < kArtifacts; ++i) {
        const QByteArray bytes = randomBytes(kArtifactBytes);
        uploads.push_back({t.kpId(QString::number(i)), sha256Hex(bytes), bytes, QString(), true});
    }
    return uploads;
}

// The best of a few runs of one request, in milliseconds.
double bestRequestMs(const test::TestServer &server, const std::string &path, const QString &token,
                     std::size_t *bodyBytes)
{
    httplib::Client client("127.0.0.1", server.port());
    client.set_tcp_nodelay(true);
    const httplib::Headers headers{{"Authorization", "Bearer " + token.toStdString()}};
    double best = std::numeric_limits<double>::max();
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        const auto answer = client.Get(path, headers);
        const double elapsed = double(timer.nsecsElapsed()) / 1e6;
        EXPECT_TRUE(answer && answer->status == 200);
        *bodyBytes = answer ? answer->body.size() : 0;
        best = std::min(best, elapsed);
    }
    return best;
}

} // namespace

TEST(ArtifactSyncBenchmark, BatchesMoveAThousandArtifactsInAFifthOfTheTime)
{
    test::ArtifactCourse t;
    const ArtifactSyncApiService student = clientOf(t.server, t.student);
    QStringList ids;
    for (int i = 0; i < kArtifacts; ++i) {
        ids.append(t.kpId(QString::number(i)));
    }
    test::RawTransferServer raw;
    const QString floorFolder = test::testRoot() + QStringLiteral("/floor");
    ASSERT_TRUE(QDir().mkpath(floorFolder));
    test::RequiredWorkServer floorServer(floorFolder);
    test::RequiredWorkClient floorClient(floorServer.port());
    floorServer.warmFor(qsizetype(kArtifacts) * kArtifactBytes);
    floorClient.warmFor(qsizetype(kArtifacts) * kArtifactBytes);
    std::vector<std::string> floorNames;
    for (int i = 0; i < kArtifacts; ++i) {
        floorNames.push_back(std::to_string(i));
    }
    // The floor's earlier versions, as the server holds the singles' ones.
    for (std::size_t start = 0; start < floorNames.size(); start += kPerBatch) {
        floorClient.startBatch();
        const QByteArray earlier = randomBytes(kArtifactBytes);
        for (std::size_t i = start; i < std::min(floorNames.size(), start + kPerBatch); ++i) {
            floorClient.add(floorNames[i], earlier.constData(), std::size_t(earlier.size()));
        }
        ASSERT_TRUE(floorClient.send());
    }

    // Every round moves fresh versions, so no upload finds its bytes
    // already stored.
    std::vector<double> singlyMs, singleUploadsMs, batchMs, batchUploadsMs, rawMs, floorMs;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<PendingArtifactUpload> singles = freshVersions(t);
        QElapsedTimer timer;
        timer.start();
        for (const PendingArtifactUpload &upload : singles) {
            test::run(student.uploadArtifact(upload.artifactId, upload.sha256, upload.bytes, upload.baseSha256,
                                             upload.overwriteServer));
        }
        singleUploadsMs.push_back(elapsedMs(timer));
        for (const QString &id : ids) {
            test::run(student.downloadArtifact(id));
        }
        singlyMs.push_back(elapsedMs(timer));

        const std::vector<PendingArtifactUpload> batch = freshVersions(t);
        timer.restart();
        for (std::size_t start = 0; start < batch.size(); start += kPerBatch) {
            floorClient.startBatch();
            for (std::size_t i = start; i < std::min(batch.size(), start + kPerBatch); ++i) {
                floorClient.add(floorNames[i], batch[i].bytes.constData(), std::size_t(batch[i].bytes.size()));
            }
            ASSERT_TRUE(floorClient.send());
        }
        std::size_t floorFetched = 0;
        ASSERT_TRUE(floorClient.fetch(floorNames, [&](const std::string &, const char *, std::size_t) { ++floorFetched; }));
        floorMs.push_back(elapsedMs(timer));
        ASSERT_EQ(floorFetched, std::size_t(kArtifacts));

        // In batches the server takes: it caps the parts of one upload.
        timer.restart();
        for (std::size_t start = 0; start < batch.size(); start += kPerBatch) {
            const auto from = batch.begin() + std::ptrdiff_t(start);
            test::run(student.uploadArtifactBatch(
                {from, from + std::ptrdiff_t(std::min(kPerBatch, batch.size() - start))}));
        }
        batchUploadsMs.push_back(elapsedMs(timer));
        const std::vector<DownloadedArtifact> downloaded = test::run(student.downloadArtifactBatch(ids));
        batchMs.push_back(elapsedMs(timer));

        ASSERT_EQ(downloaded.size(), std::size_t(kArtifacts));
        for (int i = 0; i < kArtifacts; ++i) {
            ASSERT_EQ(downloaded[std::size_t(i)].artifactId, ids[i]);
            ASSERT_EQ(downloaded[std::size_t(i)].bytes, batch[std::size_t(i)].bytes) << ids[i].toStdString();
        }
        QByteArray allBytes;
        for (const PendingArtifactUpload &upload : batch) {
            allBytes += upload.bytes;
        }
        rawMs.push_back(raw.bestRoundTripMs(allBytes, 1));
    }

    std::cout << kArtifacts << " artifacts of " << kArtifactBytes / 1024 << " KiB up and down (median of " << kRounds
              << " rounds): singly " << test::benchmarkMedian(singlyMs) << " ms (uploads " << test::benchmarkMedian(singleUploadsMs)
              << " ms), batched " << test::benchmarkMedian(batchMs) << " ms (uploads " << test::benchmarkMedian(batchUploadsMs) << " ms, "
              << test::benchmarkMedian(batchMs) / test::benchmarkMedian(singlyMs) << " of singly)\n"
              << "required-work floor: " << test::benchmarkMedian(floorMs) << " ms; raw POST+GET of the same bytes: "
              << test::benchmarkMedian(rawMs) << " ms\n";
    std::vector<double> fifths;
    for (const double singly : singlyMs) {
        fifths.push_back(singly / 5);
    }
    test::reportBenchmarkRatio("artifact_sync_batch_vs_singly", test::benchmarkMedianRatio(batchMs, fifths), 1.0);
    test::reportBenchmarkRatio("artifact_sync_batch_vs_floor", test::benchmarkMedianRatio(batchMs, floorMs), 1.5);
}

TEST(ArtifactSyncBenchmark, StateListAndDigestOfTwentyThousandArtifacts)
{
    test::ArtifactCourse t;
    t.server.database().transact([&](server::ServerDatabase &db) {
        std::vector<server::ArtifactsCompanion> rows;
        rows.reserve(kListed);
        for (int i = 0; i < kListed; ++i) {
            const QString id = t.kpId(QStringLiteral("%1.%2").arg(i / 100).arg(i % 100));
            const QString sha = sha256Hex(id);
            rows.push_back({.artifactId = id,
                            .artifactClass = QStringLiteral("student_kp"),
                            .ownerUserId = t.student.userId,
                            .courseId = t.course,
                            .studentUserId = t.student.userId,
                            .kpKey = id.section(QLatin1Char(':'), 3),
                            .sha256 = sha,
                            .sizeBytes = kArtifactBytes,
                            .lastModified = QStringLiteral("2027-01-15T08:00:00.000Z"),
                            .file = server::artifactRelativePath(t.student.userId, id, sha)});
        }
        db.table<server::Artifacts>().insertAll(rows);
    });
    std::size_t listBytes = 0;
    std::size_t digestBytes = 0;
    std::size_t teacherListBytes = 0;
    const double listMs = bestRequestMs(t.server, "/api/artifacts/sync/state1", t.student.accessToken, &listBytes);
    const double digestMs = bestRequestMs(t.server, "/api/artifacts/sync/state2", t.student.accessToken, &digestBytes);
    const double teacherListMs = bestRequestMs(t.server, "/api/artifacts/sync/state1?artifact_class=student_kp",
                                               t.teacher.accessToken, &teacherListBytes);
    test::RawTransferServer raw;
    const double rawMs = raw.bestFetchMs(QByteArray(qsizetype(listBytes), 'x'));

    const ArtifactState1Result listed = test::run(clientOf(t.server, t.student).getState1());
    EXPECT_EQ(listed.items.size(), std::size_t(kListed));
    std::cout << kListed << " artifacts: state1 " << listMs << " ms (" << listBytes / 1024 << " KiB), state2 "
              << digestMs << " ms, teacher's state1 " << teacherListMs << " ms; raw GET of the list's bytes " << rawMs
              << " ms\n";
}
