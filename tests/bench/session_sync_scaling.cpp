// Session sync of N student artifacts from one device of a student through
// the in-process server to the student's fresh second device (A builds and
// uploads, B downloads and applies), for N = 1,000, 5,000 and 20,000,
// against a minimal HTTP/1.1 POST and GET of the same artifact bytes
// (raw_transfer.h). Goals: at most 40x the raw transfer at N = 5,000, and
// the cost per artifact flat as N grows: at 5,000 within 1.3x of that at
// 1,000, and at 20,000 within 1.3x of that at 5,000. (A run of 100 is not
// a baseline: its share of a run's fixed cost would flatter the growth.)
#include "raw_transfer.h"
#include "services/session_sync_fixture.h"

#include <QElapsedTimer>

#include <iostream>

using namespace corvida;
using namespace corvida::test;

namespace {

struct Measured {
    double syncMs = 0;
    double rawMs = 0;
};

// A tutoring exchange of ordinary length (~2 KB a message).
QString exchangeText(int scope)
{
    return QStringLiteral("Question %1: ").arg(scope)
        + QStringLiteral("Why does a fraction with a larger denominator name a smaller part of the whole? ")
              .repeated(24);
}

Measured syncOf(int count)
{
    SyncWorld world;
    SyncDevice a(world, world.student, QStringLiteral("a%1").arg(count));
    const qint64 course = a.course(world.course);
    a.db().transaction([&] {
        for (int i = 0; i < count; ++i) {
            a.addSession(course, QStringLiteral("k%1").arg(i, 5, 10, QLatin1Char('0')), QStringLiteral("s%1").arg(i),
                         exchangeText(i));
        }
    });
    SyncDevice b(world, world.student, QStringLiteral("b%1").arg(count));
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

    QByteArray bytes;
    const StudentKpArtifactManifest manifest = a.manifest();
    for (const StudentKpArtifactManifestItem &item : manifest.items) {
        bytes += a.store.readArtifactBytes(item, manifest.remoteUserId).value_or(QByteArray());
    }
    RawTransferServer raw;
    measured.rawMs = raw.bestRoundTripMs(bytes);
    std::cout << count << " artifacts (" << bytes.size() / 1024 << " KiB): sync " << measured.syncMs
              << " ms (A " << sendMs << " ms, B " << measured.syncMs - sendMs << " ms), raw POST+GET " << measured.rawMs << " ms, " << measured.syncMs / count
              << " ms per artifact" << std::endl;
    return measured;
}

} // namespace

TEST(SessionSyncScalingBenchmark, SyncCostsLittleMoreThanMovingTheBytesAndGrowsLinearly)
{
    syncOf(100); // warms up
    const Measured thousand = syncOf(1000);
    const Measured fiveThousand = syncOf(5000);
    const Measured twentyThousand = syncOf(20000);
    const auto perArtifact = [](const Measured &measured, int count) { return measured.syncMs / double(count); };
    reportBenchmarkRatio("session_sync_5000_vs_raw", fiveThousand.syncMs / fiveThousand.rawMs, 40.0);
    reportBenchmarkRatio("session_sync_per_artifact_5000_vs_1000",
                         perArtifact(fiveThousand, 5000) / perArtifact(thousand, 1000), 1.3);
    reportBenchmarkRatio("session_sync_per_artifact_20000_vs_5000",
                         perArtifact(twentyThousand, 20000) / perArtifact(fiveThousand, 5000), 1.3);
}
