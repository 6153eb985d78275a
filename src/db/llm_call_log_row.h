#pragma once

#include "db/sql_value.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvida {

// One recorded LLM call as the log viewer lists it: the llm_calls columns but
// the id, with the user names of its teacher and student. The four texts that
// the recorder encrypts stay as stored; the viewer decrypts them itself.
struct LlmCallLogRow {
    QString callHash;
    QString promptName;
    QString renderedPrompt;
    QString model;
    QString baseUrl;
    std::optional<QString> responseText;
    std::optional<QString> responseJson;
    std::optional<bool> parseValid;
    std::optional<QString> parseError;
    std::optional<qint64> latencyMs;
    std::optional<qint64> teacherId;
    std::optional<qint64> studentId;
    std::optional<qint64> courseVersionId;
    std::optional<qint64> sessionId;
    std::optional<QString> kpKey;
    std::optional<QString> action;
    QDateTime createdAt;
    QString mode;
    std::optional<QString> teacherName;
    std::optional<QString> studentName;

    bool operator==(const LlmCallLogRow &) const = default;

    // Reads one result row by column name. Values must have their stored
    // types exactly (no conversion): a text column that holds an integer, a
    // NULL in a required text, or a non-integer id fails with DatabaseError.
    // created_at accepts an integer (Unix seconds up to 20,000,000,000,
    // milliseconds above) or an ISO-8601 text; anything else reads as now.
    // parse_valid: 1 is true, any other integer false, anything else null.
    static LlmCallLogRow fromRow(const SqlRow &row);
};

} // namespace corvida
