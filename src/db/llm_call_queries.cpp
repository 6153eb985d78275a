/*
 * Reads the recorded calls in one query and converts them row by row. A single row that fails
 * conversion fails the whole call, because the error leaves the loop.
 */
#include "db/llm_call_queries.h"

#include "db/app_database.h"

namespace corvida {

AppDatabase &LlmCallQueries::db()
{
    return static_cast<AppDatabase &>(*this);
}

std::vector<LlmCallLogRow> LlmCallQueries::getLlmLogEntries()
{
    // The left joins keep calls whose teacher or student has no user row. The two name aliases
    // must match the column names that LlmCallLogRow::fromRow looks up.
    static const QString kSql = QStringLiteral(
        "SELECT l.id, l.call_hash, l.prompt_name, l.rendered_prompt, l.model, l.base_url, l.response_text, "
        "l.response_json, l.parse_valid, l.parse_error, l.latency_ms, l.teacher_id, l.student_id, "
        "l.course_version_id, l.session_id, l.kp_key, l.action, l.created_at, l.mode, "
        "t.username AS teacher_name, s.username AS student_name "
        "FROM llm_calls l "
        "LEFT JOIN users t ON t.id = l.teacher_id "
        "LEFT JOIN users s ON s.id = l.student_id "
        "ORDER BY l.created_at DESC");
    std::vector<LlmCallLogRow> entries;
    const std::vector<SqlRow> rows =
        db().select({kSql, {}, {QStringLiteral("llm_calls"), QStringLiteral("users")}});
    entries.reserve(rows.size());
    for (const SqlRow &row : rows) {
        entries.push_back(LlmCallLogRow::fromRow(row));
    }
    return entries;
}

} // namespace corvida
