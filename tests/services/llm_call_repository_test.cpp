/*
 * Checks how LLM calls are stored in and read back from a fresh AppDatabase. The fixture's tests
 * sign a user in through the shared LogCryptoService, insert through the repository, then read the
 * row either raw from the table or decrypted by hash. Sign-in has to come before an insert, and
 * what a lookup returns depends on who is signed in at that moment. The log listing is the other
 * way out: it hands texts back still encrypted. The last test needs no fixture and feeds
 * hand-written SELECT results to the row reader.
 */
#include "services/logs/llm_call_repository.h"

#include "security/log_crypto_service.h"
#include "support/log_seeds.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// Fills every field the tests look at, so a test for missing values only has to reset the ones it
// cares about. parseValid is false rather than true, which lets a check tell a stored "invalid"
// from an unset flag.
LlmCallRecord call(const QString &hash, const QString &prompt = QStringLiteral("rendered prompt"))
{
    LlmCallRecord c;
    c.callHash = hash;
    c.promptName = QStringLiteral("learn");
    c.renderedPrompt = prompt;
    c.model = QStringLiteral("model-a");
    c.baseUrl = QStringLiteral("https://llm.example.test/v1");
    c.mode = QStringLiteral("LIVE_RECORD");
    c.responseText = QStringLiteral("the reply");
    c.responseJson = QStringLiteral(R"({"text":"the reply"})");
    c.parseValid = false;
    c.parseError = QStringLiteral("missing key");
    c.latencyMs = 321;
    c.teacherId = 7;
    c.studentId = 9;
    c.courseVersionId = 3;
    c.sessionId = 11;
    c.kpKey = QStringLiteral("1.2");
    c.action = QStringLiteral("learn");
    return c;
}

// Returns the message of a CorvidaError, or an empty string when nothing is thrown. Other
// exception types pass through and fail the test.
QString errorOf(const std::function<void()> &work)
{
    try {
        work();
    } catch (const CorvidaError &error) {
        return error.message();
    }
    return {};
}

// LogCryptoService is one instance for the whole process, so it is cleared before and after each
// test to keep a sign-in from leaking into the next. db is declared before repository because
// members are destroyed in reverse order: the repository, built on *db, goes first.
class LlmCallRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCryptoService::instance().clear();
        db = AppDatabase::open();
        repository = std::make_unique<LlmCallRepository>(*db, LogCryptoService::instance());
    }
    void TearDown() override { LogCryptoService::instance().clear(); }

    qint64 record(const LlmCallRecord &c) { return test::run(repository->insert(c)); }
    std::optional<LlmCall> find(const QString &hash) { return test::run(repository->findCallByHash(hash)); }
    // Goes straight to the table, past the repository's decryption, so texts come back exactly as
    // stored. The result is dereferenced unchecked, so the id must belong to an existing row.
    LlmCall stored(qint64 id) { return *db->llmCalls().selectFirst(db->llmCalls().col.id == id); }

    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<LlmCallRepository> repository;
};

} // namespace

TEST_F(LlmCallRepositoryTest, FourTextsAreStoredEncryptedAndReplayedInTheClear)
{
    test::openLogCrypto(7, QStringLiteral("Teacher"));
    const LlmCallRecord original = call(QStringLiteral("h1"));
    const LlmCall row = stored(record(original));
    // A braced list in a range-for needs a single element type, so the plain renderedPrompt is
    // wrapped to match the three optional texts.
    for (const std::optional<QString> &text : {std::optional<QString>(row.renderedPrompt), row.responseText,
                                               row.responseJson, row.parseError}) {
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->startsWith(QStringLiteral("enc:v1:"))) << text->toStdString();
    }
    // Outside the four texts, the values are stored as given; the hash among them can therefore be
    // compared directly.
    EXPECT_EQ(row.callHash, QStringLiteral("h1"));
    EXPECT_EQ(row.model, QStringLiteral("model-a"));
    EXPECT_EQ(row.kpKey, QStringLiteral("1.2"));
    EXPECT_EQ(row.latencyMs, 321);
    EXPECT_EQ(row.parseValid, false);

    // The same user is still signed in, so the lookup can undo the encryption seen in the raw row
    // above.
    const auto replay = find(QStringLiteral("h1"));
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->renderedPrompt, original.renderedPrompt);
    EXPECT_EQ(replay->responseText, original.responseText);
    EXPECT_EQ(replay->responseJson, original.responseJson);
    EXPECT_EQ(replay->parseError, original.parseError);
    EXPECT_EQ(replay->studentId, 9);
    EXPECT_EQ(find(QStringLiteral("H1")), std::nullopt); // exact hash only

    // What the LLM client's replay reads through its store interface.
    LlmCallStore &store = *repository;
    const auto recorded = test::run(store.findByHash(QStringLiteral("h1")));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->responseText, original.responseText);
}

TEST_F(LlmCallRepositoryTest, EmptyAndMissingTextsStayAsTheyAre)
{
    test::openLogCrypto(7, QStringLiteral("teacher"));
    LlmCallRecord plain = call(QStringLiteral("h2"));
    // An empty text and a missing one are different cases: this one must come back as a present
    // but empty string, the reset fields as nullopt. Neither gets the "enc:v1:" prefix.
    plain.responseText = QString();
    plain.responseJson.reset();
    plain.parseError.reset();
    plain.parseValid.reset();
    plain.studentId.reset();
    plain.kpKey.reset();
    plain.action = QString();
    const LlmCall row = stored(record(plain));
    EXPECT_EQ(row.responseText, QString());
    EXPECT_EQ(row.responseJson, std::nullopt);
    EXPECT_EQ(row.parseError, std::nullopt);
    EXPECT_EQ(row.parseValid, std::nullopt);
    EXPECT_EQ(row.studentId, std::nullopt);

    const auto replay = find(QStringLiteral("h2"));
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->responseText, QString());
    EXPECT_EQ(replay->responseJson, std::nullopt);
    EXPECT_EQ(replay->parseValid, std::nullopt);
}

// The key belongs to the pair of user id and role. A row written by 7 as teacher is closed both to
// 8 as teacher and to 7 as student, and an undecryptable row reads as "not found" instead of
// raising an error.
TEST_F(LlmCallRepositoryTest, ARecordedCallIsUnreadableToAnotherUserOrRole)
{
    test::openLogCrypto(7, QStringLiteral("teacher"));
    record(call(QStringLiteral("h3")));
    test::openLogCrypto(8, QStringLiteral("teacher"));
    EXPECT_EQ(find(QStringLiteral("h3")), std::nullopt);
    LlmCallStore &store = *repository;
    EXPECT_FALSE(test::run(store.findByHash(QStringLiteral("h3"))).has_value());
    test::openLogCrypto(7, QStringLiteral("student"));
    EXPECT_EQ(find(QStringLiteral("h3")), std::nullopt);

    // Only the newest row of a hash counts, even when an older one is ours.
    record(call(QStringLiteral("h3"), QStringLiteral("student's prompt")));
    test::openLogCrypto(7, QStringLiteral("teacher"));
    EXPECT_EQ(find(QStringLiteral("h3")), std::nullopt);
}

TEST_F(LlmCallRepositoryTest, NobodySignedInFailsWithTheCiphersTexts)
{
    // The insert must fail before it touches the table: the empty select below shows that no row,
    // not even one with plain texts, is left behind.
    EXPECT_EQ(errorOf([&]() { record(call(QStringLiteral("h4"))); }),
              QStringLiteral("Encrypted logging requires an authenticated user session."));
    EXPECT_TRUE(db->llmCalls().select().empty());

    test::openLogCrypto(7, QStringLiteral("teacher"));
    record(call(QStringLiteral("h4")));
    LogCryptoService::instance().clear();
    // Reading a stored row while signed out throws, with a different message from the insert's.
    EXPECT_EQ(errorOf([&]() { find(QStringLiteral("h4")); }),
              QStringLiteral("Encrypted log access requested without active user credentials."));
    // With no matching row there is nothing to decrypt, so the lookup returns nullopt even though
    // nobody is signed in.
    EXPECT_EQ(find(QStringLiteral("no such hash")), std::nullopt);
}

TEST_F(LlmCallRepositoryTest, TheNewestRowOfAHashIsReplayed)
{
    test::openLogCrypto(7, QStringLiteral("teacher"));
    record(call(QStringLiteral("h5"), QStringLiteral("first")));
    record(call(QStringLiteral("h5"), QStringLiteral("second"))); // same second: the larger id wins
    EXPECT_EQ(find(QStringLiteral("h5"))->renderedPrompt, QStringLiteral("second"));

    const qint64 older = record(call(QStringLiteral("h5"), QStringLiteral("third, but dated later")));
    // Moves the third row a minute ahead, so the fourth has the larger id but the earlier time.
    // The third must still win: creation time decides first, and the id only breaks ties.
    db->llmCalls().update({.createdAt = QDateTime::currentDateTime().addSecs(60)}, db->llmCalls().col.id == older);
    record(call(QStringLiteral("h5"), QStringLiteral("fourth")));
    EXPECT_EQ(find(QStringLiteral("h5"))->renderedPrompt, QStringLiteral("third, but dated later"));
}

TEST_F(LlmCallRepositoryTest, TheLogListingNamesUsersAndKeepsTextsAsStored)
{
    EXPECT_TRUE(db->getLlmLogEntries().empty());
    // Real user rows are needed because the listing looks up names by id; the generated ids are
    // then used in the records.
    const qint64 teacher = db->users().insert(
        {.username = QStringLiteral("tina"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher")});
    const qint64 student = db->users().insert(
        {.username = QStringLiteral("sam"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("student")});
    test::openLogCrypto(teacher, QStringLiteral("teacher"));

    LlmCallRecord first = call(QStringLiteral("old"));
    first.teacherId = teacher;
    first.studentId = student;
    const qint64 firstId = record(first);
    // Dates this row in the past, so it has to come second in the listing, which runs newest
    // first.
    db->llmCalls().update({.createdAt = QDateTime::fromSecsSinceEpoch(1700000000)}, db->llmCalls().col.id == firstId);
    LlmCallRecord second = call(QStringLiteral("new"));
    second.teacherId = 999; // no such user
    second.studentId.reset();
    record(second);

    const std::vector<LlmCallLogRow> rows = db->getLlmLogEntries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].callHash, QStringLiteral("new"));
    EXPECT_EQ(rows[0].teacherId, 999);
    // An id without a user keeps the row in the listing and only leaves the name empty; a missing
    // student id does the same for studentName.
    EXPECT_EQ(rows[0].teacherName, std::nullopt);
    EXPECT_EQ(rows[0].studentName, std::nullopt);
    EXPECT_EQ(rows[1].teacherName, QStringLiteral("tina"));
    EXPECT_EQ(rows[1].studentName, QStringLiteral("sam"));
    EXPECT_EQ(rows[1].createdAt, QDateTime::fromSecsSinceEpoch(1700000000));
    // The listing does not decrypt, even though the user who wrote the row is signed in.
    EXPECT_EQ(rows[1].renderedPrompt, stored(firstId).renderedPrompt);
    EXPECT_TRUE(rows[1].renderedPrompt.startsWith(QStringLiteral("enc:v1:")));
    EXPECT_EQ(rows[1].parseValid, false);
    EXPECT_EQ(rows[1].latencyMs, 321);
}

TEST(LlmCallLogRowTest, FromRowReadsTimesFlagsAndRefusesWrongTypes)
{
    auto db = AppDatabase::open();
    // Builds a one-row result without a table. createdAt and parseValid are spliced in as SQL, so
    // the caller picks the column type: 0 is an integer, 'yes' a text, NULL a null. extra must
    // start with a comma. Columns left out, such as latency_ms, are accepted as missing.
    const auto rowWith = [&](const QString &createdAt, const QString &parseValid, const QString &extra = {}) {
        const QString sql = QStringLiteral("SELECT 1 AS id, 'h' AS call_hash, 'p' AS prompt_name, 'r' AS "
                                           "rendered_prompt, 'm' AS model, 'u' AS base_url, 'LIVE' AS mode, ") +
                            createdAt + QStringLiteral(" AS created_at, ") + parseValid +
                            QStringLiteral(" AS parse_valid") + extra;
        return db->select({sql, {}, {}}).front();
    };
    const QDateTime seconds = LlmCallLogRow::fromRow(rowWith(QStringLiteral("1700000000"), QStringLiteral("1"))).createdAt;
    EXPECT_EQ(seconds, QDateTime::fromSecsSinceEpoch(1700000000));
    // The same instant given in milliseconds must be recognised by its size. The next two checks
    // pin the limit: 20000000000 still counts as seconds (around the year 2603), while 20000000001
    // counts as milliseconds (August 1970).
    EXPECT_EQ(LlmCallLogRow::fromRow(rowWith(QStringLiteral("1700000000000"), QStringLiteral("1"))).createdAt, seconds);
    EXPECT_EQ(LlmCallLogRow::fromRow(rowWith(QStringLiteral("20000000000"), QStringLiteral("1"))).createdAt,
              QDateTime::fromSecsSinceEpoch(20000000000));
    EXPECT_EQ(LlmCallLogRow::fromRow(rowWith(QStringLiteral("20000000001"), QStringLiteral("1"))).createdAt,
              QDateTime::fromMSecsSinceEpoch(20000000001));
    EXPECT_EQ(LlmCallLogRow::fromRow(rowWith(QStringLiteral("'2023-11-14T22:13:20Z'"), QStringLiteral("1"))).createdAt,
              seconds);
    // Text that is no date, and NULL, fall back to the current time. The bound lies one second
    // early, so a fallback cut to whole seconds would still pass.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    EXPECT_GE(LlmCallLogRow::fromRow(rowWith(QStringLiteral("'yesterday'"), QStringLiteral("1"))).createdAt, before);
    EXPECT_GE(LlmCallLogRow::fromRow(rowWith(QStringLiteral("NULL"), QStringLiteral("1"))).createdAt, before);

    EXPECT_EQ(LlmCallLogRow::fromRow(rowWith(QStringLiteral("0"), QStringLiteral("1"))).parseValid, true);
    EXPECT_EQ(LlmCallLogRow::fromRow(rowWith(QStringLiteral("0"), QStringLiteral("0"))).parseValid, false);
    // Of the integers tried, only 1 means true; 2 reads as false. NULL and text leave the flag
    // unset instead of raising an error.
    EXPECT_EQ(LlmCallLogRow::fromRow(rowWith(QStringLiteral("0"), QStringLiteral("2"))).parseValid, false);
    EXPECT_EQ(LlmCallLogRow::fromRow(rowWith(QStringLiteral("0"), QStringLiteral("NULL"))).parseValid, std::nullopt);
    EXPECT_EQ(LlmCallLogRow::fromRow(rowWith(QStringLiteral("0"), QStringLiteral("'yes'"))).parseValid, std::nullopt);

    // A column that is present with the wrong type is refused rather than converted: a number for
    // a text, a text for a number, or 1.5 for an id.
    for (const char *wrong : {", 5 AS response_text", ", 'x' AS latency_ms", ", 1.5 AS teacher_id", ", 3 AS kp_key"}) {
        EXPECT_THROW(LlmCallLogRow::fromRow(rowWith(QStringLiteral("0"), QStringLiteral("1"), QLatin1String(wrong))),
                     DatabaseError)
            << wrong;
    }
    // Rows this incomplete are refused: call_hash is NULL here and the remaining columns are
    // absent.
    EXPECT_THROW(LlmCallLogRow::fromRow(db->select({QStringLiteral("SELECT 1 AS id, NULL AS call_hash"), {}, {}}).front()),
                 DatabaseError);
    EXPECT_THROW(LlmCallLogRow::fromRow(db->select({QStringLiteral("SELECT 'one' AS id"), {}, {}}).front()),
                 DatabaseError);
}
