#pragma once

#include <QString>

#include <optional>

namespace corvida {

// The ids and action the tutoring engine attaches to an LLM call; they go
// unchanged into the call record and the log entry.
struct LlmCallContext {
    qint64 teacherId = 0;
    std::optional<qint64> studentId; // none when the call belongs to no session's student
    qint64 courseVersionId = 0;
    qint64 sessionId = 0;
    std::optional<QString> kpKey;
    QString action;
};

// The result of a finished LLM call.
struct LlmCallResult {
    QString text;     // never null, may be empty
    QString callHash; // 64 lower-case hex digits
    QString model;    // the model the call used
    QString baseUrl;  // the settings base URL exactly as stored
};

// What one HTTP exchange yields once the reply has been read.
struct LlmPreparedResponse {
    QString text; // never null, may be empty
    std::optional<QString> reasoningText;
    std::optional<qint64> reasoningTokens;
    // The provider broke the stream off with this error: the text is what
    // came before it.
    std::optional<QString> streamError;
};

// How calls are answered: live with a record, from records only, or live only.
enum class LlmMode { LiveRecord, Replay, Live };

// "REPLAY" and "LIVE" exactly (case-sensitive); anything else is LiveRecord.
LlmMode llmModeFromText(const QString &text);
QString llmModeText(LlmMode mode);

} // namespace corvida
