/*
 * Drives SettingsForm without a window: a settings row is copied in, fields and picker choices are
 * changed, and what a save, a picker or a key test then gives is checked. Tests that save work on
 * an Env, whose controller, database and protected store can each be read back afterwards; tests
 * that only compute pass a hand-built AppSetting. A form takes its row through copyFromRow before
 * anything is typed, because that copy happens once and later rows are refused. A key test is
 * split in two calls, startKeyTest and finishKeyTest, joined by a ticket, with the request itself
 * run by the caller. Larger rule sets are tables of lambdas, run in a loop that names the failing
 * rule through SCOPED_TRACE.
 */
#include "ui/pages/settings_form.h"

#include "db/app_database.h"
#include "llm/base_url.h"
#include "security/pin_hasher.h"
#include "services/device/device_identity_service.h"
#include "services/device/secure_storage_service.h"
#include "state/settings_controller.h"
#include "support/fake_llm_provider.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/settings_values.h"
#include "support/test_env.h"

#include <QDir>

#include <gtest/gtest.h>

#include <functional>

namespace corvida {
namespace {

using Kind = SettingsModelKind;

// With both arguments empty the list has no "env" entry, so preset() and the expected values built
// from it do not depend on an environment endpoint.
QList<LlmProvider> presets()
{
    return LlmProviders::defaultProviders(std::nullopt, std::nullopt);
}

LlmProvider preset(const char *id)
{
    // The result is dereferenced unchecked, so id must be one of the presets. The provider is
    // returned by value because the list it is found in is a temporary that ends with this
    // statement.
    return *LlmProviders::findById(presets(), QString::fromLatin1(id));
}

// The providers with an "env" endpoint in front, as OPENAI_BASE_URL gives it.
SettingsForm::ProviderSource withEnvironment(const QString &baseUrl, const std::optional<QString> &model = {})
{
    // Both values are captured by copy, since the form keeps the source and calls it after the
    // arguments are gone. Without a model the "env" provider has nothing to suggest, which the
    // missing-model test relies on.
    return [baseUrl, model] { return LlmProviders::defaultProviders(baseUrl, model); };
}

// A key test's answer: these model ids, or a failure text.
ModelListResult listed(const QStringList &ids)
{
    // The error stays unset, which marks the answer as a success; failed() does the reverse and
    // leaves the models empty.
    ModelListResult result;
    for (const QString &id : ids) {
        result.models.append(ApiModelInfo{id, std::nullopt, std::nullopt});
    }
    return result;
}

ModelListResult failed(const QString &error)
{
    ModelListResult result;
    result.error = error;
    return result;
}

QString tempPath(const char *name)
{
    return QDir(test::testRoot()).filePath(QString::fromUtf8(name));
}

// A database file of its own for every Env, so the cases of one table start
// from the default row.
std::unique_ptr<AppDatabase> freshDatabase()
{
    // Lives as long as the test process, so the first Env gets settings_form_1.db, the second
    // settings_form_2.db. With a repeated name an Env would start from the row an earlier case had
    // saved.
    static int count = 0;
    const QString file = tempPath("settings_form_") + QString::number(++count) + QStringLiteral(".db");
    return AppDatabase::open({.locateFile = [file] { return file; }});
}

// A loaded settings row over a temporary database, the in-memory protected
// store and the device identity over it.
struct Env {
    // The order of these members matters: the repository refers to *db, the identity to the
    // storage service and the controller to the repository. Members are built from top to bottom
    // and destroyed in reverse, so each one outlives those that use it.
    std::unique_ptr<AppDatabase> db = freshDatabase();
    std::shared_ptr<SettingsRepository> repository = std::make_shared<SettingsRepository>(*db);
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    DeviceIdentityService identity{storage.service};
    SettingsController controller{repository};

    // The row is loaded asynchronously, and row() dereferences it unchecked, so no test may go on
    // before the load is over. EXPECT is used because the ASSERT macros return from the function,
    // which does not compile in a constructor.
    Env() { EXPECT_TRUE(test::waitUntil([this] { return !controller.isLoading(); })); }

    // Gives the controller's current row by reference. A test that needs the values from before a
    // save takes a copy first.
    const AppSetting &row() const { return *controller.settings(); }
    SecureStorageService &secure() { return *storage.service; }

    // Stores the current row with some values changed.
    void store(const std::function<void(SettingsUpdate &)> &edit)
    {
        // Starting from the full current row means an edit names only the values it cares about
        // and the others are stored back unchanged. The new row is expected in row() as soon as
        // update() returns; callers do not wait for it.
        SettingsUpdate values = test::settingsUpdateOf(row());
        edit(values);
        controller.update(values);
    }
};

// Each case changes a copy of the default row and looks only at the form. Nothing is saved, so one
// Env serves the whole table, while the form must be new for each case because it accepts a single
// copy.
TEST(SettingsForm, CopiesTheRowIntoTheFormByTheseRules)
{
    struct Case {
        const char *rule;
        std::function<void(AppSetting &)> row;
        std::function<void(const SettingsForm &)> expect;
    };
    // The delays are chosen around the rounding edge: 2500 ms is 2.5 s and shows 3, while 3499 ms
    // is 3.499 s and also shows 3. For the provider, the stored id is tried first, then the base
    // URL with blanks and the trailing slash ignored, and at last the first provider of the list.
    const Case cases[] = {
        {"a delay shows whole seconds, halves away from zero",
         [](AppSetting &r) { r.ttsInitialDelayMs = 2500; },
         [](const SettingsForm &f) { EXPECT_EQ(f.fields().ttsInitialDelaySeconds, "3"); }},
        {"less than half a second more rounds down",
         [](AppSetting &r) { r.ttsInitialDelayMs = 3499; },
         [](const SettingsForm &f) { EXPECT_EQ(f.fields().ttsInitialDelaySeconds, "3"); }},
        {"half a second of text lead shows 1, less shows 0",
         [](AppSetting &r) { r.ttsTextLeadMs = 500; r.ttsInitialDelayMs = 499; },
         [](const SettingsForm &f) {
             // The two fields round by the same rule, seen from both sides of the edge: 500 ms is
             // exactly half a second and goes up to 1, 499 ms goes down to 0.
             EXPECT_EQ(f.fields().ttsTextLeadSeconds, "1");
             EXPECT_EQ(f.fields().ttsInitialDelaySeconds, "0");
         }},
        {"the model is trimmed",
         [](AppSetting &r) { r.model = "  m-x "; },
         [](const SettingsForm &f) { EXPECT_EQ(f.selectedModel(Kind::text), "m-x"); }},
        {"an unknown provider id with a preset's base URL selects that preset",
         [](AppSetting &r) { r.providerId = "retired"; r.baseUrl = " " + preset("anthropic").baseUrl + "/ "; },
         [](const SettingsForm &f) { EXPECT_EQ(f.selectedProviderId(), "anthropic"); }},
        {"a known provider id wins over the base URL",
         [](AppSetting &r) { r.providerId = "grok"; r.baseUrl = preset("anthropic").baseUrl; },
         [](const SettingsForm &f) { EXPECT_EQ(f.selectedProviderId(), "grok"); }},
        {"unknown id and URL give the first provider",
         [](AppSetting &r) { r.providerId = std::nullopt; r.baseUrl = "https://elsewhere.test/v1"; },
         [](const SettingsForm &f) { EXPECT_EQ(f.selectedProviderId(), "openai"); }},
        {"a blank model takes the provider's first suggested model",
         [](AppSetting &r) { r.providerId = "grok"; r.model = "  "; },
         [](const SettingsForm &f) { EXPECT_EQ(f.selectedModel(Kind::text), preset("grok").models.first()); }},
        {"speech models are trimmed, an absent one is empty",
         [](AppSetting &r) { r.ttsModel = " tts-1 "; r.sttModel = std::nullopt; },
         [](const SettingsForm &f) {
             // A speech model copied from the row does not count as the user's explicit choice.
             // That matters later, since only an explicit empty choice is kept as None by the
             // picker.
             EXPECT_EQ(f.selectedModel(Kind::tts), "tts-1");
             EXPECT_EQ(f.selectedModel(Kind::stt), "");
             EXPECT_FALSE(f.chosenExplicitly(Kind::tts));
         }},
        {"the effort is normalised",
         [](AppSetting &r) { r.reasoningEffort = "extreme"; },
         [](const SettingsForm &f) { EXPECT_EQ(f.reasoningEffort(), "medium"); }},
        {"numbers, folders, switches and mode are copied as stored",
         [](AppSetting &r) {
             // The negative time-out shows that copying does no range check, and the absent audio
             // path that a null becomes an empty text in the form.
             r.timeoutSeconds = -5;
             r.maxTokens = 321;
             r.ttsAudioPath = std::nullopt;
             r.logDirectory = "/logs";
             r.sttAutoSend = true;
             r.enterToSend = false;
             r.llmMode = "REPLAY";
         },
         [](const SettingsForm &f) {
             EXPECT_EQ(f.fields().timeoutSeconds, "-5");
             EXPECT_EQ(f.fields().maxTokens, "321");
             EXPECT_EQ(f.fields().ttsAudioPath, "");
             EXPECT_EQ(f.fields().logDirectory, "/logs");
             EXPECT_TRUE(f.fields().sttAutoSend);
             EXPECT_FALSE(f.fields().enterToSend);
             EXPECT_EQ(f.fields().llmMode, "REPLAY");
         }},
    };
    Env env;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        AppSetting row = env.row();
        c.row(row);
        SettingsForm form;
        ASSERT_TRUE(form.copyFromRow(row));
        c.expect(form);
    }
}

// A row can change while the user is typing, and a save itself changes it. The form must not take
// such a row over its fields.
TEST(SettingsForm, CopiesOnlyOnceSoTypedValuesSurviveASave)
{
    Env env;
    SettingsForm form;
    ASSERT_TRUE(form.copyFromRow(env.row()));
    form.fields().timeoutSeconds = "42";
    form.fields().ttsTextLeadSeconds = "7";
    form.chooseModel(Kind::text, "typed-model");

    // An empty optional is the answer of a successful save; a failed one gives the text to show.
    EXPECT_EQ(form.saveGeneral(env.controller, env.identity), std::nullopt);
    AppSetting later = env.row();
    // These values differ from the typed ones on purpose: if the second copy were accepted, the
    // time-out would read 9 and the model "other".
    later.model = "other";
    later.timeoutSeconds = 9;
    EXPECT_FALSE(form.copyFromRow(later));
    EXPECT_TRUE(form.isFilled());
    EXPECT_EQ(form.fields().timeoutSeconds, "42");
    EXPECT_EQ(form.fields().ttsTextLeadSeconds, "7");
    EXPECT_EQ(form.selectedModel(Kind::text), "typed-model");
}

// A case runs in a fixed order: store a row, copy it into a new form, type, save, then read the
// result. The stored values must come before the copy, because the form would not notice them
// afterwards.
TEST(SettingsForm, SaveWritesTheseValuesFromTheTypedForm)
{
    struct Case {
        const char *rule;
        std::function<void(Env &)> stored;
        std::function<void(SettingsForm &)> type;
        std::function<void(const AppSetting &, Env &)> expect;
    };
    // For cases whose outcome does not depend on what was stored before, so the default row will
    // do.
    const auto nothing = [](Env &) {};
    // Bad input falls back in two ways. Time-out and max tokens go to fixed values, which is why
    // 30 and 1234 are stored first: getting 60 and 8000 proves that the stored values were not
    // kept. Delays keep the stored 7000 ms instead. The large delay is the smallest whole number
    // of seconds that overflows: 9223372036854776 times 1000 is 9223372036854776000, just above
    // the signed 64-bit maximum of 9223372036854775807.
    const Case cases[] = {
        {"a blank time-out saves 60",
         [](Env &e) { e.store([](SettingsUpdate &v) { v.timeoutSeconds = 30; }); },
         [](SettingsForm &f) { f.fields().timeoutSeconds = "  "; },
         [](const AppSetting &r, Env &) { EXPECT_EQ(r.timeoutSeconds, 60); }},
        {"the time-out is written as typed, without a range check", nothing,
         [](SettingsForm &f) { f.fields().timeoutSeconds = " -7 "; },
         [](const AppSetting &r, Env &) { EXPECT_EQ(r.timeoutSeconds, -7); }},
        {"max tokens that are not a number save 8000",
         [](Env &e) { e.store([](SettingsUpdate &v) { v.maxTokens = 1234; }); },
         [](SettingsForm &f) { f.fields().maxTokens = "4k"; },
         [](const AppSetting &r, Env &) { EXPECT_EQ(r.maxTokens, 8000); }},
        {"a fractional delay keeps the stored one",
         [](Env &e) { e.store([](SettingsUpdate &v) { v.ttsInitialDelayMs = 7000; }); },
         [](SettingsForm &f) { f.fields().ttsInitialDelaySeconds = "1.5"; },
         [](const AppSetting &r, Env &) { EXPECT_EQ(r.ttsInitialDelayMs, 7000); }},
        {"a malformed delay keeps the stored one",
         [](Env &e) { e.store([](SettingsUpdate &v) { v.ttsInitialDelayMs = 7000; }); },
         [](SettingsForm &f) { f.fields().ttsInitialDelaySeconds = "x1"; },
         [](const AppSetting &r, Env &) { EXPECT_EQ(r.ttsInitialDelayMs, 7000); }},
        {"a delay too large for milliseconds keeps the stored one",
         [](Env &e) { e.store([](SettingsUpdate &v) { v.ttsInitialDelayMs = 7000; }); },
         [](SettingsForm &f) { f.fields().ttsInitialDelaySeconds = "9223372036854776"; },
         [](const AppSetting &r, Env &) { EXPECT_EQ(r.ttsInitialDelayMs, 7000); }},
        {"a negative delay saves 0", nothing,
         [](SettingsForm &f) { f.fields().ttsInitialDelaySeconds = "-3"; },
         [](const AppSetting &r, Env &) { EXPECT_EQ(r.ttsInitialDelayMs, 0); }},
        {"whole seconds save milliseconds", nothing,
         [](SettingsForm &f) { f.fields().ttsInitialDelaySeconds = " 4 "; },
         [](const AppSetting &r, Env &) { EXPECT_EQ(r.ttsInitialDelayMs, 4000); }},
        {"a negative text lead saves 0, which the next load makes 1000", nothing,
         [](SettingsForm &f) { f.fields().ttsTextLeadSeconds = "-3"; },
         [](const AppSetting &r, Env &e) {
             // The typed -3 is raised to 0 and the controller's row shows that 0, while reading
             // the database again gives 1000. The two can therefore differ until the next load.
             EXPECT_EQ(r.ttsTextLeadMs, 0);
             EXPECT_EQ(e.repository->load().ttsTextLeadMs, 1000);
         }},
        {"blank folders keep the stored ones",
         [](Env &e) {
             // Folders are stored first so that keeping them can be told apart from falling back
             // to a default.
             e.store([](SettingsUpdate &v) {
                 v.ttsAudioPath = tempPath("audio");
                 v.logDirectory = tempPath("old logs");
             });
         },
         [](SettingsForm &f) {
             f.fields().ttsAudioPath = "  ";
             f.fields().logDirectory = "";
         },
         [](const AppSetting &r, Env &) {
             EXPECT_EQ(r.ttsAudioPath, tempPath("audio"));
             EXPECT_EQ(r.logDirectory, tempPath("old logs"));
         }},
        {"a log directory gives its llm_logs.jsonl", nothing,
         [](SettingsForm &f) { f.fields().logDirectory = " " + tempPath("log dir") + " "; },
         [](const AppSetting &r, Env &) {
             // Only the outer blanks are removed; the one inside "log dir" belongs to the path.
             // The log file's path is derived from the directory in the same save, so the two stay
             // in step.
             EXPECT_EQ(r.logDirectory, tempPath("log dir"));
             EXPECT_EQ(r.llmLogPath, QDir(tempPath("log dir")).filePath("llm_logs.jsonl"));
         }},
        {"the locale is unchanged",
         [](Env &e) { e.controller.updateLocale(QStringLiteral("zh")); },
         [](SettingsForm &f) { f.fields().timeoutSeconds = "5"; },
         [](const AppSetting &r, Env &) { EXPECT_EQ(r.locale, "zh"); }},
        {"switches, mode, provider, model and effort are written", nothing,
         [](SettingsForm &f) {
             f.fields().sttAutoSend = true;
             f.fields().enterToSend = false;
             f.fields().llmMode = "REPLAY";
             // The provider has to be changed before the model is chosen, since changeProvider
             // selects the new provider's first model and would overwrite an earlier choice.
             f.changeProvider("deepseek");
             f.chooseModel(Kind::text, " deepseek-reasoner ");
             f.chooseReasoningEffort(" High");
         },
         [](const AppSetting &r, Env &) {
             EXPECT_TRUE(r.sttAutoSend);
             EXPECT_FALSE(r.enterToSend);
             EXPECT_EQ(r.llmMode, "REPLAY");
             EXPECT_EQ(r.providerId, "deepseek");
             // The base URL is never typed in this form; it follows from the selected provider.
             // The model is trimmed, and the effort is both trimmed and lowercased, from " High"
             // to "high".
             EXPECT_EQ(r.baseUrl, preset("deepseek").baseUrl);
             EXPECT_EQ(r.model, "deepseek-reasoner");
             EXPECT_EQ(r.reasoningEffort, "high");
         }},
        {"the device name is written, trimmed", nothing,
         [](SettingsForm &f) { f.fields().deviceName = "  Lab PC "; },
         [](const AppSetting &, Env &e) { EXPECT_EQ(e.identity.readDeviceNameOrDefault(), "Lab PC"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        // Saving changes the row, the store and the database, so unlike the copying table this one
        // needs a new Env for each case.
        Env env;
        c.stored(env);
        SettingsForm form;
        ASSERT_TRUE(form.copyFromRow(env.row()));
        c.type(form);
        ASSERT_EQ(form.saveGeneral(env.controller, env.identity), std::nullopt);
        c.expect(env.row(), env);
    }
}

TEST(SettingsForm, WithoutAModelAnywhereNothingIsWritten)
{
    Env env;
    // Removes each source a model could come from: the row's model is blank, and its base URL
    // belongs to a provider that suggests none.
    env.store([](SettingsUpdate &v) { v.model = ""; v.baseUrl = "http://127.0.0.1:9/v1"; v.providerId = "env"; });
    const AppSetting before = env.row();
    // The environment's endpoint without OPENAI_MODEL suggests no model.
    SettingsForm form(withEnvironment(QStringLiteral("http://127.0.0.1:9/v1")));
    ASSERT_TRUE(form.copyFromRow(before));
    // Each typed value would leave a trace in a different place if a save got too far: the device
    // name and the key in the protected store, the time-out in the row.
    form.fields().deviceName = "typed";
    form.fields().apiKey = "sk-1";
    form.fields().timeoutSeconds = "5";

    // Both saves must check the model before their first write, or a refused save would leave half
    // of the form stored.
    EXPECT_EQ(form.saveGeneral(env.controller, env.identity), "Model is required.");
    EXPECT_EQ(form.saveApiConfig(env.controller, env.secure(), *env.db), "Model is required.");
    // The controller's row and the stored row are compared separately, since a write could reach
    // one without the other.
    EXPECT_EQ(env.row(), before);
    EXPECT_EQ(env.repository->load(), before);
    EXPECT_EQ(env.secure().readAuthDeviceName(), std::nullopt);
    EXPECT_EQ(env.secure().readApiKeyForBaseUrl(QStringLiteral("http://127.0.0.1:9/v1")), std::nullopt);
    EXPECT_TRUE(env.db->apiConfigs().select().empty());
}

// Covers the last step before a save, where the selections in the form and the stored row are
// merged. In these cases adoptModel sets a selection that is not an explicit choice, so an empty
// one may still be replaced; chooseModel sets one the user made, so an empty one is kept.
TEST(SettingsForm, ResolvesTheModelsToSaveByTheseRules)
{
    struct Case {
        const char *rule;
        std::function<void(AppSetting &)> row;
        std::function<void(SettingsForm &)> form;
        QString model;
        std::optional<QString> tts;
        std::optional<QString> stt;
    };
    const QString openAi = preset("openai").baseUrl;
    // A stored speech model is used as a fallback only when the row's base URL, compared without
    // outer blanks and trailing slash, is that of the selected provider. In the third case the row
    // points at another endpoint, so "tts-1" is dropped rather than sent to a provider it was not
    // stored for.
    const Case cases[] = {
        {"a blank selection falls back to the row's model",
         [&](AppSetting &r) { r.baseUrl = openAi; r.providerId = "openai"; },
         [](SettingsForm &f) { f.adoptModel(Kind::text, "  "); }, "row-model", "tts-1", "whisper-1"},
        {"the stored speech model counts for the same base URL, written differently",
         [&](AppSetting &r) { r.baseUrl = " " + openAi + "/"; r.providerId = "openai"; },
         [](SettingsForm &f) { f.adoptModel(Kind::tts, ""); f.adoptModel(Kind::stt, ""); }, "row-model", "tts-1",
         "whisper-1"},
        {"the stored speech model does not count for another base URL",
         [&](AppSetting &r) { r.baseUrl = preset("siliconflow").baseUrl; r.providerId = "openai"; },
         [](SettingsForm &f) { f.adoptModel(Kind::tts, ""); f.adoptModel(Kind::stt, ""); }, "row-model", "", ""},
        {"an explicit None stays empty",
         [&](AppSetting &r) { r.baseUrl = openAi; r.providerId = "openai"; },
         [](SettingsForm &f) { f.chooseModel(Kind::tts, ""); }, "row-model", "", "whisper-1"},
        {"a provider without speech saves no speech models",
         [&](AppSetting &r) { r.providerId = "anthropic"; r.baseUrl = preset("anthropic").baseUrl; },
         [](SettingsForm &f) { f.chooseModel(Kind::tts, "tts-1"); }, "row-model", "", ""},
        {"after a test, a listed selection stays and an unlisted one takes the first listed",
         [&](AppSetting &r) { r.baseUrl = openAi; r.providerId = "openai"; },
         [](SettingsForm &f) {
             f.fields().apiKey = "sk";
             // The key must be typed before this call, or no test starts and the answer below has
             // no running test to belong to.
             const KeyTestStart start = f.startKeyTest(AppSetting{.baseUrl = preset("openai").baseUrl});
             f.finishKeyTest(start.ticket, listed({"gpt-4o-mini-tts", "whisper-1"}));
             // Adopted after the list has arrived: "tts-9" is not in it, so the first listed
             // speech model replaces it, while "whisper-1" is listed and stays.
             f.adoptModel(Kind::tts, "tts-9");
         },
         "row-model", "gpt-4o-mini-tts", "whisper-1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        // The three models have distinct values, so a result shows which fallback it came from.
        AppSetting row{.model = "row-model", .ttsModel = "tts-1", .sttModel = "whisper-1", .llmMode = "LIVE"};
        c.row(row);
        SettingsForm form;
        ASSERT_TRUE(form.copyFromRow(row));
        c.form(form);
        const std::optional<SettingsUpdate> values = form.settingsUpdate(row);
        ASSERT_TRUE(values);
        EXPECT_EQ(values->model, c.model);
        // No speech model is an empty text at this stage, not an absent value. It becomes absent
        // only in the saved row.
        EXPECT_EQ(values->ttsModel, c.tts);
        EXPECT_EQ(values->sttModel, c.stt);
    }
}

// coerceSelection is static and depends only on its four arguments. The value is what the picker
// shows; report tells the caller that the form holds something else and should be given this
// value.
TEST(SettingsForm, CoercesAPickerSelectionByTheseRules)
{
    struct Case {
        const char *rule;
        QString selected;
        QString rowValue;
        QStringList options;
        // True when the user picked None. Only then may an empty selection stand while there are
        // options.
        bool allowEmpty;
        QString result;
        bool report;
    };
    const QStringList ab{"a", "b"};
    // With options a and b, the unlisted "q" becomes the row's value "b"; if the row has the
    // equally unlisted "z", the first option "a" is taken. Trimming is uneven: the selection " b "
    // matches "b" without a report, but a row value " b" does not match, and a blank explicit None
    // is reported when it is reduced to an empty text.
    const Case cases[] = {
        {"no options give the row's value, unreported", "a", "r", {}, false, "r", false},
        {"a listed selection stays", "b", "a", ab, false, "b", false},
        {"a listed selection is trimmed, unreported", " b ", "a", ab, false, "b", false},
        {"an explicit None stays", "", "a", ab, true, "", false},
        {"a blank explicit None becomes empty", "  ", "a", ab, true, "", true},
        {"an implicit empty selection takes the row's value", "", "b", ab, false, "b", true},
        {"an implicit empty selection takes the first option when the row's is unlisted", "", "z", ab, false, "a",
         true},
        {"an unlisted selection takes the row's value", "q", "b", ab, false, "b", true},
        {"an unlisted selection takes the first option when the row's is unlisted", "q", "z", ab, false, "a", true},
        {"the row's value is taken only when listed exactly", "", " b", ab, false, "a", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        const CoercedSelection coerced = SettingsForm::coerceSelection(c.selected, c.rowValue, c.options, c.allowEmpty);
        EXPECT_EQ(coerced.value, c.result);
        EXPECT_EQ(coerced.report, c.report);
    }
}

TEST(SettingsForm, APickerReportsItsCoercionOnceAndShowsNoneForAnExplicitEmptyChoice)
{
    const AppSetting row{.baseUrl = preset("openai").baseUrl, .providerId = "openai", .model = "gpt-4.1",
                         .ttsModel = "tts-1", .llmMode = "LIVE"};
    SettingsForm form;
    ASSERT_TRUE(form.copyFromRow(row));
    // Empties the selection without making it an explicit None, so the picker is free to fall back
    // to the row's "tts-1".
    form.adoptModel(Kind::tts, "");

    SettingsModelPicker tts = form.modelPicker(Kind::tts, row, {});
    EXPECT_EQ(tts.options, QStringList{"tts-1"});
    EXPECT_TRUE(tts.offersNone);
    EXPECT_EQ(tts.shown, "tts-1");
    ASSERT_EQ(tts.report, "tts-1");
    // Handing the reported value back is the caller's part. After that the form and the picker
    // agree and nothing more is reported, so a page that refreshes after each change comes to
    // rest.
    form.adoptModel(Kind::tts, *tts.report);
    EXPECT_FALSE(form.chosenExplicitly(Kind::tts));
    EXPECT_EQ(form.modelPicker(Kind::tts, row, {}).report, std::nullopt);

    // The same empty text as above, but now chosen by the user: it is shown as None and no longer
    // replaced by the row's model.
    form.chooseModel(Kind::tts, "");
    tts = form.modelPicker(Kind::tts, row, {});
    EXPECT_EQ(tts.shown, "");
    EXPECT_EQ(tts.report, std::nullopt);

    // No saved model and no test: the read-only box with the empty text.
    const SettingsModelPicker stt = form.modelPicker(Kind::stt, row, {});
    EXPECT_TRUE(stt.options.isEmpty());
    EXPECT_EQ(stt.report, std::nullopt);
}

TEST(SettingsForm, ProvidersShapeThePickers)
{
    const AppSetting row{.baseUrl = "https://models.test/v1", .model = "row-model", .ttsModel = "tts-1",
                         .sttModel = "whisper-1", .llmMode = "LIVE"};
    // The first configuration matches the row's endpoint despite its trailing slash, so "alpha-1"
    // is offered. The second belongs to another endpoint, and "elsewhere" must not appear.
    const std::vector<ApiConfig> saved{
        {.id = 1, .baseUrl = "https://models.test/v1/", .model = "alpha-1", .ttsModel = "saved-tts"},
        {.id = 2, .baseUrl = "https://other.test/v1", .model = "elsewhere"},
    };
    // The row has no provider id, so "env" is found through its base URL. Its model "Zeta-9" sorts
    // before "alpha-1" because capital letters have lower code units than small ones.
    SettingsForm form(withEnvironment(QStringLiteral("https://models.test/v1"), QStringLiteral("Zeta-9")));
    ASSERT_TRUE(form.copyFromRow(row));
    EXPECT_EQ(form.selectedProviderId(), "env");
    // Code-unit order, saved models of the same base URL, the row's model.
    EXPECT_EQ(form.modelPicker(Kind::text, row, saved).options, (QStringList{"Zeta-9", "alpha-1", "row-model"}));
    EXPECT_EQ(form.effortPicker(row).options, QStringList{"medium"});

    form.changeProvider("grok");
    EXPECT_EQ(form.effortPicker(row).options, QStringList{"medium"});
    // This provider offers only "medium", so the choice is not shown, but the form keeps it: after
    // the change to a provider that offers "high", it is shown without being chosen again.
    form.chooseReasoningEffort("high");
    EXPECT_EQ(form.effortPicker(row).shown, "medium");

    form.changeProvider("anthropic");
    EXPECT_EQ(form.effortPicker(row).options, (QStringList{"none", "low", "medium", "high"}));
    EXPECT_EQ(form.effortPicker(row).shown, "high");
    // Even explicitly chosen speech models get no picker and are saved empty when the provider has
    // no speech.
    form.chooseModel(Kind::tts, "tts-1");
    form.chooseModel(Kind::stt, "whisper-1");
    EXPECT_TRUE(form.modelPicker(Kind::tts, row, saved).options.isEmpty());
    EXPECT_TRUE(form.modelPicker(Kind::stt, row, saved).options.isEmpty());
    const std::optional<SettingsUpdate> values = form.settingsUpdate(row);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->ttsModel, "");

    // Follows the empty speech models through a real save, where they end up as absent values in
    // the row.
    Env env;
    SettingsForm anthropic;
    ASSERT_TRUE(anthropic.copyFromRow(env.row()));
    anthropic.changeProvider("anthropic");
    ASSERT_EQ(anthropic.saveGeneral(env.controller, env.identity), std::nullopt);
    EXPECT_EQ(env.row().ttsModel, std::nullopt);
    EXPECT_EQ(env.row().sttModel, std::nullopt);

    // Speech options of a speech provider: saved ones of its base URL and
    // the row's when the row's base URL is its own.
    SettingsForm openAi;
    const AppSetting openAiRow{.baseUrl = preset("openai").baseUrl + "/", .model = "m", .ttsModel = "tts-1",
                               .llmMode = "LIVE"};
    ASSERT_TRUE(openAi.copyFromRow(openAiRow));
    const std::vector<ApiConfig> openAiSaved{{.baseUrl = preset("openai").baseUrl, .model = "m", .ttsModel = "b-tts"}};
    EXPECT_EQ(openAi.modelPicker(Kind::tts, openAiRow, openAiSaved).options, (QStringList{"b-tts", "tts-1"}));
    // The form still has its first provider selected while the row now points at another endpoint.
    // The row's "tts-1" is then no longer offered, and only the saved "b-tts" of the selected
    // provider's own base URL is left.
    AppSetting otherRow = openAiRow;
    otherRow.baseUrl = preset("siliconflow").baseUrl;
    otherRow.providerId = "openai";
    EXPECT_EQ(openAi.modelPicker(Kind::tts, otherRow, openAiSaved).options, QStringList{"b-tts"});
}

TEST(SettingsForm, KeyTestNeedsAKeyAndRunsOneAtATime)
{
    const AppSetting row{.baseUrl = preset("openai").baseUrl, .providerId = "openai", .model = "m", .llmMode = "LIVE"};
    SettingsForm form;
    ASSERT_TRUE(form.copyFromRow(row));

    form.fields().apiKey = "  ";
    KeyTestStart start = form.startKeyTest(row);
    // A blank key is refused with a text for the user, and the form does not enter the running
    // state, so a corrected key can be tested at once.
    EXPECT_EQ(start.problem, "API key is required.");
    EXPECT_FALSE(start.request);
    EXPECT_FALSE(form.isTestRunning());

    form.fields().apiKey = "\tsk-live-7 ";
    start = form.startKeyTest(row);
    EXPECT_EQ(start.problem, std::nullopt);
    ASSERT_TRUE(start.request);
    EXPECT_EQ(start.request->apiKey, "sk-live-7");
    EXPECT_EQ(start.request->baseUrl, preset("openai").baseUrl);
    EXPECT_TRUE(form.isTestRunning());

    // While a test runs, a second start gives neither a request nor a problem: the caller has
    // nothing to send and nothing to show, and the first ticket stays valid.
    const KeyTestStart second = form.startKeyTest(row);
    EXPECT_FALSE(second.request);
    EXPECT_EQ(second.problem, std::nullopt);

    // A provider that echoes the refused key: the kept text hides it.
    form.finishKeyTest(start.ticket, failed("Incorrect API key provided: sk-live-7."));
    EXPECT_FALSE(form.isTestRunning());
    EXPECT_FALSE(form.testSucceeded());
    EXPECT_EQ(form.testError(), "Incorrect API key provided: ***.");
}

TEST(SettingsForm, KeyTestListsTheProvidersModelsIntoThePickers)
{
    test::FakeLlmProvider provider;
    // The answer has to be queued before the request is made. Its ids are in the reverse of the
    // order the picker will show.
    provider.enqueue(test::FakeHttpResponse::json(
        200, Json{{"data", Json::array({Json{{"id", "alpha-1"}}, Json{{"id", "Zeta-9"}}})}}));
    SettingsForm form(withEnvironment(provider.baseUrl("/v1")));
    const AppSetting row{.baseUrl = provider.baseUrl("/v1"), .providerId = "env", .model = "", .llmMode = "LIVE"};
    ASSERT_TRUE(form.copyFromRow(row));
    // Neither the row, the saved configurations nor the environment names a model, so options seen
    // later can only come from the test.
    EXPECT_TRUE(form.modelPicker(Kind::text, row, {}).options.isEmpty());

    form.fields().apiKey = "\tsk-live-7 ";
    const KeyTestStart start = form.startKeyTest(row);
    ASSERT_TRUE(start.request);
    // The form only describes the request and does no network work itself; the fetch is run here,
    // and its result is returned under the ticket of the start it belongs to.
    form.finishKeyTest(start.ticket, test::run(ModelListService::fetchModels(*start.request)));

    ASSERT_EQ(provider.requestCount(), 1u);
    const test::FakeHttpRequest request = provider.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/v1/models");
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-live-7");
    EXPECT_TRUE(form.testSucceeded());
    const SettingsModelPicker text = form.modelPicker(Kind::text, row, {});
    EXPECT_EQ(text.options, (QStringList{"Zeta-9", "alpha-1"}));
    // The selection and the row's model are both empty, so the picker falls to its first option in
    // sorted order and reports it.
    EXPECT_EQ(text.report, "Zeta-9");
}

TEST(SettingsForm, ProviderChangeForgetsTheTestTakesTheFirstModelAndReadsItsKey)
{
    Env env;
    const QString openAiUrl = preset("openai").baseUrl;
    env.secure().writeApiKeyForBaseUrl(openAiUrl, QStringLiteral("sk-openai"));
    SettingsForm form;
    ASSERT_TRUE(form.copyFromRow(env.row()));
    // takeKeyRead names the base URL whose stored key the field should show, and gives it once.
    // The second call returns nothing, so a repeated refresh does not read again and overwrite a
    // key being typed.
    const std::optional<QString> first = form.takeKeyRead(env.row());
    ASSERT_EQ(first, preset("siliconflow").baseUrl);
    EXPECT_EQ(form.takeKeyRead(env.row()), std::nullopt);

    form.fields().apiKey = "sk-typed";
    const KeyTestStart start = form.startKeyTest(env.row());
    form.chooseModel(Kind::tts, "chosen");
    // The provider changes while the test is still running, which leaves its ticket out of date.
    // The late answer must not put the former provider's models into the new provider's pickers.
    form.changeProvider("openai");
    // The test of the provider before ends without its lists.
    form.finishKeyTest(start.ticket, listed({"old-model"}));
    EXPECT_FALSE(form.isTestRunning());
    EXPECT_FALSE(form.testSucceeded());
    EXPECT_EQ(form.testError(), std::nullopt);
    EXPECT_TRUE(form.testedModels().chatModels.isEmpty());

    EXPECT_EQ(form.selectedProviderId(), "openai");
    EXPECT_EQ(form.selectedModel(Kind::text), preset("openai").models.first());
    EXPECT_EQ(form.selectedModel(Kind::tts), "");
    // The explicit mark is cleared together with the model; a choice made for one provider says
    // nothing about the next.
    EXPECT_FALSE(form.chosenExplicitly(Kind::tts));

    const std::optional<QString> next = form.takeKeyRead(env.row());
    ASSERT_EQ(next, openAiUrl);
    // A provider change allows one more key read. The stored key replaces "sk-typed", which was
    // meant for the provider before.
    form.fillApiKey(env.secure().readApiKeyForBaseUrl(*next));
    EXPECT_EQ(form.fields().apiKey, "sk-openai");

    // An id no provider has gives the first one; a stored key that is missing empties the field.
    form.changeProvider("gone");
    EXPECT_EQ(form.selectedProviderId(), "openai");
    form.changeProvider("grok");
    // No key is stored for this provider, so the read gives nothing and the field is emptied
    // instead of keeping another provider's key.
    form.fillApiKey(env.secure().readApiKeyForBaseUrl(*form.takeKeyRead(env.row())));
    EXPECT_EQ(form.fields().apiKey, "");
}

TEST(SettingsForm, SaveApiConfigStoresTheTrimmedKeyUnderTheNormalisedBaseUrlOnce)
{
    Env env;
    // The trailing slash is there to be removed: the saved row and the key's slot must both use
    // the form without it, or the key would not be found again.
    const QString slashed = QStringLiteral("http://127.0.0.1:9/v1/");
    SettingsForm form(withEnvironment(slashed, QStringLiteral("m-1")));
    ASSERT_TRUE(form.copyFromRow(env.row()));
    // The default row belongs to another provider, so "env" must be selected by hand. This also
    // selects its model "m-1".
    form.changeProvider("env");

    form.fields().apiKey = "  ";
    EXPECT_EQ(form.saveApiConfig(env.controller, env.secure(), *env.db), "API key is required.");
    EXPECT_TRUE(env.db->apiConfigs().select().empty());

    form.fields().apiKey = " sk-9 ";
    // Saving the configuration leaves the device name alone; only saveGeneral writes it.
    form.fields().deviceName = "not saved here";
    EXPECT_EQ(form.saveApiConfig(env.controller, env.secure(), *env.db), std::nullopt);
    // The same save is repeated on purpose. It succeeds again but must not add a second
    // configuration.
    EXPECT_EQ(form.saveApiConfig(env.controller, env.secure(), *env.db), std::nullopt);

    EXPECT_EQ(env.row().baseUrl, "http://127.0.0.1:9/v1");
    EXPECT_EQ(env.row().providerId, "env");
    EXPECT_EQ(env.row().model, "m-1");
    // Where the LLM client looks the key up: the settings row's base URL.
    EXPECT_EQ(env.secure().readApiKeyForBaseUrl(env.row().baseUrl), "sk-9");
    EXPECT_EQ(env.secure().readAuthDeviceName(), std::nullopt);
    const std::vector<ApiConfig> configs = env.db->apiConfigs().select();
    ASSERT_EQ(configs.size(), 1u);
    // The configuration row is checked for a hash of the trimmed key, while the key itself is read
    // back from the protected store.
    EXPECT_EQ(configs.front().apiKeyHash, PinHasher::hash(QStringLiteral("sk-9")));
    EXPECT_EQ(configs.front().model, "m-1");
    EXPECT_EQ(configs.front().ttsModel, std::nullopt);

    // Clearing removes that slot and empties the field; the configuration stays.
    form.clearApiKey(env.secure(), env.row());
    EXPECT_EQ(form.fields().apiKey, "");
    EXPECT_EQ(env.secure().readApiKeyForBaseUrl(env.row().baseUrl), std::nullopt);
    EXPECT_EQ(env.db->apiConfigs().select().size(), 1u);
}

TEST(SettingsForm, LoadConfigPutsItIntoTheFormAndReadsItsKey)
{
    struct Case {
        const char *rule;
        ApiConfig config;
        std::optional<QString> storedKey;
        QString provider;
        QString tts;
        bool explicitTts;
        bool keyFound;
    };
    const QString openAi = preset("openai").baseUrl;
    // The last case has no speech model in its configuration, yet the fallback provider supports
    // speech, so the absence is taken as an explicit None. For a provider without speech the same
    // empty selection is not explicit.
    const Case cases[] = {
        {"a speech provider takes its speech models as chosen",
         {.baseUrl = openAi + "/", .model = "gpt-4.1", .reasoningEffort = "LOW", .ttsModel = "tts-1"},
         QStringLiteral("sk-o"), "openai", "tts-1", true, true},
        {"a provider without speech takes none",
         {.baseUrl = preset("anthropic").baseUrl, .model = "claude", .reasoningEffort = "low", .ttsModel = "tts-1"},
         QStringLiteral("sk-a"), "anthropic", "", false, true},
        {"an unknown base URL gives the first provider; a blank key is not found",
         {.baseUrl = "https://unknown.test/v1", .model = "u", .reasoningEffort = "low"}, QStringLiteral("  "),
         "openai", "", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        Env env;
        if (c.storedKey) {
            // The key is stored under the normalised URL although the first configuration has a
            // trailing slash, so loadConfig has to normalise before it looks the key up.
            env.secure().writeApiKeyForBaseUrl(normalizeBaseUrl(c.config.baseUrl), *c.storedKey);
        }
        SettingsForm form;
        ASSERT_TRUE(form.copyFromRow(env.row()));
        // Gives the form a key and a finished, successful test, so the checks below can show that
        // loading a configuration replaces the one and forgets the other.
        form.fields().apiKey = "sk";
        const KeyTestStart start = form.startKeyTest(env.row());
        form.finishKeyTest(start.ticket, listed({"listed"}));
        ASSERT_TRUE(form.testSucceeded());

        EXPECT_EQ(form.loadConfig(c.config, env.secure()), c.keyFound);
        // A key of blanks counts as not found, and the field is then emptied rather than left at
        // "sk". The stored key is dereferenced only in cases that have one.
        EXPECT_EQ(form.fields().apiKey, c.keyFound ? c.storedKey->trimmed() : QString());
        EXPECT_EQ(form.selectedProviderId(), c.provider);
        // The model is taken as the configuration has it, even for the fallback provider, which
        // does not suggest "u".
        EXPECT_EQ(form.selectedModel(Kind::text), c.config.model);
        EXPECT_EQ(form.reasoningEffort(), "low");
        EXPECT_EQ(form.selectedModel(Kind::tts), c.tts);
        EXPECT_EQ(form.chosenExplicitly(Kind::tts), c.explicitTts);
        EXPECT_FALSE(form.testSucceeded());
        EXPECT_TRUE(form.testedModels().chatModels.isEmpty());
    }
}

} // namespace
} // namespace corvida
