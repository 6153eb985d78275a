// A student with 500 knowledge points of 20 messages each: refreshing all of
// the student's artifacts, then reading 500 artifacts back from one pack.
#include "services/sync/local_student_artifacts.h"

#include "support/test_env.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <iostream>

using namespace corvida;

TEST(StudentArtifactsBenchmark, RefreshFiveHundredScopesAndReadAPack)
{
    constexpr int kScopes = 500;
    constexpr int kMessages = 20;
    constexpr qint64 kRefreshGoalMs = 1000;
    constexpr qint64 kPackReadGoalMs = 200;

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

    QElapsedTimer timer;
    timer.start();
    const StudentKpArtifactManifest manifest = artifacts.refreshLocalArtifactsForStudent(student);
    const qint64 refreshMs = timer.elapsed();
    ASSERT_EQ(manifest.items.size(), kScopes);

    QMap<QString, QByteArray> zips;
    for (const StudentKpArtifactManifestItem &item : manifest.items) {
        zips.insert(item.artifactId, *store.readArtifactBytes(item, 20));
    }
    const QMap<QString, QString> references = store.writeArtifactPack(zips, 20);
    QList<StudentKpArtifactManifestItem> packed;
    for (auto it = references.cbegin(); it != references.cend(); ++it) {
        packed.append({.artifactId = it.key(), .sha256 = QStringLiteral("s"), .storageFile = it.value()});
    }

    timer.restart();
    const QMap<QString, QByteArray> read = store.readPackedArtifactBytes(packed, 20);
    const qint64 packReadMs = timer.elapsed();
    ASSERT_EQ(read, zips);

    std::cout << "refresh of " << kScopes << " scopes x " << kMessages << " messages: " << refreshMs
              << " ms (goal < " << kRefreshGoalMs << " ms)\n"
              << "read of a " << kScopes << "-artifact pack: " << packReadMs << " ms (goal < " << kPackReadGoalMs
              << " ms)\n";
    EXPECT_LT(refreshMs, kRefreshGoalMs);
    EXPECT_LT(packReadMs, kPackReadGoalMs);
}
