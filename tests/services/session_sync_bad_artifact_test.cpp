// One bad artifact among many against the real server: the rest are applied,
// the bad one is logged in the sync log and the run does not fail.

#include "session_sync_fixture.h"

#include "server/artifact_tables.h"
#include "services/sync/sync_log_repository.h"
#include "support/raw_zip.h"

#include <QFile>

using namespace corvida;
using namespace corvida::test;

namespace {

class BadArtifactAmongForty : public ::testing::Test {
protected:
    SyncWorld world;
    SyncDevice a{world, world.student, QStringLiteral("a")};
    qint64 remote = world.student.userId;
    QString logFolder = testRoot() + QStringLiteral("/logs");

    BadArtifactAmongForty()
    {
        a.course(world.course);
        logTo(a);
    }

    QString keyOf(int i) const { return QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')); }
    QString idOf(int i) const { return artifactIdOf(remote, world.course, keyOf(i)); }

    void upload(const QString &id, const QByteArray &bytes)
    {
        run(a.api->uploadArtifact(id, sha256Hex(bytes), bytes, QString(), true));
    }

    // Forty scopes on the server, one session each.
    void putForty()
    {
        std::vector<LocalArtifactBuildResult> artifacts;
        for (int i = 0; i < 40; ++i) {
            artifacts.push_back(handBuiltArtifact(remote, world.course, keyOf(i), {QStringLiteral("s%1").arg(i)}));
        }
        putOnServer(a, artifacts);
    }

    // Another device of the student: a fresh one (its first run imports in
    // one transaction), or one with a scope of its own (its runs apply in
    // chunks over a manifest); its sync log is the test's.
    std::unique_ptr<SyncDevice> otherDevice(bool fresh)
    {
        auto device = std::make_unique<SyncDevice>(world, world.student,
                                                   fresh ? QStringLiteral("fresh") : QStringLiteral("known"));
        device->course(world.course);
        if (!fresh) {
            device->addSession(device->course(world.otherCourse), QStringLiteral("1.1"), QStringLiteral("own"));
        }
        logTo(*device);
        return device;
    }

    void logTo(SyncDevice &device)
    {
        device.sync = std::make_unique<SessionSyncService>(
            device.api, device.store, device.db(),
            std::make_shared<SyncLogRepository>(SyncLogRepository::LogFolderSource([this] { return logFolder; })));
    }

    // The server loses the file it stores for `artifactId`.
    void loseStoredFile(const QString &artifactId)
    {
        const QString file = world.server.database().transact([&](server::ServerDatabase &db) {
            auto artifacts = db.table<server::Artifacts>();
            return artifacts.selectFirst(artifacts.col.artifactId == artifactId)->file;
        });
        ASSERT_TRUE(QFile::remove(QDir(world.server.dataDir()).filePath(file)));
    }

    QList<Json> logRows(const char *event) const
    {
        QList<Json> rows;
        const QString file = logFolder + QStringLiteral("/sync_logs.jsonl");
        if (!QFile::exists(file)) {
            return rows;
        }
        for (const QByteArray &line : readBytes(file).split('\n')) {
            if (!line.isEmpty() && parseJson(line).value("event", "") == event) {
                rows.append(parseJson(line));
            }
        }
        return rows;
    }

    int appliedScopes(SyncDevice &device) const
    {
        int applied = 0;
        for (int i = 0; i < 40; ++i) {
            applied += device.manifest().items.contains(idOf(i)) ? 1 : 0;
        }
        return applied;
    }
};

TEST_F(BadArtifactAmongForty, AMissingAndACorruptOneAreSkippedAndLoggedAndTheOthersApplied)
{
    putForty();
    // Not a zip, under its own hash: it downloads fine and fails to decode.
    upload(idOf(7), QByteArrayLiteral("not a zip at all"));
    loseStoredFile(idOf(23));

    // A fresh device takes them in one transaction; a device with a
    // manifest (its own scope, uploaded by the same run) in chunks.
    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "fresh import" : "over a manifest");
        const std::unique_ptr<SyncDevice> device = otherDevice(fresh);
        SyncDevice &b = *device;
        const qint64 course = b.course(world.course);
        const qsizetype before = logRows("sync_artifact").size();
        EXPECT_EQ(b.syncNow().downloadedCount(), 38);
        EXPECT_EQ(appliedScopes(b), 38);
        EXPECT_FALSE(b.manifest().items.contains(idOf(7)));
        EXPECT_FALSE(b.manifest().items.contains(idOf(23)));
        EXPECT_EQ(b.sessionsOf(course, keyOf(8)), QStringList{QStringLiteral("s8")});
        EXPECT_TRUE(b.sessionsOf(course, keyOf(7)).isEmpty());

        // Each bad artifact once per run, though a full run lists twice.
        const QList<Json> rows = logRows("sync_artifact").mid(before);
        ASSERT_EQ(rows.size(), 2);
        EXPECT_EQ(rows[0].value("artifact_id", ""), toStd(idOf(23)));
        EXPECT_EQ(rows[0].value("action", ""), "skipped");
        EXPECT_EQ(rows[0].value("reason", ""), "The artifact's file is missing on the server.");
        EXPECT_EQ(rows[1].value("artifact_id", ""), toStd(idOf(7)));
        EXPECT_EQ(rows[1].value("action", ""), "skipped");
        EXPECT_FALSE(rows[1].value("reason", "").empty());

        // The next run tries the two again, logs them again and succeeds.
        EXPECT_EQ(b.syncNow().downloadedCount(), 0);
        EXPECT_EQ(logRows("sync_artifact").size(), before + 4);
    }
}

TEST_F(BadArtifactAmongForty, ARowThatCannotBeWrittenRollsBackOnlyItsOwnArtifact)
{
    putForty();
    // Decodes and names the right scope, but its session has no sync id:
    // it fails inside the transaction, after others were written.
    const LocalArtifactBuildResult broken = handBuiltArtifact(remote, world.course, keyOf(30), {QStringLiteral(" ")});
    upload(broken.artifactId, broken.bytes);

    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "fresh import" : "over a manifest");
        const std::unique_ptr<SyncDevice> device = otherDevice(fresh);
        SyncDevice &b = *device;
        const qint64 course = b.course(world.course);
        EXPECT_EQ(b.syncNow().downloadedCount(), 39);
        EXPECT_EQ(appliedScopes(b), 39);
        EXPECT_EQ(b.sessionRows(), 39 + (fresh ? 0 : 1));
        EXPECT_TRUE(b.sessionsOf(course, keyOf(30)).isEmpty());
        EXPECT_EQ(b.sessionsOf(course, keyOf(31)), QStringList{QStringLiteral("s31")});
    }
}

TEST_F(BadArtifactAmongForty, ALostFileIsUploadedAgainFromTheDevicesOwnCopy)
{
    const qint64 course = a.course(world.course);
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("mine"));
    a.syncNow();
    const QString id = artifactIdOf(remote, world.course, QStringLiteral("1.1"));
    const StudentKpArtifactManifestItem own = a.manifest().items.value(id);
    ASSERT_EQ(own.baseSha256, own.sha256);

    // Another device changes the scope; the server then loses that file.
    SyncDevice b(world, world.student, QStringLiteral("b"));
    const qint64 theirCourse = b.course(world.course);
    b.syncNow();
    b.addSession(theirCourse, QStringLiteral("1.1"), QStringLiteral("theirs"));
    b.syncNow();
    ASSERT_NE(b.manifest().items.value(id).sha256, own.sha256);
    loseStoredFile(id);

    const SyncRunStats stats = a.syncNow();
    EXPECT_EQ(stats.uploadedCount(), 1);
    EXPECT_EQ(stats.downloadedCount(), 0);
    const QList<Json> rows = logRows("sync_artifact");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].value("artifact_id", ""), toStd(id));
    EXPECT_EQ(rows[0].value("action", ""), "reuploaded");
    EXPECT_EQ(rows[0].value("reason", ""), "The artifact's file is missing on the server.");
    // The server holds this device's copy again, and the device is in step.
    EXPECT_EQ(sha256Hex(run(a.api->downloadArtifact(id)).bytes), own.sha256);
    EXPECT_EQ(a.manifest().items.value(id).baseSha256, own.sha256);
    EXPECT_TRUE(a.syncNow().isZero());
    EXPECT_EQ(logRows("sync_artifact").size(), 1);
}

} // namespace
