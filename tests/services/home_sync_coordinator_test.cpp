// The home pages' login and timer runs over the real enrollment and session
// syncs against the in-process server, with the sync log on disk.

#include "services/sync/home_sync_coordinator.h"

#include "enrollment_sync_fixture.h"
#include "teacher_sync_fixture.h"
#include "server/artifact_tables.h"
#include "server/server_database.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/student_kp_artifact_store_service.h"
#include "services/sync/sync_failure.h"
#include "services/sync/sync_log_repository.h"
#include "support/fake_llm_provider.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace corvida {
namespace {

// Runs the coordinator's login and timer syncs and checks what was moved, which requests were
// sent, what the user is told and which lines reach the log. A run does the enrollment step first
// and the session step second; a failure of either, or of the log write, ends it with a
// HomeSyncException that has one text for the user and one for the log. A login first asks for the
// server's digest and goes on to the artifact list when it differs or is blank. One fixture is a
// student's device, the other a teacher's; the failing tests damage the tokens, the session store
// or the log folder just before the run.
class HomeSyncCoordinatorTest : public test::EnrollmentSyncFixture {
protected:
    QString logFolder = test::testRoot() + QStringLiteral("/logs");
    StudentKpArtifactStoreService store{{.rootDirectory = test::testRoot() + QStringLiteral("/store")}};
    // The session sync talks through its own client and tokens, so the
    // enrollment side can fail alone.
    test::OpenedSecureStorage sessionStorage = studentStorage();
    // Apart from the enrollment side's `recorder`, so a test can tell that the session step sent
    // nothing at all.
    std::shared_ptr<test::RecordingApiHttpClient> sessionRecorder = std::make_shared<test::RecordingApiHttpClient>();
    // Uses `sessionStorage`, `sessionRecorder` and `store`, so it has to be declared after them.
    std::shared_ptr<SessionSyncService> sessions = std::make_shared<SessionSyncService>(
        std::make_shared<ArtifactSyncApiService>(sessionStorage.service,
                                                 ArtifactSyncApiService::Options{
                                                     .baseUrl = t.server.baseUrl(),
                                                     .clientFactory = sessionRecorder->factory()}),
        store, *db);
    // The fixture's service is a member; the coordinator borrows it.
    std::shared_ptr<EnrollmentSyncService> enrollments{std::shared_ptr<EnrollmentSyncService>(), &service};
    // The folder is given as a function that reads `logFolder`, so breakLogFolder can redirect the
    // log although the coordinator is already built.
    std::shared_ptr<SyncLogRepository> log =
        std::make_shared<SyncLogRepository>(SyncLogRepository::LogFolderSource([this] { return logFolder; }));
    HomeSyncCoordinator coordinator{enrollments, sessions, log};

    // Reads the log from the disk at each call, one JSON value to a line. A missing file gives no
    // rows, which is how a run that wrote nothing shows.
    QList<Json> rows() const
    {
        QList<Json> result;
        const QString file = logFolder + QStringLiteral("/sync_logs.jsonl");
        const QByteArray text = QFile::exists(file) ? test::readBytes(file) : QByteArray();
        for (const QByteArray &line : text.split('\n')) {
            // The piece after the last newline is empty and would not parse as JSON.
            if (!line.isEmpty()) {
                result.append(parseJson(line));
            }
        }
        return result;
    }

    // `blocker` is a plain file, so no folder can be made below it and the next log write fails.
    void breakLogFolder()
    {
        test::writeBytes(test::testRoot() + QStringLiteral("/blocker"), "a file where a folder should be");
        logFolder = test::testRoot() + QStringLiteral("/blocker/logs");
    }

    // The session step fails reading a manifest that is not JSON.
    void breakSessionStore()
    {
        test::run(sessions->prepareForAutoSync()); // the cut-over would empty the store
        // The student's folder in the store is named by the id on the server, not by the local
        // one.
        QDir().mkpath(test::testRoot() + QStringLiteral("/store/") + QString::number(serverStudent()));
        test::writeBytes(test::testRoot() + QStringLiteral("/store/") + QString::number(serverStudent()) +
                             QStringLiteral("/manifest.json"),
                         "{not json");
    }

    // Collects the progress messages in their order in `texts`; a null pointer means that the test
    // does not need them.
    SyncRunStats login(QStringList *texts = nullptr)
    {
        return test::run(coordinator.runLoginSync(
            [texts](const SyncProgress &progress) {
                if (texts) {
                    texts->append(progress.message);
                }
            },
            QStringLiteral("login"), studentUser()));
    }
};

TEST_F(HomeSyncCoordinatorTest, TimerRunThatMovesNothingWritesNoLineAndAStudentsRunSkipsTheEnrollmentSync)
{
    // The course is on the server and not on the device, so an enrollment sync would have
    // something to download. That it stays unlinked shows that the step was skipped.
    const qint64 course = addServerCourse(QStringLiteral("Algebra"));
    uploadCourse(course);
    // The last argument, false, leaves out the enrollment step; the runs below that omit it do
    // both steps.
    const SyncRunStats stats =
        test::run(coordinator.runCoreSync(QStringLiteral("timer"), studentUser(), false));
    EXPECT_TRUE(stats.isZero());
    EXPECT_TRUE(rows().isEmpty());
    // Only paths of the enrollment step are ruled out.
    for (const QString &path : recorder->paths()) {
        EXPECT_FALSE(path.startsWith(QStringLiteral("/api/bundles"))) << path.toStdString();
        EXPECT_FALSE(path.startsWith(QStringLiteral("/api/marketplace"))) << path.toStdString();
    }
    EXPECT_FALSE(linkedCourse(course).has_value());
}

TEST_F(HomeSyncCoordinatorTest, LoginRunTakesTheFullPathOnceThenOneDigestRequestWhenBothSidesAgree)
{
    const qint64 course = addServerCourse(QStringLiteral("Algebra"));
    uploadCourse(course);

    QStringList first;
    const SyncRunStats stats = login(&first);
    EXPECT_EQ(stats.downloadedCount(), 1);
    // The course's download shows its bar at its start and at its end.
    EXPECT_EQ(first, (QStringList{QStringLiteral("Checking server sync state..."),
                                  QStringLiteral("Fetching server artifact list..."),
                                  QStringLiteral("Syncing enrollments from server..."),
                                  QStringLiteral("Downloading course \"Algebra\"..."),
                                  QStringLiteral("Downloading course \"Algebra\"..."),
                                  QStringLiteral("Syncing sessions/progress from server..."),
                                  QStringLiteral("Syncing student per-KP artifacts...")}));
    int state1 = 0;
    // The artifact list is asked for once in the run, and whole: a query would narrow it.
    for (const auto &sent : recorder->requests()) {
        if (sent.request.url.path() == QStringLiteral("/api/artifacts/sync/state1")) {
            ++state1;
            EXPECT_FALSE(sent.request.url.hasQuery()) << sent.request.url.toString().toStdString();
        }
    }
    EXPECT_EQ(state1, 1);
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(rows()[0]["status"], "success");
    EXPECT_EQ(rows()[0]["trigger"], "login");

    // `recorder` keeps the requests of both logins, so the second one's are those beyond this
    // count.
    const std::size_t before = recorder->requests().size();
    QStringList second;
    EXPECT_TRUE(login(&second).isZero());
    // The digest is the only request: once both sides agree, the login asks for no artifact list
    // and does not start the session step, as the single progress message confirms.
    EXPECT_EQ(recorder->requests().size() - before, 1U);
    EXPECT_EQ(second, QStringList{QStringLiteral("Checking server sync state...")});
    // Still the first login's line; a login that moves nothing adds none.
    EXPECT_EQ(rows().size(), 1);
}

TEST_F(HomeSyncCoordinatorTest, AFailedSessionStepIsLoggedWithTheCountsSoFarAndShownWithItsLabel)
{
    std::vector<qint64> courses;
    // With three courses, the count in the failed run's line cannot be mistaken for a zero or for
    // a single success.
    for (const QString &subject : {QStringLiteral("Algebra"), QStringLiteral("Geometry"), QStringLiteral("Physics")}) {
        courses.push_back(addServerCourse(subject));
        uploadCourse(courses.back());
    }
    // The enrollment step does not need this manifest, so it finishes and the run fails only in
    // its second step.
    breakSessionStore();
    try {
        test::run(coordinator.runCoreSync(QStringLiteral("timer"), studentUser()));
        FAIL() << "the timer run succeeded";
    } catch (const HomeSyncException &failure) {
        EXPECT_TRUE(failure.userText().startsWith(QStringLiteral("Session sync failed: "))) << failure.userText().toStdString();
        EXPECT_TRUE(failure.logText().startsWith(QStringLiteral("Session sync failed: "))) << failure.logText().toStdString();
    }
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(rows()[0]["status"], "failed");
    // The three are the course downloads of the enrollment step, which had ended before the
    // session step failed.
    EXPECT_EQ(rows()[0]["downloaded_count"], 3);
    // The failure takes nothing back: the courses downloaded before it stay linked.
    for (const qint64 course : courses) {
        EXPECT_TRUE(linkedCourse(course).has_value());
    }
}

// The session step uploads, then meets a conflict only the student can
// settle: what reached the server is in the failed run's line all the same.
TEST_F(HomeSyncCoordinatorTest, ASessionStepThatFailsAfterUploadingLogsWhatItUploaded)
{
    const qint64 course = addServerCourse(QStringLiteral("Algebra"));
    uploadCourse(course);
    // Brings the course to the device, as the sessions below need its local version's id. It also
    // writes the first line of the log.
    login();
    const CourseVersion local = *linkedCourse(course);
    std::map<QString, qint64> sessionOf;
    for (const QString &kp : {QStringLiteral("1"), QStringLiteral("2")}) {
        sessionOf[kp] = db->chatSessions().insert({.studentId = student, .courseVersionId = local.id, .kpKey = kp,
                                                   .title = QStringLiteral("About ") + kp, .startedAt = now,
                                                   .syncId = QStringLiteral("s-") + kp, .syncUpdatedAt = now});
        db->chatMessages().insert({.sessionId = sessionOf[kp], .role = QStringLiteral("user"),
                                   .content = QStringLiteral("hi"), .createdAt = now});
    }
    // Both sessions reach the server here, so that each has a copy there to delete or to change.
    // This run writes the second line of the log.
    EXPECT_EQ(test::run(coordinator.runCoreSync(QStringLiteral("timer"), studentUser(), false)).uploadedCount(), 2);

    // Another device of the student's drops knowledge point 1's copy on the
    // server; here knowledge point 2 changes meanwhile.
    std::vector<std::string> onServer;
    t.server.database().transact([&](server::ServerDatabase &sdb) {
        for (const server::ArtifactRow &row : sdb.table<server::Artifacts>().select()) {
            // The table may hold rows of other users; only this student's are wanted.
            if (row.studentUserId == serverStudent()) {
                onServer.push_back(row.artifactId.toStdString());
            }
        }
    });
    ASSERT_EQ(onServer.size(), 2u);
    // The rows come in no promised order. Sorting puts knowledge point 1's artifact first, and
    // that is the one deleted next.
    std::sort(onServer.begin(), onServer.end());
    ASSERT_EQ(t.server
                  .post("/api/artifacts/delete", Json{{"artifact_id", onServer[0]}, {"overwrite_server", true}},
                        t.student.accessToken)
                  .status,
              200);
    // A minute past the time of the upload, so the session counts as changed since then.
    const QDateTime later = now.addSecs(60);
    db->chatMessages().insert({.sessionId = sessionOf[QStringLiteral("2")], .role = QStringLiteral("user"),
                               .content = QStringLiteral("and fractions?"), .createdAt = later});
    auto &chatSessions = db->chatSessions();
    // The session gets the new time as well as the message, since `syncUpdatedAt` is the session's
    // own mark of its last change.
    chatSessions.update({.syncUpdatedAt = std::optional(later)},
                        chatSessions.col.id == sessionOf[QStringLiteral("2")]);

    EXPECT_THROW(test::run(coordinator.runCoreSync(QStringLiteral("timer"), studentUser(), false)), HomeSyncException);
    ASSERT_EQ(rows().size(), 3); // the login's, the first timer run's, this one's
    const Json failed = rows().back();
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_TRUE(QString::fromStdString(failed["error"].get<std::string>()).contains(QStringLiteral("delete resolution")))
        << failed.dump();
    // This is knowledge point 2's new copy, sent before the conflict over knowledge point 1 ended
    // the run. A line of zeros would hide that the server has changed.
    EXPECT_EQ(failed["uploaded_count"], 1) << failed.dump();
    EXPECT_GT(failed["uploaded_bytes"].get<qint64>(), 0) << failed.dump();
}

TEST_F(HomeSyncCoordinatorTest, AFailingLogWriteFailsTheRunAndSaysSo)
{
    const qint64 course = addServerCourse(QStringLiteral("Algebra"));
    uploadCourse(course);
    // The sync itself can still do all its work; only writing its line fails.
    breakLogFolder();
    try {
        login();
        FAIL() << "the login run succeeded";
    } catch (const HomeSyncException &failure) {
        EXPECT_TRUE(failure.userText().startsWith(QStringLiteral("Sync log write failed: "))) << failure.userText().toStdString();
        // When the log write is the only failure, the user and the log get the same text, apart
        // from white space at its ends.
        EXPECT_EQ(failure.userText().trimmed(), failure.logText());
    }
    // The course was downloaded before the log write failed, and it stays.
    EXPECT_TRUE(linkedCourse(course).has_value());

    // The log folder is still broken, so this run fails twice. The user is told of the session
    // failure, and the log failure is only added to the end of the log text.
    breakSessionStore();
    try {
        test::run(coordinator.runCoreSync(QStringLiteral("timer"), studentUser()));
        FAIL() << "the timer run succeeded";
    } catch (const HomeSyncException &failure) {
        EXPECT_TRUE(failure.userText().startsWith(QStringLiteral("Session sync failed: "))) << failure.userText().toStdString();
        EXPECT_TRUE(failure.logText().contains(QStringLiteral("; sync log write failed: "))) << failure.logText().toStdString();
    }
}

TEST_F(HomeSyncCoordinatorTest, AFailedEnrollmentStepIsLoggedWithZerosAndSkipsTheSessionStep)
{
    const qint64 course = addServerCourse(QStringLiteral("Algebra"));
    uploadCourse(course);
    // These are the enrollment client's tokens. The session client has its own in
    // `sessionStorage`, so its step could have reached the server.
    storage.service->writeAuthTokens(QStringLiteral("expired"), QStringLiteral("revoked"));
    try {
        test::run(coordinator.runCoreSync(QStringLiteral("timer"), studentUser()));
        FAIL() << "the timer run succeeded";
    } catch (const HomeSyncException &failure) {
        EXPECT_TRUE(failure.userText().startsWith(QStringLiteral("Enrollment sync failed: ")))
            << failure.userText().toStdString();
        ASSERT_EQ(rows().size(), 1);
        EXPECT_EQ(rows()[0]["status"], "failed");
        EXPECT_EQ(rows()[0]["downloaded_count"], 0);
        // The line holds the text meant for the log, not the one shown to the user.
        EXPECT_EQ(rows()[0]["error"], failure.logText().toStdString());
    }
    // No request at all, though the session client's tokens still work: a failed enrollment step
    // ends the run before the session step.
    EXPECT_TRUE(sessionRecorder->requests().empty());
    EXPECT_FALSE(linkedCourse(course).has_value());
}

TEST_F(HomeSyncCoordinatorTest, AStudentWhoLeftACourseLosesItAtTheNextLoginAndTheSessionRunThenPasses)
{
    // A second course that the student keeps shows that only the one left is removed.
    const qint64 kept = addServerCourse(QStringLiteral("Algebra"));
    uploadCourse(kept);
    const qint64 left = addServerCourse(QStringLiteral("Geometry"));
    uploadCourse(left);
    login();
    const CourseVersion leftCourse = *linkedCourse(left);
    // A session there reaches the server before the student leaves.
    const qint64 session = db->chatSessions().insert({.studentId = student,
                                                      .courseVersionId = leftCourse.id,
                                                      .kpKey = QStringLiteral("1"),
                                                      .title = QStringLiteral("About 1"),
                                                      .startedAt = now,
                                                      .syncId = QStringLiteral("left-1"),
                                                      .syncUpdatedAt = now});
    db->chatMessages().insert(
        {.sessionId = session, .role = QStringLiteral("user"), .content = QStringLiteral("hi"), .createdAt = now});
    // The session's artifact is now on the server, in a course that the student is about to leave.
    EXPECT_EQ(test::run(coordinator.runCoreSync(QStringLiteral("timer"), studentUser())).uploadedCount(), 1);

    endEnrollment(left);
    login();
    EXPECT_FALSE(linkedCourse(left).has_value());
    // The local course version goes too, and not just its link to the server's course.
    EXPECT_FALSE(db->getCourseVersionById(leftCourse.id).has_value());
    EXPECT_TRUE(linkedCourse(kept).has_value());
    // The session step now runs without the local course that the uploaded session belonged to,
    // and this must not make it fail.
    EXPECT_NO_THROW(test::run(coordinator.runCoreSync(QStringLiteral("timer"), studentUser())));
    for (const Json &row : rows()) {
        EXPECT_EQ(row["status"], "success") << row.dump();
    }
}

// The same coordinator on a teacher's device. Here the session sync shares the device's artifact
// client and database instead of having a client of its own.
class TeacherHomeSync : public test::TeacherSyncFixture {
protected:
    StudentKpArtifactStoreService store{{.rootDirectory = test::testRoot() + QStringLiteral("/teacher_store")}};
    std::shared_ptr<SessionSyncService> sessions =
        std::make_shared<SessionSyncService>(device.artifactApi, store, *device.db);
    // Points at the fixture's member without owning it, so dropping the last copy deletes nothing.
    // The member belongs to the base class and so outlives the coordinator.
    std::shared_ptr<EnrollmentSyncService> enrollments{std::shared_ptr<EnrollmentSyncService>(), &sync};
    std::shared_ptr<SyncLogRepository> log = std::make_shared<SyncLogRepository>(
        SyncLogRepository::LogFolderSource([] { return test::testRoot() + QStringLiteral("/teacher_logs"); }));
    // Built from the three services above, so it has to stay below them.
    HomeSyncCoordinator coordinator{enrollments, sessions, log};

    SyncRunStats login()
    {
        return test::run(coordinator.runLoginSync([](const SyncProgress &) {}, QStringLiteral("login"), teacherUser()));
    }
};

TEST_F(TeacherHomeSync, ALoginWithEqualDigestsStillScaffoldsNewlyEnrolledStudents)
{
    uploadPrepared(t.course);
    EXPECT_EQ(login().downloadedCount(), 1);
    const CourseVersion course = *device.linkedCourse(t.course);
    // Nobody is enrolled yet, so the first login downloads the course and assigns it to no one.
    EXPECT_TRUE(device.db->getAssignmentsForCourse(course.id).empty());

    // Enrolling a student changes no artifact, so the digests stay equal and only the extra
    // question about enrollments can bring the student here.
    enroll(t.course);
    const std::size_t before = recorder->requests().size();
    EXPECT_TRUE(login().isZero());
    std::vector<QString> sent;
    for (std::size_t i = before; i < recorder->requests().size(); ++i) {
        sent.push_back(recorder->requests()[i].request.url.path());
    }
    // The digest is asked first, then the enrollments; no artifact list is fetched in between.
    EXPECT_EQ(sent, (std::vector<QString>{QStringLiteral("/api/artifacts/sync/state2"),
                                          QStringLiteral("/api/teacher/enrollments")}));
    auto &users = device.db->users();
    // Looked up by the server's user id, as the device gives its users ids of its own.
    const std::vector<User> students = users.select(users.col.remoteUserId == t.student.userId);
    ASSERT_EQ(students.size(), 1u);
    const std::vector<StudentCourseAssignment> assigned = device.db->getAssignmentsForCourse(course.id);
    ASSERT_EQ(assigned.size(), 1u);
    // The assignment refers to the student by the local id, not by the server's.
    EXPECT_EQ(assigned[0].studentId, students[0].id);
}

TEST_F(HomeSyncCoordinatorTest, ABlankServerDigestTakesTheFullPath)
{
    // Our server always answers a digest; a scripted peer stands in for one that does not.
    test::FakeLlmProvider peer;
    // An empty digest says nothing about whether both sides agree, so the login must go on to the
    // artifact list.
    peer.enqueueFor("/api/artifacts/sync/state2", test::FakeHttpResponse::json(200, {{"state2", ""}}));
    // An empty list is enough for the enrollment step to finish without asking this peer for a
    // bundle.
    peer.enqueueFor("/api/artifacts/sync/state1", test::FakeHttpResponse::json(200, {{"items", Json::array()}}));
    auto blankApi = std::make_shared<ArtifactSyncApiService>(
        storage.service, ArtifactSyncApiService::Options{.baseUrl = peer.baseUrl()});
    // Only the artifact client differs from the fixture's service; the local database and the
    // other services are the same.
    auto blank = std::make_shared<EnrollmentSyncService>(blankApi, artifacts, courses, db, marketplace, prompts,
                                                         storage.service);
    // The session step still goes to the in-process server through `sessions`, so the peer needs
    // no answers for it.
    HomeSyncCoordinator blankCoordinator{blank, sessions, log};

    QStringList texts;
    test::run(blankCoordinator.runLoginSync([&](const SyncProgress &progress) { texts.append(progress.message); },
                                            QStringLiteral("login"), studentUser()));
    EXPECT_TRUE(texts.contains(QStringLiteral("Fetching server artifact list..."))) << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Syncing sessions/progress from server...")));
    // The digest and the artifact list, both from the enrollment step.
    EXPECT_EQ(peer.requestCount(), 2u);
}

} // namespace
} // namespace corvida
