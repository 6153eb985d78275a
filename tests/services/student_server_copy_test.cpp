// "Take server copy" and "Take this device copy" over the real session sync
// against the in-process server; the enrollment force pull is a stand-in
// whose counts and failures the copies must carry or stop at.

#include "services/student_server_copy_service.h"

#include "session_sync_fixture.h"

#include "common/errors.h"

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;

namespace {

SyncRunStats downloaded(qint64 count)
{
    SyncRunStats stats;
    stats.addDownloaded(count, 0);
    return stats;
}

QCoro::Task<SyncRunStats> answer(SyncRunStats stats, bool fail)
{
    if (fail) {
        throw StateError(QStringLiteral("Enrollment pull failed."));
    }
    co_return stats;
}

class StudentServerCopy : public ::testing::Test {
protected:
    SyncWorld world;
    SyncDevice a{world, world.student, QStringLiteral("a")};
    int enrollmentPulls = 0;
    bool enrollmentFails = false;
    QStringList texts;

    StudentServerCopyService copiesOn(SyncDevice &device)
    {
        SessionSyncService *sync = device.sync.get();
        return StudentServerCopyService(
            [this](User) {
                ++enrollmentPulls;
                return answer(downloaded(2), enrollmentFails);
            },
            [sync](User user, SyncProgressCallback onProgress, bool wipe) {
                return sync->forcePullFromServer(user, onProgress, wipe);
            },
            [sync](User user, SyncProgressCallback onProgress) {
                return sync->forcePushLocalToServer(user, onProgress);
            });
    }

    SyncProgressCallback recorder()
    {
        return [this](const SyncProgress &progress) {
            texts.append(progress.done ? QStringLiteral("%1 %2/%3")
                                             .arg(progress.message)
                                             .arg(*progress.done)
                                             .arg(progress.total.value_or(0))
                                       : progress.message);
        };
    }
};

TEST_F(StudentServerCopy, OnlyASyncedStudentMayTakeACopyAndNothingRunsOtherwise)
{
    User teacher = a.user;
    teacher.role = QStringLiteral("teacher");
    User unsynced = a.user;
    unsynced.remoteUserId = std::nullopt;
    const StudentServerCopyService copies = copiesOn(a);
    const auto noProgress = [](const SyncProgress &) {};
    EXPECT_EQ(errorOf([&] { run(copies.takeServerCopy(teacher, noProgress)); }),
              "Take server copy requires a student user.");
    EXPECT_EQ(errorOf([&] { run(copies.takeServerCopy(unsynced, noProgress)); }),
              "Take server copy requires a synced student account.");
    EXPECT_EQ(errorOf([&] { run(copies.takeThisDeviceCopy(teacher, noProgress)); }),
              "Take this device copy requires a student user.");
    EXPECT_EQ(errorOf([&] { run(copies.takeThisDeviceCopy(unsynced, noProgress)); }),
              "Take this device copy requires a synced student account.");
    EXPECT_EQ(enrollmentPulls, 0);
}

TEST_F(StudentServerCopy, TakeServerCopyReplacesOnlyTheStudentsSessionsWithTheServers)
{
    const qint64 cv = a.course(world.course);
    a.addSession(cv, QStringLiteral("1.1"), QStringLiteral("sync-1"));
    a.syncNow();
    a.addSession(cv, QStringLiteral("1.2"), QStringLiteral("never-uploaded"));
    const qint64 other = a.addUser(QStringLiteral("zoe"), QStringLiteral("student"), 9999);
    a.addSession(cv, QStringLiteral("1.1"), QStringLiteral("zoe-1"), QStringLiteral("hi"), other);
    a.db().llmCalls().insert({.callHash = QStringLiteral("free"), .promptName = QStringLiteral("learn"),
                              .renderedPrompt = QStringLiteral("p"), .model = QStringLiteral("m"),
                              .baseUrl = QStringLiteral("u"), .mode = QStringLiteral("LIVE")});

    const SyncRunStats stats = run(copiesOn(a).takeServerCopy(a.user, recorder()));

    EXPECT_EQ(stats.downloadedCount(), 2 + 1);
    EXPECT_EQ(a.sessionsOf(cv, QStringLiteral("1.1")), QStringList{QStringLiteral("sync-1")});
    EXPECT_TRUE(a.sessionsOf(cv, QStringLiteral("1.2")).isEmpty());
    EXPECT_EQ(a.sessionsOf(cv, QStringLiteral("1.1"), other), QStringList{QStringLiteral("zoe-1")});
    EXPECT_EQ(a.db().llmCalls().select().size(), 1U);
    ASSERT_GE(texts.size(), 2);
    EXPECT_EQ(texts[0], "Taking server copy: syncing enrollments...");
    EXPECT_EQ(texts[1], "Taking server copy: downloading sessions/progress...");
}

// The pull used to wipe first and look at the running flag only when its
// own run began: during a run it reported zero statistics over wiped data.
TEST_F(StudentServerCopy, TakeServerCopyStartedDuringARunWaitsForItThenWipesAndDownloads)
{
    const qint64 cv = a.course(world.course);
    a.addSession(cv, QStringLiteral("1.1"), QStringLiteral("sync-1"));
    a.syncNow();
    a.addSession(cv, QStringLiteral("1.2"), QStringLiteral("sync-2"));

    QCoro::Task<SyncRunStats> running = a.sync->syncNow(a.user, SessionSyncMode::full, {});
    ASSERT_TRUE(a.sync->isRunning());
    const SyncRunStats pulled = run(a.sync->forcePullFromServer(a.user, {}, true));
    const SyncRunStats ran = run(std::move(running));

    EXPECT_EQ(ran.uploadedCount(), 1);
    EXPECT_EQ(pulled.downloadedCount(), 2);
    EXPECT_EQ(a.sessionsOf(cv, QStringLiteral("1.1")), QStringList{QStringLiteral("sync-1")});
    EXPECT_EQ(a.sessionsOf(cv, QStringLiteral("1.2")), QStringList{QStringLiteral("sync-2")});
}

TEST_F(StudentServerCopy, TakeThisDeviceCopyDeletesAndOverwritesOnTheServerUntilItHoldsThisDevicesSessions)
{
    const qint64 cv = a.course(world.course);
    std::vector<qint64> sessions;
    for (const char *kp : {"1.1", "1.2", "1.3"}) {
        sessions.push_back(a.addSession(cv, QString::fromLatin1(kp), QStringLiteral("s-") + QLatin1String(kp)));
    }
    a.syncNow();
    SyncDevice b(world, world.student, QStringLiteral("b"));
    const qint64 bcv = b.course(world.course);
    b.syncNow();
    b.addSession(bcv, QStringLiteral("1.1"), QStringLiteral("b-only"), QStringLiteral("other words"));
    b.syncNow();

    // This device deletes two scopes the server holds and changes nothing else.
    a.db().deleteSessionsWithRecords({sessions[1], sessions[2]});
    world.server.clearRequests();
    const SyncRunStats stats = run(copiesOn(a).takeThisDeviceCopy(a.user, recorder()));

    EXPECT_EQ(world.requests("POST", "/api/artifacts/delete"), 2);
    EXPECT_EQ(stats.uploadedCount(), 2 + 1); // two deletions and the divergent 1.1
    EXPECT_EQ(stats.downloadedCount(), 2);
    EXPECT_TRUE(texts.contains(QStringLiteral("Deleting server student artifacts... 1/2")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Deleting server student artifacts... 2/2")));
    EXPECT_EQ(texts.first(), "Taking this device copy: syncing enrollments...");

    run(copiesOn(b).takeServerCopy(b.user, [](const SyncProgress &) {}));
    EXPECT_EQ(b.sessionsOf(bcv, QStringLiteral("1.1")), QStringList{QStringLiteral("s-1.1")});
    EXPECT_TRUE(b.sessionsOf(bcv, QStringLiteral("1.2")).isEmpty());
    EXPECT_TRUE(b.sessionsOf(bcv, QStringLiteral("1.3")).isEmpty());
}

TEST_F(StudentServerCopy, APushDuringARunReturnsOnlyTheEnrollmentCountsAndAFailedEnrollmentPullStopsTheCopy)
{
    const qint64 cv = a.course(world.course);
    a.addSession(cv, QStringLiteral("1.1"), QStringLiteral("sync-1"));
    QCoro::Task<SyncRunStats> running = a.sync->syncNow(a.user, SessionSyncMode::full, {});
    const SyncRunStats pushed = run(copiesOn(a).takeThisDeviceCopy(a.user, [](const SyncProgress &) {}));
    EXPECT_EQ(pushed, downloaded(2));
    run(std::move(running));

    enrollmentFails = true;
    world.server.clearRequests();
    EXPECT_EQ(errorOf([&] { run(copiesOn(a).takeServerCopy(a.user, recorder())); }),
              "Enrollment pull failed.");
    EXPECT_EQ(texts.last(), "Taking server copy: syncing enrollments...");
    EXPECT_EQ(a.sessionsOf(cv, QStringLiteral("1.1")), QStringList{QStringLiteral("sync-1")});
    EXPECT_EQ(world.requests("GET", "/api/artifacts/sync/state1"), 0);
}

} // namespace
