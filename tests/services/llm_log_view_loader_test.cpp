#include "services/logs/llm_log_view_loader.h"

#include "db/app_database.h"
#include "security/log_crypto_service.h"
#include "support/log_seeds.h"
#include "support/test_env.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// Seconds after nine on the day the calls are logged.
QDateTime nineAt(int seconds)
{
    return QDateTime(QDate(2026, 3, 1), QTime(9, 0)).addSecs(seconds);
}

LlmCallRecord recordedCall(const QString &hash, qint64 teacherId, std::optional<qint64> studentId, const QString &prompt)
{
    return test::sampleLlmCall(hash, teacherId, studentId, prompt,
                               QStringLiteral(R"({"text":"answer to )") + prompt + QStringLiteral(R"("})"));
}

LlmLogAppend logLine(const QString &hash, const QString &status, qint64 teacherId, std::optional<qint64> studentId)
{
    LlmLogAppend row = test::sampleLlmLogLine(hash, status, teacherId, studentId);
    if (status == QLatin1String("ok")) {
        row.latencyMs = 810;
        row.reasoningText = QStringLiteral("thinking");
    }
    return row;
}

class LlmLogViewLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCryptoService::instance().clear();
        db = AppDatabase::open();
        logPath = QDir(test::testRoot()).filePath(QStringLiteral("logs/llm_logs.jsonl"));
        log = std::make_shared<LlmLogRepository>(std::make_shared<test::FixedLlmLogPath>(logPath), LogCryptoService::instance());
        loader = std::make_unique<LlmLogViewLoader>(db, log, LogCryptoService::instance());
        teacher = user(QStringLiteral("tia"), QStringLiteral("teacher"));
        blankStudent = user(QStringLiteral("   "), QStringLiteral("student"));
        sam = user(QStringLiteral("sam"), QStringLiteral("student"));
        otherTeacher = user(QStringLiteral("ola"), QStringLiteral("teacher"));
    }
    void TearDown() override { LogCryptoService::instance().clear(); }

    qint64 user(const QString &name, const QString &role)
    {
        return db->createUser({.username = name, .pinHash = QStringLiteral("h"), .role = role});
    }
    static void signIn(qint64 id, const QString &role, const QString &password = QStringLiteral("pw"))
    {
        test::run(LogCryptoService::instance().activate(password, role, id));
    }
    void append(const LlmLogAppend &row) { test::run(log->appendEntry(row)); }
    std::vector<LlmLogViewEntry> load(qint64 id, const QString &role)
    {
        return test::run(loader->loadEntries(LlmLogViewer{.userId = id, .role = role}));
    }

    std::shared_ptr<AppDatabase> db;
    QString logPath;
    std::shared_ptr<LlmLogRepository> log;
    std::unique_ptr<LlmLogViewLoader> loader;
    qint64 teacher = 0;
    qint64 blankStudent = 0;
    qint64 sam = 0;
    qint64 otherTeacher = 0;
};

} // namespace

TEST_F(LlmLogViewLoaderTest, ATeacherSeesTheirCallsDecryptedAndNamedAndAnUnreadableRecordIsLeftOut)
{
    // Sealed under the teacher's earlier password: that key is gone.
    signIn(teacher, QStringLiteral("teacher"), QStringLiteral("old password"));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("h-old"), teacher, sam, QStringLiteral("before")), nineAt(1));

    signIn(teacher, QStringLiteral("teacher"));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("h1"), teacher, blankStudent, QStringLiteral("one")), nineAt(10));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("h2"), teacher, sam, QStringLiteral("two")), nineAt(5));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("h3"), otherTeacher, sam, QStringLiteral("not mine")), nineAt(30));
    const qint64 damaged = test::storeLlmCall(*db, recordedCall(QStringLiteral("h4"), teacher, sam, QStringLiteral("x")), nineAt(40));
    db->llmCalls().update({.renderedPrompt = QStringLiteral("enc:v1:bm90IGFuIGVudmVsb3Bl")},
                          db->llmCalls().col.id == damaged);
    append(logLine(QStringLiteral("h1"), QStringLiteral("ok"), teacher, blankStudent));
    append(logLine(QStringLiteral("h1"), QStringLiteral("persist"), teacher, blankStudent));
    test::setLogLineTimes(logPath, {nineAt(11), nineAt(12)});

    const std::vector<LlmLogViewEntry> entries = load(teacher, QStringLiteral("Teacher"));
    ASSERT_EQ(entries.size(), 2u);

    const LlmLogViewEntry &answered = entries[0];
    ASSERT_EQ(answered.events().size(), 2);
    EXPECT_EQ(answered.callHash(), QStringLiteral("h1"));
    EXPECT_EQ(answered.status(), QStringLiteral("persist"));
    EXPECT_EQ(answered.teacherName(), QStringLiteral("tia"));
    EXPECT_EQ(answered.studentId(), blankStudent);
    EXPECT_EQ(answered.studentName(), std::nullopt); // a blank user name is no name
    EXPECT_EQ(llmLogStudentParty(answered), (LlmLogParty{.kind = LlmLogParty::Kind::Numbered, .id = blankStudent}));
    EXPECT_EQ(answered.toExchangeRecord(), Json::parse(R"({"attempts":[
        {"request":"one","response":{"text":"answer to one"},"reasoning":"thinking"}]})"));
    QStringList keys;
    for (const auto &item : answered.events()[0].metadata.items()) {
        keys << QString::fromStdString(item.key());
    }
    EXPECT_EQ(keys.join(u','), QStringLiteral("source,log_version,status,attempt,retry_reason,backoff_ms,latency_ms,"
                                              "rendered_chars,response_chars,reasoning_text,db_write_ok,ui_commit_ok,"
                                              "owner_user_id,owner_role"));

    const LlmLogViewEntry &alone = entries[1];
    EXPECT_EQ(alone.callHash(), QStringLiteral("h2"));
    EXPECT_EQ(alone.events()[0].metadata["source"], "llm_calls_only");
    EXPECT_EQ(alone.studentName(), QStringLiteral("sam"));
    EXPECT_EQ(alone.createdAt(), nineAt(5));
}

TEST_F(LlmLogViewLoaderTest, StudentsSeeTheirOwnCallsAndOtherRolesNone)
{
    signIn(sam, QStringLiteral("student"));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("s1"), teacher, sam, QStringLiteral("mine")), nineAt(1));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("s2"), teacher, blankStudent, QStringLiteral("theirs")), nineAt(2));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("s3"), teacher, std::nullopt, QStringLiteral("nobody's")), nineAt(3));
    append(logLine(QStringLiteral("s1"), QStringLiteral("ok"), teacher, sam));

    const std::vector<LlmLogViewEntry> mine = load(sam, QStringLiteral("student"));
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].events()[0].renderedPrompt, QStringLiteral("mine"));

    const qint64 admin = user(QStringLiteral("root"), QStringLiteral("admin"));
    signIn(admin, QStringLiteral("admin"));
    EXPECT_TRUE(load(admin, QStringLiteral("admin")).empty());
}

TEST_F(LlmLogViewLoaderTest, NobodySignedInReadsNothingAndAMissingKeyFailsTheLoad)
{
    signIn(teacher, QStringLiteral("teacher"));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("h1"), teacher, sam, QStringLiteral("one")), nineAt(1));
    EXPECT_TRUE(test::run(loader->loadEntries(std::nullopt)).empty());

    LogCryptoService::instance().clear();
    EXPECT_THROW(load(teacher, QStringLiteral("teacher")), StateError);
}

TEST_F(LlmLogViewLoaderTest, SectionsGoTeacherStudentAndLocalDateInOrderOfTheirNewestEntry)
{
    signIn(teacher, QStringLiteral("teacher"));
    const QDateTime midnight(QDate(2026, 3, 2), QTime(0, 0));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("a"), teacher, sam, QStringLiteral("late")), midnight.addSecs(-1));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("b"), teacher, sam, QStringLiteral("later")), midnight.addSecs(-60));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("c"), teacher, sam, QStringLiteral("after")), midnight.addSecs(1));
    test::storeLlmCall(*db, recordedCall(QStringLiteral("d"), teacher, std::nullopt, QStringLiteral("alone")), midnight.addSecs(5));

    const std::vector<LlmLogViewEntry> entries = load(teacher, QStringLiteral("teacher"));
    const std::vector<LlmLogTeacherSection> sections = groupLlmLogViewEntries(entries);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].teacher, (LlmLogParty{.kind = LlmLogParty::Kind::Named, .name = QStringLiteral("tia")}));
    ASSERT_EQ(sections[0].students.size(), 2u);
    EXPECT_EQ(sections[0].students[0].student.kind, LlmLogParty::Kind::Missing);
    const LlmLogStudentSection &samSection = sections[0].students[1];
    ASSERT_EQ(samSection.dates.size(), 2u);
    EXPECT_EQ(samSection.dates[0].date, QDate(2026, 3, 2));
    EXPECT_EQ(samSection.dates[0].entries.size(), 1u);
    EXPECT_EQ(samSection.dates[1].date, QDate(2026, 3, 1));
    EXPECT_EQ(samSection.dates[1].entries.size(), 2u);
}
