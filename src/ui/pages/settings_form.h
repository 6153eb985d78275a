#pragma once

// The settings page's form without its widgets: what the General and APIs
// tabs hold, the rules that turn the settings row into the form and the form
// back into the settings write, the pickers' options and the key test's
// state. The page binds its controls to it and runs the calls it hands out;
// everything here runs without a GUI.

#include "db/api_config_queries.h"
#include "db/tables_prompts_settings.h"
#include "llm/llm_provider.h"
#include "llm/model_list_service.h"
#include "services/device/settings_repository.h"

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;
class DeviceIdentityService;
class SecureStorageService;
class SettingsController;

// The General tab's fields and switches, and the API key field, as typed.
struct SettingsFormFields {
    QString deviceName;
    QString timeoutSeconds;
    QString maxTokens;
    QString ttsInitialDelaySeconds;
    QString ttsTextLeadSeconds;
    QString ttsAudioPath;
    QString logDirectory;
    QString apiKey;
    QString llmMode;
    bool sttAutoSend = false;
    bool enterToSend = true;
};

enum class SettingsModelKind { text, tts, stt };

struct CoercedSelection {
    QString value;
    // The page adopts `value` as the new selection after the current frame.
    bool report = false;
};

// What one model picker offers and shows.
struct SettingsModelPicker {
    // Sorted by UTF-16 code unit. Empty: the page shows a read-only box with
    // the picker's empty text.
    QStringList options;
    // The speech pickers put "None" (value "") in front of the options.
    bool offersNone = false;
    // The value the dropdown shows; "" is "None".
    QString shown;
    // A coerced selection for the page to hand to adoptModel after the frame.
    std::optional<QString> report;
};

struct SettingsEffortPicker {
    QStringList options;
    QString shown;
};

// The start of a key test.
struct KeyTestStart {
    // "API key is required." when the key field is blank.
    std::optional<QString> problem;
    // The listing to run and hand back to finishKeyTest with `ticket`; none
    // on a problem or while another test runs.
    std::optional<ModelListRequest> request;
    quint64 ticket = 0;
};

class SettingsForm {
    Q_DECLARE_TR_FUNCTIONS(corvida::SettingsForm)

public:
    // The provider list, asked anew at every use so that it follows the
    // environment; never empty.
    using ProviderSource = std::function<QList<LlmProvider>()>;

    // LlmProviders::defaultProviders of OPENAI_BASE_URL and OPENAI_MODEL.
    static ProviderSource environmentProviders();

    explicit SettingsForm(ProviderSource providers = environmentProviders());

    QList<LlmProvider> providers() const;

    // The one-time copy of the settings row into the form; false (and no
    // change) once the form has been filled. What the user types afterwards
    // survives every later row.
    bool copyFromRow(const AppSetting &row);
    bool isFilled() const { return m_filled; }

    SettingsFormFields &fields() { return m_fields; }
    const SettingsFormFields &fields() const { return m_fields; }

    // True the first time only: the page reads the device name once per form.
    bool claimDeviceNameRead();
    void fillDeviceName(const QString &name) { m_fields.deviceName = name; }

    // "LIVE_RECORD", "REPLAY", "LIVE".
    static QStringList llmModes();

    // The provider: the selected id's, else the one whose base URL is the
    // row's, else the first.
    LlmProvider currentProvider(const AppSetting &row) const;
    static LlmProvider resolveProvider(const QList<LlmProvider> &providers, const std::optional<QString> &selectedId,
                                       const QString &rowBaseUrl);
    const std::optional<QString> &selectedProviderId() const { return m_providerId; }
    // The provider with that id (else the first) becomes current: the key
    // test is forgotten, the text model becomes its first suggested model
    // (kept when it suggests none) and both speech models are cleared, not
    // chosen explicitly. The next takeKeyRead reads its stored key.
    void changeProvider(const QString &providerId);

    QString selectedModel(SettingsModelKind kind) const;
    bool chosenExplicitly(SettingsModelKind kind) const;
    // A choice in a picker: a speech model counts as chosen explicitly, so a
    // chosen "None" ("") stays empty.
    void chooseModel(SettingsModelKind kind, const QString &value);
    // A picker's reported coercion: the selection, never explicit.
    void adoptModel(SettingsModelKind kind, const QString &value);
    const QString &reasoningEffort() const { return m_reasoningEffort; }
    // Normalised.
    void chooseReasoningEffort(const QString &effort);

    // Options and shown values, recomputed for every build from the row and
    // the saved configurations (watchApiConfigs' last list).
    SettingsModelPicker modelPicker(SettingsModelKind kind, const AppSetting &row,
                                    const std::vector<ApiConfig> &savedConfigs) const;
    SettingsEffortPicker effortPicker(const AppSetting &row) const;
    QStringList modelOptions(SettingsModelKind kind, const LlmProvider &provider, const AppSetting &row,
                             const std::vector<ApiConfig> &savedConfigs) const;

    // What a picker shows for a selection: with no options the row's value,
    // unreported; an allowed empty choice stays ""; else the selection when
    // listed, the row's value when listed, or the first option. An empty or
    // replaced selection is reported, unless the report would change nothing.
    static CoercedSelection coerceSelection(const QString &selected, const QString &rowValue,
                                            const QStringList &options, bool allowEmpty);

    // The normalised base URL whose stored key the page reads now, or none
    // when that URL's key was the last one asked for. Called at every build.
    std::optional<QString> takeKeyRead(const AppSetting &row);
    // A finished key read: the stored key, "" when none.
    void fillApiKey(const std::optional<QString> &stored);
    // Deletes the current provider's stored key and empties the field.
    void clearApiKey(SecureStorageService &storage, const AppSetting &row);
    // Puts a saved configuration into the form (provider by its base URL,
    // else the first; models; effort; speech models only where supported and
    // then chosen explicitly; the test forgotten) and reads its key. False
    // when none is stored: the key field is then empty.
    bool loadConfig(const ApiConfig &config, SecureStorageService &storage);

    KeyTestStart startKeyTest(const AppSetting &row);
    // Takes the listing's result; one for a test that a provider change or a
    // load has forgotten only ends the running state. The key never reaches
    // the kept error text.
    void finishKeyTest(quint64 ticket, const ModelListResult &result);
    bool isTestRunning() const { return m_testRunning; }
    bool testSucceeded() const { return m_testSucceeded; }
    // The failed test's text, for "API key test failed: <error>".
    const std::optional<QString> &testError() const { return m_testError; }
    const ApiModelLists &testedModels() const { return m_testedModels; }

    // Milliseconds as whole seconds, halves away from zero: 2500 "3", 499 "0".
    static QString secondsText(qint64 milliseconds);
    // The trimmed text as a whole decimal number, else the fallback.
    static qint64 parseInteger(const QString &text, qint64 fallback);
    // Whole seconds as milliseconds: 0 or less gives 0; blank, fractional,
    // malformed or too large text keeps the stored milliseconds.
    static qint64 parseSecondsMs(const QString &text, qint64 storedMs);

    // The model to save: the selection, the row's, the provider's first; "".
    QString resolveTextModel(const AppSetting &row, const LlmProvider &provider) const;
    // The speech model to save; the row's counts only when its base URL is
    // the provider's.
    QString resolveAudioModel(SettingsModelKind kind, const AppSetting &row, const LlmProvider &provider) const;
    // The fifteen values of SettingsController::update; none when no model
    // resolves.
    std::optional<SettingsUpdate> settingsUpdate(const AppSetting &row) const;

    // "Save General Settings": the device name, then the settings. Returns
    // the problem that stopped it before any write ("Model is required.");
    // failures of the writes are thrown.
    std::optional<QString> saveGeneral(SettingsController &controller, DeviceIdentityService &deviceIdentity) const;
    // "Save API Config": the settings, the key in the provider's slot, then
    // the saved configuration. Returns "API key is required." or "Model is
    // required." before any write; failures of the writes are thrown.
    std::optional<QString> saveApiConfig(SettingsController &controller, SecureStorageService &storage,
                                         AppDatabase &database) const;

private:
    void forgetKeyTest();
    const AppSetting &loadedRow(const SettingsController &controller) const;

    ProviderSource m_providers;
    SettingsFormFields m_fields;
    bool m_filled = false;
    bool m_deviceNameClaimed = false;

    std::optional<QString> m_providerId;
    QString m_textModel;
    QString m_reasoningEffort;
    QString m_ttsModel;
    QString m_sttModel;
    bool m_ttsExplicit = false;
    bool m_sttExplicit = false;

    std::optional<QString> m_keyReadBaseUrl;

    bool m_testRunning = false;
    bool m_testSucceeded = false;
    std::optional<QString> m_testError;
    ApiModelLists m_testedModels;
    quint64 m_testTicket = 0;
    std::optional<LlmProvider> m_testProvider;
    QString m_testedKey;
};

} // namespace corvida
