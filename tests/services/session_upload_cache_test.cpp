/*
 * Checks a cache that turns tutoring sessions from the database into JSON snapshot files, with one
 * index file per course and chapter listing the member sessions and their hashes. The fixture
 * tests insert or change rows first, then run a capture, and then look at the result through the
 * service or straight from disk. Because an index hash is built from the members' payload hashes,
 * a change in one session's content carries through to its chapter. The remaining tests call the
 * hash functions alone, without a database, and pin the exact text that gets hashed.
 */
#include "services/tutoring/session_upload_cache_service.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "common/hashing.h"
#include "services/tutoring/sync_semantic_hash.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// All times fall in May 2026 and are in UTC, so the expected strings do not depend on the time
// zone of the machine: utc(1, 9) is written as 2026-05-01T09:00:00.000Z.
QDateTime utc(int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2026, 5, day), QTime(hour, minute), Qt::UTC);
}

// The directory must already exist, since opening a QFile does not create one. The file is closed
// when it goes out of scope, so the bytes are on disk once this returns. A failed ASSERT leaves
// only this helper; the calling test carries on.
void writeFileBytesForTest(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Runs the task and returns its error text, so a test can compare messages with EXPECT_EQ. The
// argument is evaluated before the try block is entered, so only errors raised while the task runs
// are caught here.
template <typename Task>
QString failureOf(Task task)
{
    try {
        test::run(std::move(task));
    } catch (const std::exception &error) {
        return errorText(error);
    }
    // Returned as ordinary text so that a task which wrongly succeeds shows up as a mismatch
    // against the expected message.
    return QStringLiteral("<no error>");
}

// Members are initialised in the order they are declared, and that order matters: the cache needs
// the open database and the root path, and the course needs the teacher's id. Destruction runs in
// reverse, so the cache goes before the database.
class SessionUploadCache : public ::testing::Test {
protected:
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    QString root = test::testRoot() + QStringLiteral("/cache");
    SessionUploadCacheService cache{*db, {}, {.rootDirectory = root}};
    qint64 teacherId = db->users().insert(
        {.username = QStringLiteral("t"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher")});
    qint64 studentId = db->users().insert(
        {.username = QStringLiteral("s"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("student")});
    qint64 courseId = db->createCourseVersion(
        {.teacherId = teacherId, .subject = QStringLiteral("Algebra"), .granularity = 1, .textbookText = "t"});

    // Inserts a session with a single message whose content has spaces around it. The snapshot
    // keeps those spaces, whereas the semantic hash trims them. Pass a blank sync id to get a
    // session that cannot be captured.
    qint64 addSession(const QString &kpKey, const std::optional<QString> &syncId = QStringLiteral("sync-a"),
                      const QDateTime &updatedAt = utc(1, 9))
    {
        const qint64 id = db->chatSessions().insert({.studentId = studentId,
                                                     .courseVersionId = courseId,
                                                     .kpKey = kpKey,
                                                     .title = QStringLiteral("Fractions"),
                                                     .startedAt = utc(1, 8),
                                                     .syncId = syncId,
                                                     .syncUpdatedAt = updatedAt});
        db->chatMessages().insert(
            {.sessionId = id, .role = QStringLiteral("user"), .content = QStringLiteral(" hi "), .createdAt = utc(1, 8)});
        return id;
    }

    Json readFile(const QString &path) { return parseJson(readFileBytes(path)); }
    std::optional<SessionUploadChapterSnapshot> chapter(const QString &key)
    {
        return test::run(cache.readChapter(key, courseId));
    }
};

TEST_F(SessionUploadCache, ChapterKeysOfKnowledgePointKeys)
{
    // The key is cut to its first two dot-separated parts. Blank keys share the name "ungrouped",
    // spaces around a part are dropped, and a tail after the digits goes too, so "7.3x" gives
    // "7.3". A key without two filled parts is kept as it stands, which is why "1." keeps its dot.
    const std::vector<std::pair<QString, QString>> cases = {
        {QString(), QStringLiteral("ungrouped")},   {QStringLiteral("   "), QStringLiteral("ungrouped")},
        {QStringLiteral("4.11.2"), QStringLiteral("4.11")}, {QStringLiteral("7.3x"), QStringLiteral("7.3")},
        {QStringLiteral("X.y.z"), QStringLiteral("X.y")},   {QStringLiteral("2 . 5"), QStringLiteral("2.5")},
        {QStringLiteral("intro"), QStringLiteral("intro")}, {QStringLiteral("4"), QStringLiteral("4")},
        {QStringLiteral("1."), QStringLiteral("1.")},
    };
    for (const auto &[key, chapterKey] : cases) {
        EXPECT_EQ(SessionUploadCacheService::extractSecondLevelChapter(key), chapterKey) << key.toStdString();
    }
}

TEST_F(SessionUploadCache, CaptureWritesTheSnapshotAndItsChapterIndex)
{
    db->courseNodes().insert({.courseVersionId = courseId,
                              .kpKey = QStringLiteral("1.2.3"),
                              .title = QStringLiteral("Halves"),
                              .description = QString(),
                              .orderIndex = 0});
    const qint64 first = addSession(QStringLiteral("1.2.3"));
    const qint64 second = addSession(QStringLiteral("1.2.7"), QStringLiteral("sync-b"), utc(3, 9));
    // Captured in reverse, so the member order checked below cannot simply be the order of
    // capture.
    test::run(cache.captureSession(second));
    test::run(cache.captureSession(first));

    const Json snapshot = readFile(cache.sessionFile(first));
    // Comparing the whole text pins the field order and the difference between empty strings and
    // nulls as well as the values. The title "Halves" comes from the course node with the same
    // key, not from the session row.
    EXPECT_EQ(dumpJson(snapshot),
              QStringLiteral(R"({"session_id":%1,"sync_id":"sync-a","sync_updated_at":"2026-05-01T09:00:00.000Z",)"
                             R"("course_version_id":%2,"course_subject":"Algebra","kp_key":"1.2.3","kp_title":"Halves",)"
                             R"("session_title":"Fractions","started_at":"2026-05-01T08:00:00.000Z","ended_at":null,)"
                             R"("summary_text":"","control_state_json":"","control_state_updated_at":null,)"
                             R"("evidence_state_json":"","evidence_state_updated_at":null,"messages":[{"role":"user",)"
                             R"("content":" hi ","raw_content":null,"parsed_json":null,"action":null,)"
                             R"("created_at":"2026-05-01T08:00:00.000Z"}]})")
                  .arg(first)
                  .arg(courseId));

    const QString indexPath = cache.chapterFile(courseId, QStringLiteral("1.2"));
    // The dot in the chapter key becomes an underscore in the file name.
    EXPECT_TRUE(indexPath.endsWith(QStringLiteral("/chapters/course_%1__chapter_1_2.json").arg(courseId)));
    const SessionUploadChapterSnapshot index = SessionUploadChapterSnapshot::fromJson(readFile(indexPath));
    ASSERT_EQ(index.members.size(), 2u);
    EXPECT_EQ(index.members[0].sessionId, first);
    EXPECT_EQ(index.members[1].sessionId, second);
    // The index carries the latest update time of its members: 3 May from the second session
    // rather than 1 May from the first.
    EXPECT_EQ(index.updatedAt, utc(3, 9));
    EXPECT_EQ(index.chapterKey, "1.2");
    EXPECT_EQ(index.contentHash,
              hashSessionChapterSemanticContent({{index.members[0].syncId, index.members[0].payloadHash},
                                                 {index.members[1].syncId, index.members[1].payloadHash}}));
}

TEST_F(SessionUploadCache, ErrorsWriteNothing)
{
    const qint64 blank = addSession(QStringLiteral("1.1"), QStringLiteral("  "));
    const qint64 orphan = addSession(QStringLiteral("1.1"));
    // Points the row at a course version that does not exist. This has to follow the insert,
    // because addSession always uses the fixture's course.
    db->chatSessions().update({.courseVersionId = 999}, db->chatSessions().col.id == orphan);

    EXPECT_EQ(failureOf(cache.captureSession(0)), "Session id must be positive.");
    EXPECT_EQ(failureOf(cache.captureSession(blank)),
              QStringLiteral("Session sync id is missing for session %1.").arg(blank));
    EXPECT_EQ(failureOf(cache.captureSession(orphan)),
              QStringLiteral("Course version 999 is missing for session %1.").arg(orphan));
    // These checks must come before the writes below, which put a file into the chapters directory
    // themselves.
    EXPECT_TRUE(QDir(root + QStringLiteral("/sessions")).isEmpty());
    EXPECT_TRUE(QDir(root + QStringLiteral("/chapters")).isEmpty());

    const QString indexPath = cache.chapterFile(courseId, QStringLiteral("1.1"));
    // Valid JSON but not an object, so the error comes from the shape of the content rather than
    // from parsing.
    writeFileBytesForTest(indexPath, "[1]");
    EXPECT_EQ(failureOf(cache.readChapter(QStringLiteral("1.1"), courseId)),
              QStringLiteral("Session upload chapter cache is invalid for courseVersionId=%1 chapterKey=\"1.1\".")
                  .arg(courseId));
    writeFileBytesForTest(cache.sessionFile(77), "\"text\"");
    // No session row 77 was inserted; the failure comes from the file's content, which shows that
    // deletion reads the snapshot first.
    EXPECT_EQ(failureOf(cache.deleteSession(77)), "Session upload cache is invalid for session 77.");
}

TEST_F(SessionUploadCache, AMemberWithoutSnapshotIsDroppedAndTheLastRemovalDeletesTheIndex)
{
    const qint64 first = addSession(QStringLiteral("2.10.3"));
    const qint64 second = addSession(QStringLiteral("2.10.1"), QStringLiteral("sync-b"));
    test::run(cache.captureSession(first));
    test::run(cache.captureSession(second));
    const QString indexPath = cache.chapterFile(courseId, QStringLiteral("2.10"));
    const QString before = readFile(indexPath).dump().c_str();

    QFile::remove(cache.sessionFile(first));
    // Reading also repairs: the member whose snapshot is gone is left out of the result, and the
    // shortened index with a recomputed hash is written back to disk.
    const std::optional<SessionUploadChapterSnapshot> read = chapter(QStringLiteral("2.10"));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->members.size(), 1u);
    EXPECT_EQ(read->members[0].sessionId, second);
    const SessionUploadChapterSnapshot onDisk = SessionUploadChapterSnapshot::fromJson(readFile(indexPath));
    EXPECT_EQ(onDisk, *read);
    EXPECT_NE(QString(readFile(indexPath).dump().c_str()), before);
    EXPECT_EQ(onDisk.contentHash,
              hashSessionChapterSemanticContent({{read->members[0].syncId, read->members[0].payloadHash}}));

    // A vanished row removes its snapshot and, as the last member, the index.
    db->deleteSession(second);
    // Capturing an id whose row is gone is not an error; it acts as a removal.
    test::run(cache.captureSession(second));
    EXPECT_FALSE(QFile::exists(cache.sessionFile(second)));
    EXPECT_FALSE(QFile::exists(indexPath));
    EXPECT_FALSE(chapter(QStringLiteral("2.10")));
}

TEST_F(SessionUploadCache, OnlyContentChangesMoveThePayloadHash)
{
    const qint64 id = addSession(QStringLiteral("3.1"));
    test::run(cache.captureSession(id));
    // Reads the chapter afresh on every call, so the value reflects the latest capture. The hash
    // is returned as a copy, since the chapter it came from is a temporary.
    const auto memberHash = [&] { return chapter(QStringLiteral("3.1"))->members.at(0).payloadHash; };
    const QString first = memberHash();

    // End time, sync time and message time are not part of the hashed content. The index's own
    // update time still moves to 9 May.
    db->chatSessions().update({.endedAt = utc(4, 4), .syncUpdatedAt = utc(9, 9)}, db->chatSessions().col.id == id);
    db->chatMessages().update({.createdAt = utc(2, 2)}, db->chatMessages().col.sessionId == id);
    test::run(cache.captureSession(id));
    EXPECT_EQ(memberHash(), first);
    EXPECT_EQ(chapter(QStringLiteral("3.1"))->updatedAt, utc(9, 9));

    db->chatMessages().update({.content = QStringLiteral("hello")}, db->chatMessages().col.sessionId == id);
    test::run(cache.captureSession(id));
    EXPECT_NE(memberHash(), first);
}

// A cut write must never leave a torn index behind: every capture replaces
// the file by renaming a complete new one over it.
TEST_F(SessionUploadCache, FilesAreReplacedWholeNotRewrittenInPlace)
{
    const qint64 id = addSession(QStringLiteral("5.5"));
    test::run(cache.captureSession(id));
    // The lambda returns a value, so ASSERT_EQ cannot be used inside it; if stat fails, the test
    // is marked as failed and 0 comes back.
    const auto inode = [](const QString &path) {
        struct stat info {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        return info.st_ino;
    };
    const QString indexPath = cache.chapterFile(courseId, QStringLiteral("5.5"));
    const auto indexBefore = inode(indexPath);
    const auto sessionBefore = inode(cache.sessionFile(id));
    // Changed content gives both the snapshot and the index something new to store.
    db->chatMessages().update({.content = QStringLiteral("changed")}, db->chatMessages().col.sessionId == id);
    test::run(cache.captureSession(id));
    // The new file exists beside the old one until the rename, so the two cannot share an inode
    // number. Writing in place would have kept the old number.
    EXPECT_NE(inode(indexPath), indexBefore);
    EXPECT_NE(inode(cache.sessionFile(id)), sessionBefore);
    // One entry means that no visible temporary file stays next to the index.
    EXPECT_EQ(QDir(root + QStringLiteral("/chapters")).entryList(QDir::Files).size(), 1);
}

TEST_F(SessionUploadCache, ALargeIndexDecodesOnTheWorkerAsInPlace)
{
    Json members = Json::array();
    // Each member takes 112 characters plus a comma, so the loop ends at 354 members with 354 *
    // 113 + 1 = 40003 characters.
    while (dumpJson(members).size() < 40000) {
        members.push_back({{"session_id", 1}, {"sync_id", "s"}, {"payload_hash", std::string(64, 'a')}});
    }
    const QString text = dumpJson(Json{{"members", members}});
    ASSERT_GE(text.size(), 40000);
    EXPECT_TRUE(BackgroundJsonService::decodesOnWorker(text));
    // Together with the check above, this places the switch to the worker above 32767 characters
    // and no higher than the length of the large text.
    EXPECT_FALSE(BackgroundJsonService::decodesOnWorker(QString(32767, QLatin1Char(' '))));
    EXPECT_EQ(test::run(BackgroundJsonService().decode(text)), parseJson(text));
    // The long broken text takes the worker path and the short one below is decoded in place. Both
    // must raise the same error type, so callers need not know which path ran.
    EXPECT_THROW(test::run(BackgroundJsonService().decode(text + QStringLiteral("}"))), JsonReadError);
    EXPECT_THROW(test::run(BackgroundJsonService().decode(QStringLiteral("{"))), JsonReadError);
}

TEST(SessionSemanticHash, TheExampleSessionIsHashedAsItsCompactText)
{
    const SessionSemanticContent content{
        .kpKey = QStringLiteral("1.2"),
        .sessionTitle = QStringLiteral("Fractions"),
        .summaryText = QString(),
        .controlStateJson = QStringLiteral("{}"),
        .evidenceStateJson = std::nullopt,
        .messages = {{.role = QStringLiteral("user"), .content = QStringLiteral(" hi ")}},
    };
    // The empty summary, the "{}" control state and the unset evidence state all vanish, and " hi
    // " is trimmed. Keys come out in alphabetical order, not in the order of the struct.
    const QString text = R"({"kp_key":"1.2","messages":[{"content":"hi","role":"user"}],"session_title":"Fractions"})";
    EXPECT_EQ(sessionSemanticText(content), text);
    EXPECT_EQ(hashSessionSemanticContent(content), sha256Hex(text));

    // Nested state: keys sorted, nulls and blank strings dropped, texts trimmed.
    const SessionSemanticContent nested{
        .kpKey = QStringLiteral(" 4 "),
        .controlStateJson = QStringLiteral(R"( {"z":1,"a":{"y":null,"b":[" x ",null,""]},"e":""} )"),
        .evidenceStateJson = QStringLiteral("xyz "),
        .messages = {{.role = QStringLiteral("tutor"),
                      .content = QStringLiteral("ok"),
                      .rawContent = QStringLiteral("  "),
                      .parsedJson = QStringLiteral(R"({"text":"ok"})"),
                      .action = QStringLiteral(" LEARN ")}},
    };
    // In the control state, "y" and "e" disappear and the list [" x ",null,""] shrinks to ["x"].
    // The evidence state "xyz " is not JSON, so it is kept as a trimmed string, while the parsed
    // JSON of the message is embedded as an object.
    EXPECT_EQ(sessionSemanticText(nested),
              R"({"control_state":{"a":{"b":["x"]},"z":1},"evidence_state":"xyz","kp_key":"4",)"
              R"("messages":[{"action":"LEARN","content":"ok","parsed_json":{"text":"ok"},"role":"tutor"}]})");
    // The message list is the one field that stays when empty.
    EXPECT_EQ(sessionSemanticText({}), R"({"messages":[]})");
}

TEST(SessionSemanticHash, EmptyControlStateFormsHashAlike)
{
    const auto hashOf = [](const std::optional<QString> &control) {
        return hashSessionSemanticContent({.kpKey = QStringLiteral("1"), .controlStateJson = control});
    };
    const QString none = hashOf(std::nullopt);
    // Removal works from the inside out: "[null]" first loses its null, and the empty list left
    // over is then dropped like a missing state. All the forms therefore hash the same as no
    // control state.
    for (const char *form : {"", "  ", "{}", "[]", "{\"a\":null}", "null", "[null]"}) {
        EXPECT_EQ(hashOf(QString::fromUtf8(form)), none) << form;
    }
    EXPECT_EQ(sessionSemanticText({.controlStateJson = QStringLiteral("abc ")}),
              R"({"control_state":"abc","messages":[]})");
}

TEST(SessionSemanticHash, TheChapterHashOrdersMembersByTheirContentHash)
{
    // The hashes run against the sync ids: "a" has the high hash and "z" the low one. Sorting by
    // sync id would put "a" first and give a different result.
    const QString low(64, QLatin1Char('1'));
    const QString high(64, QLatin1Char('f'));
    const QString expected =
        sha256Hex(QStringLiteral(R"([{"content_hash":"%1","sync_id":"z"},{"content_hash":"%2","sync_id":"a"}])")
                      .arg(low, high));
    EXPECT_EQ(hashSessionChapterSemanticContent({{QStringLiteral("a"), high}, {QStringLiteral("z"), low}}), expected);
    // Same members in the other order and with padded values: the input order does not matter, and
    // both the sync ids and the hashes are trimmed before use.
    EXPECT_EQ(hashSessionChapterSemanticContent({{QStringLiteral(" z "), low}, {QStringLiteral("a"), high + " "}}),
              expected);
}

} // namespace
