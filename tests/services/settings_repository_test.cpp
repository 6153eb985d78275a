/*
 * Runs the settings repository against a database opened anew for each test. Most tests insert a
 * row through the table API, let load or update act on it, and compare the returned row with the
 * stored one. A load creates the row if there is none, repairs blank or stale values, and writes
 * only when it has created or repaired something; an observer on the database's statements shows
 * whether it wrote. The log folder and the two log paths are checked together, because a blank one
 * is derived from the others. New rows also depend on two environment variables, which are
 * process-wide state that the tests must reset.
 */
#include "services/device/settings_repository.h"

#include "platform/standard_folders.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

const QString kOpenAiUrl = QStringLiteral("https://api.openai.com/v1");
// The base URL a new row gets when the environment names none.
const QString kSiliconFlowUrl = QStringLiteral("https://api.siliconflow.cn/v1");

QString logFolder()
{
    return StandardFolders::defaultLogFolder();
}

// QDir::filePath only joins the strings and does not look at the disk, so this gives an expected
// path whether or not the file exists.
QString inLogFolder(const char *name)
{
    return QDir(logFolder()).filePath(QLatin1String(name));
}

// A complete row that needs no repair; tests spoil one field at a time.
AppSettingsCompanion soundRow()
{
    // The provider agrees with the base URL, and both log paths lie in logDirectory under the
    // default file names, so a load finds nothing to repair. Columns not named here, such as
    // ttsModel and enterToSend, keep their defaults. The fixed timestamp lies in 2020, which lets
    // a test tell a rewritten row from an untouched one.
    return {
        .baseUrl = kOpenAiUrl,
        .providerId = std::optional<QString>(QStringLiteral("openai")),
        .model = QStringLiteral("gpt-4.1"),
        .reasoningEffort = QStringLiteral("low"),
        .timeoutSeconds = 30,
        .maxTokens = 4000,
        .ttsInitialDelayMs = 5000,
        .ttsTextLeadMs = 400,
        .ttsAudioPath = std::optional<QString>(QStringLiteral("/audio")),
        .studyModeEnabled = false,
        .logDirectory = std::optional<QString>(QStringLiteral("/logs")),
        .llmLogPath = std::optional<QString>(QStringLiteral("/logs/llm_logs.jsonl")),
        .ttsLogPath = std::optional<QString>(QStringLiteral("/logs/tts_logs.jsonl")),
        .llmMode = QStringLiteral("REPLAY"),
        .locale = std::optional<QString>(QStringLiteral("zh")),
        .updatedAt = QDateTime::fromSecsSinceEpoch(1600000000),
    };
}

class SettingsRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = AppDatabase::open();
        // The repository is given a reference; the fixture goes on owning the database.
        repository = std::make_unique<SettingsRepository>(*db);
    }
    void TearDown() override
    {
        // The variables belong to the process, not the fixture. Left set, they would decide the
        // provider or model of the row that a later test creates.
        qunsetenv("OPENAI_BASE_URL");
        qunsetenv("OPENAI_MODEL");
    }

    // The statements that wrote (INSERT, UPDATE, DELETE) while `work` ran.
    template <typename Work>
    QStringList writesDuring(Work work)
    {
        QStringList writes;
        // The observer appends to a list local to this function, so it has to be removed before
        // the function returns. Whatever does not begin with SELECT in capitals counts as a write.
        db->setStatementObserver([&](const QString &sql) {
            if (!sql.startsWith(QLatin1String("SELECT"))) {
                writes << sql;
            }
        });
        work();
        db->setStatementObserver({});
        return writes;
    }

    // Declared before the repository so that it is destroyed after it: members go in reverse order
    // of declaration.
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<SettingsRepository> repository;
};

} // namespace

TEST_F(SettingsRepositoryTest, FirstLoadCreatesTheRowWithItsDefaults)
{
    // The table is still empty, so load has to insert the row before it can return it.
    const AppSetting row = repository->load();
    EXPECT_EQ(row.providerId, QStringLiteral("siliconflow"));
    EXPECT_EQ(row.baseUrl, kSiliconFlowUrl);
    EXPECT_EQ(row.model, QStringLiteral("deepseek-ai/DeepSeek-V3.2"));
    EXPECT_EQ(row.reasoningEffort, QStringLiteral("medium"));
    EXPECT_EQ(row.timeoutSeconds, 60);
    EXPECT_EQ(row.maxTokens, 8000);
    EXPECT_EQ(row.ttsInitialDelayMs, 60000);
    EXPECT_EQ(row.ttsTextLeadMs, 1000);
    EXPECT_TRUE(row.enterToSend);
    EXPECT_FALSE(row.sttAutoSend);
    EXPECT_FALSE(row.studyModeEnabled);
    EXPECT_EQ(row.llmMode, QStringLiteral("LIVE_RECORD"));
    EXPECT_EQ(row.locale, std::nullopt);
    EXPECT_EQ(row.ttsModel, std::nullopt);
    EXPECT_EQ(row.sttModel, std::nullopt);
    // Comparing an optional column directly with a plain value also fails when the column is null,
    // so no separate null check is needed.
    EXPECT_EQ(row.ttsAudioPath, StandardFolders::documents());
    EXPECT_EQ(row.logDirectory, logFolder());
    EXPECT_EQ(row.llmLogPath, inLogFolder("llm_logs.jsonl"));
    EXPECT_EQ(row.ttsLogPath, inLogFolder("tts_logs.jsonl"));
    // A second row would be more than a surplus: with two rows every later load throws StateError.
    EXPECT_EQ(db->appSettings().select().size(), 1u);
    EXPECT_EQ(repository->llmLogPath(), inLogFolder("llm_logs.jsonl"));
}

TEST_F(SettingsRepositoryTest, TheEnvironmentChoosesProviderAndModelOfANewRow)
{
    struct Case {
        // Null leaves the variable unset, while blanks set it to a blank value. Both must end at
        // the default.
        const char *baseUrl;
        const char *model;
        QString providerId;
        QString storedBaseUrl;
        QString storedModel;
    };
    // In the first case the blanks and the final slash are dropped, the provider becomes "env"
    // because the URL came from the environment, and the model falls back to its default. The
    // third case shows that a model alone leaves the default provider in place.
    const Case cases[] = {
        {"  https://llm.example.test/v1/ ", nullptr, QStringLiteral("env"), QStringLiteral("https://llm.example.test/v1"),
         QStringLiteral("deepseek-ai/DeepSeek-V3.2")},
        {"https://llm.example.test/v1", " local-model ", QStringLiteral("env"),
         QStringLiteral("https://llm.example.test/v1"), QStringLiteral("local-model")},
        {nullptr, "gpt-4.1", QStringLiteral("siliconflow"), kSiliconFlowUrl, QStringLiteral("gpt-4.1")},
        {"   ", "  ", QStringLiteral("siliconflow"), kSiliconFlowUrl, QStringLiteral("deepseek-ai/DeepSeek-V3.2")},
    };
    for (const Case &c : cases) {
        // The environment counts when a row is created, so the old row must go or load would
        // return it unchanged.
        db->appSettings().deleteAll();
        // A case with a null field sets nothing, so without this the third case would still see
        // the base URL of the second.
        qunsetenv("OPENAI_BASE_URL");
        qunsetenv("OPENAI_MODEL");
        if (c.baseUrl) {
            qputenv("OPENAI_BASE_URL", c.baseUrl);
        }
        if (c.model) {
            qputenv("OPENAI_MODEL", c.model);
        }
        const AppSetting row = repository->load();
        // The dash stands for an unset variable; a std::string must not be built from a null
        // pointer.
        const std::string label = std::string(c.baseUrl ? c.baseUrl : "-") + " / " + (c.model ? c.model : "-");
        EXPECT_EQ(row.providerId, c.providerId) << label;
        EXPECT_EQ(row.baseUrl, c.storedBaseUrl) << label;
        EXPECT_EQ(row.model, c.storedModel) << label;
    }
}

TEST_F(SettingsRepositoryTest, LoadRepairsBlankOrStaleValuesAndWritesOnlyThoseColumns)
{
    // One fault per case: spoil alters the sound row before it is inserted, and check looks at the
    // row that load returns.
    struct Case {
        const char *name;
        std::function<void(AppSettingsCompanion &)> spoil;
        std::function<void(const AppSetting &)> check;
        // Order matters, because the list is compared with the columns as they follow each other
        // in the SET clause.
        QStringList writtenColumns; // besides updated_at; empty: nothing written
    };
    const Case cases[] = {
        {"blank provider found by base URL with a trailing slash",
         [](AppSettingsCompanion &r) {
             // The lookup by base URL must ignore the blanks and the final slash, yet leave them
             // in the stored value. Only provider_id may be written.
             r.providerId = std::optional<QString>(QStringLiteral("  "));
             r.baseUrl = QStringLiteral(" https://api.anthropic.com/v1/ ");
         },
         [](const AppSetting &s) {
             EXPECT_EQ(s.providerId, QStringLiteral("anthropic"));
             EXPECT_EQ(s.baseUrl, QStringLiteral(" https://api.anthropic.com/v1/ ")); // never rewritten
         },
         {QStringLiteral("provider_id")}},
        {"null provider with an unknown base URL stays as it is",
         [](AppSettingsCompanion &r) {
             // With no match for the URL there is nothing to fill in. The empty column list then
             // demands that no statement runs and that the whole row, updated_at included, stays
             // equal.
             r.providerId = std::optional<QString>();
             r.baseUrl = QStringLiteral("https://unknown.example.test/v1");
         },
         [](const AppSetting &s) { EXPECT_EQ(s.providerId, std::nullopt); },
         {}},
        {"effort in capitals", [](AppSettingsCompanion &r) { r.reasoningEffort = QStringLiteral("HIGH"); },
         [](const AppSetting &s) { EXPECT_EQ(s.reasoningEffort, QStringLiteral("high")); },
         {QStringLiteral("reasoning_effort")}},
        {"unknown effort", [](AppSettingsCompanion &r) { r.reasoningEffort = QStringLiteral("extreme"); },
         [](const AppSetting &s) { EXPECT_EQ(s.reasoningEffort, QStringLiteral("medium")); },
         {QStringLiteral("reasoning_effort")}},
        {"effort between blanks", [](AppSettingsCompanion &r) { r.reasoningEffort = QStringLiteral(" medium "); },
         [](const AppSetting &s) { EXPECT_EQ(s.reasoningEffort, QStringLiteral("medium")); },
         {QStringLiteral("reasoning_effort")}},
        {"text lead of zero", [](AppSettingsCompanion &r) { r.ttsTextLeadMs = 0; },
         [](const AppSetting &s) { EXPECT_EQ(s.ttsTextLeadMs, 1000); }, {QStringLiteral("tts_text_lead_ms")}},
        {"negative text lead", [](AppSettingsCompanion &r) { r.ttsTextLeadMs = -20; },
         [](const AppSetting &s) { EXPECT_EQ(s.ttsTextLeadMs, 1000); }, {QStringLiteral("tts_text_lead_ms")}},
        {"study mode on", [](AppSettingsCompanion &r) { r.studyModeEnabled = true; },
         [](const AppSetting &s) { EXPECT_FALSE(s.studyModeEnabled); }, {QStringLiteral("study_mode_enabled")}},
        {"blank audio folder",
         [](AppSettingsCompanion &r) { r.ttsAudioPath = std::optional<QString>(QStringLiteral(" ")); },
         [](const AppSetting &s) { EXPECT_EQ(s.ttsAudioPath, StandardFolders::documents()); },
         {QStringLiteral("tts_audio_path")}},
        {"blank log folder beside an LLM log path",
         [](AppSettingsCompanion &r) {
             // The LLM path is the one value left to go by. Trimmed, it gives the folder
             // /var/corvida and keeps its own file name llm.jsonl, while the speech log gets the
             // default name in that folder.
             r.logDirectory = std::optional<QString>();
             r.llmLogPath = std::optional<QString>(QStringLiteral(" /var/corvida/llm.jsonl "));
             r.ttsLogPath = std::optional<QString>(QStringLiteral(""));
         },
         [](const AppSetting &s) {
             EXPECT_EQ(s.logDirectory, QStringLiteral("/var/corvida"));
             EXPECT_EQ(s.llmLogPath, QStringLiteral("/var/corvida/llm.jsonl"));
             EXPECT_EQ(s.ttsLogPath, QStringLiteral("/var/corvida/tts_logs.jsonl"));
         },
         {QStringLiteral("log_directory"), QStringLiteral("llm_log_path"), QStringLiteral("tts_log_path")}},
        {"blank folder and LLM path beside a speech log path",
         [](AppSettingsCompanion &r) {
             // With the LLM path missing too, the folder comes from the speech path:
             // /srv/speech/tts.jsonl gives /srv/speech, and the LLM log takes its default name
             // there.
             r.logDirectory = std::optional<QString>(QStringLiteral(" "));
             r.llmLogPath = std::optional<QString>();
             r.ttsLogPath = std::optional<QString>(QStringLiteral("/srv/speech/tts.jsonl"));
         },
         [](const AppSetting &s) {
             EXPECT_EQ(s.logDirectory, QStringLiteral("/srv/speech"));
             EXPECT_EQ(s.llmLogPath, QStringLiteral("/srv/speech/llm_logs.jsonl"));
             EXPECT_EQ(s.ttsLogPath, QStringLiteral("/srv/speech/tts.jsonl"));
         },
         {QStringLiteral("log_directory"), QStringLiteral("llm_log_path"), QStringLiteral("tts_log_path")}},
        {"all three log values blank",
         [](AppSettingsCompanion &r) {
             // Nothing is left to derive a folder from, so the default log folder is used with
             // both default names.
             r.logDirectory = std::optional<QString>();
             r.llmLogPath = std::optional<QString>(QStringLiteral(" "));
             r.ttsLogPath = std::optional<QString>();
         },
         [](const AppSetting &s) {
             EXPECT_EQ(s.logDirectory, logFolder());
             EXPECT_EQ(s.llmLogPath, inLogFolder("llm_logs.jsonl"));
             EXPECT_EQ(s.ttsLogPath, inLogFolder("tts_logs.jsonl"));
         },
         {QStringLiteral("log_directory"), QStringLiteral("llm_log_path"), QStringLiteral("tts_log_path")}},
        {"only the speech log path blank",
         [](AppSettingsCompanion &r) { r.ttsLogPath = std::optional<QString>(); },
         [](const AppSetting &s) {
             // The folder and the LLM path were already right, but the three log columns are
             // written as a group, so the expected list names all of them.
             EXPECT_EQ(s.logDirectory, QStringLiteral("/logs"));
             EXPECT_EQ(s.ttsLogPath, QStringLiteral("/logs/tts_logs.jsonl"));
         },
         {QStringLiteral("log_directory"), QStringLiteral("llm_log_path"), QStringLiteral("tts_log_path")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The row of the preceding case has to go first, since load accepts a single row only.
        db->appSettings().deleteAll();
        AppSettingsCompanion row = soundRow();
        c.spoil(row);
        db->appSettings().insert(row);
        // Read back before the load, as the reference for the columns that must not change.
        const AppSetting before = db->appSettings().select().front();

        AppSetting loaded;
        // Only the load runs under the observer, so the insert and select above are not counted.
        const QStringList writes = writesDuring([&]() { loaded = repository->load(); });
        c.check(loaded);
        // No case spoils the model or the locale, so both must survive every repair.
        EXPECT_EQ(loaded.model, before.model);
        EXPECT_EQ(loaded.locale, before.locale);
        if (c.writtenColumns.isEmpty()) {
            EXPECT_TRUE(writes.isEmpty()) << writes.join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(loaded, before);
            continue;
        }
        // All repairs of one load must go into a single statement. This is an ASSERT because
        // front() below needs a non-empty list.
        ASSERT_EQ(writes.size(), 1) << writes.join(QLatin1Char('\n')).toStdString();
        QStringList expected = c.writtenColumns;
        expected << QStringLiteral("updated_at");
        QStringList written;
        // Cuts the column names out of the SQL. From SET "provider_id" = ?, "updated_at" = ? WHERE
        // ... the text between SET and WHERE is split at each comma and blank, and the part
        // between the first two quotes of each piece is the name. This relies on quoted column
        // names.
        for (const QString &part : writes.front().section(QStringLiteral(" SET "), 1).section(QStringLiteral(" WHERE "), 0, 0)
                                       .split(QStringLiteral(", "))) {
            written << part.section(QLatin1Char('"'), 1, 1);
        }
        EXPECT_EQ(written, expected) << writes.front().toStdString();
        // The inserted timestamp lies years back, so one from the current clock is greater however
        // fast the test runs.
        EXPECT_GT(loaded.updatedAt, before.updatedAt);
    }
}

TEST_F(SettingsRepositoryTest, ASoundRowIsReturnedAsStoredWithoutAnyWrite)
{
    db->appSettings().insert(soundRow());
    const AppSetting stored = db->appSettings().select().front();
    AppSetting loaded;
    const QStringList writes = writesDuring([&]() { loaded = repository->load(); });
    EXPECT_TRUE(writes.isEmpty()) << writes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(loaded, stored);
    // The comparison above would also hold if the insert had replaced the timestamp; the literal
    // value rules that out.
    EXPECT_EQ(loaded.updatedAt, QDateTime::fromSecsSinceEpoch(1600000000));

    // A freshly created row is sound too.
    db->appSettings().deleteAll();
    // This load inserts the row outside the observer; the next one is measured and must find
    // nothing to repair.
    repository->load();
    EXPECT_TRUE(writesDuring([&]() { repository->load(); }).isEmpty());
}

TEST_F(SettingsRepositoryTest, UpdateWritesTheFormAndKeepsStudyModeAndLocale)
{
    AppSettingsCompanion row = soundRow();
    row.studyModeEnabled = true; // repaired by the load that update runs first
    db->appSettings().insert(row);

    // Blanks, capitals, a final slash and out-of-range numbers show which fields update normalises
    // and which it stores as passed.
    SettingsUpdate form;
    form.baseUrl = QStringLiteral(" https://api.deepseek.com/ ");
    form.providerId = QStringLiteral(" deepseek ");
    form.model = QStringLiteral(" deepseek-chat ");
    form.reasoningEffort = QStringLiteral("LOW");
    form.ttsModel = QStringLiteral("  ");
    form.sttModel = QStringLiteral(" whisper-1 ");
    form.timeoutSeconds = 0;
    form.maxTokens = -1;
    form.ttsInitialDelayMs = 10;
    form.ttsTextLeadMs = 0;
    form.ttsAudioPath = QStringLiteral("   ");
    form.sttAutoSend = true;
    form.enterToSend = false;
    form.logDirectory = QStringLiteral(" ");
    form.llmMode = QStringLiteral("LIVE");

    const AppSetting written = repository->update(form);
    EXPECT_EQ(written.baseUrl, QStringLiteral("https://api.deepseek.com"));
    EXPECT_EQ(written.providerId, QStringLiteral(" deepseek ")); // as passed
    EXPECT_EQ(written.model, QStringLiteral("deepseek-chat"));
    EXPECT_EQ(written.reasoningEffort, QStringLiteral("low"));
    // A blank model name is stored as null, not as an empty string, while a name with blanks
    // around it is only trimmed.
    EXPECT_EQ(written.ttsModel, std::nullopt);
    EXPECT_EQ(written.sttModel, QStringLiteral("whisper-1"));
    EXPECT_EQ(written.timeoutSeconds, 0); // no range checks
    EXPECT_EQ(written.maxTokens, -1);
    EXPECT_EQ(written.ttsInitialDelayMs, 10);
    EXPECT_EQ(written.ttsTextLeadMs, 0); // repaired only by the next load
    EXPECT_EQ(written.ttsAudioPath, StandardFolders::documents());
    EXPECT_TRUE(written.sttAutoSend);
    EXPECT_FALSE(written.enterToSend);
    // The blank folder becomes the default one, and both file paths move with it: the /logs paths
    // of the inserted row are not kept.
    EXPECT_EQ(written.logDirectory, logFolder());
    EXPECT_EQ(written.llmLogPath, inLogFolder("llm_logs.jsonl"));
    EXPECT_EQ(written.ttsLogPath, inLogFolder("tts_logs.jsonl"));
    EXPECT_EQ(written.llmMode, QStringLiteral("LIVE"));
    // The form sets neither the locale nor study mode. The locale stays as inserted, while study
    // mode is off because of the repair.
    EXPECT_EQ(written.locale, QStringLiteral("zh"));
    EXPECT_FALSE(written.studyModeEnabled);
    EXPECT_EQ(repository->load().ttsTextLeadMs, 1000);

    // A custom folder: the file names inside it are always the default ones.
    form.logDirectory = QStringLiteral(" /data/logs ");
    // The folder is trimmed before the names are joined to it, so " /data/logs " gives
    // /data/logs/llm_logs.jsonl.
    const AppSetting custom = repository->update(form);
    EXPECT_EQ(custom.logDirectory, QStringLiteral("/data/logs"));
    EXPECT_EQ(custom.llmLogPath, QStringLiteral("/data/logs/llm_logs.jsonl"));
    EXPECT_EQ(custom.ttsLogPath, QStringLiteral("/data/logs/tts_logs.jsonl"));
}

TEST_F(SettingsRepositoryTest, UpdateLocaleChangesOnlyTheLanguage)
{
    const AppSetting created = repository->load();
    const AppSetting chinese = repository->updateLocale(QStringLiteral("zh"));
    EXPECT_EQ(chinese.locale, QStringLiteral("zh"));
    // Copying the created row and replacing just two fields makes the comparison cover every other
    // column as well.
    AppSetting expected = created;
    expected.locale = QStringLiteral("zh");
    // Taken from the result, so the new timestamp is accepted here without being checked.
    expected.updatedAt = chinese.updatedAt;
    EXPECT_EQ(chinese, expected);
    // A null locale clears the chosen language again instead of leaving it as it was.
    EXPECT_EQ(repository->updateLocale(std::nullopt).locale, std::nullopt);
}

TEST_F(SettingsRepositoryTest, TwoSettingsRowsFailEveryLoad)
{
    db->appSettings().insert(soundRow());
    db->appSettings().insert(soundRow());
    // With two rows there is no telling which one holds the settings, so reading, changing and the
    // path lookup must all refuse instead of picking one.
    EXPECT_THROW(repository->load(), StateError);
    EXPECT_THROW(repository->updateLocale(QStringLiteral("en")), StateError);
    EXPECT_THROW(repository->llmLogPath(), StateError);
}

TEST_F(SettingsRepositoryTest, ARepositoryOutlivingItsDatabaseFailsInsteadOfReachingIt)
{
    repository->load();
    // Destroys the database while the repository still lives. The load before it shows that the
    // repository worked until then, so the errors below come from the loss of the database.
    db.reset();
    EXPECT_THROW(repository->llmLogPath(), StateError);
    EXPECT_THROW(repository->load(), StateError);
}
