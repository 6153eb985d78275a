#pragma once

#include "db/app_database.h"
#include "services/logs/llm_log_repository.h"

#include <QMap>
#include <QPointer>
#include <QString>

#include <optional>

namespace corvida {

// The values of the settings page's form, written whole by
// SettingsRepository::update.
struct SettingsUpdate {
    QString baseUrl;
    bool enterToSend = true;
    QString llmMode;
    std::optional<QString> logDirectory;
    qint64 maxTokens = 0;
    QString model;
    std::optional<QString> providerId;
    QString reasoningEffort;
    bool sttAutoSend = false;
    std::optional<QString> sttModel;
    qint64 timeoutSeconds = 0;
    std::optional<QString> ttsAudioPath;
    qint64 ttsInitialDelayMs = 0;
    std::optional<QString> ttsModel;
    qint64 ttsTextLeadMs = 0;
};

// The single settings row. Every reader goes through load(), which creates
// the row with its defaults when it is missing and repairs blank or stale
// values on every call; the repository keeps no copy of the row.
//
// Synchronous: the database is a synchronous layer, and the defaults come
// from the platform's folders without waiting.
class SettingsRepository final : public LlmLogPathSource {
public:
    static constexpr const char *kLlmLogFileName = "llm_logs.jsonl";
    static constexpr const char *kTtsLogFileName = "tts_logs.jsonl";
    static constexpr const char *kDefaultModel = "deepseek-ai/DeepSeek-V3.2";
    static constexpr const char *kDefaultLlmMode = "LIVE_RECORD";
    static constexpr qint64 kDefaultTimeoutSeconds = 60;
    static constexpr qint64 kDefaultMaxTokens = 8000;
    static constexpr qint64 kDefaultTtsInitialDelayMs = 60000;
    static constexpr qint64 kDefaultTtsTextLeadMs = 1000;

    explicit SettingsRepository(AppDatabase &database);

    // The row after creation or repair. Writes only the columns a repair
    // changed, and nothing at all for a sound row. Throws StateError when the
    // table holds more than one row.
    AppSetting load();

    // Writes every value of the form (study mode and locale stay as they
    // are) and returns the row as stored, without running the repairs again.
    AppSetting update(const SettingsUpdate &values);

    // Stores the interface language code, or clears it with nullopt.
    AppSetting updateLocale(const std::optional<QString> &locale);

    // LlmLogPathSource: the loaded row's LLM log path ("" when none). Every
    // call fails with StateError once the database object is gone.
    QString llmLogPath() override;

    // "llm" and "tts": the two log files inside `directory`.
    static QMap<QString, QString> buildLogPaths(const QString &directory);

private:
    enum class Expect { NoneOrOne, ExactlyOne };
    AppDatabase &database();
    std::optional<AppSetting> selectRow(Expect expect);
    AppSetting insertDefaultRow();

    // Guarded: a log write queued before a restore may still hold this
    // repository after its database object is gone.
    QPointer<AppDatabase> m_database;
};

} // namespace corvida
