/*
 * Validates a JSON value against a schema by walking both recursively and collecting a readable
 * message for each failure. The constructor picks the draft, which decides whether newer keywords
 * count and how exclusive limits are read. validate() starts the walk at the root; check() applies
 * the keywords of one schema node and calls itself for subschemas. Where only a yes or no is
 * needed, matches() runs the same walk with a list of its own. Nothing is changed after
 * construction, so one validator can be used for many values.
 */
#include "llm/json_schema_validator.h"

#include <QRegularExpression>
#include <QUrl>

#include <cmath>

namespace corvida {

namespace {

// Schemas that refer to themselves without consuming the instance would
// otherwise recurse for ever.
constexpr int kMaxDepth = 256;

using Number = long double;

// Brings the three number kinds of the JSON library to one type for comparison. Unsigned must be
// tested first: is_number_integer() is true for it too, and a value above the signed 64-bit range
// would change when read as std::int64_t.
Number numberOf(const Json &value)
{
    if (value.is_number_unsigned()) {
        return static_cast<Number>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<Number>(value.get<std::int64_t>());
    }
    return static_cast<Number>(value.get<double>());
}

QString numberText(const Json &value)
{
    return fromStd(value.dump());
}

// Judges by value and not by spelling: 3 and 3.0 are integral, 3.5 is not. The finite test is
// needed because the floor of infinity equals infinity.
bool isIntegral(const Json &value)
{
    if (value.is_number_integer()) {
        return true;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        return std::isfinite(number) && std::floor(number) == number;
    }
    return false;
}

QString typeName(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return QStringLiteral("null");
    case Json::value_t::boolean:
        return QStringLiteral("boolean");
    case Json::value_t::object:
        return QStringLiteral("object");
    case Json::value_t::array:
        return QStringLiteral("array");
    case Json::value_t::string:
        return QStringLiteral("string");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return QStringLiteral("integer");
    default:
        // Floating-point values end up here, so 2.0 is reported as "integer" and 2.5 as "number",
        // in line with hasType().
        return isIntegral(value) ? QStringLiteral("integer") : QStringLiteral("number");
    }
}

// The types overlap: 1 is both "integer" and "number". An unknown type name fits no value, so a
// schema that uses one on its own rejects everything.
bool hasType(const Json &instance, const std::string &type)
{
    if (type == "null") {
        return instance.is_null();
    }
    if (type == "boolean") {
        return instance.is_boolean();
    }
    if (type == "object") {
        return instance.is_object();
    }
    if (type == "array") {
        return instance.is_array();
    }
    if (type == "string") {
        return instance.is_string();
    }
    if (type == "number") {
        return instance.is_number();
    }
    if (type == "integer") {
        return isIntegral(instance);
    }
    return false;
}

// String lengths count code points, not bytes or UTF-16 units.
qint64 codePointCount(const std::string &utf8)
{
    qint64 count = 0;
    for (const unsigned char byte : utf8) {
        // Bytes of the form 10xxxxxx continue a character and are skipped. "é" is C3 A9 in UTF-8:
        // C3 is counted, A9 is not, which gives 1.
        if ((byte & 0xC0u) != 0x80u) {
            ++count;
        }
    }
    return count;
}

bool isMultipleOf(const Json &value, const Json &divisor)
{
    // Two integers are decided by the exact remainder, without the tolerance used below for
    // fractions.
    if (value.is_number_integer() && divisor.is_number_integer()) {
        const Number d = numberOf(divisor);
        if (d == 0) {
            return false;
        }
        return std::fmod(numberOf(value), d) == 0;
    }
    // Decimal fractions are rarely exact in binary, so the quotient only has to lie close to a
    // whole number: 0.3 / 0.1 comes out slightly off 3 and still passes. A zero divisor gives
    // infinity or NaN here and is turned down by the next test.
    const long double quotient = numberOf(value) / numberOf(divisor);
    if (!std::isfinite(quotient)) {
        return false;
    }
    const long double nearest = std::round(quotient);
    // The tolerance is relative for quotients above 1 and never smaller than 1e-9.
    return std::fabs(quotient - nearest) <= 1e-9L * std::max<long double>(1.0L, std::fabs(quotient));
}

// Gives nothing for a pattern that does not compile, which lets check() tell a bad pattern from a
// text that does not match.
std::optional<QRegularExpression> compiledPattern(const std::string &pattern)
{
    QRegularExpression expression(fromStd(pattern));
    if (!expression.isValid()) {
        return std::nullopt;
    }
    return expression;
}

// Searches anywhere in the text, so "b" matches "abc" unless the pattern has anchors. A pattern
// that does not compile matches nothing.
bool patternMatches(const std::string &pattern, const std::string &text)
{
    const auto expression = compiledPattern(pattern);
    return expression && expression->match(fromStd(text)).hasMatch();
}

QString quoted(const std::string &text)
{
    return QLatin1Char('"') + fromStd(text) + QLatin1Char('"');
}

} // namespace

bool jsonValuesEqual(const Json &left, const Json &right)
{
    // Numbers come before the type comparison because 1 and 1.0 have different JSON types but must
    // count as equal. This also holds for numbers nested in arrays and objects, which is why the
    // containers are walked here by hand.
    if (left.is_number() && right.is_number()) {
        return numberOf(left) == numberOf(right);
    }
    if (left.type() != right.type()) {
        return false;
    }
    if (left.is_object()) {
        // With equal sizes and unique keys, finding each left key on the right is enough; the
        // reverse direction needs no second pass. The order of the keys plays no part.
        if (left.size() != right.size()) {
            return false;
        }
        for (auto it = left.begin(); it != left.end(); ++it) {
            const auto other = right.find(it.key());
            if (other == right.end() || !jsonValuesEqual(it.value(), *other)) {
                return false;
            }
        }
        return true;
    }
    if (left.is_array()) {
        if (left.size() != right.size()) {
            return false;
        }
        // Unlike object members, array elements must agree position by position.
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (!jsonValuesEqual(left[i], right[i])) {
                return false;
            }
        }
        return true;
    }
    return left == right;
}

// Draft 7 holds unless "$schema" names draft-04 or draft-06 somewhere in its text. A schema that
// is not an object, such as plain true, has no such member and stays with Draft 7.
JsonSchemaValidator::JsonSchemaValidator(Json schema)
    : m_root(std::move(schema)), m_draft(Draft::Draft7)
{
    if (m_root.is_object()) {
        const auto it = m_root.find("$schema");
        if (it != m_root.end() && it->is_string()) {
            const std::string &name = it->get_ref<const std::string &>();
            if (name.find("draft-04") != std::string::npos) {
                m_draft = Draft::Draft4;
            } else if (name.find("draft-06") != std::string::npos) {
                m_draft = Draft::Draft6;
            }
        }
    }
}

// An empty list means the value is valid. The messages stand in the order the keywords are checked
// and do not say where in the value the failure lies.
QStringList JsonSchemaValidator::validate(const Json &instance) const
{
    QStringList errors;
    check(m_root, instance, &errors, 0);
    return errors;
}

bool JsonSchemaValidator::isValid(const Json &instance) const
{
    return validate(instance).isEmpty();
}

// Failures go into a local list and are dropped, so an alternative that does not fit leaves no
// message with the caller. The depth is handed on so that these nested walks count towards the
// same limit; reaching it counts as not matching.
bool JsonSchemaValidator::matches(const Json &schema, const Json &instance, int depth) const
{
    QStringList errors;
    check(schema, instance, &errors, depth);
    return errors.isEmpty();
}

// Follows a JSON pointer inside the root schema: "#" is the root itself and "#/definitions/item"
// goes down two members. References that do not start with "#", and fragments that are not
// pointers, give null. The result points into m_root, so it lives no longer than the validator.
const Json *JsonSchemaValidator::resolveReference(const std::string &reference) const
{
    if (reference.empty() || reference.front() != '#') {
        return nullptr;
    }
    const QString pointer = QUrl::fromPercentEncoding(QByteArray::fromStdString(reference.substr(1)));
    if (pointer.isEmpty()) {
        return &m_root;
    }
    if (!pointer.startsWith(QLatin1Char('/'))) {
        return nullptr;
    }
    const Json *current = &m_root;
    const QStringList tokens = pointer.mid(1).split(QLatin1Char('/'));
    for (QString token : tokens) {
        // The order matters: "~01" stands for the text "~1". Replacing "~0" first would produce
        // "~1" and then wrongly turn it into "/".
        token.replace(QLatin1String("~1"), QLatin1String("/")).replace(QLatin1String("~0"), QLatin1String("~"));
        const std::string key = token.toStdString();
        if (current->is_object()) {
            const auto it = current->find(key);
            if (it == current->end()) {
                return nullptr;
            }
            current = &*it;
        } else if (current->is_array()) {
            bool ok = false;
            const qulonglong index = token.toULongLong(&ok);
            // In an array the token must be a number below the size: with three elements "2" is
            // the last valid one, while "3" or "name" makes the reference unresolvable.
            if (!ok || index >= current->size()) {
                return nullptr;
            }
            current = &(*current)[static_cast<std::size_t>(index)];
        } else {
            return nullptr;
        }
    }
    return current;
}

// Applies one schema node to one value and appends to errors without stopping at the first
// failure, so one call can report several. Limits for numbers, strings, arrays and objects are
// looked at only when the value is of that kind: "minLength" says nothing about 5. Excluding other
// kinds is the task of "type".
void JsonSchemaValidator::check(const Json &schema, const Json &instance, QStringList *errors, int depth) const
{
    // Depths 0 to 256 are processed; the next level adds this message and ends its branch, while
    // the callers carry on with their remaining keywords.
    if (depth > kMaxDepth) {
        errors->append(QStringLiteral("schema nesting is too deep"));
        return;
    }
    // A boolean is a whole schema: true accepts any value and false rejects any. This is accepted
    // whatever the draft.
    if (schema.is_boolean()) {
        if (!schema.get<bool>()) {
            errors->append(QStringLiteral("no value is allowed here"));
        }
        return;
    }
    // Anything else that is not an object holds no keywords and therefore constrains nothing.
    if (!schema.is_object()) {
        return;
    }
    // Each nested check from here on uses this depth, including those that stay on the same value,
    // such as "allOf".
    const int next = depth + 1;

    // A reference replaces every other keyword beside it in these drafts.
    if (const Json *reference = json::memberKeepingNull(schema, "$ref"); reference && reference->is_string()) {
        const std::string &target = reference->get_ref<const std::string &>();
        const Json *resolved = resolveReference(target);
        if (!resolved) {
            errors->append(QStringLiteral("unresolvable schema reference %1").arg(quoted(target)));
            return;
        }
        // Following a reference also costs a level, so a schema whose "$ref" is "#" ends at the
        // depth limit instead of looping.
        check(*resolved, instance, errors, next);
        return;
    }

    const bool atLeast6 = m_draft != Draft::Draft4;
    const bool atLeast7 = m_draft == Draft::Draft7;

    if (const Json *type = json::memberKeepingNull(schema, "type")) {
        bool matched = false;
        if (type->is_string()) {
            matched = hasType(instance, type->get_ref<const std::string &>());
        } else if (type->is_array()) {
            // A list is satisfied by any one of its names: ["string", "null"] accepts both "a" and
            // null. An empty list accepts nothing.
            for (const Json &option : *type) {
                matched = matched || (option.is_string() && hasType(instance, option.get_ref<const std::string &>()));
            }
        } else {
            // A "type" that is neither a string nor a list is ignored.
            matched = true;
        }
        if (!matched) {
            errors->append(QStringLiteral("expected type %1 but found %2")
                               .arg(fromStd(type->dump()), typeName(instance)));
        }
    }
    if (const Json *options = json::memberKeepingNull(schema, "enum"); options && options->is_array()) {
        bool found = false;
        for (const Json &option : *options) {
            // Compared by value, so an enum of [1] accepts 1.0.
            found = found || jsonValuesEqual(option, instance);
        }
        if (!found) {
            errors->append(QStringLiteral("value is not one of the allowed values %1").arg(fromStd(options->dump())));
        }
    }
    if (const Json *constant = json::memberKeepingNull(schema, "const");
        constant && atLeast6 && !jsonValuesEqual(*constant, instance)) {
        errors->append(QStringLiteral("value does not equal the constant %1").arg(fromStd(constant->dump())));
    }

    if (instance.is_number()) {
        const Number value = numberOf(instance);
        if (const Json *divisor = json::memberKeepingNull(schema, "multipleOf");
            divisor && divisor->is_number() && !isMultipleOf(instance, *divisor)) {
            errors->append(QStringLiteral("%1 is not a multiple of %2").arg(numberText(instance), numberText(*divisor)));
        }
        const Json *exclusiveMaximum = json::memberKeepingNull(schema, "exclusiveMaximum");
        const Json *exclusiveMinimum = json::memberKeepingNull(schema, "exclusiveMinimum");
        // In draft 4 the exclusive keywords are flags that sharpen "maximum" and "minimum": with a
        // maximum of 5, the value 5 passes normally but fails when the flag is true. Without the
        // plain limit beside it the flag has no effect.
        const bool legacyExclusiveMax = !atLeast6 && exclusiveMaximum && exclusiveMaximum->is_boolean()
            && exclusiveMaximum->get<bool>();
        const bool legacyExclusiveMin = !atLeast6 && exclusiveMinimum && exclusiveMinimum->is_boolean()
            && exclusiveMinimum->get<bool>();
        if (const Json *maximum = json::memberKeepingNull(schema, "maximum"); maximum && maximum->is_number()) {
            const Number limit = numberOf(*maximum);
            if (legacyExclusiveMax ? value >= limit : value > limit) {
                errors->append(QStringLiteral("%1 is greater than the maximum %2%3")
                                   .arg(numberText(instance), numberText(*maximum),
                                        legacyExclusiveMax ? QStringLiteral(" (exclusive)") : QString()));
            }
        }
        if (const Json *minimum = json::memberKeepingNull(schema, "minimum"); minimum && minimum->is_number()) {
            const Number limit = numberOf(*minimum);
            if (legacyExclusiveMin ? value <= limit : value < limit) {
                errors->append(QStringLiteral("%1 is less than the minimum %2%3")
                                   .arg(numberText(instance), numberText(*minimum),
                                        legacyExclusiveMin ? QStringLiteral(" (exclusive)") : QString()));
            }
        }
        // From draft 6 on the exclusive limit is a number of its own and is tested independently
        // of "maximum". If both are 10, the value 10 passes the maximum and fails only here; 11
        // fails both and gives two messages.
        if (atLeast6 && exclusiveMaximum && exclusiveMaximum->is_number() && value >= numberOf(*exclusiveMaximum)) {
            errors->append(QStringLiteral("%1 is not less than the exclusive maximum %2")
                               .arg(numberText(instance), numberText(*exclusiveMaximum)));
        }
        if (atLeast6 && exclusiveMinimum && exclusiveMinimum->is_number() && value <= numberOf(*exclusiveMinimum)) {
            errors->append(QStringLiteral("%1 is not greater than the exclusive minimum %2")
                               .arg(numberText(instance), numberText(*exclusiveMinimum)));
        }
    }

    if (instance.is_string()) {
        const std::string &text = instance.get_ref<const std::string &>();
        const qint64 length = codePointCount(text);
        if (const Json *limit = json::memberKeepingNull(schema, "maxLength");
            limit && limit->is_number() && length > numberOf(*limit)) {
            errors->append(QStringLiteral("string is longer than %1 characters").arg(numberText(*limit)));
        }
        if (const Json *limit = json::memberKeepingNull(schema, "minLength");
            limit && limit->is_number() && length < numberOf(*limit)) {
            errors->append(QStringLiteral("string is shorter than %1 characters").arg(numberText(*limit)));
        }
        if (const Json *pattern = json::memberKeepingNull(schema, "pattern"); pattern && pattern->is_string()) {
            const std::string &expression = pattern->get_ref<const std::string &>();
            // A pattern that does not compile is reported as such, since the cause then lies in
            // the schema and not in the text.
            if (!compiledPattern(expression)) {
                errors->append(QStringLiteral("invalid pattern %1").arg(quoted(expression)));
            } else if (!patternMatches(expression, text)) {
                errors->append(QStringLiteral("string does not match the pattern %1").arg(quoted(expression)));
            }
        }
    }

    if (instance.is_array()) {
        const auto size = static_cast<Number>(instance.size());
        if (const Json *items = json::memberKeepingNull(schema, "items")) {
            if (items->is_array()) {
                // A list under "items" pairs schemas with elements by position. The smaller size
                // bounds the loop: with two schemas and three elements, elements 0 and 1 are
                // checked here and element 2 falls to "additionalItems"; with one element the
                // second schema goes unused.
                const std::size_t positional = std::min(items->size(), instance.size());
                for (std::size_t i = 0; i < positional; ++i) {
                    check((*items)[i], instance[i], errors, next);
                }
                // Read only beside a list of schemas. When "items" is a single schema it already
                // covers all elements, so nothing is additional.
                if (const Json *additional = json::memberKeepingNull(schema, "additionalItems")) {
                    for (std::size_t i = positional; i < instance.size(); ++i) {
                        check(*additional, instance[i], errors, next);
                    }
                }
            } else {
                for (const Json &element : instance) {
                    check(*items, element, errors, next);
                }
            }
        }
        if (const Json *limit = json::memberKeepingNull(schema, "maxItems");
            limit && limit->is_number() && size > numberOf(*limit)) {
            errors->append(QStringLiteral("array has more than %1 items").arg(numberText(*limit)));
        }
        if (const Json *limit = json::memberKeepingNull(schema, "minItems");
            limit && limit->is_number() && size < numberOf(*limit)) {
            errors->append(QStringLiteral("array has fewer than %1 items").arg(numberText(*limit)));
        }
        if (const Json *unique = json::memberKeepingNull(schema, "uniqueItems");
            unique && unique->is_boolean() && unique->get<bool>()) {
            bool duplicate = false;
            // Compares each pair until the first equal one, so [1, 1.0] has a duplicate. The cost
            // grows with the square of the array's length.
            for (std::size_t i = 0; i < instance.size() && !duplicate; ++i) {
                for (std::size_t j = i + 1; j < instance.size() && !duplicate; ++j) {
                    duplicate = jsonValuesEqual(instance[i], instance[j]);
                }
            }
            if (duplicate) {
                errors->append(QStringLiteral("array items are not unique"));
            }
        }
        // One matching element is enough, and the search does no further matching after it. An
        // empty array has none and fails.
        if (const Json *contains = json::memberKeepingNull(schema, "contains"); contains && atLeast6) {
            bool found = false;
            for (const Json &element : instance) {
                found = found || matches(*contains, element, next);
            }
            if (!found) {
                errors->append(QStringLiteral("array contains no item that matches \"contains\""));
            }
        }
    }

    if (instance.is_object()) {
        const auto size = static_cast<Number>(instance.size());
        if (const Json *limit = json::memberKeepingNull(schema, "maxProperties");
            limit && limit->is_number() && size > numberOf(*limit)) {
            errors->append(QStringLiteral("object has more than %1 properties").arg(numberText(*limit)));
        }
        if (const Json *limit = json::memberKeepingNull(schema, "minProperties");
            limit && limit->is_number() && size < numberOf(*limit)) {
            errors->append(QStringLiteral("object has fewer than %1 properties").arg(numberText(*limit)));
        }
        if (const Json *required = json::memberKeepingNull(schema, "required"); required && required->is_array()) {
            for (const Json &name : *required) {
                // Only the presence of the key counts, so a member whose value is null satisfies
                // "required".
                if (name.is_string() && !instance.contains(name.get_ref<const std::string &>())) {
                    errors->append(QStringLiteral("required property %1 is missing").arg(quoted(name.get<std::string>())));
                }
            }
        }
        const Json *properties = json::memberKeepingNull(schema, "properties");
        const Json *patternProperties = json::memberKeepingNull(schema, "patternProperties");
        const Json *additional = json::memberKeepingNull(schema, "additionalProperties");
        // A property may be checked by its declared schema and by several matching patterns, and
        // all of them must hold. Only a name that neither describes is additional: with "a"
        // declared and the pattern "^x", the members a, x1 and z leave just z for
        // "additionalProperties".
        for (auto it = instance.begin(); it != instance.end(); ++it) {
            const std::string &name = it.key();
            bool described = false;
            if (properties && properties->is_object()) {
                if (const auto declared = properties->find(name); declared != properties->end()) {
                    described = true;
                    check(*declared, it.value(), errors, next);
                }
            }
            if (patternProperties && patternProperties->is_object()) {
                for (auto pattern = patternProperties->begin(); pattern != patternProperties->end(); ++pattern) {
                    if (patternMatches(pattern.key(), name)) {
                        described = true;
                        check(pattern.value(), it.value(), errors, next);
                    }
                }
            }
            if (!described && additional) {
                // False is handled here so that the message names the property; check() would only
                // say that no value is allowed. True or a schema takes the general path.
                if (additional->is_boolean() && !additional->get<bool>()) {
                    errors->append(QStringLiteral("additional property %1 is not allowed").arg(quoted(name)));
                } else {
                    check(*additional, it.value(), errors, next);
                }
            }
        }
        if (const Json *dependencies = json::memberKeepingNull(schema, "dependencies");
            dependencies && dependencies->is_object()) {
            for (auto it = dependencies->begin(); it != dependencies->end(); ++it) {
                // A dependency applies only when the property that triggers it is present.
                if (!instance.contains(it.key())) {
                    continue;
                }
                if (it.value().is_array()) {
                    for (const Json &needed : it.value()) {
                        if (needed.is_string() && !instance.contains(needed.get_ref<const std::string &>())) {
                            errors->append(QStringLiteral("property %1 requires property %2")
                                               .arg(quoted(it.key()), quoted(needed.get<std::string>())));
                        }
                    }
                } else {
                    // A schema here is applied to the whole object, not to the value of the
                    // triggering property.
                    check(it.value(), instance, errors, next);
                }
            }
        }
        if (const Json *names = json::memberKeepingNull(schema, "propertyNames"); names && atLeast6) {
            for (auto it = instance.begin(); it != instance.end(); ++it) {
                // The name is wrapped as a JSON string so that keywords such as "pattern" and
                // "maxLength" work on it. The detailed failures are dropped in favour of one
                // message with the name.
                if (!matches(*names, Json(it.key()), next)) {
                    errors->append(QStringLiteral("property name %1 is not allowed").arg(quoted(it.key())));
                }
            }
        }
    }

    if (const Json *all = json::memberKeepingNull(schema, "allOf"); all && all->is_array()) {
        for (const Json &part : *all) {
            // All parts must hold, so their messages go straight to the caller's list.
            check(part, instance, errors, next);
        }
    }
    if (const Json *any = json::memberKeepingNull(schema, "anyOf"); any && any->is_array()) {
        bool matched = false;
        for (const Json &part : *any) {
            // Parts after the first match are not evaluated. An empty list never matches and is
            // reported as a failure.
            matched = matched || matches(part, instance, next);
        }
        if (!matched) {
            errors->append(QStringLiteral("value matches none of the \"anyOf\" schemas"));
        }
    }
    if (const Json *one = json::memberKeepingNull(schema, "oneOf"); one && one->is_array()) {
        int count = 0;
        for (const Json &part : *one) {
            // Here each part is evaluated, because a second match is as wrong as none: 6 against
            // "multiple of 2" and "multiple of 3" counts 2 and fails, while 4 counts 1 and passes.
            count += matches(part, instance, next) ? 1 : 0;
        }
        if (count == 0) {
            errors->append(QStringLiteral("value matches none of the \"oneOf\" schemas"));
        } else if (count > 1) {
            errors->append(QStringLiteral("value matches more than one of the \"oneOf\" schemas"));
        }
    }
    if (const Json *negated = json::memberKeepingNull(schema, "not"); negated && matches(*negated, instance, next)) {
        errors->append(QStringLiteral("value matches the \"not\" schema"));
    }
    if (const Json *condition = json::memberKeepingNull(schema, "if"); condition && atLeast7) {
        // The condition only selects the branch, and its own failures are not reported. If the
        // chosen branch is absent, nothing further is required; "then" and "else" without "if" are
        // not looked at.
        const Json *branch = matches(*condition, instance, next) ? json::memberKeepingNull(schema, "then")
                                                                 : json::memberKeepingNull(schema, "else");
        if (branch) {
            check(*branch, instance, errors, next);
        }
    }
}

} // namespace corvida
