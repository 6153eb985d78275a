#pragma once

#include "llm/llm_service_ports.h"

#include "common/async.h"
#include "common/json.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace corvida {

class LogCryptoService;

// What the LLM log needs of the settings row: the configured log file path.
class LlmLogPathSource {
public:
    virtual ~LlmLogPathSource() = default;
    // The settings row's llmLogPath as stored (may be blank); throws on
    // settings errors.
    virtual QString llmLogPath() = 0;
};

// One row to append: the same record the LLM client hands its log port.
// The first ten members are always given; the others are written as null when
// absent. Texts are encrypted on the way out.
using LlmLogAppend = LlmLogRecord;

// One row of the log as read back, texts in the clear.
struct LlmLogEntry {
    QDateTime createdAt;
    int logVersion = 1;
    QString promptName;
    QString model;
    QString baseUrl;
    QString mode;
    QString status;
    std::optional<QString> callHash;
    std::optional<qint64> latencyMs;
    std::optional<bool> parseValid;
    std::optional<QString> parseError;
    std::optional<qint64> teacherId;
    std::optional<qint64> studentId;
    std::optional<qint64> courseVersionId;
    std::optional<qint64> sessionId;
    std::optional<QString> kpKey;
    std::optional<QString> action;
    std::optional<qint64> attempt;
    std::optional<QString> retryReason;
    std::optional<qint64> backoffMs;
    std::optional<qint64> renderedChars;
    std::optional<qint64> responseChars;
    std::optional<QString> reasoningText;
    std::optional<bool> dbWriteOk;
    std::optional<bool> uiCommitOk;
    std::optional<qint64> ownerUserId;
    std::optional<QString> ownerRole;

    // A row with plain keys. Lenient on created_at, log_version and the five
    // main texts; a wrongly typed other value throws JsonReadError.
    static LlmLogEntry fromJson(const Json &row);
};

// "llm_logs.jsonl": one JSON line per LLM call, re-ask, stored reply and
// screen commit, texts encrypted for the signed-in user, ids in the clear.
// Appends are chained in call order and never fail their caller.
class LlmLogRepository {
public:
    static constexpr int kLogVersion = 2;

    explicit LlmLogRepository(std::shared_ptr<LlmLogPathSource> settings);
    LlmLogRepository(std::shared_ptr<LlmLogPathSource> settings, LogCryptoService &crypto);

    // Completes once this row is written or dropped (nobody signed in,
    // settings or file errors); never throws.
    QCoro::Task<void> appendEntry(LlmLogAppend entry);

    // The rows that concern the signed-in teacher or student, newest first:
    // encrypted rows only when they decrypt with that user's key, older plain
    // rows as stored. Empty when nobody is signed in. Throws for an unreadable
    // file or a line that is not a JSON object.
    QCoro::Task<QList<LlmLogEntry>> loadEntries();

private:
    static QString resolveFile(LlmLogPathSource &settings);
    static QCoro::Task<void> writeRow(std::shared_ptr<LlmLogPathSource> settings, LogCryptoService *crypto,
                                      LlmLogAppend entry);

    std::shared_ptr<LlmLogPathSource> m_settings;
    LogCryptoService &m_crypto;
    SerialChain m_writeChain;
};

} // namespace corvida
