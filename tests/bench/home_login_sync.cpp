// A student with 30 enrolled courses and 2,000 student artifacts whose local
// and server digests agree: the login run should ask one question of the
// server and finish within 100 ms.

#include "services/enrollment_sync_fixture.h"
#include "services/sync/home_sync_coordinator.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/student_kp_artifact_store_service.h"
#include "services/sync/sync_log_repository.h"

#include <QElapsedTimer>

#include <iostream>

namespace corvida::test {
namespace {

// Sets up a student whose local data and server agree, then times one more login run on top of
// that. The order matters: courses are uploaded and pulled first, because the sessions are made
// from the local course versions, then the sessions are uploaded, and an untimed login run comes
// before the measured one. The measured run must transfer nothing and send exactly one request.
constexpr int kCourses = 30;
constexpr int kArtifacts = 2000;
constexpr double kBudgetMs = 100.0;

class HomeLoginSyncBenchmark : public EnrollmentSyncFixture {};

TEST_F(HomeLoginSyncBenchmark, LoginRunWithAgreeingDigestsOverTwoThousandArtifacts)
{
    // Rounds up so that the courses offer enough ids: (2000 + 29) / 30 = 67, and 30 * 67 = 2010.
    // Plain division would give 66 and only 1,980 artifacts.
    const int perCourse = (kArtifacts + kCourses - 1) / kCourses;
    QString outline;
    QStringList ids;
    for (int kp = 1; kp <= perCourse; ++kp) {
        outline += QStringLiteral("%1 Point %1\n").arg(kp);
        ids << QString::number(kp);
    }
    for (int i = 0; i < kCourses; ++i) {
        const qint64 course = addServerCourse(QStringLiteral("Course%1").arg(i));
        upload(course, buildCourseBundle(QStringLiteral("bench%1").arg(i), outline, ids));
    }
    // Brings the courses into the local database; the loop over courseVersions below reads what
    // this pull stored.
    ASSERT_EQ(run(service.forcePullFromServer(studentUser())).downloadedCount(), kCourses);

    StudentKpArtifactStoreService store{{.rootDirectory = testRoot() + QStringLiteral("/store")}};
    auto sessions = std::make_shared<SessionSyncService>(artifactApi, store, *db);
    run(sessions->prepareForAutoSync());
    int made = 0;
    for (const CourseVersion &version : db->courseVersions().select()) {
        for (const QString &kp : ids) {
            // Leaves only the inner loop, so any later course would stop at its first id. With 67
            // ids per course, 29 courses give 1,943 sessions and the last one the remaining 57.
            if (made == kArtifacts) {
                break;
            }
            // Each session has its own syncId, s0 to s1999.
            const qint64 id = db->chatSessions().insert({.studentId = student,
                                                         .courseVersionId = version.id,
                                                         .kpKey = kp,
                                                         .syncId = QStringLiteral("s%1").arg(made)});
            db->chatMessages().insert({.sessionId = id, .role = QStringLiteral("user"), .content = QStringLiteral("hi")});
            ++made;
        }
    }
    ASSERT_EQ(made, kArtifacts);
    // The count proves that every session reached the server, without which the digests could not
    // agree.
    ASSERT_EQ(run(sessions->syncNow(studentUser())).uploadedCount(), kArtifacts);

    const QString logFolder = testRoot() + QStringLiteral("/logs");
    auto log = std::make_shared<SyncLogRepository>(SyncLogRepository::LogFolderSource([logFolder] { return logFolder; }));
    // The aliasing shared_ptr has an empty owner and merely points at the fixture's service, so
    // the coordinator never deletes it. The fixture's service must outlive the coordinator.
    HomeSyncCoordinator coordinator({std::shared_ptr<EnrollmentSyncService>(), &service}, sessions, log);
    const auto quiet = [](const SyncProgress &) {};
    // This run is not measured; it lets the coordinator finish what a first login still has to do.
    run(coordinator.runLoginSync(quiet, QStringLiteral("login"), studentUser()));

    // The recorder also holds the requests of the setup, so only the difference counts.
    const std::size_t before = recorder->requests().size();
    QElapsedTimer timer;
    timer.start();
    const SyncRunStats stats = run(coordinator.runLoginSync(quiet, QStringLiteral("login"), studentUser()));
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    ASSERT_TRUE(stats.isZero());
    ASSERT_EQ(recorder->requests().size() - before, 1U);

    std::cout << kArtifacts << " artifacts, " << kCourses << " bundles: login run with agreeing digests " << ms
              << " ms, one request\n";
    // Reports the share of the budget used: 50 ms would be 0.5 against the goal of 1.0.
    reportBenchmarkRatio("home_login_sync", ms / kBudgetMs, 1.0);
}

} // namespace
} // namespace corvida::test
