/*
 * Checks how API configurations are stored, cleaned up, listed and deleted through AppDatabase.
 * insertApiConfig trims its input and keeps equal configurations as one row, so the tests count
 * rows after repeated inserts. The list is watched through a stream that delivers its rows later,
 * so that test waits for each delivery before it compares.
 */
#include "db/app_database.h"

#include "db_test_util.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// The database is opened anew for each test, and the row counts below rely on it being empty at
// the start.
class ApiConfigsTest : public ::testing::Test {
protected:
    void SetUp() override { db = AppDatabase::open(); }

    // A complete configuration without speech models. Each test changes only the fields it is
    // about, so a new row can be traced to that change.
    ApiConfigInput config(const QString &model = QStringLiteral("gpt-4.1")) const
    {
        return {.apiKeyHash = QStringLiteral("keyhash"),
                .baseUrl = QStringLiteral("https://api.openai.com/v1"),
                .model = model,
                .reasoningEffort = QStringLiteral("medium"),
                .sttModel = std::nullopt,
                .ttsModel = std::nullopt};
    }

    std::unique_ptr<AppDatabase> db;
};

} // namespace

TEST_F(ApiConfigsTest, AConfigurationIsStoredOnceWithOrWithoutSpeechModels)
{
    db->insertApiConfig(config());
    ApiConfigInput blankSpeech = config();
    blankSpeech.ttsModel = QStringLiteral("  ");
    blankSpeech.baseUrl = QStringLiteral(" https://api.openai.com/v1 ");
    db->insertApiConfig(blankSpeech); // blanks are NULL, and NULL equals NULL here
    EXPECT_EQ(db->apiConfigs().select().size(), 1u);

    // Both speech models are new here, which makes a second row; inserting the same input again
    // adds none. Below, another model and another key hash each add one, which gives four.
    ApiConfigInput speech = config();
    speech.ttsModel = QStringLiteral("tts-1");
    speech.sttModel = QStringLiteral(" whisper-1 ");
    db->insertApiConfig(speech);
    db->insertApiConfig(speech);
    EXPECT_EQ(db->apiConfigs().select().size(), 2u);

    db->insertApiConfig(config(QStringLiteral("gpt-4o-mini")));
    ApiConfigInput otherKey = config();
    otherKey.apiKeyHash = QStringLiteral("otherhash");
    db->insertApiConfig(otherKey);
    EXPECT_EQ(db->apiConfigs().select().size(), 4u);

    const auto &c = db->apiConfigs().col;
    // Only the speech row has a ttsModel, so this finds it. Its sttModel was given with spaces
    // around it and must be stored without them.
    const auto stored = db->apiConfigs().selectFirst(c.ttsModel.isNotNull());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sttModel, QStringLiteral("whisper-1"));
}

TEST_F(ApiConfigsTest, EffortIsTrimmedAndLowerCasedWithoutCheckingTheWord)
{
    // A word that is not a known effort is stored all the same, and a blank one becomes "medium".
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral(" HIGH "), QStringLiteral("high")},
        {QStringLiteral("Extreme"), QStringLiteral("extreme")},
        {QStringLiteral("   "), QStringLiteral("medium")},
    };
    for (const auto &[given, stored] : cases) {
        ApiConfigInput input = config(QStringLiteral("model-") + stored); // one row per case
        input.reasoningEffort = given;
        const qint64 id = db->insertApiConfig(input);
        const auto row = db->apiConfigs().selectFirst(db->apiConfigs().col.id == id);
        ASSERT_TRUE(row) << given.toStdString();
        EXPECT_EQ(row->reasoningEffort, stored);
    }
}

TEST_F(ApiConfigsTest, TheWatchedListIsNewestFirstThenByBaseUrlAndFollowsDeletes)
{
    // Rows go straight into the table, not through insertApiConfig, so that the test can choose
    // createdAt.
    auto &table = db->apiConfigs();
    const auto add = [&](const char *baseUrl, qint64 seconds) {
        return table.insert({.baseUrl = QString::fromLatin1(baseUrl),
                             .model = QStringLiteral("m"),
                             .apiKeyHash = QStringLiteral("h"),
                             .createdAt = QDateTime::fromSecsSinceEpoch(seconds)});
    };
    // b.test and a.test have the same time, and b.test goes in first. The expected order a, b can
    // therefore come only from the base URL, not from the order of insertion.
    add("https://b.test", 100);
    const qint64 newest = add("https://z.test", 200);
    add("https://a.test", 100);

    auto stream = db->watchApiConfigs();
    std::vector<QStringList> seen;
    stream->listen(stream.get(), [&](const std::vector<ApiConfig> &rows) {
        QStringList urls;
        for (const ApiConfig &row : rows) {
            urls << row.baseUrl;
        }
        seen.push_back(urls);
    });
    // The first list arrives by itself, without any change to the table.
    ASSERT_TRUE(test::waitUntil([&]() { return seen.size() == 1; }));
    EXPECT_EQ(seen.back(), (QStringList{QStringLiteral("https://z.test"), QStringLiteral("https://a.test"),
                                        QStringLiteral("https://b.test")}));

    // The result is the number of rows deleted, so a second delete of the same id gives 0 and is
    // not an error.
    EXPECT_EQ(db->deleteApiConfigById(newest), 1);
    EXPECT_EQ(db->deleteApiConfigById(newest), 0);
    ASSERT_TRUE(test::waitUntil([&]() { return seen.size() == 2; }));
    EXPECT_EQ(seen.back(), (QStringList{QStringLiteral("https://a.test"), QStringLiteral("https://b.test")}));
}
