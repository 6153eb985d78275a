/*
 * Creates, repairs and rewrites the app's single settings row. load() is the common entry:
 * update(), updateLocale() and llmLogPath() each start with it, so the row exists and its id is
 * known before anything is written against it. Every write is followed by a fresh select, so
 * callers receive the values as stored, not as passed in. The only state kept between calls is the
 * guarded database pointer, which is tested on each access.
 */
#include "services/device/settings_repository.h"

#include "common/optional_text.h"

#include "llm/base_url.h"
#include "llm/llm_provider.h"
#include "common/reasoning_effort.h"
#include "platform/standard_folders.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

namespace corvida {

namespace {

const QString kSiliconFlowId = QStringLiteral("siliconflow");
// Stored when the base URL was seeded from OPENAI_BASE_URL; a row seeded without that variable
// gets the SiliconFlow id.
const QString kEnvProviderId = QStringLiteral("env");

// Folds a missing value and a blank one into "", so the repairs in load() need only one test for
// both.
QString trimmedOrEmpty(const std::optional<QString> &value)
{
    return value ? value->trimmed() : QString();
}

QString defaultTtsAudioPath()
{
    return StandardFolders::documents();
}

QString defaultLogDirectory()
{
    return StandardFolders::defaultLogFolder();
}

// Looks the preset up without any environment values; the result is "" when no preset has the id.
QString siliconFlowBaseUrl()
{
    const auto preset = LlmProviders::findById(LlmProviders::defaultProviders(std::nullopt, std::nullopt), kSiliconFlowId);
    return preset ? preset->baseUrl : QString();
}

// A variable that is set but empty gives an empty string, not nullopt; insertDefaultRow() treats
// the two alike through trimmedOrEmpty().
std::optional<QString> environmentValue(const char *name)
{
    if (!qEnvironmentVariableIsSet(name)) {
        return std::nullopt;
    }
    return qEnvironmentVariable(name);
}

// The parent folder of a file path, "" for a blank path.
QString parentFolder(const QString &filePath)
{
    if (filePath.isEmpty()) {
        return {};
    }
    // "/data/logs/a.jsonl" gives "/data/logs", while a bare "a.jsonl" gives ".", the current
    // folder.
    return QFileInfo(filePath).path();
}

} // namespace

SettingsRepository::SettingsRepository(AppDatabase &database) : m_database(&database) {}

AppDatabase &SettingsRepository::database()
{
    // The QPointer turns null when the database object is destroyed, so the check is repeated here
    // on every access instead of once at construction.
    if (!m_database) {
        throw StateError(QLatin1String(SqlDatabase::kClosedMessage));
    }
    return *m_database;
}

// Only joins names: "/data/logs" gives "/data/logs/llm_logs.jsonl" and
// "/data/logs/tts_logs.jsonl". Neither the folder nor the files are created.
QMap<QString, QString> SettingsRepository::buildLogPaths(const QString &directory)
{
    const QDir folder(directory);
    return {{QStringLiteral("llm"), folder.filePath(QLatin1String(kLlmLogFileName))},
            {QStringLiteral("tts"), folder.filePath(QLatin1String(kTtsLogFileName))}};
}

std::optional<AppSetting> SettingsRepository::selectRow(Expect expect)
{
    auto &settings = database().appSettings();
    // Two rows are enough to tell a single row from several without reading the whole table.
    std::vector<AppSetting> rows = settings.select({}, {}, 2);
    if (rows.size() > 1) {
        throw StateError(QStringLiteral("Expected exactly one settings row, but found more than one."));
    }
    if (rows.empty()) {
        if (expect == Expect::ExactlyOne) {
            throw StateError(QStringLiteral("Expected exactly one settings row, but found none."));
        }
        return std::nullopt;
    }
    return std::move(rows.front());
}

// Does not look for an existing row itself, so it may run only after selectRow() found none; a
// second row would make every later load() throw.
AppSetting SettingsRepository::insertDefaultRow()
{
    const QString envBaseUrl = trimmedOrEmpty(environmentValue("OPENAI_BASE_URL"));
    const QString envModel = trimmedOrEmpty(environmentValue("OPENAI_MODEL"));
    const QString audioPath = defaultTtsAudioPath();
    const QString logDirectory = defaultLogDirectory();
    const QMap<QString, QString> logPaths = buildLogPaths(logDirectory);

    // The base URL alone decides the provider. With only OPENAI_MODEL set, the row gets the
    // SiliconFlow URL and id together with the model from the environment.
    const bool fromEnvironment = !envBaseUrl.isEmpty();
    database().appSettings().insert({
        .baseUrl = normalizeBaseUrl(fromEnvironment ? envBaseUrl : siliconFlowBaseUrl()),
        .providerId = std::optional<QString>(fromEnvironment ? kEnvProviderId : kSiliconFlowId),
        .model = envModel.isEmpty() ? QString::fromLatin1(kDefaultModel) : envModel,
        .reasoningEffort = QString(ReasoningEffort::medium),
        .ttsModel = std::optional<QString>(),
        .sttModel = std::optional<QString>(),
        .timeoutSeconds = kDefaultTimeoutSeconds,
        .maxTokens = kDefaultMaxTokens,
        .ttsInitialDelayMs = kDefaultTtsInitialDelayMs,
        .ttsTextLeadMs = kDefaultTtsTextLeadMs,
        .ttsAudioPath = std::optional<QString>(audioPath),
        .sttAutoSend = false,
        .enterToSend = true,
        .studyModeEnabled = false,
        .logDirectory = std::optional<QString>(logDirectory),
        .llmLogPath = std::optional<QString>(logPaths.value(QStringLiteral("llm"))),
        .ttsLogPath = std::optional<QString>(logPaths.value(QStringLiteral("tts"))),
        .llmMode = QString::fromLatin1(kDefaultLlmMode),
        .locale = std::optional<QString>(),
    });
    // Reads the row back to obtain its id, which later updates filter on. ExactlyOne throws on an
    // empty table, so the dereference always has a value.
    return *selectRow(Expect::ExactlyOne);
}

AppSetting SettingsRepository::load()
{
    std::optional<AppSetting> found = selectRow(Expect::NoneOrOne);
    if (!found) {
        return insertDefaultRow();
    }
    // The checks below read the row as it was stored, while repairs gather in `changes`; no check
    // sees the result of an earlier one.
    const AppSetting &row = *found;
    AppSettingsCompanion changes;
    bool changed = false;

    // A blank provider id is recovered from the base URL when a preset has
    // it; a non-blank one is trusted as stored.
    if (trimmedOrEmpty(row.providerId).isEmpty()) {
        // Unlike siliconFlowBaseUrl(), this lookup is given the environment's values. Without a
        // match the id stays blank and the search is repeated on the next load.
        const auto preset = LlmProviders::findByBaseUrl(
            LlmProviders::defaultProviders(environmentValue("OPENAI_BASE_URL"), environmentValue("OPENAI_MODEL")),
            row.baseUrl);
        if (preset) {
            changes.providerId = std::optional<QString>(preset->id);
            changed = true;
        }
    }

    const QString effort = ReasoningEffort::normalize(row.reasoningEffort);
    if (effort != row.reasoningEffort) {
        changes.reasoningEffort = effort;
        changed = true;
    }

    if (trimmedOrEmpty(row.ttsAudioPath).isEmpty()) {
        changes.ttsAudioPath = std::optional<QString>(defaultTtsAudioPath());
        changed = true;
    }

    QString directory = trimmedOrEmpty(row.logDirectory);
    QString llmLogPath = trimmedOrEmpty(row.llmLogPath);
    QString ttsLogPath = trimmedOrEmpty(row.ttsLogPath);
    // One blank value among the three is enough to enter here, but non-blank ones are kept. With
    // no directory, "/a/x.jsonl" for llm and no tts path, the directory becomes "/a" and the tts
    // path "/a/tts_logs.jsonl".
    if (directory.isEmpty() || llmLogPath.isEmpty() || ttsLogPath.isEmpty()) {
        if (directory.isEmpty()) {
            if (!llmLogPath.isEmpty()) {
                directory = parentFolder(llmLogPath);
            } else if (!ttsLogPath.isEmpty()) {
                directory = parentFolder(ttsLogPath);
            } else {
                directory = defaultLogDirectory();
            }
        }
        const QMap<QString, QString> defaults = buildLogPaths(directory);
        if (llmLogPath.isEmpty()) {
            llmLogPath = defaults.value(QStringLiteral("llm"));
        }
        if (ttsLogPath.isEmpty()) {
            ttsLogPath = defaults.value(QStringLiteral("tts"));
        }
        changes.logDirectory = std::optional<QString>(directory);
        changes.llmLogPath = std::optional<QString>(llmLogPath);
        changes.ttsLogPath = std::optional<QString>(ttsLogPath);
        changed = true;
    }

    if (row.ttsTextLeadMs < 1) {
        changes.ttsTextLeadMs = kDefaultTtsTextLeadMs;
        changed = true;
    }

    // Study mode is never switched on by this program; a true value comes
    // from an older file.
    if (row.studyModeEnabled) {
        changes.studyModeEnabled = false;
        changed = true;
    }

    // Returning early keeps updatedAt untouched, so merely reading a sound row does not make it
    // look edited.
    if (!changed) {
        return row;
    }
    changes.updatedAt = QDateTime::currentDateTime();
    auto &settings = database().appSettings();
    settings.update(changes, settings.col.id == row.id);
    return *selectRow(Expect::ExactlyOne);
}

AppSetting SettingsRepository::update(const SettingsUpdate &values)
{
    // Ensures there is a row to update and supplies its id and locale.
    const AppSetting kept = load();

    QString audioPath = trimmedOrEmpty(values.ttsAudioPath);
    if (audioPath.isEmpty()) {
        audioPath = defaultTtsAudioPath();
    }
    QString directory = trimmedOrEmpty(values.logDirectory);
    if (directory.isEmpty()) {
        directory = defaultLogDirectory();
    }
    // Both paths are always rebuilt from the directory, so a log path that load() had kept in
    // another folder is replaced here.
    const QMap<QString, QString> logPaths = buildLogPaths(directory);

    auto &settings = database().appSettings();
    // Numbers are stored as given. A ttsTextLeadMs of 0, for example, is returned as 0 and becomes
    // 1000 only at the next load().
    settings.update(
        {
            .baseUrl = normalizeBaseUrl(values.baseUrl),
            .providerId = values.providerId,
            .model = values.model.trimmed(),
            .reasoningEffort = ReasoningEffort::normalize(values.reasoningEffort),
            .ttsModel = trimmedOrNull(values.ttsModel),
            .sttModel = trimmedOrNull(values.sttModel),
            .timeoutSeconds = values.timeoutSeconds,
            .maxTokens = values.maxTokens,
            .ttsInitialDelayMs = values.ttsInitialDelayMs,
            .ttsTextLeadMs = values.ttsTextLeadMs,
            .ttsAudioPath = std::optional<QString>(audioPath),
            .sttAutoSend = values.sttAutoSend,
            .enterToSend = values.enterToSend,
            .logDirectory = std::optional<QString>(directory),
            .llmLogPath = std::optional<QString>(logPaths.value(QStringLiteral("llm"))),
            .ttsLogPath = std::optional<QString>(logPaths.value(QStringLiteral("tts"))),
            .llmMode = values.llmMode,
            .locale = kept.locale,
            .updatedAt = QDateTime::currentDateTime(),
        },
        settings.col.id == kept.id);
    return *selectRow(Expect::ExactlyOne);
}

AppSetting SettingsRepository::updateLocale(const std::optional<QString> &locale)
{
    const AppSetting kept = load();
    auto &settings = database().appSettings();
    settings.update({.locale = locale, .updatedAt = QDateTime::currentDateTime()}, settings.col.id == kept.id);
    return *selectRow(Expect::ExactlyOne);
}

// Since it goes through load(), merely asking for the path can create or repair the row.
QString SettingsRepository::llmLogPath()
{
    return load().llmLogPath.value_or(QString());
}

} // namespace corvida
