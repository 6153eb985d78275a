#pragma once

#include "common/json.h"

#include <QString>

#include <optional>

namespace corvida {

// Outcome of checking a structured reply.
struct ValidationResult {
    bool isValid = false;
    std::optional<QString> error; // set when not valid
    std::optional<Json> value;    // the decoded object, set only when valid
};

// Checks a model's structured reply: the text from its first "{" to its last
// "}" must decode to a JSON object that satisfies the schema. Stateless; the
// schema validator is built anew for every check.
class SchemaValidator {
public:
    ValidationResult validateJson(const QString &text, const Json &schema) const;

    // The text from the first "{" to the last "}", both included; none when
    // there is no such span.
    static std::optional<QString> extractJsonObject(const QString &text);
};

} // namespace corvida
