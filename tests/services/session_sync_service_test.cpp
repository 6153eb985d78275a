/*
 * Exercises SessionSyncService end to end against a test server, then its one-time local cut-over
 * against a bare database and store. Devices sharing one world upload and download artifacts, and
 * the tests compare run counts, manifest hashes, database rows, stored files and the requests the
 * server saw. An item whose sha256 equals its baseSha256 is in step with the server; a local
 * change moves the first and a finished transfer brings them together again. Tests that need a
 * single step or an arranged manifest go through SessionSyncServiceProbe, while the rest use the
 * public runs. Request counters accumulate within a world, so their order relative to each sync
 * matters.
 */
#include "session_sync_fixture.h"

#include "common/errors.h"
#include "support/fake_llm_provider.h"

#include <QDir>
#include <QFile>

using namespace corvida;
using namespace corvida::test;

namespace {

// Gives a test one world with student device a, whose course is already installed. Members
// initialise in declaration order and each builds on earlier ones: a needs world, and course needs
// both. Reordering them would read objects that are not yet constructed. Note the two course ids:
// course is the local row on device a, while world.course is the server's id.
class SessionSyncServer : public ::testing::Test {
protected:
    SyncWorld world;
    SyncDevice a{world, world.student, QStringLiteral("a")};
    qint64 course = a.course(world.course);
    qint64 remote = world.student.userId;

    // Artifact ids are built from server ids, so a local course id such as the member course must
    // not be passed here. A courseId of 0 stands for world.course, which is what the callers in
    // these tests rely on.
    QString idOf(const QString &key, qint64 courseId = 0) const
    {
        return artifactIdOf(remote, courseId ? courseId : world.course, key);
    }

    // Hand-built artifacts put on the server as the student.
    void putOnServer(const std::vector<LocalArtifactBuildResult> &artifacts) { test::putOnServer(a, artifacts); }
};

TEST_F(SessionSyncServer, UsersWithoutAServerIdGetZerosAndNoCutOver)
{
    // A store with its own root directory keeps the marker check below independent of whatever
    // device a has done to its own store.
    StudentKpArtifactStoreService freshStore({.rootDirectory = testRoot() + QStringLiteral("/fresh")});
    SessionSyncService service(a.api, freshStore, a.db());
    // A missing server id and the value 0 must take the same early exit, so both go through the
    // same four calls. The checks after the loop then show that none of them created the marker or
    // asked the server for its list.
    for (const std::optional<qint64> remoteId : {std::optional<qint64>(), std::optional<qint64>(0)}) {
        User user = a.user;
        user.remoteUserId = remoteId;
        EXPECT_TRUE(run(service.syncIfReady(user)).isZero());
        EXPECT_TRUE(run(service.syncNow(user)).isZero());
        EXPECT_TRUE(run(service.syncFromCanonicalState1(user, {}, {})).isZero());
        EXPECT_TRUE(run(service.buildCanonicalVisibleArtifactHashes(user)).isEmpty());
    }
    EXPECT_FALSE(freshStore.isCutoverInitialized());
    EXPECT_EQ(world.requests("GET", "/api/artifacts/sync/state1"), 0);
}

TEST_F(SessionSyncServer, ChangesTravelBothWaysBetweenTwoDevicesOfAStudent)
{
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("s1"));
    a.addProgress(course, QStringLiteral("1.1"));
    const SyncRunStats first = a.syncNow();
    EXPECT_EQ(first.uploadedCount(), 1);
    const QString uploaded = a.manifest().items.value(idOf(QStringLiteral("1.1"))).sha256;
    // After an upload the base moves up to the hash just sent. That equality is what later lets a
    // run tell an untouched scope from one edited locally.
    EXPECT_EQ(a.manifest().items.value(idOf(QStringLiteral("1.1"))).baseSha256, uploaded);

    SyncDevice b(world, world.student, QStringLiteral("b"));
    const qint64 courseB = b.course(world.course);
    // B starts with an empty manifest, so the one artifact A sent comes down as a new scope, and
    // its session and progress rows are written under B's own local course id.
    EXPECT_EQ(b.syncNow().downloadedCount(), 1);
    EXPECT_EQ(b.sessionsOf(courseB, QStringLiteral("1.1")), QStringList{QStringLiteral("s1")});
    EXPECT_EQ(b.progressRows(), 1);
    // Rebuilt from B's database, the applied scope keeps the sha256 it came with.
    EXPECT_TRUE(b.syncNow().isZero());
    // If the rebuild produced different bytes for the same rows, B would see a local change it
    // never made and upload it. The zero run above and the unchanged hash here rule that out.
    EXPECT_EQ(b.manifest().items.value(idOf(QStringLiteral("1.1"))).sha256, uploaded);
    EXPECT_EQ(run(b.sync->buildCanonicalVisibleArtifactHashes(b.user)),
              (QMap<QString, QString>{{idOf(QStringLiteral("1.1")), uploaded}}));

    // A changes the scope: uploaded over the base; B's automatic run replaces its copy.
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("s2"));
    // A's new session changes its sha256 while the base stays at the uploaded value, which still
    // matches the server, so this is a plain upload and not a conflict. B has base equal to local,
    // so the newer server copy may replace its own.
    EXPECT_EQ(a.syncNow().uploadedCount(), 1);
    EXPECT_EQ(b.syncIfReady().downloadedCount(), 1);
    EXPECT_EQ(b.sessionsOf(courseB, QStringLiteral("1.1")), (QStringList{QStringLiteral("s1"), QStringLiteral("s2")}));
    EXPECT_EQ(b.manifest().items.value(idOf(QStringLiteral("1.1"))).sha256,
              a.manifest().items.value(idOf(QStringLiteral("1.1"))).sha256);
}

// Without a rebuild before the automatic run, A's unsynced session would sit
// in a scope whose manifest item still reads local == base, and B's change
// would replace the whole scope.
TEST_F(SessionSyncServer, ASessionAddedWithoutSyncNowSurvivesAChangeFromAnotherDevice)
{
    a.addSession(course, QStringLiteral("1.2"), QStringLiteral("s1"));
    a.syncNow();
    SyncDevice b(world, world.student, QStringLiteral("b"));
    const qint64 courseB = b.course(world.course);
    b.syncNow();

    // Both devices now edit the same scope from the same base. B syncs first, so the server's hash
    // moves away from the base that A still holds, and A is left with three different hashes.
    a.addSession(course, QStringLiteral("1.2"), QStringLiteral("only-on-a"));
    b.addSession(courseB, QStringLiteral("1.2"), QStringLiteral("only-on-b"));
    EXPECT_EQ(b.syncIfReady().uploadedCount(), 1);

    // The manifest is read on both sides of the failing run because that run rebuilds the item.
    // The base in the message is the one from before, the local hash is the rebuilt one from
    // after, and the server hash is the one B has just uploaded.
    const StudentKpArtifactManifestItem before = a.manifest().items.value(idOf(QStringLiteral("1.2")));
    const QString failure = errorOf([&] { a.syncIfReady(); });
    const StudentKpArtifactManifestItem after = a.manifest().items.value(idOf(QStringLiteral("1.2")));
    EXPECT_EQ(failure, QStringLiteral("Artifact conflict requires explicit user choice for %1 (local=%2 base=%3 "
                                      "server=%4).")
                           .arg(idOf(QStringLiteral("1.2")), after.sha256, before.baseSha256,
                                b.manifest().items.value(idOf(QStringLiteral("1.2"))).sha256));
    EXPECT_EQ(a.sessionsOf(course, QStringLiteral("1.2")), (QStringList{QStringLiteral("only-on-a"), QStringLiteral("s1")}));

    // The login path downloads without a check, and leaves it too.
    const std::vector<ArtifactState1Item> listed = run(a.api->getState1({})).items;
    // The listing is handed in directly here, so this call has to notice by itself that the scope
    // differs locally. Zero counts and both sessions still present show that it passed over the
    // scope instead of replacing it.
    EXPECT_TRUE(run(a.sync->syncFromCanonicalState1(a.user, {}, listed)).isZero());
    EXPECT_EQ(a.sessionsOf(course, QStringLiteral("1.2")), (QStringList{QStringLiteral("only-on-a"), QStringLiteral("s1")}));
}

TEST_F(SessionSyncServer, EqualDigestsSendNoListRequestAndABlankOneTakesTheFullPath)
{
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("s1"));
    a.syncNow();
    // The counters already include the first sync, so they are captured here and the checks below
    // compare against them. One more state2 request and no more state1 requests means that the
    // digest alone ended the run.
    const int lists = world.requests("GET", "/api/artifacts/sync/state1");
    const int digests = world.requests("GET", "/api/artifacts/sync/state2");
    EXPECT_TRUE(a.syncIfReady().isZero());
    EXPECT_EQ(world.requests("GET", "/api/artifacts/sync/state2"), digests + 1);
    EXPECT_EQ(world.requests("GET", "/api/artifacts/sync/state1"), lists);

    // A scripted peer answers the digest request with blanks and gives later requests an empty
    // item list. A blank digest must not be taken as equal to the local one, so the run goes on to
    // ask for the list.
    FakeLlmProvider peer;
    peer.enqueueFor("/api/artifacts/sync/state2", FakeHttpResponse::json(200, {{"state2", "  "}}));
    peer.setDefault(FakeHttpResponse::json(200, {{"items", Json::array()}}));
    SyncDevice scripted(world, world.student, QStringLiteral("scripted"), peer.baseUrl());
    EXPECT_TRUE(scripted.syncIfReady().isZero());
    // This has to stop the test when it fails, because the next line indexes into the recorded
    // requests. Index 0 is the digest request, so the list request is expected at index 1.
    ASSERT_EQ(peer.requestCount(), 3u);
    EXPECT_EQ(peer.requests()[1].path, "/api/artifacts/sync/state1");
}

TEST_F(SessionSyncServer, ASecondCallDuringARunGetsZerosAtOnce)
{
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("s1"));
    // QCoro tasks start running when they are created, so the run is already in flight here
    // without being awaited. The two calls below are made while it holds the running flag and must
    // return at once instead of queueing behind it.
    QCoro::Task<SyncRunStats> first = a.sync->syncNow(a.user);
    EXPECT_TRUE(a.sync->isRunning());
    EXPECT_TRUE(run(a.sync->syncIfReady(a.user)).isZero());
    EXPECT_TRUE(run(a.sync->syncNow(a.user)).isZero());
    EXPECT_EQ(run(std::move(first)).uploadedCount(), 1);
    EXPECT_FALSE(a.sync->isRunning());
    // With no run in flight this has to complete at once. If the finished run had left its flag or
    // shared result behind, the test would hang here.
    run(a.sync->awaitRunInFlight());
}

TEST_F(SessionSyncServer, UploadsGoSinglyUpToThreeAndInBatchesOfSixteen)
{
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("s1"));
    a.addSession(course, QStringLiteral("1.2"), QStringLiteral("s2"));
    std::vector<SyncProgress> events;
    const SyncRunStats two = a.syncNow([&](const SyncProgress &p) { events.push_back(p); });
    EXPECT_EQ(two.uploadedCount(), 2);
    // Two changed scopes stay within the limit for single uploads, so they make two plain requests
    // and the batch route is not touched.
    EXPECT_EQ(world.requests("POST", "/api/artifacts/upload"), 2);
    EXPECT_EQ(world.requests("POST", "/api/artifacts/upload-batch"), 0);

    // Twenty-one new scopes split into batches of 16 and 5. Keys are padded to two digits, k00 to
    // k20, and the two scopes uploaded earlier are unchanged and therefore not sent again.
    for (int i = 0; i < 21; ++i) {
        a.addSession(course, QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("b%1").arg(i));
    }
    events.clear();
    const SyncRunStats many = a.syncNow([&](const SyncProgress &p) { events.push_back(p); });
    EXPECT_EQ(many.uploadedCount(), 21);
    EXPECT_EQ(world.requests("POST", "/api/artifacts/upload-batch"), 2);
    std::vector<std::pair<qint64, qint64>> counted;
    for (const SyncProgress &p : events) {
        // The callback receives progress from other steps of the run too, so events are picked by
        // their message. A missing done or total becomes -1, which cannot match an expected pair
        // and so fails the comparison.
        if (p.message == QLatin1String("Uploading student artifacts...")) {
            counted.emplace_back(p.done.value_or(-1), p.total.value_or(-1));
        }
    }
    // Progress counts artifacts and not batches: 16 of 21 after the first batch, then 21 of 21
    // after the remaining 5.
    EXPECT_EQ(counted, (std::vector<std::pair<qint64, qint64>>{{16, 21}, {21, 21}}));
    // The 2 single uploads and the 21 batched ones add up to 23 scopes on the server.
    EXPECT_EQ(run(a.api->getState1({.artifactClass = QStringLiteral("student_kp")})).items.size(), 23u);
}

// Real connections that note, as each upload batch goes out, how many
// batches are then on their way.
class BatchesOnTheirWay {
public:
    // The returned function captures the shared state and not this object, so every client it
    // makes adds to the same counters, and those counters stay valid for as long as a client holds
    // them.
    ApiHttpClientFactory factory()
    {
        return [state = m_state] { return std::make_shared<Counting>(state, buildFirstPartyApiHttpClient()); };
    }
    const std::vector<int> &atEachSend() const { return m_state->atEachSend; }

private:
    // The counters are a plain int and a plain vector without a lock, so the sends and their
    // resumptions must run on the same thread.
    struct State {
        int running = 0;
        std::vector<int> atEachSend;
    };
    class Counting : public ApiHttpClient {
    public:
        Counting(std::shared_ptr<State> state, std::shared_ptr<ApiHttpClient> inner)
            : m_state(std::move(state)), m_inner(std::move(inner))
        {
        }
        // Wraps the real send so that a batch counts as on its way from just before it is sent
        // until its answer or its failure has arrived. Requests for other paths pass through
        // uncounted.
        QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override
        {
            // The path has to be read now, because the request is moved into the inner client
            // below.
            const bool batch = request.url.path().endsWith(QLatin1String("/upload-batch"));
            if (batch) {
                // The increment comes before the value is recorded, so a batch counts itself: a
                // lone batch records 1, and the third of three in flight together records 3.
                m_state->atEachSend.push_back(++m_state->running);
            }
            // A failure is held back and rethrown later so that the decrement below runs on both
            // paths. Without that, one failed batch would inflate the count for those after it.
            std::exception_ptr failure;
            ApiHttpResponse answer;
            try {
                QCoro::Task<ApiHttpResponse> sending = m_inner->send(std::move(request));
                answer = co_await std::move(sending);
            } catch (...) {
                failure = std::current_exception();
            }
            if (batch) {
                --m_state->running;
            }
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return answer;
        }
        void close() override { m_inner->close(); }

    private:
        std::shared_ptr<State> m_state;
        std::shared_ptr<ApiHttpClient> m_inner;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A run's first batch goes alone; after one that flowed up to three go at
// once, after one that crawled one at a time.
TEST_F(SessionSyncServer, UploadBatchesGoThreeAtOnceOnlyWhileTheyFlow)
{
    // With a limit of one hour, answers in a test run count as flowing; with 0 ms they count as
    // crawling. In the flowing case the first batch goes alone and records 1, then three go out
    // together and record 1, 2 and 3. In the crawling case each batch waits for the one before it,
    // so 1 is recorded each time.
    const struct {
        const char *name;
        std::chrono::milliseconds crawlingAfter;
        std::vector<int> firstSends; // batches on their way as each of the first four went out
    } cases[] = {
        {"flowing", std::chrono::hours(1), {1, 1, 2, 3}},
        {"crawling", std::chrono::milliseconds(0), {1, 1, 1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BatchesOnTheirWay counted;
        SyncDevice device(world, world.student, QString::fromLatin1(c.name), {}, counted.factory());
        // The limit has to be set before the run starts, since it decides how the first batch's
        // answer is judged.
        SessionSyncServiceProbe(*device.sync).setCrawlingBatch(c.crawlingAfter);
        const qint64 installed = device.course(world.course);
        // Both cases use the same student and server, so the case name goes into the scope keys
        // and session ids. Otherwise the second device would be editing scopes the first one had
        // already put there.
        for (int i = 0; i < 80; ++i) {
            device.addSession(installed, QStringLiteral("%1-%2").arg(QLatin1String(c.name)).arg(i),
                              QStringLiteral("%1%2").arg(QLatin1String(c.name)).arg(i));
        }
        EXPECT_EQ(device.syncNow().uploadedCount(), 80);
        // 80 scopes in batches of 16 make 5 sends. The check must stop the case when it fails,
        // because the next line reads four entries from the start of the vector.
        ASSERT_EQ(counted.atEachSend().size(), 5u);
        EXPECT_EQ(std::vector<int>(counted.atEachSend().begin(), counted.atEachSend().begin() + 4), c.firstSends);
        // The fifth count is checked just for the crawling case. When batches flow, it depends on
        // how many of the previous three have been answered by the time the fifth goes out.
        if (c.crawlingAfter.count() == 0) {
            EXPECT_EQ(counted.atEachSend().back(), 1);
        }
    }
}

// Each single upload is saved as soon as it succeeds: a refusal of the second
// leaves the first recorded.
TEST_F(SessionSyncServer, ASingleUploadIsRecordedBeforeTheNextOneFails)
{
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("s1"));
    a.addSession(course, QStringLiteral("1.2"), QStringLiteral("s2"));
    // Builds the manifest from the database without a run, so both scopes are known locally and
    // neither has been uploaded yet.
    const StudentKpArtifactManifest built = LocalStudentArtifacts(a.db(), a.store).refreshLocalArtifactsForStudent(a.user);
    putOnServer({handBuiltArtifact(remote, world.course, QStringLiteral("1.2"), {QStringLiteral("x")})});
    // The second item claims a server copy it was based on, which the server no longer holds.
    StudentKpArtifactManifest manifest = built;
    // The item's base and the listed server hash are both set to the same wrong value, so on the
    // device this looks like an ordinary change over a known copy. The server really holds the
    // artifact put there above, so the mismatch comes to light when the upload is refused.
    manifest.items[idOf(QStringLiteral("1.2"))].baseSha256 = QStringLiteral("stale");
    ArtifactState1Item claimed;
    claimed.artifactId = idOf(QStringLiteral("1.2"));
    claimed.sha256 = QStringLiteral("stale");
    SyncRunStats stats;
    SessionSyncServiceProbe probe(*a.sync);
    EXPECT_THROW(run(probe.upload(manifest, {}, {claimed}, &stats)), ArtifactConflictException);
    // The manifest is read back from the device because the failed task returns none. The first
    // scope's base must already equal its hash on disk, or the next run would treat a finished
    // upload as still to be sent.
    const StudentKpArtifactManifest saved = a.manifest();
    EXPECT_EQ(saved.items.value(idOf(QStringLiteral("1.1"))).baseSha256,
              built.items.value(idOf(QStringLiteral("1.1"))).sha256);
    EXPECT_EQ(saved.items.value(idOf(QStringLiteral("1.2"))).baseSha256, "stale");
    // The stats object is filled in as uploads succeed, so it still reports the first one although
    // the call threw.
    EXPECT_EQ(stats.uploadedCount(), 1);
}

TEST_F(SessionSyncServer, MissingBytesOrAWrongShaFailBeforeAnyRequest)
{
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("s1"));
    a.addSession(course, QStringLiteral("1.2"), QStringLiteral("s2"));
    const StudentKpArtifactManifest built = LocalStudentArtifacts(a.db(), a.store).refreshLocalArtifactsForStudent(a.user);
    const QString second = idOf(QStringLiteral("1.2"));
    SessionSyncServiceProbe probe(*a.sync);
    SyncRunStats stats;

    // The second of two items is altered, so the first one could have been sent. That no upload
    // request is counted at the end shows that the local files are checked for the whole set
    // before the first request goes out.
    StudentKpArtifactManifest wrongSha = built;
    wrongSha.items[second].sha256 = QString(64, QLatin1Char('0'));
    EXPECT_EQ(errorOf([&] { run(probe.upload(wrongSha, {}, {}, &stats)); }),
              "Local artifact sha256 mismatch for " + second + ".");

    // The untouched manifest is used again, this time with the second item's file removed from
    // disk. The file lies under the store root in a folder named by the student's server id.
    QFile::remove(a.folder() + QStringLiteral("/store/%1/artifacts/").arg(remote) +
                  built.items.value(second).storageFile);
    EXPECT_EQ(errorOf([&] { run(probe.upload(built, {}, {}, &stats)); }),
              "Local artifact bytes missing for " + second + ".");
    EXPECT_EQ(world.requests("POST", "/api/artifacts/upload"), 0);
    EXPECT_TRUE(stats.isZero());
}

TEST_F(SessionSyncServer, DownloadsComeSinglyUpToThreeAndAsOnePackFromFour)
{
    for (const char *key : {"1.1", "1.2"}) {
        a.addSession(course, QString::fromLatin1(key), QStringLiteral("s-") + QString::fromLatin1(key));
    }
    a.syncNow();
    SyncDevice b(world, world.student, QStringLiteral("b"));
    b.course(world.course);
    EXPECT_EQ(b.syncNow().downloadedCount(), 2);
    // Two missing artifacts are fetched one by one, and each is kept in a file of its own.
    EXPECT_EQ(world.requests("GET", "/api/artifacts/download"), 2);
    EXPECT_EQ(b.artifactFiles().size(), 2);

    // Six more scopes are past the limit for single downloads, so B fetches them with one batch
    // request. The count of single downloads checked below therefore stays at the 2 from the first
    // run.
    for (const char *key : {"1.3", "k1", "k2", "k3", "k4", "k5"}) {
        a.addSession(course, QString::fromLatin1(key), QStringLiteral("s-") + QString::fromLatin1(key));
    }
    a.syncNow();
    EXPECT_EQ(b.syncNow().downloadedCount(), 6);
    EXPECT_EQ(world.requests("POST", "/api/artifacts/download-batch"), 1);
    EXPECT_EQ(world.requests("GET", "/api/artifacts/download"), 2);
    const QStringList packs = b.artifactFiles().filter(QStringLiteral(".pack.zip"));
    EXPECT_EQ(packs.size(), 1);
    int packed = 0;
    for (const StudentKpArtifactManifestItem &item : b.manifest().items) {
        // Artifacts that came in a pack are not split into separate files. Each of the six items
        // points into the one pack through a storageFile that starts with this prefix, so the pack
        // must stay for as long as an item refers to it.
        packed += item.storageFile.startsWith(QLatin1String("@pack:")) ? 1 : 0;
    }
    EXPECT_EQ(packed, 6);
    // 2 sessions from the single downloads and 6 from the pack give 8 rows, so both ways of
    // storing end in the same kind of database rows.
    EXPECT_EQ(b.sessionRows(), 8);
}

TEST_F(SessionSyncServer, DownloadedTimesAreStoredAsTheTimestampReaderReadsThemAndImpossibleOnesSkipTheirArtifact)
{
    // Builds one artifact with a session for each given time. Its sync id is the key followed by
    // the index, so the key ok gives ok0, ok1 and so on, and the checks below find each row by
    // that id.
    const auto payloadOf = [this](const QString &key, const QStringList &times) {
        Json sessions = Json::array();
        for (qsizetype i = 0; i < times.size(); ++i) {
            sessions.push_back({{"session_sync_id", toStd(key + QString::number(i))},
                                {"started_at", toStd(times[i])},
                                {"updated_at", "2026-03-02T09:00:00.000Z"},
                                {"messages", Json::array()}});
        }
        const Json payload = {{"schema", "student_kp_artifact_v1"},
                              {"course_id", world.course},
                              {"kp_key", toStd(key)},
                              {"student_remote_user_id", remote},
                              {"teacher_remote_user_id", 1},
                              {"sessions", sessions}};
        return StudentKpArtifactStoreService::buildArtifact(
            {.artifactId = idOf(key), .updatedAt = at(2, 9), .payload = payload});
    };
    // Spellings the reader accepts: fractions of different lengths, a comma before the fraction, a
    // lower-case z, an offset, surrounding blanks, a space instead of T, the compact form, and
    // times without seconds or without a zone.
    const QStringList readable = {
        QStringLiteral("2025-03-01T08:30:00Z"),          QStringLiteral("2025-03-01T08:30:00.250Z"),
        QStringLiteral("2025-03-01T08:30:00.2Z"),        QStringLiteral("2025-03-01T08:30:00.123456789012345Z"),
        QStringLiteral("2025-03-01T08:30:00,5z"),        QStringLiteral("2024-02-29T23:59:59.999999Z"),
        QStringLiteral("2025-03-01T10:30:00.250+02:00"), QStringLiteral(" 2025-03-01T08:30:00Z "),
        QStringLiteral("2025-03-01 08:30:00Z"),          QStringLiteral("20250301T083000Z"),
        QStringLiteral("2025-03-01T08:30Z"),             QStringLiteral("2025-03-01T08:30:00"),
    };
    // In order: 29 February in a year that is not a leap year, hour 24, second 60, a decimal point
    // with no digits after it, year 0, and a letter among the minutes.
    const QStringList impossible = {
        QStringLiteral("2025-02-29T08:30:00Z"), QStringLiteral("2025-03-01T24:00:00Z"),
        QStringLiteral("2025-03-01T08:30:60Z"), QStringLiteral("2025-03-01T08:30:00.Z"),
        QStringLiteral("0000-03-01T08:30:00Z"), QStringLiteral("2025-03-01T08:3a:00Z"),
    };
    std::vector<LocalArtifactBuildResult> artifacts{payloadOf(QStringLiteral("ok"), readable)};
    // Each impossible time gets an artifact of its own, so each must be refused on its own
    // account. If they shared one, a single bad time would hide the others being accepted.
    for (qsizetype i = 0; i < impossible.size(); ++i) {
        artifacts.push_back(payloadOf(QStringLiteral("bad%1-").arg(i), {impossible[i]}));
    }
    putOnServer(artifacts);
    SyncDevice b(world, world.student, QStringLiteral("b"));
    b.course(world.course);

    // Seven artifacts are on the server and one counts as downloaded. The six with an impossible
    // time are left out without failing the run or holding back the readable one.
    EXPECT_EQ(b.syncNow().downloadedCount(), 1);
    EXPECT_EQ(b.sessionRows(), int(readable.size()));
    auto &sessions = b.db().chatSessions();
    for (qsizetype i = 0; i < readable.size(); ++i) {
        const std::optional<ChatSession> row =
            sessions.selectFirst(sessions.col.syncId == QStringLiteral("ok%1").arg(i));
        ASSERT_TRUE(row) << readable[i].toStdString();
        // The expected value comes from the timestamp reader itself, so the test holds the two
        // paths to the same reading instead of fixing an instant. This matters most for times
        // without a zone, where two parsers could easily differ.
        const std::optional<QDateTime> expected = LocalStudentArtifacts::parseIsoTime(Json(toStd(readable[i])));
        ASSERT_TRUE(expected) << readable[i].toStdString();
        // Stored in whole seconds.
        EXPECT_EQ(row->startedAt.toMSecsSinceEpoch() / 1000, expected->toMSecsSinceEpoch() / 1000)
            << readable[i].toStdString();
    }
}

TEST_F(SessionSyncServer, APackThatCannotBeWrittenFailsTheDownloadWithNoRowWrittenAndTheNextRunAppliesAll)
{
    // Five scopes are enough for the download to come as a pack, which is the write that has to
    // fail here.
    for (const char *key : {"1.1", "1.2", "1.3", "k1", "k2"}) {
        a.addSession(course, QString::fromLatin1(key), QStringLiteral("s-") + QString::fromLatin1(key));
    }
    a.syncNow();
    SyncDevice b(world, world.student, QStringLiteral("b"));
    b.course(world.course);
    // A folder no one, not even the superuser, can make a file in.
    const QString artifacts = b.folder() + QStringLiteral("/store/") + QString::number(remote) +
                              QStringLiteral("/artifacts");
    QDir(artifacts).removeRecursively();
    // The parent folder must exist before the link can be made in it, and the artifacts folder
    // must be gone, since a link cannot replace it.
    ASSERT_TRUE(QDir().mkpath(b.folder() + QStringLiteral("/store/") + QString::number(remote)));
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc"), artifacts));

    EXPECT_TRUE(errorOf([&] { b.syncNow(); }).startsWith(QStringLiteral("Could not write")));
    EXPECT_EQ(b.sessionRows(), 0);
    EXPECT_EQ(b.progressRows(), 0);
    // An empty manifest matters as much as the missing rows. Had the failed run recorded the
    // items, the next run would take them as already in step and not fetch them again.
    EXPECT_TRUE(b.manifest().items.isEmpty());

    // This removes the link itself and not what it points to. The store then has to create its
    // artifacts folder anew for the second run to succeed.
    ASSERT_TRUE(QFile::remove(artifacts));
    EXPECT_EQ(b.syncNow().downloadedCount(), 5);
    EXPECT_EQ(b.sessionRows(), 5);
    EXPECT_EQ(b.artifactFiles().filter(QStringLiteral(".pack.zip")).size(), 1);
}


TEST_F(SessionSyncServer, SessionNoticesRebuildAStudentAndWaitForARunInFlight)
{
    const QString first = idOf(QStringLiteral("1.1"));
    const QString second = idOf(QStringLiteral("1.2"));
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("s1"));
    // Notices of the database (enrollment data only) are not for this service.
    a.sync->handleLocalSyncRelevantChange(SyncRelevantChange({a.user.id}, true, false));
    EXPECT_FALSE(a.manifest().items.contains(first));
    // The notice names the teacher as well as the student, and the student's manifest must still
    // be rebuilt.
    a.sync->handleLocalSyncRelevantChange(SyncRelevantChange({a.user.id, a.teacherId}, false, true));
    EXPECT_TRUE(a.manifest().items.contains(first));

    // The run is in flight as soon as the task exists. The notice below therefore arrives while
    // the manifest belongs to that run, and rebuilding at once could have its result overwritten
    // when the run saves.
    QCoro::Task<SyncRunStats> running = a.sync->syncNow(a.user);
    a.addSession(course, QStringLiteral("1.2"), QStringLiteral("s2"));
    a.sync->handleLocalSyncRelevantChange(SyncRelevantChange({a.user.id}, false, true));
    // The rebuild is put off, not done beside the run. Once the awaited run has returned, it must
    // have happened without a further notice.
    EXPECT_FALSE(a.manifest().items.contains(second));
    run(std::move(running));
    // Rebuilt once the run let go: known locally, never on the server.
    EXPECT_TRUE(a.manifest().items.contains(second));
    EXPECT_EQ(a.manifest().items.value(second).baseSha256, "");
}

// Seventy scopes on the server, the last with a session that has no sync id.
class SeventyOnTheServer : public SessionSyncServer {
protected:
    // Keys are padded to two digits, 00 to 69, so that their sorted order is also their numeric
    // order and the broken artifact at index 69 comes last. A different prefix gives seventy new
    // scopes beside earlier ones.
    std::vector<LocalArtifactBuildResult> seventy(bool lastBroken, const QString &prefix = QStringLiteral("k"))
    {
        std::vector<LocalArtifactBuildResult> artifacts;
        for (int i = 0; i < 70; ++i) {
            const bool broken = lastBroken && i == 69;
            artifacts.push_back(handBuiltArtifact(remote, world.course, prefix + QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')),
                                                  {broken ? QStringLiteral("  ") : QStringLiteral("s%1").arg(i)}));
        }
        return artifacts;
    }

    // Collects the done count of each download event and checks on the way that the total stays
    // 70. A missing count becomes -1, so it shows up in the comparison instead of being dropped.
    static std::vector<qint64> downloadSteps(const std::vector<SyncProgress> &events)
    {
        std::vector<qint64> steps;
        for (const SyncProgress &p : events) {
            if (p.message == QLatin1String("Downloading student artifacts...")) {
                steps.push_back(p.done.value_or(-1));
                EXPECT_EQ(p.total, 70);
            }
        }
        return steps;
    }
};

TEST_F(SeventyOnTheServer, AFreshImportAppliesThemInOneTransaction)
{
    putOnServer(seventy(false));
    SyncDevice b(world, world.student, QStringLiteral("b"));
    b.course(world.course);
    std::vector<SyncProgress> events;
    EXPECT_EQ(b.syncNow([&](const SyncProgress &p) { events.push_back(p); }).downloadedCount(), 70);
    // B's manifest is empty, so the 70 artifacts are applied in one go and progress is reported
    // once, where a device with a manifest would report 64 and then 70.
    EXPECT_EQ(downloadSteps(events), std::vector<qint64>{70});
    EXPECT_EQ(b.sessionRows(), 70);
}

TEST_F(SeventyOnTheServer, OverAManifestTheyApplyInChunksOfSixtyFourAndABrokenArtifactIsLeftOutAlone)
{
    // A synced scope in another course gives the device a manifest that is not empty, which turns
    // off the single-transaction import. That scope must also survive both downloads below.
    a.addSession(a.course(world.otherCourse), QStringLiteral("1.1"), QStringLiteral("own"));
    a.syncNow();
    putOnServer(seventy(false));
    std::vector<SyncProgress> events;
    EXPECT_EQ(a.syncNow([&](const SyncProgress &p) { events.push_back(p); }).downloadedCount(), 70);
    EXPECT_EQ(downloadSteps(events), (std::vector<qint64>{64, 70}));
    EXPECT_EQ(a.sessionsOf(course, QStringLiteral("k05")), QStringList{QStringLiteral("s5")});

    // The broken artifact sorts last, into the second chunk: the rest of
    // that chunk is written all the same.
    putOnServer(seventy(true, QStringLiteral("m")));
    events.clear();
    // Progress still reaches 70 because it counts the artifacts handled, while the stats count the
    // 69 that were applied.
    EXPECT_EQ(a.syncNow([&](const SyncProgress &p) { events.push_back(p); }).downloadedCount(), 69);
    EXPECT_EQ(downloadSteps(events), (std::vector<qint64>{64, 70}));
    // 1 session of the device's own, 70 from the first set and 69 from the second make 140 rows.
    EXPECT_EQ(a.sessionRows(), 1 + 70 + 69);
    // Index 64 is the first artifact of the second chunk, the same chunk as the broken one at 69.
    // Its presence shows that the chunk was not rolled back as a whole.
    EXPECT_TRUE(a.manifest().items.contains(idOf(QStringLiteral("m64"))));
    EXPECT_FALSE(a.manifest().items.contains(idOf(QStringLiteral("m69"))));
    EXPECT_TRUE(a.sessionsOf(course, QStringLiteral("m69")).isEmpty());
}

TEST_F(SessionSyncServer, AnIdTheServerCannotGiveIsSkippedAndTheRestApplied)
{
    std::vector<LocalArtifactBuildResult> three;
    for (const char *key : {"1.1", "1.2", "1.3"}) {
        three.push_back(handBuiltArtifact(remote, world.course, QString::fromLatin1(key), {QStringLiteral("s")}));
    }
    putOnServer(three);
    std::vector<ArtifactState1Item> listed = run(a.api->getState1({.artifactClass = QStringLiteral("student_kp")})).items;
    // The invented entry copies a real one and changes just the id, so it looks like any other
    // listed artifact until the server is asked for it. It brings the list to four, enough for a
    // batch request.
    ArtifactState1Item gone = listed.front();
    gone.artifactId = idOf(QStringLiteral("gone"));
    listed.push_back(gone);
    SessionSyncServiceProbe probe(*a.sync);
    SyncRunStats stats;
    // Left out of the batch, asked for alone, answered 404.
    run(probe.download(a.user, a.manifest(), {}, listed, &stats));
    EXPECT_EQ(a.sessionRows(), 3);
    EXPECT_EQ(a.manifest().items.size(), 3);
    EXPECT_FALSE(a.manifest().items.contains(idOf(QStringLiteral("gone"))));
    EXPECT_EQ(stats.downloadedCount(), 3);
    // The three real artifacts came with the batch, so the one single request is the second
    // attempt at the missing id.
    EXPECT_EQ(world.requests("GET", "/api/artifacts/download"), 1);
}

TEST_F(SessionSyncServer, AKnownScopeIsReplacedANewOneJoinsLocalRowsAndTheViewStateStays)
{
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("mine"));
    a.addProgress(course, QStringLiteral("1.1"));
    // This puts scope 1.1 into the manifest with its base equal to its hash. Scope 1.2 is added
    // later and stays out of the manifest, and that difference decides between replacing and
    // joining below.
    a.syncNow();
    a.db().upsertTreeViewState({.studentId = a.user.id, .courseVersionId = course}, QStringLiteral("{\"zoom\":2}"));
    // Rows the manifest does not know: an unsynced scope.
    a.addSession(course, QStringLiteral("1.2"), QStringLiteral("local-only"));
    putOnServer({handBuiltArtifact(remote, world.course, QStringLiteral("1.1"), {QStringLiteral("theirs")}),
                 handBuiltArtifact(remote, world.course, QStringLiteral("1.2"), {QStringLiteral("new")})});
    const std::vector<ArtifactState1Item> listed =
        run(a.api->getState1({.artifactClass = QStringLiteral("student_kp")})).items;
    SessionSyncServiceProbe probe(*a.sync);
    SyncRunStats stats;
    // The download step is called directly because a full run would first rebuild the manifest and
    // so take in scope 1.2, and the case of rows unknown to the manifest would not arise.
    run(probe.download(a.user, a.manifest(), {}, listed, &stats));
    EXPECT_EQ(stats.downloadedCount(), 2);
    EXPECT_EQ(a.sessionsOf(course, QStringLiteral("1.1")), QStringList{QStringLiteral("theirs")});
    // Replacing a known scope covers its progress as well as its sessions: the local progress row
    // goes because the copy that came in was built with a session and no progress.
    EXPECT_FALSE(a.db().getProgress({.studentId = a.user.id, .courseVersionId = course, .kpKey = QStringLiteral("1.1")}));
    EXPECT_EQ(a.sessionsOf(course, QStringLiteral("1.2")), (QStringList{QStringLiteral("local-only"), QStringLiteral("new")}));
    // The view state is kept as a progress row under a reserved key in the same course. A
    // replacement that cleared progress by course instead of by scope would delete it too.
    const auto view = a.db().getProgress({.studentId = a.user.id, .courseVersionId = course, .kpKey = QStringLiteral("__view_state__")});
    ASSERT_TRUE(view);
}

TEST_F(SessionSyncServer, ATeacherGetsPlaceholdersAndAssignmentsAndLosesStaleEntries)
{
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("s1"));
    a.addSession(course, QStringLiteral("1.2"), QStringLiteral("s2"));
    a.syncNow();
    SyncDevice teacher(world, world.teacher, QStringLiteral("t"));
    const qint64 teacherCourse = teacher.course(world.course);
    EXPECT_EQ(teacher.syncNow().downloadedCount(), 2);
    // The teacher's database has no row for the student beforehand, so the download creates a
    // placeholder. It is found by the server's user id, since local ids differ between devices.
    const std::optional<User> placeholder = teacher.db().findUserByRemoteId(remote);
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->role, "student");
    EXPECT_EQ(placeholder->username, "sam");
    ASSERT_EQ(teacher.db().getAssignmentsForCourse(teacherCourse).size(), 1u);
    EXPECT_EQ(teacher.db().getAssignmentsForCourse(teacherCourse)[0].studentId, placeholder->id);
    // On a teacher's device the artifacts stay as files and are not unpacked into session rows, so
    // the two files below are the whole local copy.
    EXPECT_EQ(teacher.sessionRows(), 0);
    EXPECT_EQ(teacher.artifactFiles().size(), 2);

    // 1.1 leaves the server while 1.3 arrives: the teacher's copy of 1.1 goes.
    run(a.api->deleteArtifact(idOf(QStringLiteral("1.1")), a.manifest().items.value(idOf(QStringLiteral("1.1"))).sha256));
    a.addSession(course, QStringLiteral("1.3"), QStringLiteral("s3"));
    // The student's own session has to go as well. With the scope still present locally and gone
    // from the server, the student's next run would stop with a delete conflict.
    a.db().deleteSession(a.db().getSessionsForNode({.studentId = a.user.id, .courseVersionId = course,
                                                    .kpKey = QStringLiteral("1.1")})[0].id);
    EXPECT_EQ(errorOf([&] { a.syncNow(); }), "<no error>");
    EXPECT_EQ(teacher.syncNow().downloadedCount(), 1);
    EXPECT_EQ(teacher.manifest().items.keys(), (QStringList{idOf(QStringLiteral("1.2")), idOf(QStringLiteral("1.3"))}));
    // Two files minus the one for 1.1 plus the one for 1.3 is again two, so the stale entry's file
    // was removed together with its manifest item.
    EXPECT_EQ(teacher.artifactFiles().size(), 2);
}

TEST_F(SessionSyncServer, TheTeachersLoginPathRecordsMetadataWithoutBytes)
{
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("s1"));
    a.syncNow();
    SyncDevice teacher(world, world.teacher, QStringLiteral("t"));
    teacher.course(world.course);
    std::vector<ArtifactState1Item> listed = run(teacher.api->getState1({})).items;
    std::vector<SyncProgress> events;
    const SyncRunStats stats =
        run(teacher.sync->syncFromCanonicalState1(teacher.user, [&](const SyncProgress &p) { events.push_back(p); }, listed));
    // Recording metadata does not count as a download, although the manifest gains an entry.
    EXPECT_TRUE(stats.isZero());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].message, "Refreshing teacher student artifact metadata...");
    const StudentKpArtifactManifestItem item = teacher.manifest().items.value(idOf(QStringLiteral("1.1")));
    EXPECT_EQ(item.sha256, a.manifest().items.value(idOf(QStringLiteral("1.1"))).sha256);
    // The base is set equal to the hash, so the entry reads as in step with the server. The empty
    // storageFile checked next is what marks that its bytes have not been fetched.
    EXPECT_EQ(item.baseSha256, item.sha256);
    EXPECT_EQ(item.storageFile, "");
    EXPECT_EQ(world.requests("GET", "/api/artifacts/download"), 0);
    EXPECT_EQ(teacher.manifest().items.size(), 1);
}

// A course the server no longer has for the student (its teacher deleted
// it, or the enrollment ended) leaves the student's device at the next run,
// as a dropped enrollment does, instead of standing as a conflict on every
// run: the copies the server had and one it never got; another course stays.
TEST(SessionSyncDroppedCourse, LeavesTheStudentsDeviceWithoutAConflictAndTheOtherCourseStays)
{
    // Each case pairs a way of losing the course with an entry point, so the clean-up is tested
    // both for a run the user asks for and for an automatic one.
    struct Case {
        const char *name;
        std::function<void(SyncWorld &)> drop;
        bool automaticRun;
    };
    const std::vector<Case> cases{
        {"deleted by its teacher",
         [](SyncWorld &w) {
             // Google Test's ASSERT macros need a function that returns void. A failure here
             // leaves the lambda and not the whole test, so the checks further down would still
             // run.
             const std::string path = "/api/teacher/courses/" + std::to_string(w.course) + "/delete";
             ASSERT_EQ(w.server.post(path, Json::object(), w.teacher.accessToken).status, 200);
         },
         false},
        {"enrollment ended",
         [](SyncWorld &w) {
             // Ends the enrollment straight in the server's database. The condition names both the
             // course and the student, so the student's enrollment in the other course stays
             // active.
             w.server.database().transact([&](server::ServerDatabase &db) {
                 auto enrollments = db.table<server::Enrollments>();
                 enrollments.update({.status = QStringLiteral("ended")},
                                    enrollments.col.courseId == w.course && enrollments.col.studentId == w.student.userId);
             });
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a world of its own, because the drop changes the server for good.
        SyncWorld w;
        SyncDevice d(w, w.student, QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        const qint64 algebra = d.course(w.course);
        const qint64 geometry = d.course(w.otherCourse);
        d.addSession(algebra, QStringLiteral("1.1"), QStringLiteral("s1"));
        d.addProgress(algebra, QStringLiteral("1.1"));
        d.addSession(geometry, QStringLiteral("1.1"), QStringLiteral("g1"));
        EXPECT_EQ(d.syncNow().uploadedCount(), 2);

        c.drop(w);
        // Added after the drop, so this scope has no copy on the server. The run must neither
        // upload it nor keep it as unsynced work.
        d.addSession(algebra, QStringLiteral("1.2"), QStringLiteral("s2"));
        // Clears what the first sync and the drop itself requested, so the enrollment count below
        // belongs to this one run.
        w.server.clearRequests();
        const SyncRunStats stats = c.automaticRun ? d.syncIfReady() : d.syncNow();
        EXPECT_EQ(stats.uploadedCount(), 0);
        EXPECT_EQ(w.requests("GET", "/api/enrollments"), 1);
        // The local course row and its link to the server's course must both go. A link left
        // behind would point at a course row that no longer exists.
        EXPECT_FALSE(d.db().getCourseVersionById(algebra).has_value());
        EXPECT_FALSE(d.db().getCourseVersionIdForRemoteCourse(w.course).has_value());
        EXPECT_TRUE(d.sessionsOf(algebra, QStringLiteral("1.1")).isEmpty());
        EXPECT_EQ(d.progressRows(), 0);
        EXPECT_EQ(d.sessionsOf(geometry, QStringLiteral("1.1")), QStringList{QStringLiteral("g1")});
        EXPECT_EQ(d.manifest().items.keys(),
                  QStringList{artifactIdOf(w.student.userId, w.otherCourse, QStringLiteral("1.1"))});
        // Further runs of both kinds find nothing to do, so the clean-up was complete in one run
        // and left no conflict behind.
        EXPECT_TRUE(d.syncNow().isZero());
        EXPECT_TRUE(d.syncIfReady().isZero());
    }
}

// While the course is still the student's, a copy the server no longer has
// stays the student's decision.
TEST_F(SessionSyncServer, AnArtifactGoneFromAnEnrolledCourseIsStillADeleteConflict)
{
    a.addSession(course, QStringLiteral("1.1"), QStringLiteral("s1"));
    a.syncNow();
    const QString id = idOf(QStringLiteral("1.1"));
    // The artifact is deleted on the server alone. The device still holds the scope with a base,
    // so it knows that a server copy existed, and that sets this case apart from a scope that was
    // not yet uploaded.
    run(a.api->deleteArtifact(id, a.manifest().items.value(id).sha256));
    EXPECT_EQ(errorOf([&] { a.syncNow(); }),
              QStringLiteral("Artifact conflict requires explicit delete resolution for %1.").arg(id));
    // The failed run must leave both the course and its session in place, since removing them is
    // right only once the enrollment is gone.
    EXPECT_TRUE(a.db().getCourseVersionById(course).has_value());
    EXPECT_EQ(a.sessionsOf(course, QStringLiteral("1.1")), QStringList{QStringLiteral("s1")});
}

// ---- The cut-over ----

class CutOver : public ::testing::Test {
protected:
    // The members below insert their rows through this database as they initialise, so it has to
    // be declared before them, and teacherId before courseId.
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    QString root = testRoot() + QStringLiteral("/store");
    StudentKpArtifactStoreService store{{.rootDirectory = root}};
    qint64 teacherId = db->users().insert({.username = QStringLiteral("t"), .pinHash = QStringLiteral("h"),
                                           .role = QStringLiteral("teacher")});
    qint64 courseId = db->createCourseVersion(
        {.teacherId = teacherId, .subject = QStringLiteral("A"), .granularity = 1, .textbookText = QStringLiteral("t")});

    // The cut-over works on the store and the database alone, so no API client is passed. Each
    // call returns a new service over the same store and database, which lets a test tell what a
    // service remembers from what is on disk.
    std::unique_ptr<SessionSyncService> service()
    {
        return std::make_unique<SessionSyncService>(nullptr, store, *db);
    }

    // Adds a session with a message and a model call that refer to it by its id, so a test can see
    // whether the wipe takes the dependent rows too. The id is part of the call hash, which keeps
    // the hashes of several calls apart.
    qint64 addSessionWithRecords(qint64 studentId)
    {
        const qint64 id = db->chatSessions().insert(
            {.studentId = studentId, .courseVersionId = courseId, .kpKey = QStringLiteral("1"), .syncId = QStringLiteral("x")});
        db->chatMessages().insert({.sessionId = id, .role = QStringLiteral("user"), .content = QStringLiteral("hi")});
        db->llmCalls().insert({.callHash = QStringLiteral("h%1").arg(id), .promptName = QStringLiteral("learn"),
                               .renderedPrompt = QStringLiteral("p"), .model = QStringLiteral("m"),
                               .baseUrl = QStringLiteral("u"), .sessionId = id, .mode = QStringLiteral("LIVE")});
        return id;
    }

    int rows(SqlTableBase &table) { return int(db->select(table.selectQuery()).size()); }
};

TEST_F(CutOver, AMissingMarkerWipesSessionsProgressAndBookkeepingAndLeavesOnlyTheMarker)
{
    addSessionWithRecords(teacherId);
    // The fixture inserts one user, so this student id has no user row. The wipe must clear
    // sessions by table and not by going through the known users.
    addSessionWithRecords(teacherId + 1);
    // This model call belongs to no session. It must survive the wipe, which removes the calls
    // tied to sessions and leaves the rest.
    db->llmCalls().insert({.callHash = QStringLiteral("free"), .promptName = QStringLiteral("learn"),
                           .renderedPrompt = QStringLiteral("p"), .model = QStringLiteral("m"),
                           .baseUrl = QStringLiteral("u"), .mode = QStringLiteral("LIVE")});
    db->progressEntries().insert({.studentId = 5, .courseVersionId = courseId, .kpKey = QStringLiteral("1")});
    db->execute(QStringLiteral("INSERT INTO sync_item_states (remote_user_id, domain, scope_key, content_hash, "
                               "last_changed_at, last_synced_at) VALUES (1, 'd', 's', 'h', 0, 0)"));
    db->syncMetadataEntries().insert({.remoteUserId = 1, .kind = QStringLiteral("k"), .domain = QStringLiteral("d"),
                                      .scopeKey = QStringLiteral("s"), .value = QStringLiteral("v")});
    // A file under some user's folder shows that the wipe empties the store's root as a whole.
    // Afterwards the marker is the one entry left there.
    store.writeArtifactBytes("zip", 7, QStringLiteral("a.zip"));

    run(service()->ensureLocalCutoverInitialized());
    EXPECT_EQ(rows(db->chatSessions()), 0);
    EXPECT_EQ(rows(db->chatMessages()), 0);
    EXPECT_EQ(rows(db->progressEntries()), 0);
    EXPECT_EQ(rows(db->syncItemStates()), 0);
    EXPECT_EQ(rows(db->syncMetadataEntries()), 0);
    ASSERT_EQ(rows(db->llmCalls()), 1);
    EXPECT_EQ(db->llmCalls().select()[0].callHash, "free");
    EXPECT_EQ(rows(db->users()), 1);
    EXPECT_EQ(rows(db->courseVersions()), 1);
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("cutover_initialized.json")});
}

TEST_F(CutOver, RunsOncePerServiceAndNotWhenTheMarkerExists)
{
    auto first = service();
    // Callers that start together share the one wipe.
    QCoro::Task<void> one = first->ensureLocalCutoverInitialized();
    // Both tasks are started before either is awaited, so the second finds the first one's work
    // under way. It also shows that preparing for automatic sync goes through the same cut-over.
    QCoro::Task<void> two = first->prepareForAutoSync();
    run(std::move(one));
    run(std::move(two));
    EXPECT_TRUE(store.isCutoverInitialized());

    // Later calls of the same service do not look at the disk.
    addSessionWithRecords(teacherId);
    // Removing the root also removes the marker. If the service looked at the disk again, it would
    // wipe the session just added and recreate the folder, so a missing folder and one remaining
    // row show that it went by its own memory.
    QDir(root).removeRecursively();
    run(first->ensureLocalCutoverInitialized());
    EXPECT_FALSE(QDir(root).exists());
    EXPECT_EQ(rows(db->chatSessions()), 1);

    // A new service with the marker in place wipes nothing.
    store.markCutoverInitialized();
    run(service()->ensureLocalCutoverInitialized());
    EXPECT_EQ(rows(db->chatSessions()), 1);
}

} // namespace
