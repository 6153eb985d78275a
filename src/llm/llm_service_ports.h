#pragma once

// What the LLM client needs of its neighbours, as narrow interfaces: the
// settings row, the API-key store, the record/replay store of calls and the
// LLM log. The application wires the real repositories in; tests use
// in-memory versions.

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvida {

// The settings fields a call reads, taken anew for every call.
struct LlmSettings {
    QString baseUrl;                  // as the user saved it
    std::optional<QString> providerId; // a preset id, or none
    QString model;
    QString reasoningEffort;
    qint64 maxTokens = 8000;
    qint64 timeoutSeconds = 60; // 0 or less: no time-out
    QString llmMode = QStringLiteral("LIVE_RECORD");
};

class LlmSettingsSource {
public:
    virtual ~LlmSettingsSource() = default;
    virtual QCoro::Task<LlmSettings> loadLlmSettings() = 0;
};

class ApiKeySource {
public:
    virtual ~ApiKeySource() = default;
    // The key stored for a base URL exactly as stored, or none.
    virtual QCoro::Task<std::optional<QString>> readApiKeyForBaseUrl(QString baseUrl) = 0;
};

// One live call to record.
struct LlmCallRecord {
    QString action;
    QString baseUrl;
    QString callHash;
    qint64 courseVersionId = 0;
    std::optional<QString> kpKey;
    qint64 latencyMs = 0;
    QString mode;
    QString model;
    std::optional<QString> parseError;
    std::optional<bool> parseValid;
    QString promptName;
    QString renderedPrompt;
    std::optional<QString> responseJson;
    QString responseText;
    qint64 sessionId = 0;
    std::optional<qint64> studentId;
    qint64 teacherId = 0;
};

// A recorded call as replay reads it.
struct RecordedLlmCall {
    std::optional<QString> responseText;
};

class LlmCallStore {
public:
    virtual ~LlmCallStore() = default;
    // The newest record with this hash that the signed-in user can read, or
    // none; never fails for a missing record.
    virtual QCoro::Task<std::optional<RecordedLlmCall>> findByHash(QString callHash) = 0;
    // Stores the record (its texts encrypted for the signed-in user) and
    // gives its id; fails when it cannot be encrypted.
    virtual QCoro::Task<qint64> insert(LlmCallRecord record) = 0;
};

// One LLM log row; the first ten members are always given.
struct LlmLogRecord {
    QString action;
    QString baseUrl;
    qint64 courseVersionId = 0;
    QString kpKey;
    QString mode;
    QString model;
    QString promptName;
    qint64 sessionId = 0;
    QString status;
    qint64 teacherId = 0;

    std::optional<qint64> attempt{};
    std::optional<qint64> backoffMs{};
    std::optional<qint64> latencyMs{};
    std::optional<qint64> renderedChars{};
    std::optional<qint64> responseChars{};
    std::optional<qint64> studentId{};
    std::optional<QString> callHash{};
    std::optional<QString> parseError{};
    std::optional<QString> reasoningText{};
    std::optional<QString> retryReason{};
    std::optional<bool> dbWriteOk{};
    std::optional<bool> parseValid{};
    std::optional<bool> uiCommitOk{};
};

class LlmLogSink {
public:
    virtual ~LlmLogSink() = default;
    // Completes when the row is written or dropped; never fails.
    virtual QCoro::Task<void> appendEntry(LlmLogRecord entry) = 0;
};

} // namespace corvida
