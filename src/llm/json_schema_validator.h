#pragma once

#include "common/json.h"

#include <QString>
#include <QStringList>

namespace corvida {

// A JSON Schema validator for the validation vocabulary of draft-07 (with the
// draft-04 and draft-06 differences that matter for these keywords), enough
// for the schemas the application ships and sends to providers:
//
//   type enum const | multipleOf maximum exclusiveMaximum minimum
//   exclusiveMinimum | maxLength minLength pattern | items additionalItems
//   maxItems minItems uniqueItems contains | maxProperties minProperties
//   required properties patternProperties additionalProperties dependencies
//   propertyNames | allOf anyOf oneOf not if/then/else | boolean schemas,
//   definitions, and "$ref" to a JSON pointer within the same document.
//
// "format" and other annotations are not asserted; a "$ref" to another
// document is reported as an error rather than fetched.
class JsonSchemaValidator {
public:
    enum class Draft { Draft4, Draft6, Draft7 };

    // The draft is the one the schema's "$schema" names, draft-07 when none.
    explicit JsonSchemaValidator(Json schema);

    Draft draft() const { return m_draft; }

    // Every violation found (not only the first), each message without the
    // instance path. Empty when the instance is valid.
    QStringList validate(const Json &instance) const;
    bool isValid(const Json &instance) const;

private:
    void check(const Json &schema, const Json &instance, QStringList *errors, int depth) const;
    bool matches(const Json &schema, const Json &instance, int depth) const;
    const Json *resolveReference(const std::string &reference) const;

    Json m_root;
    Draft m_draft;
};

// Deep equality of JSON values as JSON Schema defines it: numbers compare by
// value (1 equals 1.0) and objects ignore key order.
bool jsonValuesEqual(const Json &left, const Json &right);

} // namespace corvida
