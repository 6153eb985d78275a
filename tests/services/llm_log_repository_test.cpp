/*
 * Exercises a log kept as one JSON object per line, written by appendEntry and read back by
 * loadEntries. Appending seals the texts under the key of the signed-in user and records that user
 * as owner; loading picks the rows that concern the current reader, decrypts the reader's own and
 * returns them newest first. The tests share the file named by a fake path source and the
 * process-wide LogCryptoService, so a test switches users by opening the crypto again between
 * calls. Older or damaged rows are put into the file as raw bytes.
 */
#include "services/logs/llm_log_repository.h"

#include "security/log_crypto_service.h"
#include "support/log_seeds.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// Stands in for the settings and can fail on one chosen request. Calls are counted from 1 before
// the comparison, so failOnCall = 3 breaks the third request alone, and the default of -1 matches
// none.
class FakeLogPath : public LlmLogPathSource {
public:
    explicit FakeLogPath(QString path) : path(std::move(path)) {}
    QString llmLogPath() override
    {
        ++calls;
        if (failOnCall == calls) {
            throw CorvidaError(QStringLiteral("settings unavailable"));
        }
        return path;
    }
    QString path;
    int calls = 0;
    int failOnCall = -1;
};

// Leaves the fields with no value here unset, so a test can see how absent values are written.
// teacherId and studentId say whom the row is about; the owner is taken from the sign-in instead.
LlmLogAppend minimalRow(const QString &promptName, qint64 teacherId = 7, std::optional<qint64> studentId = std::nullopt)
{
    LlmLogAppend row;
    row.action = QStringLiteral("learn");
    row.baseUrl = QStringLiteral("https://api.example.test/v1");
    row.courseVersionId = 3;
    row.kpKey = QStringLiteral("1.2");
    row.mode = QStringLiteral("LIVE_RECORD");
    row.model = QStringLiteral("model-a");
    row.promptName = promptName;
    row.sessionId = 11;
    row.status = QStringLiteral("ok");
    row.teacherId = teacherId;
    row.studentId = studentId;
    return row;
}

class LlmLogRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCryptoService::instance().clear();
        // Only the path is built here, not its folders, so the first append has to create
        // logs/nested itself.
        m_logPath = QDir(test::testRoot()).filePath(QStringLiteral("logs/nested/llm_logs.jsonl"));
        m_settings = std::make_shared<FakeLogPath>(m_logPath);
    }
    void TearDown() override { LogCryptoService::instance().clear(); }

    // Returns an empty list when the file cannot be opened, so a log that was never created looks
    // the same as an empty one.
    QStringList fileLines() const
    {
        QFile file(m_logPath);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Writes the bytes unchanged, so the caller supplies the line breaks. It creates the folder
    // itself because it may run before the repository has written anything.
    void appendRaw(const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(m_logPath).absolutePath());
        QFile file(m_logPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        file.write(bytes);
    }

    // Keeps the order in which loadEntries returns the rows, so comparing the list checks both
    // which rows are visible and their order.
    QStringList loadedPromptNames(LlmLogRepository &repository)
    {
        QStringList names;
        for (const LlmLogEntry &entry : test::run(repository.loadEntries())) {
            names.append(entry.promptName);
        }
        return names;
    }

    QString m_logPath;
    // Shared with the repository, so a test can still change the path or the failing call after
    // constructing it.
    std::shared_ptr<FakeLogPath> m_settings;
};

} // namespace

TEST_F(LlmLogRepositoryTest, RowsAreWrittenInKeyOrderWithTextsEncrypted)
{
    // The role is given with spaces and a capital; owner_role below must come out as "student",
    // because the role is normalised before it is written.
    test::openLogCrypto(5, QStringLiteral(" Student "));
    LlmLogRepository repository(m_settings);

    LlmLogAppend full = minimalRow(QStringLiteral("review"), 7, 5);
    full.model = QString();
    full.attempt = 2;
    full.backoffMs = 250;
    full.latencyMs = 1234;
    full.renderedChars = 900;
    full.responseChars = 120;
    full.callHash = QStringLiteral("abc123");
    full.parseError = QStringLiteral("Bad state: missing keys");
    full.reasoningText = QStringLiteral("thinking…");
    full.retryReason = QStringLiteral("structured_parse_retry: x");
    full.dbWriteOk = true;
    full.parseValid = false;
    full.uiCommitOk = false;
    test::run(repository.appendEntry(full));
    test::run(repository.appendEntry(minimalRow(QStringLiteral("learn"))));

    const QStringList lines = fileLines();
    ASSERT_EQ(lines.size(), 2);
    const Json row = parseJson(lines[0]);
    QStringList keys;
    // This relies on Json listing keys in file order. A type that sorted them would put action_enc
    // first, and the comparison would fail.
    for (const auto &item : row.items()) {
        keys.append(QString::fromStdString(item.key()));
    }
    EXPECT_EQ(keys.join(QLatin1Char(',')),
              QStringLiteral("log_version,created_at,prompt_name_enc,model_enc,base_url_enc,mode_enc,status_enc,"
                             "call_hash_enc,latency_ms,parse_valid,parse_error_enc,teacher_id,student_id,"
                             "course_version_id,session_id,kp_key,action_enc,attempt,retry_reason_enc,backoff_ms,"
                             "rendered_chars,response_chars,reasoning_text_enc,db_write_ok,ui_commit_ok,"
                             "owner_user_id,owner_role"));
    EXPECT_EQ(row["log_version"], 2);
    // Local-style timestamp without a zone suffix, with either three or six fractional digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?$)"))
                    .match(json::toQString(row["created_at"]))
                    .hasMatch())
        << row["created_at"];
    EXPECT_EQ(row["model_enc"], ""); // an empty text is not encrypted
    EXPECT_EQ(row["kp_key"], "1.2");
    EXPECT_EQ(row["teacher_id"], 7);
    EXPECT_EQ(row["student_id"], 5);
    EXPECT_EQ(row["attempt"], 2);
    EXPECT_EQ(row["parse_valid"], false);
    EXPECT_EQ(row["owner_user_id"], 5);
    EXPECT_EQ(row["owner_role"], "student");
    // Decrypting each value and comparing it with its source catches two texts swapped between
    // keys, which a check of the prefix alone would miss.
    const std::pair<const char *, QString> sealed[] = {
        {"prompt_name_enc", QStringLiteral("review")},
        {"base_url_enc", QStringLiteral("https://api.example.test/v1")},
        {"mode_enc", QStringLiteral("LIVE_RECORD")},
        {"status_enc", QStringLiteral("ok")},
        {"call_hash_enc", QStringLiteral("abc123")},
        {"parse_error_enc", QStringLiteral("Bad state: missing keys")},
        {"action_enc", QStringLiteral("learn")},
        {"retry_reason_enc", QStringLiteral("structured_parse_retry: x")},
        {"reasoning_text_enc", QStringLiteral("thinking…")},
    };
    for (const auto &[key, plain] : sealed) {
        const QString value = json::toQString(row[key]);
        EXPECT_TRUE(value.startsWith(QStringLiteral("enc:v1:"))) << key;
        EXPECT_EQ(test::run(LogCryptoService::instance().decryptForCurrentUser(value)), plain) << key;
    }

    const Json minimal = parseJson(lines[1]);
    // Unset values are written as explicit nulls instead of being left out, so a sparse row keeps
    // these keys too. contains is asked first so that an absent key fails the check without being
    // looked up.
    for (const char *key : {"call_hash_enc", "latency_ms", "parse_valid", "parse_error_enc", "student_id", "attempt",
                            "retry_reason_enc", "backoff_ms", "rendered_chars", "response_chars", "reasoning_text_enc",
                            "db_write_ok", "ui_commit_ok"}) {
        EXPECT_TRUE(minimal.contains(key) && minimal[key].is_null()) << key;
    }

    // Read back in the clear, newest first.
    const QList<LlmLogEntry> entries = test::run(repository.loadEntries());
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].promptName, QStringLiteral("learn"));
    const LlmLogEntry &back = entries[1];
    EXPECT_EQ(back.logVersion, 2);
    EXPECT_EQ(back.model, QString());
    EXPECT_EQ(back.callHash, QStringLiteral("abc123"));
    EXPECT_EQ(back.reasoningText, QStringLiteral("thinking…"));
    EXPECT_EQ(back.latencyMs, 1234);
    EXPECT_EQ(back.dbWriteOk, true);
    EXPECT_EQ(back.ownerRole, QStringLiteral("student"));
    EXPECT_EQ(back.kpKey, QStringLiteral("1.2"));
}

TEST_F(LlmLogRepositoryTest, NothingIsWrittenWhenNobodyIsSignedIn)
{
    // Without a sign-in, an append completes quietly and drops the row rather than throwing, and
    // loading gives an empty list.
    LlmLogRepository repository(m_settings);
    test::run(repository.appendEntry(minimalRow(QStringLiteral("learn"))));
    EXPECT_TRUE(fileLines().isEmpty());
    EXPECT_TRUE(test::run(repository.loadEntries()).isEmpty());
}

TEST_F(LlmLogRepositoryTest, AppendsLandInCallOrderAndAFailedOneDoesNotStopTheChain)
{
    test::openLogCrypto(7, QStringLiteral("teacher"));
    LlmLogRepository repository(m_settings);
    m_settings->failOnCall = 3; // the third row cannot resolve its file

    // All eight appends are requested before any is awaited, so the order in the file has to come
    // from the repository's own queue and not from the test.
    std::vector<QCoro::Task<void>> pending;
    for (int i = 0; i < 8; ++i) {
        pending.push_back(repository.appendEntry(minimalRow(QStringLiteral("p%1").arg(i))));
    }
    for (QCoro::Task<void> &task : pending) {
        test::run(std::move(task)); // every call completes, the dropped one too
    }

    QStringList written;
    for (const QString &line : fileLines()) {
        written.append(*test::run(LogCryptoService::instance().decryptForCurrentUser(json::toQString(parseJson(line)["prompt_name_enc"]))));
    }
    // p2 is the third append and so meets the failing path request. It alone is missing; p3 to p7
    // still follow in order.
    EXPECT_EQ(written, (QStringList{QStringLiteral("p0"), QStringLiteral("p1"), QStringLiteral("p3"), QStringLiteral("p4"),
                                    QStringLiteral("p5"), QStringLiteral("p6"), QStringLiteral("p7")}));
}

// Queued work must own or share whatever it needs, such as the path source. If a waiting append
// reached back into the repository object, it would use freed memory after the reset below.
TEST_F(LlmLogRepositoryTest, QueuedRowsAreWrittenAfterTheRepositoryIsGone)
{
    test::openLogCrypto(7, QStringLiteral("teacher"));
    auto repository = std::make_unique<LlmLogRepository>(m_settings);
    std::vector<QCoro::Task<void>> pending;
    for (int i = 0; i < 3; ++i) {
        pending.push_back(repository->appendEntry(minimalRow(QStringLiteral("q%1").arg(i))));
    }
    repository.reset(); // services rebuilt while rows wait their turn
    for (QCoro::Task<void> &task : pending) {
        test::run(std::move(task));
    }
    EXPECT_EQ(fileLines().size(), 3);
}

TEST_F(LlmLogRepositoryTest, ReadersSeeOnlyTheRowsThatConcernThem)
{
    LlmLogRepository repository(m_settings);
    // Rows in plain text carry no owner fields, so they are matched by teacher_id or student_id
    // according to the reader's role.
    appendRaw(R"({"prompt_name":"legacy-student5","teacher_id":7,"student_id":5,"status":"ok"})"
              "\n"
              R"({"log_version":3,"prompt_name":"v3-student5","student_id":5})"
              "\n"
              R"({"prompt_name":"legacy-teacher8","teacher_id":8})"
              "\n");
    test::openLogCrypto(7, QStringLiteral("teacher"));
    test::run(repository.appendEntry(minimalRow(QStringLiteral("teacher7"), 7)));
    test::openLogCrypto(5, QStringLiteral("student"));
    test::run(repository.appendEntry(minimalRow(QStringLiteral("student5"), 7, 5)));
    test::openLogCrypto(6, QStringLiteral("student"));
    test::run(repository.appendEntry(minimalRow(QStringLiteral("student6"), 7, 6)));
    // Written by student 6 about student 5: relevant to 5 by id, but not theirs to read.
    test::run(repository.appendEntry(minimalRow(QStringLiteral("student6-about-5"), 7, 5)));
    // Student 5 signed in as a teacher is another key altogether.
    test::openLogCrypto(5, QStringLiteral("teacher"));
    test::run(repository.appendEntry(minimalRow(QStringLiteral("teacher5"), 9, 5)));

    test::openLogCrypto(7, QStringLiteral("teacher"));
    // Teacher 7 is named as teacher in the rows of students 5 and 6 as well, but those are sealed
    // under the students' keys and stay out. The plain legacy row needs no key and is shown.
    EXPECT_EQ(loadedPromptNames(repository), (QStringList{QStringLiteral("teacher7"), QStringLiteral("legacy-student5")}));

    test::openLogCrypto(5, QStringLiteral("student"));
    const QList<LlmLogEntry> entries = test::run(repository.loadEntries());
    QStringList names;
    for (const LlmLogEntry &entry : entries) {
        names.append(entry.promptName);
    }
    // The order is that of the file reversed: student5 was appended after the raw rows and
    // therefore comes first. teacher5 is missing although it names student 5, since it was sealed
    // under the teacher role.
    EXPECT_EQ(names, (QStringList{QStringLiteral("student5"), QStringLiteral("v3-student5"),
                                  QStringLiteral("legacy-student5")}));
    EXPECT_EQ(entries[1].logVersion, 3);
    // The raw row has no status, so the default is filled in, while its unfamiliar version number
    // is kept as read.
    EXPECT_EQ(entries[1].status, QStringLiteral("unknown"));
    EXPECT_FALSE(entries[2].ownerUserId);

    // No row names user 1, and the admin role opens no wider view of other people's rows.
    test::openLogCrypto(1, QStringLiteral("admin"));
    EXPECT_TRUE(test::run(repository.loadEntries()).isEmpty());
}

TEST_F(LlmLogRepositoryTest, OwnRowsThatNoLongerDecryptAreSkippedNotFatal)
{
    LlmLogRepository repository(m_settings);
    test::openLogCrypto(5, QStringLiteral("student"), QStringLiteral("old password"));
    test::run(repository.appendEntry(minimalRow(QStringLiteral("before"), 7, 5)));
    // The key also depends on the password. Id and role still match the owner of the first row,
    // yet it can no longer be decrypted.
    test::openLogCrypto(5, QStringLiteral("student"), QStringLiteral("new password"));
    test::run(repository.appendEntry(minimalRow(QStringLiteral("after"), 7, 5)));
    // A row owned by the reader whose text has the right prefix but a body that cannot be
    // decrypted. It must be skipped like the one sealed under the old password, without hiding the
    // "after" row.
    appendRaw(R"({"log_version":2,"prompt_name_enc":"enc:v1:%%%","model_enc":"","base_url_enc":"","mode_enc":"",)"
              R"("status_enc":"","student_id":5,"owner_user_id":5,"owner_role":"student"})"
              "\n");

    EXPECT_EQ(loadedPromptNames(repository), QStringList{QStringLiteral("after")});
}

TEST_F(LlmLogRepositoryTest, ToleratesLineEndingsButNotLinesThatAreNotObjects)
{
    LlmLogRepository repository(m_settings);
    test::openLogCrypto(5, QStringLiteral("student"));
    // Mixes an empty line, a line of spaces, CRLF endings, a lone carriage return between b and c,
    // and a last row with no ending at all. Blank lines are passed over and each ending splits
    // rows.
    appendRaw("\n  \r\n{\"prompt_name\":\"a\",\"student_id\":5}\r\n\r\n{\"prompt_name\":\"b\",\"student_id\":5}\r"
              "{\"prompt_name\":\"c\",\"student_id\":5}");
    EXPECT_EQ(loadedPromptNames(repository), (QStringList{QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")}));

    // The leading line break closes row c, which was left unterminated; without it the array would
    // be glued to that row and fail as broken JSON instead. A line of valid JSON that is no object
    // makes the whole load fail, unlike a row that will not decrypt.
    appendRaw("\n[1,2]\n");
    try {
        test::run(repository.loadEntries());
        FAIL() << "expected a failure";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("LLM log row is not a JSON object."));
    }

    // Starts the file afresh, since the array line above would otherwise make the load fail before
    // the cut-off object is reached.
    QFile::remove(m_logPath);
    appendRaw("{\"prompt_name\":\n");
    EXPECT_THROW(test::run(repository.loadEntries()), JsonReadError);

    QFile::remove(m_logPath);
    // A number given as text is refused, not converted.
    appendRaw(R"({"prompt_name":"typed","student_id":5,"latency_ms":"12"})");
    EXPECT_THROW(test::run(repository.loadEntries()), JsonReadError);
}

TEST_F(LlmLogRepositoryTest, BlankSettingPathWritesToTheWorkingFolder)
{
    const QString previous = QDir::currentPath();
    const QString work = QDir(test::testRoot()).filePath(QStringLiteral("work"));
    QDir().mkpath(work);
    QDir::setCurrent(work);
    // A path made only of spaces counts as blank, and the log then goes to llm_logs.jsonl in the
    // current folder.
    m_settings->path = QStringLiteral("   ");
    test::openLogCrypto(5, QStringLiteral("student"));
    LlmLogRepository repository(m_settings);
    test::run(repository.appendEntry(minimalRow(QStringLiteral("here"), 7, 5)));
    // The current folder belongs to the whole process, so it is put back before other tests can
    // depend on it.
    QDir::setCurrent(previous);
    EXPECT_TRUE(QFile::exists(QDir(work).filePath(QStringLiteral("llm_logs.jsonl"))));
}

TEST(LlmLogEntryTest, ReadsPlainRowsWithDefaults)
{
    // A text field of the wrong type reads as empty instead of failing. Missing fields get
    // defaults: version 1, status "unknown" and the current time, for which five seconds of leeway
    // are allowed.
    const LlmLogEntry bare = LlmLogEntry::fromJson(parseJson(QStringLiteral(R"({"model":5})")));
    EXPECT_EQ(bare.logVersion, 1);
    EXPECT_EQ(bare.status, QStringLiteral("unknown"));
    EXPECT_EQ(bare.model, QString());
    EXPECT_LE(qAbs(bare.createdAt.secsTo(QDateTime::currentDateTime())), 5);
    EXPECT_FALSE(bare.teacherId);

    const LlmLogEntry full = LlmLogEntry::fromJson(parseJson(QStringLiteral(
        R"({"created_at":"2025-03-07T14:05:09.123456","log_version":1,"status":"retry","attempt":1,"ui_commit_ok":true})")));
    // Without a zone the time is taken as local, and microseconds are cut to milliseconds: .123456
    // becomes 123.
    EXPECT_EQ(full.createdAt, QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9, 123)));
    EXPECT_EQ(full.attempt, 1);
    EXPECT_EQ(full.uiCommitOk, true);

    // Number fields are stricter than text fields: a fraction in an integer field throws and is
    // not rounded.
    EXPECT_THROW(LlmLogEntry::fromJson(parseJson(QStringLiteral(R"({"attempt":1.5})"))), JsonReadError);
}
