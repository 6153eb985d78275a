// The session sync's manifest against our own server in-process: a long
// upload writes it only now and then, so a run that dies between two writes
// must leave nothing the next run cannot put right.

#include "session_sync_fixture.h"

#include <QFile>

using namespace corvida;
using namespace corvida::test;

namespace {

// Thrown from the progress callback to stop a run mid-upload.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
};

class SessionSyncManifest : public ::testing::Test {
protected:
    SyncWorld world;
    SyncDevice a{world, world.student, QStringLiteral("a")};
    qint64 course = a.course(world.course);
    qint64 remote = world.student.userId;

    static constexpr int kScopes = 80; // five upload batches of 16
    static constexpr int kBatchSize = 16;

    static QString keyOf(int i) { return QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')); }
    QString idOf(int i) const { return artifactIdOf(remote, world.course, keyOf(i)); }
    QString manifestFile() const { return a.folder() + QStringLiteral("/store/%1/manifest.json").arg(remote); }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    std::map<QString, QString> serverHashes()
    {
        std::map<QString, QString> hashes;
        for (const ArtifactState1Item &item :
             run(a.api->getState1({.artifactClass = QStringLiteral("student_kp")})).items) {
            hashes[item.artifactId] = item.sha256;
        }
        return hashes;
    }

    // Runs a sync that stops once `batches` upload batches have been
    // answered, and leaves the manifest file as it was on disk at that
    // moment: what a process killed there would leave (the run's own
    // clean-up after a failure never happens). Batches already on their way
    // then still reach the server, as they may from a killed process.
    // Returns how many batches the server took.
    int syncDyingAfter(int batches)
    {
        QByteArray onDisk;
        const auto onProgress = [&](const SyncProgress &p) {
            if (p.message == QLatin1String("Uploading student artifacts...") && p.done == kBatchSize * batches) {
                onDisk = readFile(manifestFile());
                throw Stopped();
            }
        };
        const int before = world.requests("POST", "/api/artifacts/upload-batch");
        EXPECT_THROW(a.syncNow(onProgress), Stopped);
        EXPECT_FALSE(onDisk.isEmpty());
        writeFile(manifestFile(), onDisk);
        return world.requests("POST", "/api/artifacts/upload-batch") - before;
    }

    // Every scope's artifact is on the server as this device has it, and
    // the manifest records each as in step with that copy.
    void expectAllInStep()
    {
        const std::map<QString, QString> server = serverHashes();
        const StudentKpArtifactManifest manifest = a.manifest();
        for (int i = 0; i < kScopes; ++i) {
            const StudentKpArtifactManifestItem item = manifest.items.value(idOf(i));
            ASSERT_TRUE(server.count(idOf(i))) << idOf(i).toStdString();
            EXPECT_EQ(item.sha256, server.at(idOf(i))) << idOf(i).toStdString();
            EXPECT_EQ(item.baseSha256, item.sha256) << idOf(i).toStdString();
        }
    }

    // A second device of the student gets every scope with exactly the
    // sessions it names.
    void expectSecondDeviceSees(const std::function<QStringList(int)> &sessions)
    {
        SyncDevice b(world, world.student, QStringLiteral("b"));
        const qint64 bCourse = b.course(world.course);
        EXPECT_EQ(b.syncNow().downloadedCount(), kScopes);
        for (int i = 0; i < kScopes; ++i) {
            EXPECT_EQ(b.sessionsOf(bCourse, keyOf(i)), sessions(i)) << keyOf(i).toStdString();
        }
    }
};

// New scopes: the first run dies after two of its five batches are
// answered, before its one manifest write.
TEST_F(SessionSyncManifest, FirstUploadsCutShortBetweenWritesAreTakenAsInStepByTheNextRun)
{
    for (int i = 0; i < kScopes; ++i) {
        a.addSession(course, keyOf(i), QStringLiteral("s%1").arg(i));
    }
    const int sent = syncDyingAfter(2);
    ASSERT_GE(sent, 2);
    ASSERT_LT(sent * kBatchSize, kScopes) << "the cut must leave something unsent";
    EXPECT_EQ(serverHashes().size(), std::size_t(sent * kBatchSize));

    // Only what the server never got goes up again.
    const int unsent = kScopes - sent * kBatchSize;
    EXPECT_EQ(a.syncNow().uploadedCount(), unsent);
    EXPECT_EQ(world.requests("POST", "/api/artifacts/upload-batch"), sent + (unsent + kBatchSize - 1) / kBatchSize);
    EXPECT_EQ(a.sessionRows(), kScopes);
    expectAllInStep();

    // A later change of a scope sent before the cut is an ordinary upload,
    // not a conflict.
    a.addSession(course, keyOf(0), QStringLiteral("later"));
    EXPECT_EQ(a.syncNow().uploadedCount(), 1);
    expectAllInStep();
    expectSecondDeviceSees([](int i) {
        return i == 0 ? QStringList{QStringLiteral("later"), QStringLiteral("s0")} : QStringList{QStringLiteral("s%1").arg(i)};
    });
}

// Changed scopes already on the server: the manifest on disk still names
// the old copies as their base when the run dies.
TEST_F(SessionSyncManifest, ChangesCutShortBetweenWritesAreNeitherLostNorSentTwice)
{
    for (int i = 0; i < kScopes; ++i) {
        a.addSession(course, keyOf(i), QStringLiteral("s%1").arg(i));
    }
    EXPECT_EQ(a.syncNow().uploadedCount(), kScopes);
    for (int i = 0; i < kScopes; ++i) {
        a.addSession(course, keyOf(i), QStringLiteral("t%1").arg(i));
    }
    const int sent = syncDyingAfter(1);
    ASSERT_GE(sent, 1);
    ASSERT_LT(sent * kBatchSize, kScopes) << "the cut must leave something unsent";
    const int batchesBefore = world.requests("POST", "/api/artifacts/upload-batch");

    const int unsent = kScopes - sent * kBatchSize;
    EXPECT_EQ(a.syncNow().uploadedCount(), unsent);
    EXPECT_EQ(world.requests("POST", "/api/artifacts/upload-batch"), batchesBefore + (unsent + kBatchSize - 1) / kBatchSize);
    EXPECT_EQ(a.sessionRows(), 2 * kScopes);
    expectAllInStep();

    a.addSession(course, keyOf(1), QStringLiteral("u1"));
    EXPECT_EQ(a.syncNow().uploadedCount(), 1);
    expectAllInStep();
    expectSecondDeviceSees([](int i) {
        QStringList ids{QStringLiteral("s%1").arg(i), QStringLiteral("t%1").arg(i)};
        if (i == 1) {
            ids.append(QStringLiteral("u1"));
        }
        ids.sort();
        return ids;
    });
}

} // namespace
