/*
 * Holds an editable copy of the settings row, keeps its parts consistent while provider, models
 * and key change, and turns it back into one settings write. copyFromRow fills it once; later
 * calls take the current row as an argument, mainly as a fallback for what the form lacks. The
 * pickers are computed afresh, and a selection they had to replace comes back through adoptModel.
 * A provider change or a loaded configuration drops the key test's result, which otherwise feeds
 * the model lists. Both saves build the whole update first and write nothing unless a text model
 * resolves.
 */
#include "ui/pages/settings_form.h"

#include "common/errors.h"
#include "common/reasoning_effort.h"
#include "db/app_database.h"
#include "llm/audio_model_selection.h"
#include "llm/base_url.h"
#include "llm/llm_reasoning_support.h"
#include "security/pin_hasher.h"
#include "services/device/device_identity_service.h"
#include "services/device/secure_storage_service.h"
#include "state/settings_controller.h"

#include <limits>
#include <utility>

namespace corvida {

namespace {

// An unset value and a blank one both come out as "", so callers need a single emptiness test.
QString trimmedOrEmpty(const std::optional<QString> &value)
{
    return value.value_or(QString()).trimmed();
}

QString firstModel(const LlmProvider &provider)
{
    return provider.models.isEmpty() ? QString() : provider.models.first().trimmed();
}

// The speech model of a kind, as a saved configuration or the row holds it.
template <typename Row>
const std::optional<QString> &audioModelOf(const Row &row, SettingsModelKind kind)
{
    return kind == SettingsModelKind::tts ? row.ttsModel : row.sttModel;
}

// Like audioModelOf, this answers for stt whenever the kind is not tts, so callers deal with text
// before they come here.
bool supports(const LlmProvider &provider, SettingsModelKind kind)
{
    return kind == SettingsModelKind::tts ? provider.supportsTts : provider.supportsStt;
}

} // namespace

SettingsForm::ProviderSource SettingsForm::environmentProviders()
{
    return &LlmProviders::fromEnvironment;
}

// Calling an empty std::function throws, so an empty source is replaced by the environment's list.
SettingsForm::SettingsForm(ProviderSource providers)
    : m_providers(providers ? std::move(providers) : environmentProviders())
{
}

QList<LlmProvider> SettingsForm::providers() const
{
    return m_providers();
}

bool SettingsForm::copyFromRow(const AppSetting &row)
{
    if (m_filled) {
        return false;
    }
    m_filled = true;
    // The id found here is kept, so later lookups go by that id even when a later row carries
    // another base URL.
    const LlmProvider provider = resolveProvider(providers(), row.providerId, row.baseUrl);
    m_providerId = provider.id;
    const QString model = row.model.trimmed();
    m_textModel = model.isEmpty() ? firstModel(provider) : model;
    m_reasoningEffort = ReasoningEffort::normalize(row.reasoningEffort);
    // The speech models are copied without being marked as explicit, so the picker may still
    // replace an empty one.
    m_ttsModel = trimmedOrEmpty(row.ttsModel);
    m_sttModel = trimmedOrEmpty(row.sttModel);
    m_fields.timeoutSeconds = QString::number(row.timeoutSeconds);
    m_fields.maxTokens = QString::number(row.maxTokens);
    m_fields.ttsInitialDelaySeconds = secondsText(row.ttsInitialDelayMs);
    m_fields.ttsTextLeadSeconds = secondsText(row.ttsTextLeadMs);
    m_fields.ttsAudioPath = row.ttsAudioPath.value_or(QString());
    m_fields.logDirectory = row.logDirectory.value_or(QString());
    m_fields.llmMode = row.llmMode;
    m_fields.sttAutoSend = row.sttAutoSend;
    m_fields.enterToSend = row.enterToSend;
    return true;
}

bool SettingsForm::claimDeviceNameRead()
{
    const bool first = !m_deviceNameClaimed;
    m_deviceNameClaimed = true;
    return first;
}

QStringList SettingsForm::llmModes()
{
    return {QStringLiteral("LIVE_RECORD"), QStringLiteral("REPLAY"), QStringLiteral("LIVE")};
}

LlmProvider SettingsForm::currentProvider(const AppSetting &row) const
{
    return resolveProvider(providers(), m_providerId, row.baseUrl);
}

// The base URL is tried only when the id is unset or no longer in the list. An empty list gives a
// default-built provider, because first() must not be called on it.
LlmProvider SettingsForm::resolveProvider(const QList<LlmProvider> &providers, const std::optional<QString> &selectedId,
                                          const QString &rowBaseUrl)
{
    if (std::optional<LlmProvider> byId = LlmProviders::findById(providers, selectedId)) {
        return *byId;
    }
    if (std::optional<LlmProvider> byUrl = LlmProviders::findByBaseUrl(providers, rowBaseUrl)) {
        return *byUrl;
    }
    return providers.isEmpty() ? LlmProvider{} : providers.first();
}

void SettingsForm::changeProvider(const QString &providerId)
{
    const QList<LlmProvider> all = providers();
    const std::optional<LlmProvider> chosen = LlmProviders::findById(all, providerId);
    const LlmProvider provider = chosen ? *chosen : (all.isEmpty() ? LlmProvider{} : all.first());
    m_providerId = provider.id;
    // The tested model lists belong to the provider being left; without this they would be offered
    // for the new one.
    forgetKeyTest();
    if (!provider.models.isEmpty()) {
        m_textModel = provider.models.first();
    }
    // With the flags off as well, the next modelPicker call fills these from the row or the first
    // option instead of showing "None".
    m_ttsModel.clear();
    m_sttModel.clear();
    m_ttsExplicit = false;
    m_sttExplicit = false;
}

QString SettingsForm::selectedModel(SettingsModelKind kind) const
{
    switch (kind) {
    case SettingsModelKind::text:
        return m_textModel;
    case SettingsModelKind::tts:
        return m_ttsModel;
    case SettingsModelKind::stt:
        return m_sttModel;
    }
    return QString();
}

// Text gives false, so modelPicker never lets the text selection stay empty while there are
// options.
bool SettingsForm::chosenExplicitly(SettingsModelKind kind) const
{
    return kind == SettingsModelKind::tts ? m_ttsExplicit : kind == SettingsModelKind::stt && m_sttExplicit;
}

void SettingsForm::chooseModel(SettingsModelKind kind, const QString &value)
{
    adoptModel(kind, value);
    if (kind == SettingsModelKind::tts) {
        m_ttsExplicit = true;
    } else if (kind == SettingsModelKind::stt) {
        m_sttExplicit = true;
    }
}

// Writes the value alone and leaves the explicit flags as they are; chooseModel relies on this and
// sets its flag afterwards.
void SettingsForm::adoptModel(SettingsModelKind kind, const QString &value)
{
    switch (kind) {
    case SettingsModelKind::text:
        m_textModel = value;
        break;
    case SettingsModelKind::tts:
        m_ttsModel = value;
        break;
    case SettingsModelKind::stt:
        m_sttModel = value;
        break;
    }
}

void SettingsForm::chooseReasoningEffort(const QString &effort)
{
    m_reasoningEffort = ReasoningEffort::normalize(effort);
}

QStringList SettingsForm::modelOptions(SettingsModelKind kind, const LlmProvider &provider, const AppSetting &row,
                                       const std::vector<ApiConfig> &savedConfigs) const
{
    QStringList known;
    for (const ApiConfig &config : savedConfigs) {
        // Only configurations saved for this provider's base URL count, since another server's
        // models need not exist here.
        if (sameBaseUrl(config.baseUrl, provider.baseUrl)) {
            known.append(kind == SettingsModelKind::text ? config.model : audioModelOf(config, kind).value_or(QString()));
        }
    }
    if (kind == SettingsModelKind::text) {
        // The row's model is offered whichever provider it belongs to.
        QStringList all = known + provider.models + QStringList{row.model};
        if (m_testSucceeded) {
            all += m_testedModels.chatModels;
        }
        return AudioModelSelection::normalizeOptions(all);
    }
    AudioPickerInput input;
    // Unlike the text model above, a stored speech model is dropped when the row belongs to
    // another base URL.
    input.storedModel = sameBaseUrl(row.baseUrl, provider.baseUrl) ? trimmedOrEmpty(audioModelOf(row, kind)) : QString();
    input.fetchedIds = kind == SettingsModelKind::tts ? m_testedModels.ttsModels : m_testedModels.sttModels;
    input.useFetched = m_testSucceeded;
    input.supported = supports(provider, kind);
    input.knownIds = known;
    return AudioModelSelection::buildOptions(input);
}

// With options a and b and the row value b, a selection of "x" becomes b and is reported. An empty
// selection also becomes b and is reported, but with allowEmpty it stays "" unreported. A
// selection of " a " gives a without a report, because it differs only in blanks.
CoercedSelection SettingsForm::coerceSelection(const QString &selected, const QString &rowValue,
                                               const QStringList &options, bool allowEmpty)
{
    if (options.isEmpty()) {
        return {rowValue, false};
    }
    const QString candidate = selected.trimmed();
    QString result;
    if (allowEmpty && candidate.isEmpty()) {
        result = QString();
    } else if (options.contains(candidate)) {
        result = candidate;
    } else if (options.contains(rowValue)) {
        result = rowValue;
    } else {
        result = options.first();
    }
    // Reporting the selection it already is would only rebuild the page,
    // which would report it again, frame after frame.
    const bool report = (candidate.isEmpty() || candidate != result) && result != selected;
    return {result, report};
}

SettingsModelPicker SettingsForm::modelPicker(SettingsModelKind kind, const AppSetting &row,
                                              const std::vector<ApiConfig> &savedConfigs) const
{
    const LlmProvider provider = currentProvider(row);
    SettingsModelPicker picker;
    picker.options = modelOptions(kind, provider, row, savedConfigs);
    picker.offersNone = kind != SettingsModelKind::text;
    // Returning before the coercion leaves the form's selection alone while there is nothing to
    // choose from, and reports nothing.
    if (picker.options.isEmpty()) {
        return picker;
    }
    const QString rowValue = kind == SettingsModelKind::text ? row.model.trimmed() : trimmedOrEmpty(audioModelOf(row, kind));
    // The explicit flag decides what an empty speech selection means: a chosen "None" stays, while
    // one never chosen is replaced by the row's value or the first option.
    const CoercedSelection coerced =
        coerceSelection(selectedModel(kind), rowValue, picker.options, chosenExplicitly(kind));
    if (picker.options.contains(coerced.value)) {
        picker.shown = coerced.value;
    } else if (picker.offersNone && coerced.value.isEmpty()) {
        picker.shown = QString();
    } else {
        picker.shown = picker.options.first();
    }
    if (coerced.report) {
        picker.report = coerced.value;
    }
    return picker;
}

SettingsEffortPicker SettingsForm::effortPicker(const AppSetting &row) const
{
    SettingsEffortPicker picker;
    picker.options = LlmReasoningSupport::effortOptionsForProvider(currentProvider(row));
    // value(0) gives "" for an empty list, where first() would not be allowed.
    picker.shown = picker.options.contains(m_reasoningEffort) ? m_reasoningEffort : picker.options.value(0);
    return picker;
}

// Only the last URL is remembered. Builds on providers A, A, B, A hand out A, nothing, B and A
// again, so returning to a provider reads its key anew.
std::optional<QString> SettingsForm::takeKeyRead(const AppSetting &row)
{
    const QString baseUrl = normalizeBaseUrl(currentProvider(row).baseUrl);
    if (m_keyReadBaseUrl == baseUrl) {
        return std::nullopt;
    }
    // Noted before the page has read anything, so a slow or failed read is not asked for again at
    // the next build.
    m_keyReadBaseUrl = baseUrl;
    return baseUrl;
}

void SettingsForm::fillApiKey(const std::optional<QString> &stored)
{
    m_fields.apiKey = stored.value_or(QString());
}

// The storage goes first: if the deletion throws, the field keeps its text. The URL last asked for
// stays noted, so the next build does not start another read for it.
void SettingsForm::clearApiKey(SecureStorageService &storage, const AppSetting &row)
{
    storage.deleteApiKeyForBaseUrl(normalizeBaseUrl(currentProvider(row).baseUrl));
    m_fields.apiKey.clear();
}

bool SettingsForm::loadConfig(const ApiConfig &config, SecureStorageService &storage)
{
    const QList<LlmProvider> all = providers();
    const std::optional<LlmProvider> matching = LlmProviders::findByBaseUrl(all, config.baseUrl);
    const LlmProvider provider = matching ? *matching : (all.isEmpty() ? LlmProvider{} : all.first());
    m_providerId = provider.id;
    m_textModel = config.model;
    m_reasoningEffort = ReasoningEffort::normalize(config.reasoningEffort);
    m_ttsModel = provider.supportsTts ? config.ttsModel.value_or(QString()) : QString();
    m_sttModel = provider.supportsStt ? config.sttModel.value_or(QString()) : QString();
    // Explicit even when the saved model is empty, so a configuration without a speech model shows
    // "None" rather than the first option.
    m_ttsExplicit = provider.supportsTts;
    m_sttExplicit = provider.supportsStt;
    forgetKeyTest();

    const std::optional<QString> stored = storage.readApiKeyForBaseUrl(normalizeBaseUrl(config.baseUrl));
    // A stored key made only of blanks counts as none.
    if (stored && !stored->trimmed().isEmpty()) {
        m_fields.apiKey = *stored;
        return true;
    }
    m_fields.apiKey.clear();
    return false;
}

KeyTestStart SettingsForm::startKeyTest(const AppSetting &row)
{
    KeyTestStart start;
    const QString key = m_fields.apiKey.trimmed();
    if (key.isEmpty()) {
        start.problem = tr("API key is required.");
        return start;
    }
    // There is one slot for the tested key and provider, and a second start would overwrite what
    // the first result still needs. The caller gets neither a problem nor a request and has
    // nothing to run.
    if (m_testRunning) {
        return start;
    }
    const LlmProvider provider = currentProvider(row);
    m_testRunning = true;
    m_testError.reset();
    // Kept from the start of the test, because the form can change while it runs: the result is
    // sorted for this provider, and this key is masked in its error.
    m_testProvider = provider;
    m_testedKey = key;
    start.ticket = ++m_testTicket;
    start.request = ModelListRequest{.apiKey = key, .baseUrl = provider.baseUrl, .provider = provider};
    return start;
}

void SettingsForm::finishKeyTest(quint64 ticket, const ModelListResult &result)
{
    // Done before the ticket is compared: only one test runs at a time, so even a dropped result
    // ends it. Left true, the flag would block every later test.
    m_testRunning = false;
    const QString key = std::exchange(m_testedKey, QString());
    const std::optional<LlmProvider> provider = std::exchange(m_testProvider, std::nullopt);
    // If a test starts with ticket 1 and changeProvider then raises the counter to 2, the result
    // for 1 no longer matches and the lists stay empty.
    if (ticket != m_testTicket || !provider) {
        return;
    }
    // The key is not empty here, since startKeyTest refuses a blank one. Replacing an empty string
    // would scatter the mask through the whole message.
    if (result.error) {
        m_testSucceeded = false;
        // A provider may echo the key it refused; the error is shown on screen.
        m_testError = QString(*result.error).replace(key, QStringLiteral("***"));
        m_testedModels = {};
        return;
    }
    m_testedModels = ModelListService::splitModels(result.models, *provider);
    m_testSucceeded = true;
    m_testError.reset();
}

void SettingsForm::forgetKeyTest()
{
    m_testSucceeded = false;
    m_testError.reset();
    m_testedModels = {};
    // A test still running belongs to the provider before; its result is dropped.
    ++m_testTicket;
}

QString SettingsForm::secondsText(qint64 milliseconds)
{
    // The unsigned subtraction gives the magnitude even for the lowest qint64, whose plain
    // negation would overflow. For -1500 the magnitude 1500 gives 1 + 1 = 2 and so "-2"; 1499
    // gives "1".
    const quint64 magnitude = milliseconds < 0 ? 0 - quint64(milliseconds) : quint64(milliseconds);
    const quint64 seconds = magnitude / 1000 + (magnitude % 1000 >= 500 ? 1 : 0);
    return milliseconds < 0 ? QString::number(-qint64(seconds)) : QString::number(seconds);
}

qint64 SettingsForm::parseInteger(const QString &text, qint64 fallback)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    // The whole text must be a number: "30 s" fails and gives the fallback, as does a number too
    // large for 64 bits.
    const qint64 value = trimmed.toLongLong(&ok, 10);
    return ok ? value : fallback;
}

qint64 SettingsForm::parseSecondsMs(const QString &text, qint64 storedMs)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    const qint64 seconds = trimmed.toLongLong(&ok, 10);
    // The largest accepted value is 9223372036854775, the last whose thousandfold still fits.
    // Negative numbers need no such bound, because they become 0 without being multiplied: " 12 "
    // gives 12000 and "-5" gives 0.
    if (!ok || seconds > std::numeric_limits<qint64>::max() / 1000) {
        return storedMs;
    }
    return seconds > 0 ? seconds * 1000 : 0;
}

// A selection of blanks counts as none. A result of "" is how settingsUpdate learns that there is
// no model to save.
QString SettingsForm::resolveTextModel(const AppSetting &row, const LlmProvider &provider) const
{
    const QString selected = m_textModel.trimmed();
    if (!selected.isEmpty()) {
        return selected;
    }
    const QString stored = row.model.trimmed();
    return stored.isEmpty() ? firstModel(provider) : stored;
}

QString SettingsForm::resolveAudioModel(SettingsModelKind kind, const AppSetting &row, const LlmProvider &provider) const
{
    // The stored, fetched and supported inputs are built as in modelOptions; keep the two in step,
    // or the saved model may differ from what the picker offers.
    AudioPickerInput input;
    input.storedModel = sameBaseUrl(row.baseUrl, provider.baseUrl) ? trimmedOrEmpty(audioModelOf(row, kind)) : QString();
    input.fetchedIds = kind == SettingsModelKind::tts ? m_testedModels.ttsModels : m_testedModels.sttModels;
    input.useFetched = m_testSucceeded;
    input.supported = supports(provider, kind);
    input.currentChoice = selectedModel(kind);
    input.chosenExplicitly = chosenExplicitly(kind);
    return AudioModelSelection::resolveModel(input);
}

std::optional<SettingsUpdate> SettingsForm::settingsUpdate(const AppSetting &row) const
{
    const LlmProvider provider = currentProvider(row);
    const QString model = resolveTextModel(row, provider);
    if (model.isEmpty()) {
        return std::nullopt;
    }
    // A blank path field keeps the row's path. The number fields differ in their fallback: timeout
    // and token limit take the repository's defaults, while the two speech delays keep the row's
    // milliseconds.
    const QString audioPath = m_fields.ttsAudioPath.trimmed();
    const QString logDirectory = m_fields.logDirectory.trimmed();
    return SettingsUpdate{
        .baseUrl = provider.baseUrl,
        .enterToSend = m_fields.enterToSend,
        .llmMode = m_fields.llmMode,
        .logDirectory = logDirectory.isEmpty() ? trimmedOrEmpty(row.logDirectory) : logDirectory,
        .maxTokens = parseInteger(m_fields.maxTokens, SettingsRepository::kDefaultMaxTokens),
        .model = model,
        .providerId = provider.id,
        .reasoningEffort = m_reasoningEffort,
        .sttAutoSend = m_fields.sttAutoSend,
        .sttModel = resolveAudioModel(SettingsModelKind::stt, row, provider),
        .timeoutSeconds = parseInteger(m_fields.timeoutSeconds, SettingsRepository::kDefaultTimeoutSeconds),
        .ttsAudioPath = audioPath.isEmpty() ? trimmedOrEmpty(row.ttsAudioPath) : audioPath,
        .ttsInitialDelayMs = parseSecondsMs(m_fields.ttsInitialDelaySeconds, row.ttsInitialDelayMs),
        .ttsModel = resolveAudioModel(SettingsModelKind::tts, row, provider),
        .ttsTextLeadMs = parseSecondsMs(m_fields.ttsTextLeadSeconds, row.ttsTextLeadMs),
    };
}

// Returns a reference to the row the controller hands out, and throws when there is none yet, so
// the saves never build an update from missing settings.
const AppSetting &SettingsForm::loadedRow(const SettingsController &controller) const
{
    if (!controller.settings()) {
        throw StateError(QStringLiteral("Settings are not loaded yet."));
    }
    return *controller.settings();
}

std::optional<QString> SettingsForm::saveGeneral(SettingsController &controller,
                                                 DeviceIdentityService &deviceIdentity) const
{
    const std::optional<SettingsUpdate> values = settingsUpdate(loadedRow(controller));
    if (!values) {
        return tr("Model is required.");
    }
    // Reached only once the update is complete, so a missing model leaves the device name
    // unwritten too. If this write throws, the settings are not updated.
    deviceIdentity.writeDeviceName(m_fields.deviceName);
    controller.update(*values);
    return std::nullopt;
}

std::optional<QString> SettingsForm::saveApiConfig(SettingsController &controller, SecureStorageService &storage,
                                                   AppDatabase &database) const
{
    const QString key = m_fields.apiKey.trimmed();
    // Checked before the row is fetched, so a blank key is reported even when loadedRow would
    // throw.
    if (key.isEmpty()) {
        return tr("API key is required.");
    }
    const AppSetting &row = loadedRow(controller);
    const std::optional<SettingsUpdate> values = settingsUpdate(row);
    if (!values) {
        return tr("Model is required.");
    }
    // Copied before the update, because row refers to the controller's settings, which the update
    // may change.
    const LlmProvider provider = currentProvider(row);
    controller.update(*values);
    // Stored under the normalised URL, the same form that takeKeyRead, clearApiKey and loadConfig
    // use; any other spelling would not be found again.
    storage.writeApiKeyForBaseUrl(normalizeBaseUrl(provider.baseUrl), key);
    // The saved configuration receives a hash of the key, not its text. The speech models are the
    // resolved ones from the update, so it matches the settings just written.
    database.insertApiConfig({
        .apiKeyHash = PinHasher::hash(key),
        .baseUrl = provider.baseUrl,
        .model = values->model,
        .reasoningEffort = m_reasoningEffort,
        .sttModel = values->sttModel,
        .ttsModel = values->ttsModel,
    });
    return std::nullopt;
}

} // namespace corvida
