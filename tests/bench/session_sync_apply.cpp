// A student's device applying 640 downloaded artifacts of 10 sessions each
// over scopes it already holds: every scope is replaced, 64 to a transaction.
// Goal: the last chunk at most twice as slow as the first (best of three
// rounds for each): the apply grows with what it applies, not with what the
// device already holds.
#include "services/session_sync_probe.h"

#include "common/hashing.h"
#include "common/time_format.h"
#include "support/test_env.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <iostream>
#include <limits>

using namespace corvida;

namespace {

// Artifacts are generated in memory and handed to the apply step through a probe, so no download
// is part of the timing. Version 1 fills an empty device, then versions 2 to 4 replace it, each
// apply starting from the manifest the previous one returned. A callback passed to the apply marks
// the end of each chunk, and those marks yield the times of the first and last chunk that the
// final ratio compares.
constexpr int kArtifacts = 640;
constexpr int kSessions = 10;
constexpr int kMessages = 4;
constexpr qint64 kStudentRemote = 20;
constexpr qint64 kCourseRemote = 30;

// Pads to three digits, so scope 7 gives "kp.007" and the highest scope, 639, still has the same
// width.
QString keyOf(int scope) { return QStringLiteral("kp.%1").arg(scope, 3, 10, QLatin1Char('0')); }

// One scope's artifact, as another device of the student built it.
LocalArtifactBuildResult artifactOf(int scope, int version)
{
    // A fixed start makes every timestamp depend only on the session and message index, so these
    // stay the same in all versions.
    const QDateTime start(QDate(2026, 1, 1), QTime(8, 0), Qt::UTC);
    Json sessions = Json::array();
    for (int s = 0; s < kSessions; ++s) {
        Json messages = Json::array();
        for (int m = 0; m < kMessages; ++m) {
            messages.push_back({{"role", m % 2 ? "assistant" : "user"},
                                {"content", toStd(QStringLiteral("Version %1, message %2 of session %3: a sentence or "
                                                                 "two of ordinary length.")
                                                      .arg(version)
                                                      .arg(m)
                                                      .arg(s))},
                                {"created_at", toStd(formatUtcTimestamp(start.addSecs(s * 600 + m)))}});
        }
        // The sync id leaves out the version, so later versions carry the same ten sessions per
        // scope, such as "s-5-0" to "s-5-9", rather than new ones.
        sessions.push_back({{"session_sync_id", toStd(QStringLiteral("s-%1-%2").arg(scope).arg(s))},
                            {"session_title", toStd(keyOf(scope))},
                            {"started_at", toStd(formatUtcTimestamp(start.addSecs(s * 600)))},
                            {"updated_at", toStd(formatUtcTimestamp(start.addSecs(s * 600 + 60)))},
                            {"control_state_json", R"({"mode":"LEARN"})"},
                            {"messages", messages}});
    }
    // The ids here are remote ones. They must match the remote ids given to the teacher, the
    // student and the course link in the test's setup.
    const Json payload = {{"schema", "student_kp_artifact_v1"},
                          {"course_id", kCourseRemote},
                          {"kp_key", toStd(keyOf(scope))},
                          {"student_remote_user_id", kStudentRemote},
                          {"teacher_remote_user_id", 10},
                          {"updated_at", toStd(formatUtcTimestamp(start))},
                          {"progress", {{"lit", true}, {"hard_passed_count", 1}, {"lit_percent", 100}}},
                          {"sessions", sessions}};
    return StudentKpArtifactStoreService::buildArtifact(
        {.artifactId = QStringLiteral("student_kp:%1:%2:%3").arg(kStudentRemote).arg(kCourseRemote).arg(keyOf(scope)),
         .updatedAt = start,
         .payload = payload});
}

// The two lists run in parallel: entry i of both carries the same artifact id and hash.
struct Downloads {
    std::vector<ArtifactState1Item> items;
    std::vector<DownloadedArtifact> artifacts;
};

Downloads downloadsOf(int version)
{
    Downloads downloads;
    for (int scope = 0; scope < kArtifacts; ++scope) {
        const LocalArtifactBuildResult built = artifactOf(scope, version);
        ArtifactState1Item item;
        item.artifactId = built.artifactId;
        item.artifactClass = QStringLiteral("student_kp");
        item.courseId = kCourseRemote;
        item.studentUserId = kStudentRemote;
        item.sha256 = built.sha256;
        item.lastModified = built.lastModified;
        downloads.items.push_back(item);
        downloads.artifacts.push_back({built.artifactId, built.sha256, built.bytes});
    }
    return downloads;
}

} // namespace

TEST(SessionSyncApplyBenchmark, SixHundredFortyArtifactsReplaceTheirScopes)
{
    auto db = AppDatabase::open();
    // The store and the database are declared before the service that is built on them, so they
    // are destroyed after it.
    StudentKpArtifactStoreService store({.rootDirectory = test::testRoot() + QStringLiteral("/store")});
    SessionSyncService service(nullptr, store, *db);
    SessionSyncServiceProbe probe(service);

    const qint64 teacherId = db->users().insert({.username = QStringLiteral("teacher"), .pinHash = QStringLiteral("h"),
                                                 .role = QStringLiteral("teacher"), .remoteUserId = qint64(10)});
    const qint64 studentId = db->users().insert({.username = QStringLiteral("student"), .pinHash = QStringLiteral("h"),
                                                 .role = QStringLiteral("student"), .remoteUserId = kStudentRemote});
    const qint64 course = db->createCourseVersion(
        {.teacherId = teacherId, .subject = QStringLiteral("Course"), .granularity = 1, .textbookText = QStringLiteral("t")});
    // Ties the local course row to remote id 30, the only course id the artifacts carry.
    db->upsertCourseRemoteLink({.courseVersionId = course, .remoteCourseId = kCourseRemote});
    db->assignStudent({.studentId = studentId, .courseVersionId = course});
    const User student = *db->getUserById(studentId);
    test::run(service.ensureLocalCutoverInitialized());

    // The device's first import: every scope then exists locally and in the manifest.
    const Downloads first = downloadsOf(1);
    // This import is not timed, hence the empty callback.
    StudentKpArtifactManifest manifest =
        probe.applyInHand(student, first.items, first.artifacts, store.loadManifest(kStudentRemote), [](std::size_t) {});
    ASSERT_EQ(manifest.items.size(), kArtifacts);

    // Three rounds of replacement; each chunk position keeps its best time,
    // so a busy moment of the machine does not decide the ratio.
    constexpr int kRounds = 3;
    // Ten slots, 640 / 64, start at the largest value so that the first measured time always
    // replaces it.
    std::vector<qint64> chunkMs(kArtifacts / 64, std::numeric_limits<qint64>::max());
    qint64 totalMs = std::numeric_limits<qint64>::max();
    for (int round = 0; round < kRounds; ++round) {
        // Built before the timers start, so generating and hashing the artifacts stays out of the
        // measurement.
        const Downloads next = downloadsOf(2 + round);
        std::size_t position = 0;
        QElapsedTimer total;
        QElapsedTimer chunk;
        total.start();
        chunk.start();
        manifest = probe.applyInHand(student, next.items, next.artifacts, manifest, [&](std::size_t) {
            // Restarting returns the time since the previous mark and begins the next chunk in one
            // step, leaving no gap between chunks.
            const qint64 ms = chunk.restart();
            // Surplus calls are counted but not stored, so a wrong number of chunks fails the
            // assertion after the apply instead of writing past the end.
            if (position < chunkMs.size()) {
                chunkMs[position] = std::min(chunkMs[position], ms);
            }
            ++position;
        });
        totalMs = std::min(totalMs, total.elapsed());
        // With fewer calls, the last slot would not hold the time of the final chunk and the ratio
        // would mean nothing.
        ASSERT_EQ(position, chunkMs.size());
    }

    ASSERT_EQ(chunkMs.size(), std::size_t(kArtifacts / 64));
    // 6,400 sessions must remain after four applies; had the rounds added sessions instead of
    // replacing them, there would be 25,600.
    ASSERT_EQ(db->chatSessions().select().size(), std::size_t(kArtifacts * kSessions));
    // Times are whole milliseconds, so both are raised to at least 1 to avoid dividing by zero: 0
    // ms first and 3 ms last gives 3.0.
    const double ratio = double(std::max<qint64>(chunkMs.back(), 1)) / double(std::max<qint64>(chunkMs.front(), 1));
    std::cout << "apply of " << kArtifacts << " artifacts x " << kSessions << " sessions: " << totalMs
              << " ms; first chunk " << chunkMs.front() << " ms, last chunk " << chunkMs.back()
              << " ms\n";
    test::reportBenchmarkRatio("session_sync_apply_last_vs_first_chunk", ratio, 2.0);
}
