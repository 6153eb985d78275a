/*
 * Turns one result row of the LLM log query into a typed record, looking columns up by name. The
 * text and integer readers insist on the stored kind and raise an error that names the column; the
 * optional ones treat a missing column like a NULL. The creation time and the parse flag are
 * lenient instead and fall back when the value is of another kind.
 */
#include "db/llm_call_log_row.h"

#include "common/time_format.h"
#include "db/sql_errors.h"

namespace corvida {

namespace {

// Separates seconds from milliseconds: 1,700,000,000 is read as seconds and multiplied by 1000,
// 1,700,000,000,000 is taken as it is. Read as seconds the limit lies in the year 2603, read as
// milliseconds in August 1970, so milliseconds from before then would be taken for seconds.
constexpr qint64 kLargestSecondsValue = 20000000000LL;

QString kindName(const SqlValue *value)
{
    // A null pointer means that the row has no such column, which the message keeps apart from a
    // stored NULL.
    if (value == nullptr) {
        return QStringLiteral("nothing");
    }
    switch (value->kind()) {
    case SqlValue::Kind::Null:
        return QStringLiteral("NULL");
    case SqlValue::Kind::Integer:
        return QStringLiteral("an integer");
    case SqlValue::Kind::Real:
        return QStringLiteral("a real");
    case SqlValue::Kind::Text:
        return QStringLiteral("a text");
    case SqlValue::Kind::Blob:
        return QStringLiteral("a blob");
    }
    return {};
}

// The value itself stays out of the message: it may be a log text.
[[noreturn]] void throwType(QStringView column, const char *expected, const SqlValue *value)
{
    // All three texts go in through one arg call, so a percent sign inside one is not taken for
    // the placeholder of another.
    throw DatabaseError(QStringLiteral("The LLM log column %1 holds %2 where %3 was expected.")
                            .arg(column.toString(), kindName(value), QLatin1String(expected)));
}

QString requiredText(const SqlRow &row, QStringView column)
{
    const SqlValue *value = row.find(column);
    if (value == nullptr || value->kind() != SqlValue::Kind::Text) {
        // Does not return, so the value below is known to be present and a text.
        throwType(column, "a text", value);
    }
    return value->text();
}

std::optional<QString> optionalText(const SqlRow &row, QStringView column)
{
    const SqlValue *value = row.find(column);
    if (value == nullptr || value->isNull()) {
        return std::nullopt;
    }
    if (value->kind() != SqlValue::Kind::Text) {
        throwType(column, "a text or null", value);
    }
    return value->text();
}

std::optional<qint64> optionalInteger(const SqlRow &row, QStringView column)
{
    const SqlValue *value = row.find(column);
    if (value == nullptr || value->isNull()) {
        return std::nullopt;
    }
    if (value->kind() != SqlValue::Kind::Integer) {
        throwType(column, "an integer or null", value);
    }
    return value->integer();
}

QDateTime createdAtOf(const SqlRow &row)
{
    const SqlValue *value = row.find(u"created_at");
    if (value != nullptr && value->kind() == SqlValue::Kind::Integer) {
        const qint64 stored = value->integer();
        // The limit itself still counts as seconds, as does a negative value, which gives a time
        // before 1970.
        const qint64 msecs = stored <= kLargestSecondsValue ? stored * 1000 : stored;
        return QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime);
    }
    if (value != nullptr && value->kind() == SqlValue::Kind::Text) {
        if (const auto parsed = parseIso(value->text())) {
            return parsed->toLocalTime();
        }
    }
    // The stored value is not corrected, so such a call shows a different time at each reading.
    return QDateTime::currentDateTime();
}

std::optional<bool> parseValidOf(const SqlRow &row)
{
    const SqlValue *value = row.find(u"parse_valid");
    if (value == nullptr || value->kind() != SqlValue::Kind::Integer) {
        return std::nullopt;
    }
    // Keeps three states: 1 gives true, 0 gives false, and NULL or the text "1" gives no value.
    return value->integer() == 1;
}

} // namespace

LlmCallLogRow LlmCallLogRow::fromRow(const SqlRow &row)
{
    LlmCallLogRow result;
    result.createdAt = createdAtOf(row);
    const SqlValue *id = row.find(u"id");
    // The id is checked but not kept, since the record has no field for it.
    if (id == nullptr || id->kind() != SqlValue::Kind::Integer) {
        throwType(u"id", "an integer", id);
    }
    result.callHash = requiredText(row, u"call_hash");
    result.promptName = requiredText(row, u"prompt_name");
    result.renderedPrompt = requiredText(row, u"rendered_prompt");
    result.model = requiredText(row, u"model");
    result.baseUrl = requiredText(row, u"base_url");
    result.mode = requiredText(row, u"mode");
    result.responseText = optionalText(row, u"response_text");
    result.responseJson = optionalText(row, u"response_json");
    result.parseError = optionalText(row, u"parse_error");
    result.kpKey = optionalText(row, u"kp_key");
    result.action = optionalText(row, u"action");
    // Both names come from joined user rows and are empty when the call has no matching user.
    result.teacherName = optionalText(row, u"teacher_name");
    result.studentName = optionalText(row, u"student_name");
    result.latencyMs = optionalInteger(row, u"latency_ms");
    result.teacherId = optionalInteger(row, u"teacher_id");
    result.studentId = optionalInteger(row, u"student_id");
    result.courseVersionId = optionalInteger(row, u"course_version_id");
    result.sessionId = optionalInteger(row, u"session_id");
    result.parseValid = parseValidOf(row);
    return result;
}

} // namespace corvida
