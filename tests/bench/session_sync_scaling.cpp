// Session sync of N student artifacts from one device of a student through
// the in-process server to the student's fresh second device (A builds and
// uploads, B downloads and applies: each device's first sync, as a student
// meets it), for N = 500, 1,000, 5,000 and 20,000.
// Goals:
// - at N = 5,000 at most 1.5x the floor of the same work, taken back to
//   back with it (required_work_floor.h): A reads each artifact's file and
//   hashes it and sends them in batches over one keep-alive connection, the
//   server hashes each and writes it to a file of its own, and B fetches
//   them all, hashes each and writes them to one pack and its manifest;
// - the cost per artifact flat as N grows: at 5,000 within 1.3x of that at
//   1,000, and at 20,000 within 1.3x of that at 5,000. (A run of 100 is not
//   a baseline: its share of a run's fixed cost would flatter the growth.)
// Each ratio is the median of the rounds' own ratios, every round timing
// both of its sides back to back, so that load on a shared machine bears
// on both alike. A raw POST and GET of the same bytes is printed beside.
#include "raw_transfer.h"
#include "required_work_floor.h"
#include "services/session_sync_fixture.h"

#include <QElapsedTimer>

#include <iostream>

using namespace corvida;
using namespace corvida::test;

namespace {

constexpr int kRounds = 3;
// As many artifacts as one upload of the session sync carries.
constexpr int kFloorBatch = 16;

struct Measured {
    double syncMs = 0;
    double floorMs = 0;
    double rawMs = 0;
};

// A tutoring exchange of ordinary length (~2 KB a message).
QString exchangeText(int scope)
{
    return QStringLiteral("Question %1: ").arg(scope)
        + QStringLiteral("Why does a fraction with a larger denominator name a smaller part of the whole? ")
              .repeated(24);
}

// The floor of moving `artifacts` from A's files to B's pack, in ms.
double floorMs(const std::vector<QByteArray> &artifacts, const QString &folder)
{
    const std::string a = (folder + QStringLiteral("/a")).toStdString();
    const std::string b = (folder + QStringLiteral("/b")).toStdString();
    const QString server = folder + QStringLiteral("/server");
    for (const QString &made : {QString::fromStdString(a), QString::fromStdString(b), server}) {
        EXPECT_TRUE(QDir().mkpath(made));
    }
    qsizetype total = 0;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
        names.push_back(std::to_string(i) + ".zip");
        EXPECT_TRUE(floorwork::writeFile(a + '/' + names.back(), artifacts[i].constData(),
                                         std::size_t(artifacts[i].size())));
        total += artifacts[i].size();
    }
    // One connection carries both devices' requests: the floor's server
    // serves one connection at a time.
    RequiredWorkServer serverSide(server);
    RequiredWorkClient device(serverSide.port());
    serverSide.warmFor(total);
    device.warmFor(total);
    RequiredWorkClient &deviceA = device;
    RequiredWorkClient &deviceB = device;
    QByteArray pack;
    rawhttp::warm(pack, total);
    std::string manifest;

    QElapsedTimer timer;
    timer.start();
    for (std::size_t start = 0; start < names.size(); start += kFloorBatch) {
        deviceA.startBatch();
        for (std::size_t i = start; i < std::min(names.size(), start + kFloorBatch); ++i) {
            EXPECT_TRUE(deviceA.addFile(names[i], a + '/' + names[i]));
        }
        EXPECT_TRUE(deviceA.send());
    }
    pack.resize(0);
    EXPECT_TRUE(deviceB.fetch(names, [&](const std::string &name, const char *data, std::size_t size) {
        pack.append(data, qsizetype(size));
        manifest += name + ' ' + std::to_string(size) + '\n';
    }));
    EXPECT_TRUE(floorwork::writeFile(b + "/pack", pack.constData(), std::size_t(pack.size())));
    EXPECT_TRUE(floorwork::writeFile(b + "/manifest", manifest.data(), manifest.size()));
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    QDir(folder).removeRecursively();
    return ms;
}

Measured syncOf(int count, bool withFloor = true)
{
    SyncWorld world;
    const QString tag = QStringLiteral("%1-%2").arg(count).arg(QDateTime::currentMSecsSinceEpoch());
    SyncDevice a(world, world.student, QStringLiteral("a") + tag);
    const qint64 course = a.course(world.course);
    a.db().transaction([&] {
        for (int i = 0; i < count; ++i) {
            a.addSession(course, QStringLiteral("k%1").arg(i, 5, 10, QLatin1Char('0')), QStringLiteral("s%1").arg(i),
                         exchangeText(i));
        }
    });
    SyncDevice b(world, world.student, QStringLiteral("b") + tag);
    b.course(world.course);

    QElapsedTimer timer;
    timer.start();
    const SyncRunStats sent = a.syncNow();
    const double sendMs = double(timer.nsecsElapsed()) / 1e6;
    const SyncRunStats received = b.syncNow();
    Measured measured;
    measured.syncMs = double(timer.nsecsElapsed()) / 1e6;
    EXPECT_EQ(sent.uploadedCount(), count);
    EXPECT_EQ(received.downloadedCount(), count);
    EXPECT_EQ(b.sessionRows(), count);

    std::vector<QByteArray> artifacts;
    QByteArray bytes;
    const StudentKpArtifactManifest manifest = a.manifest();
    for (const StudentKpArtifactManifestItem &item : manifest.items) {
        artifacts.push_back(a.store.readArtifactBytes(item, manifest.remoteUserId).value_or(QByteArray()));
        bytes += artifacts.back();
    }
    if (withFloor) {
        measured.floorMs = floorMs(artifacts, testRoot() + QStringLiteral("/floor") + tag);
    }
    RawTransferServer raw;
    measured.rawMs = raw.bestRoundTripMs(bytes);
    std::cout << count << " artifacts (" << bytes.size() / 1024 << " KiB): first syncs " << measured.syncMs
              << " ms (A " << sendMs << " ms, B " << measured.syncMs - sendMs << " ms), floor " << measured.floorMs
              << " ms, raw POST+GET " << measured.rawMs << " ms, " << measured.syncMs / count << " ms per artifact"
              << std::endl;
    return measured;
}

} // namespace

TEST(SessionSyncScalingBenchmark, SyncCostsLittleMoreThanItsFloorAndGrowsLinearly)
{
    syncOf(100, false); // warms up
    std::vector<double> vsFloor, growth5000, growth20000;
    Measured fiveThousand;
    for (int round = 0; round < kRounds; ++round) {
        syncOf(500, false); // printed: a small first sync as a student meets it
        const Measured thousand = syncOf(1000, false);
        fiveThousand = syncOf(5000);
        vsFloor.push_back(fiveThousand.syncMs / fiveThousand.floorMs);
        growth5000.push_back((fiveThousand.syncMs / 5000) / (thousand.syncMs / 1000));
    }
    // The largest run once, against the 5,000 run just before it.
    const Measured twentyThousand = syncOf(20000, false);
    growth20000.push_back((twentyThousand.syncMs / 20000) / (fiveThousand.syncMs / 5000));
    reportBenchmarkRatio("session_sync_5000_vs_floor", benchmarkMedian(vsFloor), 1.5);
    reportBenchmarkRatio("session_sync_per_artifact_5000_vs_1000", benchmarkMedian(growth5000), 1.3);
    reportBenchmarkRatio("session_sync_per_artifact_20000_vs_5000", benchmarkMedian(growth20000), 1.3);
}
