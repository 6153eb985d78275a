// The session sync's manifest against our own server in-process: a long
// upload writes it only now and then, and a download after each chunk's
// transaction, so a run that dies between the server (or the database)
// taking items and the manifest recording them must leave nothing the next
// run cannot put right, even when a change comes first.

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
    QString manifestFile() const { return manifestFileOf(a); }
    QString manifestFileOf(const SyncDevice &device) const
    {
        return device.folder() + QStringLiteral("/store/%1/manifest.json").arg(remote);
    }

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

    // Runs a sync of `device` that dies at the report of `step` reaching
    // `done`, and leaves the manifest file as the report before found it on
    // disk: what a process killed after the server (or the database) took
    // the items of that report, and before the manifest recorded them, would
    // leave. Whatever else the process had written stays.
    void syncCutAt(SyncDevice &device, const QString &step, qint64 done)
    {
        const QString file = manifestFileOf(device);
        QByteArray onDisk;
        bool cut = false;
        const auto onProgress = [&](const SyncProgress &p) {
            if (p.message == step && p.done == done) {
                cut = true;
                throw Stopped();
            }
            onDisk = readFile(file);
        };
        EXPECT_THROW(device.syncNow(onProgress), Stopped);
        ASSERT_TRUE(cut);
        writeFile(file, onDisk);
    }

    // A session `<prefix><i>` in every scope of device a.
    void addToEveryScope(const QString &prefix)
    {
        for (int i = 0; i < kScopes; ++i) {
            a.addSession(course, keyOf(i), prefix + QString::number(i));
        }
    }

    // The next automatic run of `device` stops at the user's choice over
    // the first scope, whose local rows stay as they are.
    void expectChoiceOverTheFirstScope(SyncDevice &device, qint64 deviceCourse, const QString &ownSession)
    {
        EXPECT_TRUE(errorOf([&] { device.syncIfReady(); })
                        .startsWith(QStringLiteral("Artifact conflict requires explicit user choice for %1 ").arg(idOf(0))));
        EXPECT_EQ(device.sessionsOf(deviceCourse, keyOf(0)), (QStringList{ownSession, QStringLiteral("s0")}));
    }

    // Every scope's artifact is on the server as this device has it, and
    // the manifest records each as in step with that copy.
    void expectAllInStep() { expectAllInStep(a); }
    void expectAllInStep(SyncDevice &device)
    {
        const std::map<QString, QString> server = serverHashes();
        const StudentKpArtifactManifest manifest = device.manifest();
        for (int i = 0; i < kScopes; ++i) {
            const StudentKpArtifactManifestItem item = manifest.items.value(idOf(i));
            ASSERT_TRUE(server.count(idOf(i))) << idOf(i).toStdString();
            EXPECT_EQ(item.sha256, server.at(idOf(i))) << idOf(i).toStdString();
            EXPECT_EQ(item.baseSha256, item.sha256) << idOf(i).toStdString();
        }
    }

    // A second device of the student gets every scope with exactly the
    // sessions it names.
    void expectSecondDeviceSees(const std::function<QStringList(int)> &sessions,
                                const QString &name = QStringLiteral("b"))
    {
        SyncDevice b(world, world.student, name);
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

// What a device does between a cut run and the user's next change.
enum class Between {
    nothing,
    unchangedTimerRun, // the automatic run, its digest short-cut allowed
    loginPath,         // the sign-in's run over a server list
    takeThisDevicesCopy,
};

void runBetween(SyncDevice &device, Between between)
{
    if (between == Between::unchangedTimerRun) {
        device.syncIfReady();
    } else if (between == Between::loginPath) {
        std::vector<ArtifactState1Item> items =
            run(device.api->getState1({.artifactClass = QStringLiteral("student_kp")})).items;
        run(device.sync->syncFromCanonicalState1(device.user, {}, std::move(items)));
    } else if (between == Between::takeThisDevicesCopy) {
        run(device.sync->forcePushLocalToServer(device.user));
    }
}

QStringList sorted(QStringList ids)
{
    ids.sort();
    return ids;
}

const QString kUploading = QStringLiteral("Uploading student artifacts...");
const QString kDownloading = QStringLiteral("Downloading student artifacts...");

// An upload cut after the server took items and before the manifest
// recorded them, then a change of scopes on either side of the cut.
struct UploadCut {
    const char *name;
    enum { newScopes, allChanged, oneChanged } before; // the scopes as the cut run finds them
    int cutAt;                                          // uploads answered at the cut
    Between between;
};

void PrintTo(const UploadCut &cut, std::ostream *out) { *out << cut.name; }

class SessionSyncUploadCut : public SessionSyncManifest, public ::testing::WithParamInterface<UploadCut> {};

// A scope of each batch, the first and the last among them, and the one
// scope of the single upload.
const QList<int> kChangedAfterUploadCut{0, 5, 16, 32, 48, 64, 79};

TEST_P(SessionSyncUploadCut, TheNextChangeGoesUpWithoutAConflictAndNothingIsLost)
{
    const UploadCut cut = GetParam();
    addToEveryScope(QStringLiteral("s"));
    const auto changedBefore = [&cut](int i) {
        return cut.before == UploadCut::allChanged || (cut.before == UploadCut::oneChanged && i == 5);
    };
    if (cut.before != UploadCut::newScopes) {
        ASSERT_EQ(a.syncNow().uploadedCount(), kScopes);
        for (int i = 0; i < kScopes; ++i) {
            if (changedBefore(i)) {
                a.addSession(course, keyOf(i), QStringLiteral("t%1").arg(i));
            }
        }
    }
    syncCutAt(a, kUploading, cut.cutAt);
    runBetween(a, cut.between);
    for (const int i : kChangedAfterUploadCut) {
        a.addSession(course, keyOf(i), QStringLiteral("after%1").arg(i));
    }

    EXPECT_EQ(errorOf([&] { a.syncIfReady(); }).toStdString(), "<no error>");
    expectAllInStep();
    expectSecondDeviceSees([&](int i) {
        QStringList ids{QStringLiteral("s%1").arg(i)};
        if (changedBefore(i)) {
            ids.append(QStringLiteral("t%1").arg(i));
        }
        if (kChangedAfterUploadCut.contains(i)) {
            ids.append(QStringLiteral("after%1").arg(i));
        }
        return sorted(ids);
    });
}

// Batches of 16, up to three on their way at once: a cut after the third
// answer leaves two more that the server still takes.
INSTANTIATE_TEST_SUITE_P(
    Cuts, SessionSyncUploadCut,
    ::testing::Values(UploadCut{"NewScopesAfterTheFirstBatch", UploadCut::newScopes, 16, Between::nothing},
                      UploadCut{"NewScopesMidPipeline", UploadCut::newScopes, 48, Between::nothing},
                      UploadCut{"NewScopesAfterTheLastBatch", UploadCut::newScopes, 80, Between::nothing},
                      UploadCut{"NewScopesThenATimerRun", UploadCut::newScopes, 80, Between::unchangedTimerRun},
                      UploadCut{"NewScopesThenTheLoginPath", UploadCut::newScopes, 80, Between::loginPath},
                      UploadCut{"NewScopesThenTakeThisDevicesCopy", UploadCut::newScopes, 48,
                                Between::takeThisDevicesCopy},
                      UploadCut{"ChangedScopesMidPipeline", UploadCut::allChanged, 48, Between::nothing},
                      UploadCut{"ChangedScopesThenATimerRun", UploadCut::allChanged, 80, Between::unchangedTimerRun},
                      UploadCut{"OneChangedScopeAfterItsUpload", UploadCut::oneChanged, 1, Between::nothing}),
    [](const ::testing::TestParamInfo<UploadCut> &info) { return std::string(info.param.name); });

// A second device's download cut after a chunk's transaction and before
// the manifest recorded it, then a change of scopes the cut run applied.
struct DownloadCut {
    const char *name;
    bool firstDownload; // else the device holds every scope at an older version
    int cutAt;          // artifacts applied at the cut: one chunk of all, or chunks of 64
    Between between;
};

void PrintTo(const DownloadCut &cut, std::ostream *out) { *out << cut.name; }

class SessionSyncDownloadCut : public SessionSyncManifest, public ::testing::WithParamInterface<DownloadCut> {};

TEST_P(SessionSyncDownloadCut, TheNextChangeGoesUpWithoutAConflictAndNothingIsLost)
{
    const DownloadCut cut = GetParam();
    addToEveryScope(QStringLiteral("s"));
    ASSERT_EQ(a.syncNow().uploadedCount(), kScopes);
    SyncDevice b(world, world.student, QStringLiteral("b"));
    const qint64 bCourse = b.course(world.course);
    if (!cut.firstDownload) {
        ASSERT_EQ(b.syncNow().downloadedCount(), kScopes);
        addToEveryScope(QStringLiteral("t"));
        ASSERT_EQ(a.syncNow().uploadedCount(), kScopes);
    }
    syncCutAt(b, kDownloading, cut.cutAt);
    runBetween(b, cut.between);
    QList<int> changed;
    for (const int i : {0, 32, 63, 64, 79}) {
        if (i < cut.cutAt) {
            changed.append(i);
            b.addSession(bCourse, keyOf(i), QStringLiteral("after%1").arg(i));
        }
    }

    EXPECT_EQ(errorOf([&] { b.syncIfReady(); }).toStdString(), "<no error>");
    expectAllInStep(b);
    const auto sessions = [&](int i) {
        QStringList ids{QStringLiteral("s%1").arg(i)};
        if (!cut.firstDownload) {
            ids.append(QStringLiteral("t%1").arg(i));
        }
        if (changed.contains(i)) {
            ids.append(QStringLiteral("after%1").arg(i));
        }
        return sorted(ids);
    };
    for (int i = 0; i < kScopes; ++i) {
        EXPECT_EQ(b.sessionsOf(bCourse, keyOf(i)), sessions(i)) << keyOf(i).toStdString();
    }
    EXPECT_EQ(errorOf([&] { a.syncNow(); }).toStdString(), "<no error>");
    expectSecondDeviceSees(sessions, QStringLiteral("c"));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, SessionSyncDownloadCut,
    ::testing::Values(DownloadCut{"FirstDownload", true, 80, Between::nothing},
                      DownloadCut{"FirstDownloadThenATimerRun", true, 80, Between::unchangedTimerRun},
                      DownloadCut{"FirstDownloadThenTheLoginPath", true, 80, Between::loginPath},
                      DownloadCut{"UpdateBetweenTheFirstChunkAndItsSave", false, 64, Between::nothing},
                      DownloadCut{"UpdateBetweenTheLastChunkAndItsSave", false, 80, Between::nothing}),
    [](const ::testing::TestParamInfo<DownloadCut> &info) { return std::string(info.param.name); });

// What the cut left behind never hides a change made on another device:
// the same scope changed on both sides is still the user's choice.
TEST_F(SessionSyncManifest, AScopeChangedOnTwoDevicesAfterACutUploadIsStillAConflict)
{
    addToEveryScope(QStringLiteral("s"));
    syncCutAt(a, kUploading, kScopes);
    SyncDevice b(world, world.student, QStringLiteral("b"));
    const qint64 bCourse = b.course(world.course);
    ASSERT_EQ(b.syncNow().downloadedCount(), kScopes);
    b.addSession(bCourse, keyOf(0), QStringLiteral("on-b"));
    ASSERT_EQ(b.syncNow().uploadedCount(), 1);

    a.addSession(course, keyOf(0), QStringLiteral("on-a"));
    expectChoiceOverTheFirstScope(a, course, QStringLiteral("on-a"));
}

TEST_F(SessionSyncManifest, AScopeChangedOnTwoDevicesAfterACutDownloadIsStillAConflict)
{
    addToEveryScope(QStringLiteral("s"));
    ASSERT_EQ(a.syncNow().uploadedCount(), kScopes);
    SyncDevice b(world, world.student, QStringLiteral("b"));
    const qint64 bCourse = b.course(world.course);
    syncCutAt(b, kDownloading, kScopes);
    a.addSession(course, keyOf(0), QStringLiteral("on-a"));
    ASSERT_EQ(a.syncNow().uploadedCount(), 1);

    b.addSession(bCourse, keyOf(0), QStringLiteral("on-b"));
    expectChoiceOverTheFirstScope(b, bCourse, QStringLiteral("on-b"));
}

} // namespace
