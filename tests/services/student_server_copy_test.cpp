// "Take server copy" and "Take this device copy" over the real enrollment
// and session syncs against the in-process server.

#include "services/sync/student_server_copy_service.h"

#include "enrollment_sync_fixture.h"
#include "session_sync_fixture.h"

#include "common/errors.h"

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;

namespace {

// The student's real enrollment sync on a device, over its own clients and
// tokens so that it can fail alone.
struct DeviceEnrollmentSync {
    // Each instance fills its own token storage with the student's tokens and builds every client
    // on that storage. Overwriting these tokens later breaks the enrollment pull while the
    // device's session sync keeps its own sign-in.
    DeviceEnrollmentSync(SyncWorld &world, SyncDevice &device)
    {
        storage.service->writeAuthTokens(world.student.accessToken, world.student.refreshToken);
        // The aliasing constructor with an empty owner gives a shared_ptr that points at the
        // device's database but owns nothing, so releasing the service never deletes a database
        // that belongs to the device.
        const std::shared_ptr<AppDatabase> db(std::shared_ptr<AppDatabase>(), &device.db());
        const auto artifacts = std::make_shared<CourseArtifactService>();
        service = std::make_unique<EnrollmentSyncService>(
            std::make_shared<ArtifactSyncApiService>(storage.service,
                                                     ArtifactSyncApiService::Options{.baseUrl = world.server.baseUrl()}),
            artifacts, std::make_shared<CourseService>(*db, artifacts->courseLoadRebuildStep()), db,
            std::make_shared<MarketplaceApiService>(storage.service,
                                                    MarketplaceApiService::Options{.baseUrl = world.server.baseUrl()}),
            std::make_shared<PromptRepository>(std::make_shared<DatabasePromptTemplateLookup>(*db)), storage.service);
    }

    // Declared before the service because the constructor body already needs it, and because
    // members are destroyed in reverse order, so the service goes first.
    OpenedSecureStorage storage = makeOpenedSecureStorage();
    std::unique_ptr<EnrollmentSyncService> service;
};

class StudentServerCopy : public ::testing::Test {
protected:
    SyncWorld world;
    // Built from world and its student, so it must stay declared after world.
    SyncDevice a{world, world.student, QStringLiteral("a")};
    // Keyed by the device's address, so each device keeps one enrollment sync for the whole test.
    // The raw service pointers that copiesOn hands out stay valid because entries are never
    // replaced or removed.
    std::map<const SyncDevice *, std::unique_ptr<DeviceEnrollmentSync>> enrollmentSyncs;
    // Progress texts in order of arrival. Nothing clears the list between runs, so a test that
    // records must pass a silent callback to runs it does not want to see.
    QStringList texts;

    // The teacher's one bundle: the second course's, which the enrollment
    // pull of either copy downloads and imports.
    void SetUp() override
    {
        // A bundle takes two requests: this one reserves a bundle id for the course, and the
        // upload below names that id. A failed ASSERT here also keeps the test body from running,
        // so no test counts downloads without the bundle.
        const HttpAnswer slot = world.server.post(idPath("/api/teacher/courses/", world.otherCourse, "/bundles"),
                                                  Json::object(), world.teacher.accessToken);
        ASSERT_EQ(slot.status, 200) << slot.body;
        const QByteArray bytes = buildCourseBundle(QStringLiteral("geometry"), QStringLiteral("1 Points\n2 Lines"),
                                                   {QStringLiteral("1"), QStringLiteral("2")});
        const HttpAnswer uploaded = world.server.postFile(
            idPath("/api/bundles/upload?course_name=Geometry&bundle_id=", slot.json.at("bundle_id").get<qint64>()),
            bytes.toStdString(), world.teacher.accessToken);
        ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    }

    DeviceEnrollmentSync &enrollmentSyncOn(SyncDevice &device)
    {
        // operator[] inserts an empty pointer on first use, and holding a reference to that slot
        // makes the assignment below land in the map. Later calls find it filled, so tokens
        // changed by a test are still in place for the next copy.
        std::unique_ptr<DeviceEnrollmentSync> &sync = enrollmentSyncs[&device];
        if (!sync) {
            sync = std::make_unique<DeviceEnrollmentSync>(world, device);
        }
        return *sync;
    }

    // Wires the service to the real syncs through three callables: enrollment pull, session pull
    // and session push. They capture plain pointers, so the returned service owns nothing and may
    // be a temporary, as long as the device and the fixture outlive the run.
    StudentServerCopyService copiesOn(SyncDevice &device)
    {
        SessionSyncService *sync = device.sync.get();
        EnrollmentSyncService *enrollment = enrollmentSyncOn(device).service.get();
        return StudentServerCopyService(
            [enrollment](User user, SyncProgressCallback onProgress) {
                return enrollment->forcePullFromServer(user, onProgress);
            },
            [sync](User user, SyncProgressCallback onProgress, bool wipe) {
                // The wipe flag is the service's choice and is only passed on here, so the tests
                // see whether it really asks for local sessions to be removed.
                return sync->forcePullFromServer(user, onProgress, wipe);
            },
            [sync](User user, SyncProgressCallback onProgress) {
                return sync->forcePushLocalToServer(user, onProgress);
            });
    }

    // Flattens progress into one string: a step with a count, such as 1 of 3, becomes "message
    // 1/3", a missing total shows as 0, and a step without a count is just its message. The
    // callback writes to this fixture's texts.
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
    // Each refused user is a copy of the valid one with a single field changed, so the message can
    // only come from that field.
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
    // The enrollment pull is the first phase of both copies, so no request for it shows that the
    // checks come before any work.
    EXPECT_EQ(world.requests("GET", "/api/enrollments"), 0);
}

TEST_F(StudentServerCopy, TakeServerCopyReplacesOnlyTheStudentsSessionsWithTheServers)
{
    const qint64 cv = a.course(world.course);
    // This session reaches the server through syncNow. The next one is added after that and exists
    // only here, so the copy has nothing to restore it from.
    a.addSession(cv, QStringLiteral("1.1"), QStringLiteral("sync-1"));
    a.syncNow();
    a.addSession(cv, QStringLiteral("1.2"), QStringLiteral("never-uploaded"));
    // A second student in the same database and the same course version. Her session on the same
    // point must survive, which a wipe by course or by point alone would not allow.
    const qint64 other = a.addUser(QStringLiteral("zoe"), QStringLiteral("student"), 9999);
    a.addSession(cv, QStringLiteral("1.1"), QStringLiteral("zoe-1"), QStringLiteral("hi"), other);
    // A call record that names no session. It has to outlast the wipe as well.
    a.db().llmCalls().insert({.callHash = QStringLiteral("free"), .promptName = QStringLiteral("learn"),
                              .renderedPrompt = QStringLiteral("p"), .model = QStringLiteral("m"),
                              .baseUrl = QStringLiteral("u"), .mode = QStringLiteral("LIVE")});

    const SyncRunStats stats = run(copiesOn(a).takeServerCopy(a.user, recorder()));

    EXPECT_EQ(stats.downloadedCount(), 1 + 1); // the second course's bundle and the session
    // A list of exactly one entry: the session was wiped and fetched again, not left in place
    // beside a downloaded double.
    EXPECT_EQ(a.sessionsOf(cv, QStringLiteral("1.1")), QStringList{QStringLiteral("sync-1")});
    EXPECT_TRUE(a.sessionsOf(cv, QStringLiteral("1.2")).isEmpty());
    EXPECT_EQ(a.sessionsOf(cv, QStringLiteral("1.1"), other), QStringList{QStringLiteral("zoe-1")});
    EXPECT_EQ(a.db().llmCalls().select().size(), 1U);
    // Between the phases, each course download's bar from its start to its end.
    ASSERT_GE(texts.size(), 2);
    EXPECT_EQ(texts.front(), "Taking server copy: syncing enrollments...");
    // indexOf gives -1 when the text is missing, so the bound of 1 below checks both that the
    // session phase was announced and that it came after the enrollment phase.
    const qsizetype sessions = texts.indexOf(QStringLiteral("Taking server copy: downloading sessions/progress..."));
    ASSERT_GE(sessions, 1) << texts.join(u'|').toStdString();
    for (qsizetype i = 1; i < sessions; ++i) {
        EXPECT_TRUE(texts[i].startsWith(QStringLiteral("Downloading course \""))) << texts[i].toStdString();
    }
}

// The pull used to wipe first and look at the running flag only when its
// own run began: during a run it reported zero statistics over wiped data.
TEST_F(StudentServerCopy, TakeServerCopyStartedDuringARunWaitsForItThenWipesAndDownloads)
{
    const qint64 cv = a.course(world.course);
    a.addSession(cv, QStringLiteral("1.1"), QStringLiteral("sync-1"));
    a.syncNow();
    // Added after the first sync, so when the next run starts this session is only on the device
    // and would be lost if the wipe came before its upload.
    a.addSession(cv, QStringLiteral("1.2"), QStringLiteral("sync-2"));

    // The coroutine runs at once up to its first suspension, so the sync is already marked as
    // running when the pull below is started.
    QCoro::Task<SyncRunStats> running = a.sync->syncNow(a.user, SessionSyncMode::full, {});
    ASSERT_TRUE(a.sync->isRunning());
    // Calls the session sync directly, without the enrollment phase, so the download count below
    // holds sessions alone and no course bundle.
    const SyncRunStats pulled = run(a.sync->forcePullFromServer(a.user, {}, true));
    const SyncRunStats ran = run(std::move(running));

    // The first run uploaded sync-2, and only then did the pull wipe and fetch both sessions. In
    // the wrong order sync-2 would be missing from the counts and from the device.
    EXPECT_EQ(ran.uploadedCount(), 1);
    EXPECT_EQ(pulled.downloadedCount(), 2);
    EXPECT_EQ(a.sessionsOf(cv, QStringLiteral("1.1")), QStringList{QStringLiteral("sync-1")});
    EXPECT_EQ(a.sessionsOf(cv, QStringLiteral("1.2")), QStringList{QStringLiteral("sync-2")});
}

TEST_F(StudentServerCopy, TakeThisDeviceCopyDeletesAndOverwritesOnTheServerUntilItHoldsThisDevicesSessions)
{
    const QStringList kps{QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("1.3"), QStringLiteral("1.4"),
                          QStringLiteral("1.5")};
    // kps.mid(3) is 1.4 and 1.5, the points inserted here; the first three are used without being
    // added. Every device needs this for its own course version id, because each has its own
    // database.
    const auto addMorePoints = [&](SyncDevice &device, qint64 courseVersionId) {
        for (const QString &kp : kps.mid(3)) {
            device.db().courseNodes().insert({.courseVersionId = courseVersionId,
                                              .kpKey = kp,
                                              .title = QStringLiteral("Point ") + kp,
                                              .description = QString(),
                                              .orderIndex = 0});
        }
    };
    const qint64 cv = a.course(world.course);
    addMorePoints(a, cv);
    // Kept in the order of kps, so sessions[1] is the session of 1.2 and sessions[4] that of 1.5.
    std::vector<qint64> sessions;
    for (const QString &kp : kps) {
        sessions.push_back(a.addSession(cv, kp, QStringLiteral("s-") + kp));
    }
    a.syncNow();
    SyncDevice b(world, world.student, QStringLiteral("b"));
    const qint64 bcv = b.course(world.course);
    addMorePoints(b, bcv);
    b.syncNow();
    // Added after b's sync, so it is still local to b. It makes 1.1 differ between the two devices
    // once b pushes its copy.
    b.addSession(bcv, QStringLiteral("1.1"), QStringLiteral("b-only"), QStringLiteral("other words"));
    // The other device deletes 1.5 and takes its own copy, which removes 1.5 from the server.
    auto &bSessions = b.db().chatSessions();
    std::vector<qint64> gone;
    // Ids are gathered first and deleted in one call, so the table is not changed while its rows
    // are being walked.
    for (const ChatSession &session : bSessions.select(bSessions.col.kpKey == QStringLiteral("1.5"))) {
        gone.push_back(session.id);
    }
    b.db().deleteSessionsWithRecords(gone);
    // Afterwards the server holds b's version of 1.1, and 1.2 to 1.4 as before. The silent
    // callback keeps b's progress out of texts.
    run(copiesOn(b).takeThisDeviceCopy(b.user, [](const SyncProgress &) {}));

    // This device deletes four scopes, three of them still on the server,
    // and changes nothing else.
    a.db().deleteSessionsWithRecords({sessions[1], sessions[2], sessions[3], sessions[4]});
    // Forgets the deletion that b's copy sent, so the count below covers this device's requests
    // only.
    world.server.clearRequests();
    const SyncRunStats stats = run(copiesOn(a).takeThisDeviceCopy(a.user, recorder()));

    // 1.2, 1.3 and 1.4. The fourth deleted scope, 1.5, is already gone from the server and must
    // not cost a request.
    EXPECT_EQ(world.requests("POST", "/api/artifacts/delete"), 3);
    EXPECT_EQ(stats.uploadedCount(), 3 + 1); // three deletions and the divergent 1.1
    EXPECT_EQ(stats.downloadedCount(), 1);    // the second course's bundle
    QStringList deleting;
    for (const QString &text : texts) {
        if (text.startsWith(QStringLiteral("Deleting server student artifacts..."))) {
            deleting.append(text);
        }
    }
    EXPECT_EQ(deleting, (QStringList{QStringLiteral("Deleting server student artifacts... 1/3"),
                                     QStringLiteral("Deleting server student artifacts... 2/3"),
                                     QStringLiteral("Deleting server student artifacts... 3/3")}));
    EXPECT_EQ(texts.first(), "Taking this device copy: syncing enrollments...");

    // b now reads back what the server holds, which proves the result beyond the counts: 1.1 has
    // this device's session without b-only, and the other four points are empty.
    run(copiesOn(b).takeServerCopy(b.user, [](const SyncProgress &) {}));
    EXPECT_EQ(b.sessionsOf(bcv, QStringLiteral("1.1")), QStringList{QStringLiteral("s-1.1")});
    for (const QString &kp : kps.mid(1)) {
        EXPECT_TRUE(b.sessionsOf(bcv, kp).isEmpty()) << kp.toStdString();
    }
}

TEST_F(StudentServerCopy, APushDuringARunReturnsOnlyTheEnrollmentCountsAndAFailedEnrollmentPullStopsTheCopy)
{
    const qint64 cv = a.course(world.course);
    a.addSession(cv, QStringLiteral("1.1"), QStringLiteral("sync-1"));
    // Left unfinished on purpose, so that the copy below meets a session sync that is already
    // running.
    QCoro::Task<SyncRunStats> running = a.sync->syncNow(a.user, SessionSyncMode::full, {});
    const SyncRunStats pushed = run(copiesOn(a).takeThisDeviceCopy(a.user, [](const SyncProgress &) {}));
    // The one download is the second course's bundle from the enrollment phase. The session push
    // adds nothing while another run is active, and it does not count that run's upload as its
    // own.
    EXPECT_EQ(pushed.downloadedCount(), 1);
    EXPECT_EQ(pushed.uploadedCount(), 0);
    // The held run must finish before the second half, or the copy there would meet it instead of
    // the failure under test.
    run(std::move(running));

    // Only the enrollment sync's storage gets unusable tokens. The session sync could still reach
    // the server, so if it stays quiet, that is because the copy stopped.
    enrollmentSyncOn(a).storage.service->writeAuthTokens(QStringLiteral("expired"), QStringLiteral("revoked"));
    world.server.clearRequests();
    EXPECT_NE(errorOf([&] { run(copiesOn(a).takeServerCopy(a.user, recorder())); }), QStringLiteral("<no error>"));
    // No later phase was announced, the local session is still there and no sync state was
    // requested: the failure came before the wipe, so the student loses nothing.
    EXPECT_EQ(texts.last(), "Taking server copy: syncing enrollments...");
    EXPECT_EQ(a.sessionsOf(cv, QStringLiteral("1.1")), QStringList{QStringLiteral("sync-1")});
    EXPECT_EQ(world.requests("GET", "/api/artifacts/sync/state1"), 0);
}

} // namespace
