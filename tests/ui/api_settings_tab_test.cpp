/*
 * Drives the API tab of the settings page, which is tab 1, through the fixture's widget helpers.
 * Each test prepares providers, the settings row, stored keys or saved configs, opens the page,
 * acts on the widgets, and then compares what they show with the row, the key storage and the
 * requests that reached the fake provider. Keys are stored per base URL and apart from the saved
 * configs, so several tests check that changing or deleting one leaves the other alone. What the
 * page should find when it loads has to be set up before open().
 */
#include "ui/settings_page_fixture.h"

#include "db/app_database.h"
#include "security/pin_hasher.h"
#include "server/server.h"
#include "services/device/secure_storage_service.h"
#include "services/tutoring/session_service.h"
#include "state/app_services.h"

#include <QDir>
#include <QRegularExpression>

namespace corvida {
namespace {

using test::FakeHttpResponse;
using test::PageHarness;

class ApiSettingsTab : public test::SettingsPageTest {
protected:
    // The presets with "openai" answering at the fake provider, its base URL
    // written with a trailing "/".
    void openAiAtTheFake(const QStringList &models = {})
    {
        // The entry at index 0 is the one redirected, so tests that pick "openai" depend on the
        // presets listing it first.
        providers = LlmProviders::defaultProviders(std::nullopt, std::nullopt);
        // Tests store and read keys under fakeUrl() without the slash, so the two spellings have
        // to count as one endpoint.
        providers[0].baseUrl = fakeUrl() + QStringLiteral("/");
        // An empty list keeps the preset's own models, which tests choosing "gpt-4.1" or
        // "gpt-4o-mini" rely on.
        if (!models.isEmpty()) {
            providers[0].models = models;
        }
    }

    SecureStorageService &storage() { return *harness.services()->secureStorage; }

    // The saved configurations' entries shown, in their order.
    QList<QWidget *> entries()
    {
        QList<QWidget *> shown;
        // The digits in the pattern keep out the labels and buttons inside an entry, such as
        // saved_config_title, which share the prefix.
        for (QWidget *entry : page->findChildren<QWidget *>(QRegularExpression(QStringLiteral("^saved_config_\\d+$")))) {
            // A hidden entry is still a child of the page and must not count. Visibility is asked
            // relative to the page, so the answer does not depend on the page itself being on
            // screen.
            if (entry->isVisibleTo(page)) {
                shown << entry;
            }
        }
        return shown;
    }
    // The shown entry of that title.
    QWidget *entry(const QString &title)
    {
        // With two entries of the same title the first one shown wins.
        for (QWidget *shown : entries()) {
            if (entryText(shown, "saved_config_title") == title) {
                return shown;
            }
        }
        // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded
        // here and the test goes on with a null entry.
        ADD_FAILURE() << "no saved config " << title.toStdString();
        return nullptr;
    }
    QString entryText(QWidget *entry, const char *name)
    {
        // Object names repeat from entry to entry, so the search starts at the given entry; from
        // the page it could find another entry's label.
        return entry->findChild<QLabel *>(QString::fromLatin1(name))->text();
    }
    void clickIn(QWidget *entry, const char *button)
    {
        QTest::mouseClick(entry->findChild<QAbstractButton *>(QString::fromLatin1(button)), Qt::LeftButton);
        // Work queued by the click gets its turn here, before the caller reads the outcome.
        PageHarness::settle();
    }
    bool visible(const QString &name) { return child<QWidget>(name)->isVisibleTo(page); }
};

TEST_F(ApiSettingsTab, ProvidersShapeThePickersAndASpeechlessProviderSavesNoSpeechModels)
{
    openAiAtTheFake({QStringLiteral("alpha-1"), QStringLiteral("Zeta-9")});
    store([](SettingsUpdate &values) {
        // This model is not among the provider's two, so the picker can know it from the settings
        // row alone.
        values.model = QStringLiteral("row-m");
        values.providerId = QStringLiteral("openai");
    });
    open();
    showTab(1);
    // The order is case-sensitive: "Z" is 90 and "a" is 97, so Zeta-9 comes first although the
    // provider lists alpha-1 first. The row's own model is sorted in with them and stays selected.
    EXPECT_EQ(items(QStringLiteral("text_model_picker")),
              (QStringList{QStringLiteral("Zeta-9"), QStringLiteral("alpha-1"), QStringLiteral("row-m")}));
    EXPECT_EQ(shown(QStringLiteral("text_model_picker")), QStringLiteral("row-m"));
    EXPECT_EQ(items(QStringLiteral("thinking_effort_dropdown")).size(), 4);

    choose(QStringLiteral("provider_dropdown"), QStringLiteral("grok"));
    EXPECT_EQ(items(QStringLiteral("thinking_effort_dropdown")), QStringList{QStringLiteral("medium")});

    // This provider offers no speech models, so a label replaces each picker, and the save below
    // must write null to the row, not an empty string or a model left from before.
    choose(QStringLiteral("provider_dropdown"), QStringLiteral("anthropic"));
    EXPECT_TRUE(visible(QStringLiteral("tts_model_empty")));
    EXPECT_TRUE(visible(QStringLiteral("stt_model_empty")));
    EXPECT_FALSE(visible(QStringLiteral("tts_model_picker")));
    EXPECT_EQ(label(QStringLiteral("tts_model_empty")), QStringLiteral("No TTS models available."));
    EXPECT_EQ(label(QStringLiteral("stt_model_empty")), QStringLiteral("No STT models available."));
    type(QStringLiteral("api_key_field"), QStringLiteral("sk-ant"));
    click(QStringLiteral("save_api_config_button"));
    EXPECT_EQ(snack(), QStringLiteral("Config saved."));
    EXPECT_EQ(row().providerId, QStringLiteral("anthropic"));
    EXPECT_EQ(row().ttsModel, std::nullopt);
    EXPECT_EQ(row().sttModel, std::nullopt);
}

TEST_F(ApiSettingsTab, KeyTestListsTheModelsOnceOrShowsWhyItFailed)
{
    open();
    showTab(1);
    // The field starts with the key stored for the current endpoint, before anything is typed.
    EXPECT_EQ(text(QStringLiteral("api_key_field")), QStringLiteral("test-key"));
    struct Case {
        QString key;
        std::optional<FakeHttpResponse> answer;
        QString error; // "" when the test succeeds
    };
    // The first key carries a tab and a space that must be gone from the Authorization header. The
    // failures show both sources of the error text: a 500 with a body gives that body, while a 403
    // with an empty one falls back to "HTTP 403". Success runs first so that the later cases can
    // show its models disappearing again.
    const std::vector<Case> cases{
        {QStringLiteral("\tsk-live-7 "),
         FakeHttpResponse::json(200, Json{{"data", Json::array({Json{{"id", "alpha-1"}}, Json{{"id", "Zeta-9"}}})}}),
         QString()},
        {QStringLiteral("sk-live-7"), FakeHttpResponse::text(500, "quota gone"), QStringLiteral("quota gone")},
        {QStringLiteral("sk-live-7"), FakeHttpResponse::text(403, ""), QStringLiteral("HTTP 403")},
    };
    // The provider's request count runs on across the cases, so the expected total does too: 1, 2,
    // 3.
    std::size_t sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        harness.llm().enqueue(*c.answer);
        type(QStringLiteral("api_key_field"), c.key);
        // A double click still tests once: the button is disabled while a test runs.
        auto *button = child<QPushButton>(QStringLiteral("test_api_key_button"));
        QTest::mouseClick(button, Qt::LeftButton);
        // The button must already be disabled when the first click returns, otherwise the second
        // click would start another test.
        EXPECT_FALSE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        // The button becoming enabled again is the sign that the answer has been handled.
        ASSERT_TRUE(test::waitUntil([&] { return button->isEnabled(); }));
        // A second request from the double click would make this 2 instead of 1 in the first case.
        ASSERT_EQ(harness.llm().requestCount(), ++sent);
        const test::FakeHttpRequest request = harness.llm().requests().back();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/v1/models");
        EXPECT_EQ(request.header("Authorization"), "Bearer sk-live-7");
        if (c.error.isEmpty()) {
            EXPECT_FALSE(visible(QStringLiteral("api_key_test_error")));
            EXPECT_TRUE(items(QStringLiteral("text_model_picker")).contains(QStringLiteral("Zeta-9")));
        } else {
            EXPECT_EQ(label(QStringLiteral("api_key_test_error")), QStringLiteral("API key test failed: ") + c.error);
            EXPECT_TRUE(visible(QStringLiteral("api_key_test_error")));
            // Models learned from the earlier successful test must not stay on offer after a
            // failed one.
            EXPECT_FALSE(items(QStringLiteral("text_model_picker")).contains(QStringLiteral("Zeta-9")));
        }
    }

    // A key of blanks counts as missing and is refused before a request goes out; the count at the
    // end of the test confirms it.
    type(QStringLiteral("api_key_field"), QStringLiteral("  "));
    click(QStringLiteral("test_api_key_button"));
    EXPECT_EQ(snack(), QStringLiteral("API key is required."));

    // Nothing listens on this port, so the connection itself fails and there is no HTTP status or
    // body to report.
    providers = LlmProviders::defaultProviders(test::FakeLlmProvider::closedPortUrl(QStringLiteral("/v1")), {});
    choose(QStringLiteral("provider_dropdown"), QStringLiteral("env"));
    type(QStringLiteral("api_key_field"), QStringLiteral("sk-closed"));
    click(QStringLiteral("test_api_key_button"));
    ASSERT_TRUE(test::waitUntil([&] { return visible(QStringLiteral("api_key_test_error")); }));
    const QString failure = label(QStringLiteral("api_key_test_error"));
    // The reason comes from the network layer and its wording may vary, so the test asks for the
    // prefix, some text after it, and no trace of the key.
    EXPECT_TRUE(failure.startsWith(QStringLiteral("API key test failed: "))) << failure.toStdString();
    EXPECT_GT(failure.size(), QStringLiteral("API key test failed: ").size());
    EXPECT_FALSE(failure.contains(QStringLiteral("sk-closed")));
    EXPECT_EQ(harness.llm().requestCount(), sent);
}

TEST_F(ApiSettingsTab, ProviderChangeForgetsTheTestTakesTheFirstModelAndTheStoredKey)
{
    const LlmProvider openAi = *LlmProviders::findById(providers, QStringLiteral("openai"));
    // Stored before the page opens, so that choosing the provider later has a key to bring into
    // the field.
    storage().writeApiKeyForBaseUrl(openAi.baseUrl, QStringLiteral("sk-openai"));
    open();
    showTab(1);
    // Produces an error message and, with the typed key below, an unsaved edit; both belong to the
    // old provider and must go when it changes.
    harness.llm().enqueue(FakeHttpResponse::text(401, "bad key"));
    click(QStringLiteral("test_api_key_button"));
    ASSERT_TRUE(test::waitUntil([&] { return visible(QStringLiteral("api_key_test_error")); }));
    type(QStringLiteral("api_key_field"), QStringLiteral("sk-typed"));

    choose(QStringLiteral("provider_dropdown"), QStringLiteral("openai"));
    EXPECT_FALSE(visible(QStringLiteral("api_key_test_error")));
    EXPECT_EQ(shown(QStringLiteral("text_model_picker")), openAi.models.first());
    EXPECT_EQ(label(QStringLiteral("base_url")), openAi.baseUrl);
    EXPECT_EQ(text(QStringLiteral("api_key_field")), QStringLiteral("sk-openai"));

    // Clearing removes the key from storage as well as from the field, but just for the base URL
    // now selected.
    click(QStringLiteral("clear_key_button"));
    EXPECT_EQ(snack(), QStringLiteral("API key cleared."));
    EXPECT_EQ(text(QStringLiteral("api_key_field")), QString());
    EXPECT_EQ(storage().readApiKeyForBaseUrl(openAi.baseUrl), std::nullopt);
    // The endpoint before keeps its key.
    EXPECT_EQ(storage().readApiKeyForBaseUrl(fakeUrl()), QStringLiteral("test-key"));
}

TEST_F(ApiSettingsTab, AnExplicitNoneStaysAndAnImplicitEmptySpeechModelTakesTheStoredOne)
{
    openAiAtTheFake();
    store([](SettingsUpdate &values) {
        values.providerId = QStringLiteral("openai");
        values.ttsModel = QStringLiteral("tts-row");
    });
    // A saved config for the same endpoint adds its speech model to the picker, which is how
    // "tts-saved" gets into the list beside the row's "tts-row".
    harness.services()->database->insertApiConfig({.apiKeyHash = PinHasher::hash(QStringLiteral("k")),
                                                    .baseUrl = fakeUrl(),
                                                    .model = QStringLiteral("gpt-4.1"),
                                                    .ttsModel = QStringLiteral("tts-saved")});
    open();
    showTab(1);
    EXPECT_EQ(items(QStringLiteral("tts_model_picker")),
              (QStringList{QStringLiteral("None"), QStringLiteral("tts-row"), QStringLiteral("tts-saved")}));
    EXPECT_EQ(shown(QStringLiteral("tts_model_picker")), QStringLiteral("tts-row"));

    // The empty string is the value behind "None". The unrelated change to maxTokens then makes
    // the settings change under the page, and the choice must survive it although the row still
    // holds "tts-row".
    choose(QStringLiteral("tts_model_picker"), QString());
    store([](SettingsUpdate &values) { values.maxTokens += 1; });
    EXPECT_EQ(shown(QStringLiteral("tts_model_picker")), QString());
    click(QStringLiteral("save_api_config_button"));
    EXPECT_EQ(row().ttsModel, std::nullopt);

    // A provider change empties the speech models without choosing them.
    store([](SettingsUpdate &values) { values.ttsModel = QStringLiteral("tts-row"); });
    // Going to another provider and back drops the earlier explicit None, so the row's model may
    // fill the picker again.
    choose(QStringLiteral("provider_dropdown"), QStringLiteral("grok"));
    choose(QStringLiteral("provider_dropdown"), QStringLiteral("openai"));
    EXPECT_EQ(shown(QStringLiteral("tts_model_picker")), QStringLiteral("tts-row"));
    // The form's value is checked beside the picker's, since a save must not differ from what is
    // shown.
    EXPECT_EQ(page->form().selectedModel(SettingsModelKind::tts), QStringLiteral("tts-row"));
}

TEST_F(ApiSettingsTab, SaveApiConfigStoresTheKeyOnceAndTheListLoadsAndDeletes)
{
    openAiAtTheFake();
    open();
    showTab(1);
    EXPECT_EQ(label(QStringLiteral("no_saved_configs")), QStringLiteral("No saved configs yet."));
    choose(QStringLiteral("provider_dropdown"), QStringLiteral("openai"));
    choose(QStringLiteral("text_model_picker"), QStringLiteral("gpt-4.1"));
    type(QStringLiteral("api_key_field"), QStringLiteral(" sk-save-1 "));
    // Saving the same values twice must leave one entry, not two.
    for (int round = 0; round < 2; ++round) {
        click(QStringLiteral("save_api_config_button"));
        EXPECT_EQ(snack(), QStringLiteral("Config saved."));
    }
    EXPECT_EQ(storage().readApiKeyForBaseUrl(fakeUrl()), QStringLiteral("sk-save-1"));
    ASSERT_EQ(entries().size(), 1);
    EXPECT_FALSE(visible(QStringLiteral("no_saved_configs")));
    QWidget *saved = entries().front();
    EXPECT_EQ(entryText(saved, "saved_config_title"), QStringLiteral("OpenAI"));
    // The hash is cut to its first 8 characters, and the line for a speech model is left out when
    // there is none.
    EXPECT_EQ(entryText(saved, "saved_config_subtitle"),
              QStringLiteral("Base URL: %1/\nKey hash: %2\nText model: gpt-4.1\nThinking effort: medium")
                  .arg(fakeUrl(), PinHasher::hash(QStringLiteral("sk-save-1")).left(8)));

    // Written straight to the database, so no key is stored for this URL. It also covers the
    // fallbacks: an unknown URL serves as the title, a hash shorter than 8 characters is shown
    // whole, and "HIGH" is shown as "high".
    harness.services()->database->insertApiConfig({.apiKeyHash = QStringLiteral("abc"),
                                                    .baseUrl = QStringLiteral("https://unknown.example/v1"),
                                                    .model = QStringLiteral("m-9"),
                                                    .reasoningEffort = QStringLiteral("HIGH"),
                                                    .ttsModel = QStringLiteral("voice-2")});
    // The list has to pick up the new row by itself; nothing on the page was clicked.
    PageHarness::settle();
    ASSERT_EQ(entries().size(), 2);
    QWidget *unknown = entry(QStringLiteral("https://unknown.example/v1"));
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(entryText(unknown, "saved_config_subtitle"),
              QStringLiteral("Base URL: https://unknown.example/v1\nKey hash: abc\nText model: m-9\n"
                             "Thinking effort: high\nTTS model: voice-2"));

    // Moves away from the first provider, so that the Load below visibly falls back to it for a
    // URL no provider has.
    choose(QStringLiteral("provider_dropdown"), QStringLiteral("grok"));
    clickIn(unknown, "saved_config_load_button");
    EXPECT_EQ(snack(), QStringLiteral("API key not found for this config."));
    EXPECT_EQ(shown(QStringLiteral("provider_dropdown")), providers.first().id);
    // The field then follows the provider the Load made current: its key read ends last.
    EXPECT_EQ(text(QStringLiteral("api_key_field")), QStringLiteral("sk-save-1"));

    clickIn(entry(QStringLiteral("OpenAI")), "saved_config_load_button");
    EXPECT_EQ(text(QStringLiteral("api_key_field")), QStringLiteral("sk-save-1"));
    EXPECT_EQ(shown(QStringLiteral("text_model_picker")), QStringLiteral("gpt-4.1"));

    clickIn(entry(QStringLiteral("OpenAI")), "saved_config_delete_button");
    EXPECT_EQ(snack(), QStringLiteral("Config deleted."));
    PageHarness::settle();
    EXPECT_EQ(entries().size(), 1);
    // Deleting a config leaves the endpoint's key in place.
    EXPECT_EQ(storage().readApiKeyForBaseUrl(fakeUrl()), QStringLiteral("sk-save-1"));
}

TEST_F(ApiSettingsTab, ALockedKeyringAtSaveIsShownInsteadOfConfigSaved)
{
    open();
    showTab(1);
    type(QStringLiteral("api_key_field"), QStringLiteral("sk-locked"));
    // The store refuses during this one click. The typed key must stay in the field for another
    // try, and no config may be listed whose key was not stored.
    harness.protectedStore().lockedOnSave = true;
    click(QStringLiteral("save_api_config_button"));
    harness.protectedStore().lockedOnSave = false;
    EXPECT_EQ(snack(), QStringLiteral("The system keyring is not available: the keyring is locked"));
    EXPECT_EQ(text(QStringLiteral("api_key_field")), QStringLiteral("sk-locked"));
    EXPECT_TRUE(entries().isEmpty());
}

// The request is taken by value, so the coroutine's frame owns it across the await. The service is
// held by reference and must outlive the task.
QCoro::Task<std::optional<RequestHandle<LlmCallResult>>> startTurn(SessionService &sessions, TutorActionRequest request)
{
    co_return co_await sessions.startTutorAction(std::move(request));
}

// Follows a save from the page to the wire: the typed key and chosen model must appear in the
// request a tutoring turn sends.
TEST_F(ApiSettingsTab, ATutoringTurnAfterTheSaveUsesTheSavedKeyAndModel)
{
    // The LLM log is kept per signed-in user.
    harness.server().seedAccount(QStringLiteral("sol"), server::Role::Student);
    harness.signIn(QStringLiteral("sol"));
    openAiAtTheFake();
    open();
    showTab(1);
    choose(QStringLiteral("text_model_picker"), QStringLiteral("gpt-4o-mini"));
    type(QStringLiteral("api_key_field"), QStringLiteral("sk-turn-3"));
    click(QStringLiteral("save_api_config_button"));
    ASSERT_EQ(snack(), QStringLiteral("Config saved."));

    AppDatabase &db = *harness.services()->database;
    const qint64 teacher = db.createUser(
        {.username = QStringLiteral("t"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher")});
    const qint64 student = harness.currentUser()->id;
    const QString folder = QDir(test::testRoot()).filePath(QStringLiteral("course"));
    QDir().mkpath(folder);
    const qint64 courseId = db.createCourseVersion(
        {.teacherId = teacher, .subject = QStringLiteral("Maths"), .granularity = 1, .sourcePath = folder});
    // The key "1.1" ties the node, the session and the lookup for the request together, so the
    // three must agree.
    db.courseNodes().insert({.courseVersionId = courseId, .kpKey = QStringLiteral("1.1"),
                             .title = QStringLiteral("Fractions"), .description = QStringLiteral("Parts"),
                             .orderIndex = 0});
    SessionService &sessions = *harness.services()->sessionService;
    const qint64 sessionId = test::run(
        sessions.createSession({.studentId = student, .courseVersionId = courseId, .kpKey = QStringLiteral("1.1")}));
    // Queued before the turn starts, so that the request finds its answer waiting.
    harness.llm().enqueue(FakeHttpResponse::openAiStream(
        {R"({"text":"A half is one of two equal parts.","difficulty":"easy","mistakes":[],"next_action":"learn"})"}));
    TutorActionRequest request;
    request.course = *db.getCourseVersionById(courseId);
    request.node = *db.getCourseNodeByKey(courseId, QStringLiteral("1.1"));
    request.sessionId = sessionId;
    request.promptName = QStringLiteral("learn");
    request.helpBias = QStringLiteral("UNCHANGED");
    request.studentInput = QStringLiteral("What is a half?");
    std::optional<RequestHandle<LlmCallResult>> handle = test::run(startTurn(sessions, std::move(request)));
    ASSERT_TRUE(handle);
    // Having the handle does not mean the request has arrived, so the test waits before reading
    // it.
    ASSERT_TRUE(harness.llm().waitForRequests(1));
    const test::FakeHttpRequest sent = harness.llm().requests().front();
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-turn-3");
    EXPECT_EQ(sent.json()["model"], "gpt-4o-mini");
    // Lets the turn finish while the harness and its services still exist.
    test::run(handle->future());
}

} // namespace
} // namespace corvida
