#pragma once

// The LLM calls as the log viewer shows them: the recorded calls of the
// database (prompt and response) merged with the lines of the JSON-lines log
// (status, timing, reasoning), one entry per call. Pure computation over
// records the caller has already read and decrypted.

#include "common/json.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// One llm_calls record after decryption; the names are resolved by the caller.
struct LlmLogDbAttemptInput {
    QDateTime createdAt;
    QString callHash;
    QString promptName;
    QString renderedPrompt;
    QString model;
    QString baseUrl;
    std::optional<QString> responseText{};
    std::optional<bool> parseValid{};
    std::optional<qint64> latencyMs{};
    std::optional<qint64> teacherId{};
    std::optional<qint64> studentId{};
    std::optional<QString> kpKey{};
    std::optional<QString> action{};
    QString mode;
    std::optional<QString> teacherName{};
    std::optional<QString> studentName{};
};

// One line of the JSON-lines log. Of `metadata` (an object) the builder reads
// "latency_ms" and "reasoning_text".
struct LlmLogFileEventInput {
    QDateTime createdAt;
    QString promptName;
    QString model;
    QString baseUrl;
    QString mode;
    QString status;
    std::optional<QString> callHash{};
    std::optional<bool> parseValid{};
    std::optional<qint64> teacherId{};
    std::optional<qint64> studentId{};
    std::optional<QString> teacherName{};
    std::optional<QString> studentName{};
    std::optional<QString> kpKey{};
    std::optional<QString> action{};
    Json metadata = Json::object();
};

// One merged event of a call.
struct LlmLogViewEvent {
    QDateTime createdAt;
    QString promptName;
    QString model;
    QString baseUrl;
    QString mode;
    QString status;
    QString callHash;
    std::optional<qint64> teacherId{};
    std::optional<qint64> studentId{};
    std::optional<QString> kpKey{};
    std::optional<QString> action{};
    std::optional<QString> teacherName{};
    std::optional<QString> studentName{};
    std::optional<QString> renderedPrompt{};
    std::optional<QString> responseText{};
    std::optional<bool> parseValid{};
    Json metadata = Json::object();

    // {"request", "response", "reasoning"} in that order, each only when it
    // has a value that is not blank text. A response (or reasoning) that is
    // JSON text becomes the JSON value itself.
    Json toExchangeRecord() const;
};

// One LLM call: its events, oldest first, never empty. Every accessor reads
// the events from the latest back.
class LlmLogViewEntry {
public:
    explicit LlmLogViewEntry(QList<LlmLogViewEvent> events);

    const QList<LlmLogViewEvent> &events() const { return m_events; }

    // The latest event's time.
    QDateTime createdAt() const;
    std::optional<qint64> teacherId() const;
    std::optional<qint64> studentId() const;
    std::optional<bool> parseValid() const;
    // The latest text that is not blank, trimmed.
    std::optional<QString> teacherName() const;
    std::optional<QString> studentName() const;
    std::optional<QString> action() const;
    std::optional<QString> kpKey() const;
    // As above, "" when there is none.
    QString model() const;
    QString promptName() const;
    QString callHash() const;
    QString baseUrl() const;
    // The latest status that is not blank; without one "ok" when the latest
    // parse flag is true, else none.
    std::optional<QString> status() const;
    // The distinct modes, trimmed, in event order, joined by " + ".
    QString modeSummary() const;

    // {"attempts": [the events' records, empty ones left out]}.
    Json toExchangeRecord() const;

private:
    QList<LlmLogViewEvent> m_events;
};

// One entry per call, newest first. A model-attempt line consumes the oldest
// unconsumed record of its hash; lines of a hash share an entry until a
// second model attempt follows a model attempt; a line without a hash is an
// entry of its own; an unconsumed record is an entry whose metadata source
// is "llm_calls_only".
std::vector<LlmLogViewEntry> buildLlmLogViewEntries(const std::vector<LlmLogDbAttemptInput> &dbAttempts,
                                                    const std::vector<LlmLogFileEventInput> &fileEvents);

// The exchange record of the entry (top-level keys with a value that is not
// blank text) as JSON indented by two spaces.
QString llmLogExchangeText(const LlmLogViewEntry &entry);

} // namespace corvida
