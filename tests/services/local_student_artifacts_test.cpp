#include "services/sync/local_student_artifacts.h"

#include "common/canonical_json.h"
#include "common/errors.h"
#include "common/hashing.h"
#include "support/qt_printers.h"
#include "support/raw_zip.h"
#include "support/test_env.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

QDateTime utc(int month, int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2026, month, day), QTime(hour, minute), Qt::UTC);
}

QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const CorvidaError &error) {
        return error.message();
    }
    return QStringLiteral("<no error>");
}

// A teacher with one linked course ("Algebra Basics", server course 77)
// assigned to a student (server user 9001) who has worked on "eq.1".
class LocalStudentArtifacts : public ::testing::Test {
protected:
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    QString root = test::testRoot() + QStringLiteral("/store");
    StudentKpArtifactStoreService store{{.rootDirectory = root}};
    corvida::LocalStudentArtifacts artifacts{*db, store};

    qint64 teacherId = addUser(QStringLiteral("ms_lin"), QStringLiteral("teacher"), 501);
    qint64 studentId = addUser(QStringLiteral("  kai  "), QStringLiteral("student"), 9001);
    qint64 courseId = addCourse(QStringLiteral("  Algebra Basics "), 77);

    qint64 addUser(const QString &name, const QString &role, std::optional<qint64> remoteId)
    {
        return db->users().insert({.username = name, .pinHash = QStringLiteral("h"), .role = role, .remoteUserId = remoteId});
    }

    qint64 addCourse(const QString &subject, std::optional<qint64> remoteCourseId, bool assigned = true)
    {
        const qint64 id = db->createCourseVersion(
            {.teacherId = teacherId, .subject = subject, .granularity = 1, .textbookText = QStringLiteral("t")});
        if (remoteCourseId) {
            db->upsertCourseRemoteLink({.courseVersionId = id, .remoteCourseId = *remoteCourseId});
        }
        if (assigned) {
            db->assignStudent({.studentId = studentId, .courseVersionId = id});
        }
        return id;
    }

    qint64 addSession(qint64 course, const QString &kpKey, std::optional<QString> syncId, const QDateTime &started)
    {
        return db->chatSessions().insert({.studentId = studentId,
                                          .courseVersionId = course,
                                          .kpKey = kpKey,
                                          .startedAt = started,
                                          .syncId = std::move(syncId)});
    }

    qint64 addMessage(qint64 session, const QString &content, const QDateTime &created)
    {
        return db->chatMessages().insert(
            {.sessionId = session, .role = QStringLiteral("user"), .content = content, .createdAt = created});
    }

    void addProgress(qint64 course, const QString &kpKey, const QDateTime &updated)
    {
        db->progressEntries().insert(
            {.studentId = studentId, .courseVersionId = course, .kpKey = kpKey, .updatedAt = updated});
    }

    User student() { return *db->getUserById(studentId); }

    QString storageFileOf(const QString &artifactId)
    {
        return root + QStringLiteral("/9001/artifacts/") +
               StudentKpArtifactStoreService::storageFileNameForArtifact(artifactId);
    }

    QMap<QString, QString> shaById(const StudentKpArtifactManifest &manifest)
    {
        QMap<QString, QString> result;
        for (const StudentKpArtifactManifestItem &item : manifest.items) {
            result.insert(item.artifactId, item.sha256);
        }
        return result;
    }
};

TEST_F(LocalStudentArtifacts, PayloadHoldsSessionsMessagesAndProgressInCanonicalForm)
{
    db->courseNodes().insert({.courseVersionId = courseId,
                              .kpKey = QStringLiteral("eq.1"),
                              .title = QStringLiteral(" Linear equations "),
                              .description = QStringLiteral("d"),
                              .orderIndex = 0});
    const qint64 first = db->chatSessions().insert({.studentId = studentId,
                                                    .courseVersionId = courseId,
                                                    .kpKey = QStringLiteral("eq.1"),
                                                    .title = QStringLiteral("  First try "),
                                                    .startedAt = utc(2, 3, 10),
                                                    .endedAt = utc(2, 3, 10, 30),
                                                    .status = QStringLiteral("ended"),
                                                    .summaryText = QStringLiteral(" Solved two "),
                                                    .summaryLit = true,
                                                    .controlStateJson = QStringLiteral(" {\"phase\":\"warmup\"} "),
                                                    .evidenceStateJson = QStringLiteral("   "),
                                                    .syncId = QStringLiteral(" sync-b "),
                                                    .syncUpdatedAt = utc(2, 3, 11)});
    db->chatMessages().insert({.sessionId = first,
                               .role = QStringLiteral("user"),
                               .content = QStringLiteral("  hello  "),
                               .rawContent = QStringLiteral("   "),
                               .createdAt = utc(2, 3, 10, 1)});
    db->chatMessages().insert({.sessionId = first,
                               .role = QStringLiteral(" assistant "),
                               .content = QStringLiteral("Hi"),
                               .rawContent = QStringLiteral(" {\"reply\":\"Hi\"} "),
                               .parsedJson = QStringLiteral(" {} "),
                               .action = QStringLiteral(" ask "),
                               .createdAt = utc(2, 3, 10, 2)});
    addSession(courseId, QStringLiteral("eq.1"), QStringLiteral("sync-a"), utc(2, 5, 9));
    db->progressEntries().insert({.studentId = studentId,
                                  .courseVersionId = courseId,
                                  .kpKey = QStringLiteral("eq.1"),
                                  .lit = true,
                                  .litPercent = 66,
                                  .questionLevel = QStringLiteral(" medium "),
                                  .mediumPassedCount = 1,
                                  .summaryRawResponse = QStringLiteral("  "),
                                  .summaryValid = false,
                                  .updatedAt = utc(2, 4, 8)});

    const StudentKpArtifactManifest manifest = artifacts.refreshLocalArtifactsForStudent(student());

    const QString id = QStringLiteral("student_kp:9001:77:eq.1");
    ASSERT_EQ(manifest.items.keys(), QStringList({id}));
    const QByteArray zip = test::readBytes(storageFileOf(id));
    const QByteArray expected =
        R"({"course_id":77,"course_subject":"Algebra Basics","kp_key":"eq.1",)"
        R"("progress":{"course_id":77,"course_subject":"Algebra Basics","easy_passed_count":0,"hard_passed_count":0,)"
        R"("kp_key":"eq.1","lit":true,"lit_percent":66,"medium_passed_count":1,"question_level":"medium",)"
        R"("student_remote_user_id":9001,"summary_valid":false,"teacher_remote_user_id":501,)"
        R"("updated_at":"2026-02-04T08:00:00.000Z"},"schema":"student_kp_artifact_v1","sessions":[)"
        R"({"course_id":77,"course_subject":"Algebra Basics","kp_key":"eq.1","kp_title":"Linear equations",)"
        R"("messages":[],"session_sync_id":"sync-a","started_at":"2026-02-05T09:00:00.000Z",)"
        R"("student_remote_user_id":9001,"student_username":"kai","teacher_remote_user_id":501,)"
        R"("updated_at":"2026-02-05T09:00:00.000Z"},)"
        R"({"control_state_json":"{\"phase\":\"warmup\"}","course_id":77,"course_subject":"Algebra Basics",)"
        R"("ended_at":"2026-02-03T10:30:00.000Z","kp_key":"eq.1","kp_title":"Linear equations","messages":[)"
        R"({"content":"  hello  ","created_at":"2026-02-03T10:01:00.000Z","role":"user"},)"
        R"({"action":"ask","content":"Hi","created_at":"2026-02-03T10:02:00.000Z","parsed_json":"{}",)"
        R"("raw_content":" {\"reply\":\"Hi\"} ","role":"assistant"}],"session_sync_id":"sync-b",)"
        R"("session_title":"First try","started_at":"2026-02-03T10:00:00.000Z","student_remote_user_id":9001,)"
        R"("student_username":"kai","summary_text":"Solved two","teacher_remote_user_id":501,)"
        R"("updated_at":"2026-02-03T11:00:00.000Z"}],"student_remote_user_id":9001,"student_username":"kai",)"
        R"("teacher_remote_user_id":501,"updated_at":"2026-02-05T09:00:00.000Z"})";
    EXPECT_EQ(canonicalJsonUtf8(StudentKpArtifactStoreService::readPayload(zip), CanonicalJsonOptions::syncPayload()),
              expected);
    EXPECT_EQ(zip.size(), expected.size() + 122);
    EXPECT_EQ(manifest.items.value(id),
              (StudentKpArtifactManifestItem{.artifactId = id,
                                             .sha256 = sha256Hex(zip),
                                             .lastModified = QStringLiteral("2026-02-05T09:00:00.000Z"),
                                             .storageFile = QStringLiteral("c3R1ZGVudF9rcDo5MDAxOjc3OmVxLjE.zip")}));
    // A scope built alone reads its rows itself; the refresh reads them once
    // for all scopes. Both give the same bytes.
    EXPECT_EQ(artifacts.buildLocalArtifact(artifacts.listLocalStudentKpScopes(student()).front()).bytes, zip);
}

TEST_F(LocalStudentArtifacts, RefreshingTwiceGivesIdenticalBytesAndDigest)
{
    addMessage(addSession(courseId, QStringLiteral("eq.1"), QStringLiteral("s1"), utc(2, 1, 9)), QStringLiteral("a"),
               utc(2, 1, 9, 1));
    addProgress(courseId, QStringLiteral("eq.2"), utc(2, 2, 9));
    const StudentKpArtifactManifest first = artifacts.refreshLocalArtifactsForStudent(student());
    const QByteArray firstBytes = test::readBytes(storageFileOf(QStringLiteral("student_kp:9001:77:eq.1")));
    // A copy damaged in between (a crash, a disk) is written again, not taken
    // for the same bytes by its size.
    QByteArray damaged = firstBytes;
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x20);
    test::writeBytes(storageFileOf(QStringLiteral("student_kp:9001:77:eq.1")), damaged);
    const StudentKpArtifactManifest second = artifacts.refreshLocalArtifactsForStudent(student());
    EXPECT_EQ(first.items, second.items);
    EXPECT_EQ(first.state2, second.state2);
    EXPECT_EQ(test::readBytes(storageFileOf(QStringLiteral("student_kp:9001:77:eq.1"))), firstBytes);

    // Progress alone: no sessions, the progress time as the artifact's.
    const Json payload = StudentKpArtifactStoreService::readPayload(
        test::readBytes(storageFileOf(QStringLiteral("student_kp:9001:77:eq.2"))));
    EXPECT_EQ(payload["sessions"], Json::array());
    EXPECT_EQ(payload["updated_at"], "2026-02-02T09:00:00.000Z");
}

TEST_F(LocalStudentArtifacts, ScopesLeaveOutViewStateBlankKeysAndUnlinkedOrUnassignedCourses)
{
    const qint64 unlinked = addCourse(QStringLiteral("Unlinked"), std::nullopt);
    const qint64 unassigned = addCourse(QStringLiteral("Unassigned"), 78, false);
    const qint64 second = addCourse(QStringLiteral("Geometry"), 12);
    for (const QString &key : {QStringLiteral("b"), QStringLiteral("__view_state__"), QStringLiteral("   "),
                               QStringLiteral("a")}) {
        addSession(courseId, key, QStringLiteral("s-") + key, utc(1, 1, 1));
    }
    addProgress(courseId, QStringLiteral("__view_state__"), utc(1, 1, 1));
    addProgress(courseId, QStringLiteral("c"), utc(1, 1, 1));
    addSession(unlinked, QStringLiteral("x"), QStringLiteral("s"), utc(1, 1, 1));
    addSession(unassigned, QStringLiteral("y"), QStringLiteral("s"), utc(1, 1, 1));
    addProgress(second, QStringLiteral("z"), utc(1, 1, 1));

    QStringList ids;
    for (const LocalStudentKpScope &scope : artifacts.listLocalStudentKpScopes(student())) {
        ids << corvida::LocalStudentArtifacts::artifactIdForScope(scope);
    }
    EXPECT_EQ(ids, QStringList({QStringLiteral("student_kp:9001:12:z"), QStringLiteral("student_kp:9001:77:a"),
                                QStringLiteral("student_kp:9001:77:b"), QStringLiteral("student_kp:9001:77:c")}));

    for (const QString &role : {QStringLiteral("teacher"), QStringLiteral("admin")}) {
        User other = student();
        other.role = role;
        EXPECT_TRUE(artifacts.listLocalStudentKpScopes(other).empty()) << role.toStdString();
    }
}

TEST_F(LocalStudentArtifacts, BuildFailuresNameWhatIsMissing)
{
    const qint64 session = addSession(courseId, QStringLiteral("eq.1"), QStringLiteral("  "), utc(1, 1, 1));
    EXPECT_EQ(errorOf([&] { artifacts.refreshLocalArtifactsForStudent(student()); }),
              QStringLiteral("Session %1 is missing syncId.").arg(session));
    db->chatSessions().update({.syncId = std::optional<QString>()}, db->chatSessions().col.id == session);
    EXPECT_EQ(errorOf([&] { artifacts.refreshLocalArtifactsForStudent(student()); }),
              QStringLiteral("Session %1 is missing syncId.").arg(session));

    LocalStudentKpScope scope = artifacts.listLocalStudentKpScopes(student()).front();
    scope.kpKey = QStringLiteral("none");
    EXPECT_EQ(errorOf([&] { artifacts.buildLocalArtifact(scope); }),
              QStringLiteral("Cannot build empty artifact for 77:none."));
    scope.courseVersionId = 999;
    EXPECT_EQ(errorOf([&] { artifacts.buildLocalArtifact(scope); }), QStringLiteral("Course version 999 missing."));

    User noRemote = student();
    noRemote.remoteUserId = std::nullopt;
    EXPECT_EQ(errorOf([&] { artifacts.refreshLocalArtifactsForStudent(noRemote); }),
              QStringLiteral("User %1 (  kai  ) is missing remoteUserId.").arg(studentId));
    db->users().update({.remoteUserId = std::optional<qint64>()}, db->users().col.id == teacherId);
    EXPECT_EQ(errorOf([&] { artifacts.listLocalStudentKpScopes(student()); }),
              QStringLiteral("User %1 (ms_lin) is missing remoteUserId.").arg(teacherId));
    db->users().deleteWhere(db->users().col.id == teacherId);
    EXPECT_EQ(errorOf([&] { artifacts.listLocalStudentKpScopes(student()); }),
              QStringLiteral("Teacher %1 missing for course %2.").arg(teacherId).arg(courseId));
}

TEST_F(LocalStudentArtifacts, VanishedScopesBecomeDeletionMarksOnlyWhenTheServerHadThem)
{
    addSession(courseId, QStringLiteral("back"), QStringLiteral("s"), utc(1, 1, 1));
    const QString back = QStringLiteral("student_kp:9001:77:back");
    const QString gone = QStringLiteral("student_kp:9001:77:gone");
    const QString local = QStringLiteral("student_kp:9001:77:local");
    StudentKpArtifactManifest seeded = StudentKpArtifactManifest::empty(9001);
    seeded.items.insert(back, {.artifactId = back, .sha256 = QStringLiteral("old"), .baseSha256 = QStringLiteral(" b0 "),
                               .lastModified = QStringLiteral("t0"), .deleted = true});
    for (const QString &id : {gone, local}) {
        const QString file = StudentKpArtifactStoreService::storageFileNameForArtifact(id);
        store.writeArtifactBytes("bytes", 9001, file);
        seeded.items.insert(id, {.artifactId = id,
                                 .sha256 = QStringLiteral("s-") + id,
                                 .baseSha256 = id == gone ? QStringLiteral("b1") : QString(),
                                 .lastModified = QStringLiteral("t1"),
                                 .storageFile = file});
    }
    store.saveManifest(seeded);

    const StudentKpArtifactManifest refreshed = artifacts.refreshLocalArtifactsForStudent(student());
    EXPECT_EQ(refreshed.items.keys(), QStringList({back, gone}));
    const StudentKpArtifactManifestItem returned = refreshed.items.value(back);
    EXPECT_FALSE(returned.deleted);
    EXPECT_EQ(returned.baseSha256, QStringLiteral("b0"));
    EXPECT_EQ(refreshed.items.value(gone),
              (StudentKpArtifactManifestItem{.artifactId = gone,
                                             .sha256 = QStringLiteral("s-") + gone,
                                             .baseSha256 = QStringLiteral("b1"),
                                             .lastModified = QStringLiteral("t1"),
                                             .deleted = true}));
    EXPECT_FALSE(QFileInfo::exists(storageFileOf(gone)));
    EXPECT_FALSE(QFileInfo::exists(storageFileOf(local)));
    EXPECT_EQ(refreshed.state2, StudentKpArtifactStoreService::buildState2({returned}));
}

TEST_F(LocalStudentArtifacts, ScopesBuiltTogetherLeaveEachFileAsItsItemNames)
{
    // Hundreds of scopes are built at once, in groups: each file must hold
    // the bytes its item names, when the rebuild makes the folder and when
    // it replaces what is there.
    for (int i = 0; i < 600; ++i) {
        const QString key = QStringLiteral("k%1").arg(i, 3, 10, QLatin1Char('0'));
        const qint64 session = addSession(courseId, key, QStringLiteral("s-") + key, utc(1, 1, 1));
        addMessage(session, QStringLiteral("hello ") + key, utc(1, 1, 2));
        if (i % 7 == 0) {
            addProgress(courseId, key, utc(1, 3, 1));
        }
    }
    std::optional<StudentKpArtifactManifest> first;
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            db->updateChatMessageContent(1, QStringLiteral("edited"));
        }
        // The bytes handed on for the upload are the files' bytes.
        FreshArtifactBytes fresh;
        const StudentKpArtifactManifest manifest = artifacts.refreshLocalArtifactsForStudent(student(), &fresh);
        ASSERT_EQ(manifest.items.size(), 600);
        for (const StudentKpArtifactManifestItem &item : manifest.items) {
            const QByteArray bytes = test::readBytes(storageFileOf(item.artifactId));
            ASSERT_EQ(sha256Hex(bytes), item.sha256) << item.artifactId.toStdString();
            ASSERT_EQ(fresh.take(item), std::optional<QByteArray>(bytes)) << item.artifactId.toStdString();
        }
        if (first) {
            QStringList changed;
            for (const StudentKpArtifactManifestItem &item : manifest.items) {
                if (item.sha256 != first->items.value(item.artifactId).sha256) {
                    changed.append(item.artifactId);
                }
            }
            EXPECT_EQ(changed, QStringList({QStringLiteral("student_kp:9001:77:k000")}));
        }
        first = manifest;
    }
}

TEST(FreshArtifactBytes, HandsOnKeptBytesOnceAndOnlyForTheDigestTheyWereBuiltWith)
{
    FreshArtifactBytes fresh;
    const QByteArray bytes("zip bytes");
    fresh.keep(QStringLiteral("a.zip"), sha256Hex(bytes), bytes);
    fresh.keep(QStringLiteral("b.zip"), sha256Hex(bytes), bytes);
    fresh.keep(QString(), sha256Hex(bytes), bytes);
    const auto item = [](const char *file, const QString &sha) {
        return StudentKpArtifactManifestItem{.artifactId = QStringLiteral("id"), .sha256 = sha,
                                             .storageFile = QString::fromLatin1(file)};
    };
    EXPECT_EQ(fresh.take(item("a.zip", QLatin1Char(' ') + sha256Hex(bytes))), std::optional<QByteArray>(bytes));
    EXPECT_EQ(fresh.take(item("a.zip", sha256Hex(bytes))), std::nullopt); // given up once taken
    // An item whose file changed since (a download replaced it) reads the file.
    EXPECT_EQ(fresh.take(item("b.zip", sha256Hex(QByteArray("other")))), std::nullopt);
    EXPECT_EQ(fresh.take(item("b.zip", sha256Hex(bytes))), std::nullopt);
    EXPECT_EQ(fresh.take(item("", sha256Hex(bytes))), std::nullopt);

    // Past the budget, bytes are not kept; room taken is given back.
    const QByteArray half(FreshArtifactBytes::kBudget / 2 + 1, 'x');
    fresh.keep(QStringLiteral("c.zip"), sha256Hex(half), half);
    fresh.keep(QStringLiteral("d.zip"), sha256Hex(half), half);
    EXPECT_EQ(fresh.take(item("d.zip", sha256Hex(half))), std::nullopt);
    EXPECT_EQ(fresh.take(item("c.zip", sha256Hex(half))), std::optional<QByteArray>(half));
    fresh.keep(QStringLiteral("d.zip"), sha256Hex(half), half);
    EXPECT_EQ(fresh.take(item("d.zip", sha256Hex(half))), std::optional<QByteArray>(half));
}

TEST_F(LocalStudentArtifacts, ChangingOneMessageChangesOnlyItsScope)
{
    const qint64 session = addSession(courseId, QStringLiteral("a"), QStringLiteral("s1"), utc(1, 1, 1));
    const qint64 message = addMessage(session, QStringLiteral("first"), utc(1, 1, 2));
    addMessage(addSession(courseId, QStringLiteral("b"), QStringLiteral("s2"), utc(1, 1, 1)), QStringLiteral("other"),
               utc(1, 1, 2));
    const auto before = shaById(artifacts.refreshLocalArtifactsForStudent(student()));
    db->updateChatMessageContent(message, QStringLiteral("first, edited"));
    const auto after = shaById(artifacts.refreshLocalArtifactsForStudent(student()));
    EXPECT_NE(after.value(QStringLiteral("student_kp:9001:77:a")), before.value(QStringLiteral("student_kp:9001:77:a")));
    EXPECT_EQ(after.value(QStringLiteral("student_kp:9001:77:b")), before.value(QStringLiteral("student_kp:9001:77:b")));
}

TEST_F(LocalStudentArtifacts, ArtifactIdentityParsesOnlyWellFormedIdsAndMatchingPayloads)
{
    struct Case {
        const char *id;
        const char *payload; // nullptr: no payload
        const char *error;   // nullptr: parses to (7, 42, "1.2")
    };
    const Case cases[] = {
        {" student_kp:7:42:1.2 ", nullptr, nullptr},
        {"student_kp:7:42: 1.2 ", R"({"student_remote_user_id":7.6,"course_id":42,"kp_key":" 1.2 ","schema":" student_kp_artifact_v1 "})", nullptr},
        {"student_kp:7:42", nullptr, "Unsupported student artifact id: student_kp:7:42"},
        {"course_bundle:1:2:3", nullptr, "Unsupported student artifact id: course_bundle:1:2:3"},
        {"student_kp:7:42:a:b", nullptr, "Unsupported student artifact id: student_kp:7:42:a:b"},
        {"student_kp:0:42:x", nullptr, "Student artifact id is invalid: student_kp:0:42:x"},
        {"student_kp:7:x:x", nullptr, "Student artifact id is invalid: student_kp:7:x:x"},
        {"student_kp:7:42: ", nullptr, "Student artifact id is invalid: student_kp:7:42: "},
        {"student_kp:7:42:1.2", R"({"student_remote_user_id":7,"course_id":42,"kp_key":"1.3","schema":"student_kp_artifact_v1"})",
         "Student artifact payload identity mismatch for student_kp:7:42:1.2."},
        {"student_kp:7:42:1.2", R"({"course_id":42,"kp_key":"1.2","schema":"student_kp_artifact_v1"})",
         "Student artifact payload identity mismatch for student_kp:7:42:1.2."},
        {"student_kp:7:42:1.2", R"({"student_remote_user_id":7,"course_id":42,"kp_key":"1.2"})",
         "Unsupported student artifact schema: "},
        {"student_kp:7:42:1.2", R"({"student_remote_user_id":"7","course_id":42,"kp_key":"1.2"})",
         "JSON value student_remote_user_id is not a number"},
    };
    for (const Case &c : cases) {
        const std::optional<Json> payload = c.payload ? std::optional<Json>(parseJson(QByteArray(c.payload))) : std::nullopt;
        const QString id = QString::fromUtf8(c.id);
        if (!c.error) {
            EXPECT_EQ(corvida::LocalStudentArtifacts::parseArtifactIdentity(id, payload ? &*payload : nullptr),
                      (ArtifactIdentity{7, 42, QStringLiteral("1.2")}))
                << c.id;
            continue;
        }
        EXPECT_EQ(errorOf([&] { corvida::LocalStudentArtifacts::parseArtifactIdentity(id, payload ? &*payload : nullptr); }),
                  QString::fromUtf8(c.error))
            << c.id;
    }
}

TEST_F(LocalStudentArtifacts, TimestampsReadAsUtcOrFailWithTheirText)
{
    struct Case {
        Json value;
        const char *expected; // UTC text; "" for null; else the error
    };
    const Case cases[] = {
        {"2025-03-01T08:30:00Z", "2025-03-01T08:30:00.000Z"},
        {" 2025-03-01T10:30:00.250+02:00 ", "2025-03-01T08:30:00.250Z"},
        {"2025-03-01 08:30", "2025-03-01T08:30:00.000Z"}, // local, TZ=UTC
        {"", ""},
        {"   ", ""},
        {nullptr, ""},
        {"yesterday", "Invalid RFC3339 timestamp: yesterday"},
        {1740817800, "Unsupported timestamp value: 1740817800"},
        {true, "Unsupported timestamp value: true"},
    };
    for (const Case &c : cases) {
        QString actual;
        try {
            const std::optional<QDateTime> time = corvida::LocalStudentArtifacts::parseIsoTime(c.value);
            actual = time ? formatUtcTimestamp(*time) : QString();
            if (time) {
                EXPECT_EQ(time->timeSpec(), Qt::UTC) << c.value.dump();
            }
        } catch (const StateError &error) {
            actual = error.message();
        }
        EXPECT_EQ(actual, QString::fromUtf8(c.expected)) << c.value.dump();
    }
}

// The payload is written straight as text; its bytes must stay those of the
// JSON value's canonical dump (the artifacts' hashes depend on them) for any
// text a student or a model can put in a row.
TEST_F(LocalStudentArtifacts, DirectPayloadTextIsTheCanonicalDumpOfThePayloadValue)
{
    using Local = corvida::LocalStudentArtifacts;
    const std::vector<std::optional<QString>> texts = {
        std::nullopt,
        QString(),
        QStringLiteral("   "),
        QStringLiteral("  plain, with ends  "),
        QStringLiteral("say \"hi\" \\ back\\slash /"),
        QString::fromUtf8("\x01\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f\x7f"),
        QString::fromUtf8("\xe4\xb8\xad\xe6\x96\x87 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xf0\x9d\x84\x9e"),
        QString(QChar(0xd83d)) + QStringLiteral("lone ") + QChar(0xdc00),
        QStringLiteral("{\"reply\":\"Hi\\n\",\"n\":[1,null]}"),
    };
    const auto at = [](qint64 millis) { return QDateTime::fromMSecsSinceEpoch(1'770'000'000'000 + millis, Qt::UTC); };
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const std::optional<QString> &text = texts[index];
        const QString plain = text.value_or(QString());
        const LocalStudentKpScope scope{.studentId = studentId,
                                        .studentRemoteUserId = 9001,
                                        .studentUsername = plain.trimmed(),
                                        .courseVersionId = courseId,
                                        .courseId = 77,
                                        .courseSubject = plain.trimmed(),
                                        .teacherRemoteUserId = 501,
                                        .kpKey = QStringLiteral("eq.") + plain};
        // Sessions whose sync ids tie, whose times tie, and one with no end
        // or states; every text field holds the case's text.
        const std::vector<ChatSession> sessions = {
            {.id = 3, .kpKey = scope.kpKey, .title = text, .startedAt = at(5'000), .endedAt = at(9'000),
             .summaryText = text, .controlStateJson = text, .controlStateUpdatedAt = at(6'000),
             .evidenceStateJson = text, .evidenceStateUpdatedAt = at(7'000), .syncId = QStringLiteral(" b ") + plain},
            {.id = 1, .kpKey = scope.kpKey, .startedAt = at(5'000), .syncId = QStringLiteral("b ") + plain},
            {.id = 2, .kpKey = scope.kpKey, .title = text, .startedAt = at(1'000), .syncId = QStringLiteral("a") + plain,
             .syncUpdatedAt = at(8'000)},
            {.id = 4, .kpKey = scope.kpKey, .startedAt = at(4'000), .syncId = plain + QStringLiteral("a")},
        };
        const auto messagesOf = [&] {
            Local::SessionMessages messages;
            messages[3] = {{.id = 10, .sessionId = 3, .role = plain, .content = plain, .rawContent = text,
                            .parsedJson = text, .action = text, .createdAt = at(5'500)},
                           {.id = 11, .sessionId = 3, .role = QStringLiteral(" assistant "), .content = QString(),
                            .createdAt = at(5'600)}};
            messages[2] = {{.id = 12, .sessionId = 2, .role = QStringLiteral("user"), .content = plain,
                            .rawContent = QStringLiteral("  "), .createdAt = at(1'100)}};
            return messages;
        };
        const ProgressEntry progress{.kpKey = scope.kpKey, .lit = index % 2 == 0, .litPercent = qint64(index) * 11,
                                     .questionLevel = text, .easyPassedCount = 1, .mediumPassedCount = 2,
                                     .hardPassedCount = -3, .summaryText = text, .summaryRawResponse = text,
                                     .summaryValid = index % 3 == 0 ? std::nullopt : std::optional<bool>(index % 3 == 1),
                                     .updatedAt = at(index % 2 == 0 ? 10'000 : 2'000)};
        const std::optional<CourseVersion> course = db->getCourseVersionById(courseId);
        const std::vector<Local::ScopeRows> rowCases = {
            {.course = course, .node = CourseNode{.title = plain}, .progress = progress},
            {.course = course},
            {.course = course, .progress = progress},
        };
        for (std::size_t rowCase = 0; rowCase < rowCases.size(); ++rowCase) {
            for (const bool withSessions : {true, false}) {
                const std::vector<ChatSession> given = withSessions ? sessions : std::vector<ChatSession>();
                Local::SessionMessages jsonMessages = messagesOf();
                Local::SessionMessages textMessages = messagesOf();
                QDateTime jsonTime;
                QDateTime textTime;
                QString jsonError;
                QString textError;
                QByteArray viaJson;
                QByteArray direct;
                try {
                    viaJson = canonicalJsonUtf8(Local::buildPayload(scope, given, jsonMessages, rowCases[rowCase], jsonTime),
                                                CanonicalJsonOptions::syncPayload());
                } catch (const StateError &error) {
                    jsonError = error.message();
                }
                try {
                    direct = Local::writePayload(scope, given, textMessages, rowCases[rowCase], textTime);
                } catch (const StateError &error) {
                    textError = error.message();
                }
                const std::string where = "text " + std::to_string(index) + ", rows " + std::to_string(rowCase) +
                                          (withSessions ? ", with sessions" : ", without sessions");
                EXPECT_EQ(direct, viaJson) << where;
                EXPECT_EQ(textTime, jsonTime) << where;
                EXPECT_EQ(textError, jsonError) << where;
                EXPECT_EQ(textMessages.keys(), jsonMessages.keys()) << where;
            }
        }
    }
    // A session without a sync id fails alike.
    Local::SessionMessages messages;
    QDateTime time;
    const LocalStudentKpScope scope{.courseVersionId = courseId, .courseId = 77, .kpKey = QStringLiteral("k")};
    const Local::ScopeRows rows{.course = db->getCourseVersionById(courseId)};
    const std::vector<ChatSession> unsynced = {{.id = 5, .startedAt = at(0), .syncId = QStringLiteral("  ")}};
    EXPECT_EQ(errorOf([&] { Local::writePayload(scope, unsynced, messages, rows, time); }),
              errorOf([&] { Local::buildPayload(scope, unsynced, messages, rows, time); }));
    EXPECT_EQ(errorOf([&] { Local::writePayload(scope, unsynced, messages, rows, time); }),
              QStringLiteral("Session 5 is missing syncId."));
}

TEST_F(LocalStudentArtifacts, CanonicalizedJsonSortsKeysAndDropsNulls)
{
    const Json value = parseJson(QByteArray(R"({"b":{"d":null,"c":[null,1.0]},"a":null})"));
    EXPECT_EQ(dumpJson(corvida::LocalStudentArtifacts::canonicalizeJson(value)), QStringLiteral(R"({"b":{"c":[1.0]}})"));
}

} // namespace
