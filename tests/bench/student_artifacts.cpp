// A student with 500 knowledge points of 20 messages each, each step against
// moving the same bytes by hand in the same run:
// 1. refreshing all of the student's artifacts, over one raw SQLite read of
//    the student's messages plus writing the built artifacts as plain files;
// 2. reading 500 artifacts back from one pack, over reading the same bytes
//    from one plain file.
// Each is the median of three rounds (of nine reads each for the pack).
#include "db/db_path_provider.h"
#include "services/sync/local_student_artifacts.h"

#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <iostream>

using namespace corvida;

namespace {

constexpr int kRounds = 3;
constexpr int kPackReads = 9;

double elapsedMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// Every message of the student's sessions read with the engine's own API,
// each text column copied out as the refresh would need it.
double rawMessageReadMs(qint64 studentId, qint64 *rowsRead)
{
    sqlite3 *raw = nullptr;
    const QByteArray path = DbPathProvider::getDatabaseFile().toUtf8();
    EXPECT_EQ(sqlite3_open_v2(path.constData(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *statement = nullptr;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(sqlite3_prepare_v2(raw,
                                 "SELECT s.kp_key, s.title, m.role, m.content, m.created_at FROM chat_sessions s "
                                 "JOIN chat_messages m ON m.session_id = s.id WHERE s.student_id = ? "
                                 "ORDER BY s.id, m.id",
                                 -1, &statement, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_bind_int64(statement, 1, studentId);
    qint64 rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < 5; ++column) {
            const QString text = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                                                   sqlite3_column_bytes(statement, column));
            bytes += std::size_t(text.size());
        }
        ++rows;
    }
    sqlite3_finalize(statement);
    const double ms = elapsedMs(timer);
    sqlite3_close(raw);
    *rowsRead = bytes > 0 ? rows : 0;
    return ms;
}

// Each artifact written as a file of its own in a fresh folder.
double rawFileWritesMs(const QMap<QString, QByteArray> &zips, const QString &folder)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QElapsedTimer timer;
    timer.start();
    int index = 0;
    for (const QByteArray &bytes : zips) {
        QFile file(QStringLiteral("%1/%2.zip").arg(folder).arg(index++));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(bytes), bytes.size());
    }
    return elapsedMs(timer);
}

double rawFileReadMs(const QString &path, qsizetype expectedBytes)
{
    QElapsedTimer timer;
    timer.start();
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const double ms = elapsedMs(timer);
    EXPECT_EQ(bytes.size(), expectedBytes);
    return ms;
}

} // namespace

TEST(StudentArtifactsBenchmark, RefreshFiveHundredScopesAndReadAPack)
{
    constexpr int kScopes = 500;
    constexpr int kMessages = 20;

    auto db = AppDatabase::open();
    StudentKpArtifactStoreService store({.rootDirectory = test::testRoot() + QStringLiteral("/store")});
    LocalStudentArtifacts artifacts(*db, store);

    qint64 studentId = 0;
    db->transaction([&] {
        const qint64 teacherId = db->users().insert(
            {.username = QStringLiteral("teacher"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher"), .remoteUserId = qint64(10)});
        studentId = db->users().insert(
            {.username = QStringLiteral("student"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("student"), .remoteUserId = qint64(20)});
        const qint64 course = db->createCourseVersion(
            {.teacherId = teacherId, .subject = QStringLiteral("Course"), .granularity = 1, .textbookText = QStringLiteral("t")});
        db->upsertCourseRemoteLink({.courseVersionId = course, .remoteCourseId = 30});
        db->assignStudent({.studentId = studentId, .courseVersionId = course});
        const QDateTime start(QDate(2026, 1, 1), QTime(8, 0), Qt::UTC);
        std::vector<ChatMessagesCompanion> messages;
        for (int scope = 0; scope < kScopes; ++scope) {
            const QString key = QStringLiteral("kp.%1").arg(scope);
            const qint64 session = db->chatSessions().insert({.studentId = studentId,
                                                              .courseVersionId = course,
                                                              .kpKey = key,
                                                              .title = key,
                                                              .startedAt = start.addSecs(scope * 60),
                                                              .syncId = QStringLiteral("sync-%1").arg(scope)});
            for (int i = 0; i < kMessages; ++i) {
                messages.push_back({.sessionId = session,
                                    .role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                    .content = QStringLiteral("Message %1 of a tutoring turn about %2, with a sentence "
                                                              "or two of ordinary length in it.")
                                                   .arg(i)
                                                   .arg(key),
                                    .createdAt = start.addSecs(scope * 60 + i)});
            }
            db->progressEntries().insert(
                {.studentId = studentId, .courseVersionId = course, .kpKey = key, .litPercent = 33, .easyPassedCount = 1});
        }
        db->chatMessages().insertAll(messages);
    });
    const User student = *db->getUserById(studentId);

    std::vector<double> refreshMs, rawRefreshMs, packReadMs, rawPackReadMs;
    qsizetype packBytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const StudentKpArtifactManifest manifest = artifacts.refreshLocalArtifactsForStudent(student);
        refreshMs.push_back(elapsedMs(timer));
        ASSERT_EQ(manifest.items.size(), kScopes);

        QMap<QString, QByteArray> zips;
        QByteArray allBytes;
        for (const StudentKpArtifactManifestItem &item : manifest.items) {
            const QByteArray bytes = *store.readArtifactBytes(item, 20);
            zips.insert(item.artifactId, bytes);
            allBytes += bytes;
        }
        qint64 rowsRead = 0;
        const double readMs = rawMessageReadMs(studentId, &rowsRead);
        ASSERT_EQ(rowsRead, kScopes * kMessages);
        rawRefreshMs.push_back(readMs + rawFileWritesMs(zips, test::testRoot() + QStringLiteral("/raw-files")));

        const QMap<QString, QString> references = store.writeArtifactPack(zips, 20);
        QList<StudentKpArtifactManifestItem> packed;
        for (auto it = references.cbegin(); it != references.cend(); ++it) {
            packed.append({.artifactId = it.key(), .sha256 = QStringLiteral("s"), .storageFile = it.value()});
        }
        const QString rawPack = test::testRoot() + QStringLiteral("/raw-pack");
        QFile written(rawPack);
        ASSERT_TRUE(written.open(QIODevice::WriteOnly) && written.write(allBytes) == allBytes.size());
        written.close();

        // Both reads are timed warm: a first touch of fresh pages costs more
        // than the read itself on some machines, so an untimed run of each
        // leaves buffers of their sizes free, and each gives its buffer back
        // before the other runs (the artifacts read share the pack's one
        // buffer).
        store.readPackedArtifactBytes(packed, 20);
        rawFileReadMs(rawPack, allBytes.size());
        // A read takes well under a millisecond, so each round times several
        // of each, in turns.
        for (int read = 0; read < kPackReads; ++read) {
            {
                timer.restart();
                const QMap<QString, QByteArray> artifactsRead = store.readPackedArtifactBytes(packed, 20);
                packReadMs.push_back(elapsedMs(timer));
                ASSERT_EQ(artifactsRead, zips);
            }
            rawPackReadMs.push_back(rawFileReadMs(rawPack, allBytes.size()));
        }
        packBytes = allBytes.size();
    }

    std::cout << "refresh of " << kScopes << " scopes x " << kMessages << " messages: " << test::benchmarkMedian(refreshMs)
              << " ms; raw read of the messages and writes of the artifacts " << test::benchmarkMedian(rawRefreshMs) << " ms\n"
              << "read of a " << kScopes << "-artifact pack: " << test::benchmarkMedian(packReadMs)
              << " ms; raw read of the same " << packBytes / 1024 << " KiB from one file " << test::benchmarkMedian(rawPackReadMs)
              << " ms\n";
    test::reportBenchmarkRatio("student_artifacts_refresh", test::benchmarkMedian(refreshMs) / test::benchmarkMedian(rawRefreshMs), 3.0);
    test::reportBenchmarkRatio("student_artifacts_pack_read", test::benchmarkMedian(packReadMs) / test::benchmarkMedian(rawPackReadMs), 5.0);
}
