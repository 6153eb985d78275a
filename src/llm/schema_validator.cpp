/*
 * Cuts the JSON object out of a model's reply, decodes it and checks it against a schema. Each
 * step that fails returns at once with its own error text, so the later steps can rely on the
 * earlier ones.
 */
#include "llm/schema_validator.h"

#include "llm/json_schema_validator.h"

namespace corvida {

namespace {

ValidationResult invalid(const QString &error)
{
    ValidationResult result;
    result.error = error;
    return result;
}

} // namespace

// Braces are not matched: "Sure: {"a":1} ok" gives {"a":1}, but two separate objects give one span
// with the text between them, which then fails to decode. "}{" gives none.
std::optional<QString> SchemaValidator::extractJsonObject(const QString &text)
{
    const qsizetype first = text.indexOf(QLatin1Char('{'));
    const qsizetype last = text.lastIndexOf(QLatin1Char('}'));
    if (first < 0 || last < 0 || first >= last) {
        return std::nullopt;
    }
    return text.mid(first, last - first + 1);
}

ValidationResult SchemaValidator::validateJson(const QString &text, const Json &schema) const
{
    const std::optional<QString> candidate = extractJsonObject(text);
    if (!candidate) {
        return invalid(QStringLiteral("No JSON object found in response."));
    }
    Json value;
    try {
        value = parseJson(*candidate);
    } catch (const JsonReadError &error) {
        return invalid(QStringLiteral("JSON decode failed: ") + error.message());
    }
    if (!value.is_object()) {
        return invalid(QStringLiteral("Expected a JSON object at root."));
    }
    const QStringList errors = JsonSchemaValidator(schema).validate(value);
    if (!errors.isEmpty()) {
        return invalid(errors.join(QStringLiteral(" | ")));
    }
    ValidationResult result;
    result.isValid = true;
    result.value = std::move(value);
    return result;
}

} // namespace corvida
