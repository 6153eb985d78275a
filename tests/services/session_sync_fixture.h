/*
 * Seeds one server with accounts and courses, then lets tests drive whole sync runs from devices
 * attached to it and inspect the rows, manifest and files each run leaves. A SyncWorld has to
 * outlive its devices, since each keeps a reference to it. Rows and courses on a device carry
 * local ids, while artifact ids and the manifest go by the server's ids; the device constructor
 * and course() record the links between the two. Sessions added to a device go straight into its
 * database and reach the server with a later sync run. Hand-built artifacts skip the local
 * database and are uploaded through a device's client.
 */
#pragma once

// The session sync against our own server in-process. A device is a
// database and an artifact store of its own with a session sync service over
// a signed-in artifact client; several devices of one account or of a
// teacher and a student meet at one server.
//
//   test::SyncWorld world;                        // a teacher, students, courses
//   test::SyncDevice a(world, world.student, "a"); // Sam's first device
//   const qint64 cv = a.course(world.course);      // installed and assigned
//   a.addSession(cv, "1.1", "sync-1");
//   a.syncNow();                                   // uploads the scope

#include "services/client/artifact_sync_api_service.h"
#include "services/client/marketplace_api_service.h"
#include "session_sync_probe.h"

#include "common/hashing.h"
#include "server/marketplace_tables.h"
#include "server/server_database.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <map>

namespace corvida {
namespace test {

// Turning the outcome into text lets a test compare one string, and a failed comparison then
// prints the error itself. Only exceptions derived from std::exception are caught; others pass
// through to the caller.
inline QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::exception &error) {
        return errorText(error);
    }
    return QStringLiteral("<no error>");
}

// The month is fixed and the time is UTC, so hashes and orderings do not depend on the clock or
// the machine's zone: at(1, 8, 1) is one minute past eight on the first.
inline QDateTime at(int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2026, 3, day), QTime(hour, minute), Qt::UTC);
}

// A teacher with two courses and one of another teacher, two students
// enrolled.
struct SyncWorld {
    // Has to stay the first member: the initializers below call it, and they run in declaration
    // order. The courses in turn need the teachers' ids.
    TestServer server;
    SeededAccount teacher = server.seedAccount(QStringLiteral("ada"), server::Role::Teacher);
    SeededAccount otherTeacher = server.seedAccount(QStringLiteral("otto"), server::Role::Teacher);
    SeededAccount student = server.seedAccount(QStringLiteral("sam"), server::Role::Student);
    SeededAccount otherStudent = server.seedAccount(QStringLiteral("sue"), server::Role::Student);
    qint64 course = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Algebra")});
    qint64 otherCourse = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Geometry")});
    qint64 foreignCourse = server.seedCourse(otherTeacher.userId, {.subject = QStringLiteral("Physics")});

    // The first student joins all three courses and the second only the first one, which gives
    // tests one course with two students in it.
    SyncWorld()
    {
        enroll(course, student);
        enroll(otherCourse, student);
        enroll(foreignCourse, student);
        enroll(course, otherStudent);
    }

    // Writes the enrollment directly into the server's database, with no request from any client.
    void enroll(qint64 courseId, const SeededAccount &who)
    {
        server.database().transact([&](server::ServerDatabase &db) {
            db.table<server::Enrollments>().insert(
                {.courseId = courseId, .studentId = who.userId, .assignedAt = server.now()});
        });
    }

    // The count runs on over the server's life and covers all devices, so a test takes it before
    // and after a run and compares the difference.
    int requests(std::string_view method, std::string_view path) const { return server.requestCount(method, path); }
};

// Takes the server's ids, not a device's local ones: student 7, course 3 and key "1.1" give
// "student_kp:7:3:1.1". The key is filled in last, so a percent sign in it is not taken for a
// placeholder.
inline QString artifactIdOf(qint64 studentRemoteId, qint64 courseId, const QString &kpKey)
{
    return QStringLiteral("student_kp:%1:%2:%3").arg(studentRemoteId).arg(courseId).arg(kpKey);
}

class SyncDevice {
public:
    // `baseUrl` points the artifact client elsewhere (a scripted peer);
    // `connections` builds the clients' connections.
    SyncDevice(SyncWorld &world, const SeededAccount &account, const QString &name, const QString &baseUrl = {},
               ApiHttpClientFactory connections = {})
        : m_world(world)
        , m_folder(testRoot() + QLatin1Char('/') + name)
        , m_db(AppDatabase::open({.locateFile = [folder = m_folder] { return folder + QStringLiteral("/corvida.db"); }}))
        , m_storage(makeOpenedSecureStorage())
        , store({.rootDirectory = m_folder + QStringLiteral("/store")})
    {
        QDir().mkpath(m_folder);
        // The tokens go into the storage that both clients are given, so the device is signed in
        // as the account without a login request.
        m_storage.service->writeAuthTokens(account.accessToken, account.refreshToken);
        const QString serverUrl = baseUrl.isEmpty() ? world.server.baseUrl() : baseUrl;
        api = std::make_shared<ArtifactSyncApiService>(
            m_storage.service, ArtifactSyncApiService::Options{.baseUrl = serverUrl, .clientFactory = connections});
        marketplace = std::make_shared<MarketplaceApiService>(
            m_storage.service, MarketplaceApiService::Options{.baseUrl = serverUrl, .clientFactory = connections});
        // The null argument is the sync log. A test that reads log rows replaces `sync` with a
        // service that has one, over the same client, store and database.
        sync = std::make_unique<SessionSyncService>(api, store, *m_db, nullptr, marketplace);
        const bool isTeacher = account.role == server::Role::Teacher;
        const qint64 ownId = addUser(account.username, isTeacher ? QStringLiteral("teacher") : QStringLiteral("student"),
                                     account.userId);
        if (isTeacher) {
            teacherId = ownId;
        } else {
            // A student's device needs local rows for both teachers, because course() names one of
            // them as the owner of each course it installs.
            teacherId = addUser(world.teacher.username, QStringLiteral("teacher"), world.teacher.userId);
            otherTeacherId = addUser(world.otherTeacher.username, QStringLiteral("teacher"), world.otherTeacher.userId);
        }
        // A copy read back after the insert, so it holds the local id as well as the remote one.
        // Later changes to the row do not show in it.
        user = *m_db->getUserById(ownId);
        // Runs before a test can add courses or sessions, so it meets a database with nothing but
        // the user rows above.
        run(sync->ensureLocalCutoverInitialized());
    }

    AppDatabase &db() { return *m_db; }

    qint64 addUser(const QString &name, const QString &role, qint64 remoteId)
    {
        return m_db->users().insert(
            {.username = name, .pinHash = QStringLiteral("h"), .role = role, .remoteUserId = remoteId});
    }

    // The server course installed here (with knowledge points "1.1" to
    // "1.3"), the student assigned when this is a student's device.
    qint64 course(qint64 remoteCourseId)
    {
        // Repeated calls return the same local id. Without this, a second call would install
        // another version linked to the same server course.
        if (const auto found = m_courses.find(remoteCourseId); found != m_courses.end()) {
            return found->second;
        }
        const qint64 owner = remoteCourseId == m_world.foreignCourse ? otherTeacherId : teacherId;
        const qint64 id = m_db->createCourseVersion({.teacherId = owner,
                                                     .subject = QStringLiteral("Course %1").arg(remoteCourseId),
                                                     .granularity = 1,
                                                     .textbookText = QStringLiteral("1.1 One\n")});
        // Sessions are not limited to these keys: tests also add them under keys such as "k07",
        // which have no node here.
        for (const char *key : {"1.1", "1.2", "1.3"}) {
            m_db->courseNodes().insert({.courseVersionId = id,
                                        .kpKey = QString::fromLatin1(key),
                                        .title = QStringLiteral("Point ") + QString::fromLatin1(key),
                                        .description = QString(),
                                        .orderIndex = 0});
        }
        // Ties the local version to the server's course, whose id is the one artifact ids carry.
        m_db->upsertCourseRemoteLink({.courseVersionId = id, .remoteCourseId = remoteCourseId});
        if (user.role == QLatin1String("student")) {
            m_db->assignStudent({.studentId = user.id, .courseVersionId = id});
        }
        m_courses[remoteCourseId] = id;
        return id;
    }

    // The times are the same on every call, so a scope changes by gaining a session, not by a
    // newer timestamp. Each session gets a question and, one minute later, a reply derived from
    // `content`. Returns the local session id.
    qint64 addSession(qint64 courseVersionId, const QString &kpKey, const QString &syncId,
                      const QString &content = QStringLiteral("hello"), std::optional<qint64> studentId = {})
    {
        const qint64 id = m_db->chatSessions().insert({.studentId = studentId.value_or(user.id),
                                                      .courseVersionId = courseVersionId,
                                                      .kpKey = kpKey,
                                                      .title = QStringLiteral("About ") + kpKey,
                                                      .startedAt = at(1, 8),
                                                      .syncId = syncId,
                                                      .syncUpdatedAt = at(1, 9)});
        m_db->chatMessages().insert({.sessionId = id, .role = QStringLiteral("user"), .content = content,
                                     .createdAt = at(1, 8)});
        m_db->chatMessages().insert({.sessionId = id, .role = QStringLiteral("assistant"),
                                     .content = QStringLiteral("reply to ") + content,
                                     .parsedJson = QStringLiteral(R"({"text":"ok"})"), .createdAt = at(1, 8, 1)});
        return id;
    }

    // With `hardPassed` 0 the entry is still lit but at 0 percent; any positive count gives 100.
    void addProgress(qint64 courseVersionId, const QString &kpKey, qint64 hardPassed = 1)
    {
        m_db->progressEntries().insert({.studentId = user.id,
                                        .courseVersionId = courseVersionId,
                                        .kpKey = kpKey,
                                        .lit = true,
                                        .litPercent = hardPassed > 0 ? 100 : 0,
                                        .hardPassedCount = hardPassed,
                                        .updatedAt = at(1, 10)});
    }

    // Session sync ids of a student's scope, sorted.
    QStringList sessionsOf(qint64 courseVersionId, const QString &kpKey, std::optional<qint64> studentId = {})
    {
        QStringList ids;
        for (const ChatSession &session : m_db->getSessionsForNode(
                 {.studentId = studentId.value_or(user.id), .courseVersionId = courseVersionId, .kpKey = kpKey})) {
            // A session without a sync id is listed as an empty string, so it still shows up in a
            // comparison.
            ids.append(session.syncId.value_or(QString()));
        }
        ids.sort();
        return ids;
    }

    // Counts the whole table, across students and courses, so it also reveals rows that a lookup
    // by scope would miss.
    int sessionRows() { return int(m_db->chatSessions().select().size()); }
    int progressRows() { return int(m_db->progressEntries().select().size()); }

    // An error in the run, or one thrown by `onProgress`, comes out of this call; tests use that
    // to stop a run at a chosen report.
    SyncRunStats syncNow(SyncProgressCallback onProgress = {})
    {
        return run(sync->syncNow(user, SessionSyncMode::full, std::move(onProgress)));
    }
    // The automatic run. It takes no progress callback, so a test that cuts a run midway has to
    // use syncNow.
    SyncRunStats syncIfReady() { return run(sync->syncIfReady(user)); }

    // Filed under the remote user id. The result is a copy: a changed manifest counts only once it
    // is passed to saveManifest.
    StudentKpArtifactManifest manifest() { return store.loadManifest(user.remoteUserId.value_or(0)); }
    void saveManifest(const StudentKpArtifactManifest &manifest) { store.saveManifest(manifest); }

    // Files in this user's artifact folder: single artifacts and packs.
    QStringList artifactFiles()
    {
        // Spells out the store's folder layout by hand, so it has to follow any change there. A
        // folder that does not exist yet gives an empty list.
        return QDir(m_folder + QStringLiteral("/store/") + QString::number(user.remoteUserId.value_or(0)) +
                    QStringLiteral("/artifacts"))
            .entryList(QDir::Files, QDir::Name);
    }

    QString folder() const { return m_folder; }

private:
    SyncWorld &m_world;
    // Declared before the database, whose initializer copies this path.
    QString m_folder;
    // The database and the storage stand ahead of the services that use them, so they are built
    // first and destroyed last.
    std::unique_ptr<AppDatabase> m_db;
    OpenedSecureStorage m_storage;

public:
    StudentKpArtifactStoreService store;
    std::shared_ptr<ArtifactSyncApiService> api;
    std::shared_ptr<MarketplaceApiService> marketplace;
    std::unique_ptr<SessionSyncService> sync;
    User user;
    // Local row ids, used as course owners. On a teacher's device this is the device's own user.
    qint64 teacherId = 0;
    qint64 otherTeacherId = 0;

private:
    // Server course id to local course version id, filled by course().
    std::map<qint64, qint64> m_courses;
};

// An artifact built by hand for one scope of a student: one session per
// sync id (with one message), to stand for another device's copy.
inline LocalArtifactBuildResult handBuiltArtifact(qint64 studentRemoteId, qint64 courseId, const QString &kpKey,
                                                  const QStringList &sessionSyncIds)
{
    Json sessions = Json::array();
    for (const QString &syncId : sessionSyncIds) {
        // The sync id is taken as given, even a blank one, which lets a test build an artifact
        // that decodes but cannot be written on import.
        sessions.push_back({{"session_sync_id", toStd(syncId)},
                            {"started_at", "2026-03-02T08:00:00.000Z"},
                            {"updated_at", "2026-03-02T09:00:00.000Z"},
                            {"messages", Json::array({{{"role", "user"},
                                                       {"content", "from elsewhere"},
                                                       {"created_at", "2026-03-02T08:00:00.000Z"}}})}});
    }
    const Json payload = {{"schema", "student_kp_artifact_v1"},
                          {"course_id", courseId},
                          {"kp_key", toStd(kpKey)},
                          {"student_remote_user_id", studentRemoteId},
                          {"teacher_remote_user_id", 1},
                          {"updated_at", "2026-03-02T09:00:00.000Z"},
                          {"sessions", sessions}};
    // The time matches the payload's "updated_at" and is a day later than what addSession writes,
    // so keep the two in step when changing either.
    return StudentKpArtifactStoreService::buildArtifact(
        {.artifactId = artifactIdOf(studentRemoteId, courseId, kpKey), .updatedAt = at(2, 9), .payload = payload});
}

// Artifacts put on the server from `device` (with overwrite), as one batch.
inline void putOnServer(SyncDevice &device, const std::vector<LocalArtifactBuildResult> &artifacts)
{
    std::vector<PendingArtifactUpload> uploads;
    for (const LocalArtifactBuildResult &artifact : artifacts) {
        // An empty base together with the overwrite flag replaces whatever the server holds for
        // that id, with no conflict check against an earlier copy.
        uploads.push_back({.artifactId = artifact.artifactId,
                           .sha256 = artifact.sha256,
                           .bytes = artifact.bytes,
                           .baseSha256 = QString(),
                           .overwriteServer = true});
    }
    // Goes through the client and not the sync service, so the device's own database and manifest
    // learn nothing of these artifacts.
    run(device.api->uploadArtifactBatch(uploads));
}

} // namespace test
} // namespace corvida
