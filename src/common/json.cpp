/*
 * Parses and writes JSON and reads typed members out of it. Text is checked for nesting depth
 * before it is parsed, and the library's parse errors become JsonReadError or an empty optional.
 * In the json namespace, lookups go through memberKeepingNull and mostly through member, which
 * treats null as absent. On top of these, the require readers throw for a missing or mistyped
 * value, the optional readers throw only for a mistyped one, and the Or readers return a fallback
 * in both cases.
 */
#include "common/json.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace corvida {

namespace {

// Nesting depth of a JSON text, read off its brackets outside strings. The
// text need not be valid: the parser judges that afterwards.
bool textDepthWithin(QByteArrayView utf8, int limit)
{
    // Brackets inside strings must not count, so the scan follows quotes and escapes. In "a\"["
    // the backslash makes it skip the inner quote, and the bracket is still text.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : utf8) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) {
                return false;
            }
            break;
        case ']':
        case '}':
            // Stray closing brackets must not push the depth below 0, or they would make room for
            // extra opening ones later.
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace

QString jsonTooDeepMessage()
{
    return QStringLiteral("JSON nested too deeply.");
}

Json parseJson(const QByteArray &utf8)
{
    // Done first, so a text nested too deeply is refused before a value is built from it.
    if (!textDepthWithin(utf8, kMaxJsonDepth)) {
        throw JsonReadError(jsonTooDeepMessage());
    }
    try {
        return Json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const nlohmann::json::exception &e) {
        throw JsonReadError(QStringLiteral("Invalid JSON: %1").arg(QString::fromUtf8(e.what())));
    }
}

Json parseJson(const QString &text)
{
    return parseJson(text.toUtf8());
}

std::optional<Json> tryParseJson(const QString &text)
{
    return tryParseJsonUtf8(text.toUtf8());
}

std::optional<Json> tryParseJsonUtf8(QByteArrayView utf8)
{
    if (!textDepthWithin(utf8, kMaxJsonDepth)) {
        return std::nullopt;
    }
    // The last argument turns exceptions off; malformed text then yields a discarded value. The
    // text "null" is valid and returns a null Json, not an empty optional.
    Json value = Json::parse(utf8.begin(), utf8.end(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

bool jsonDepthWithin(const Json &value, int limit)
{
    // Walks the value with its own stack rather than by recursion, so a very deep value cannot
    // exhaust the call stack. The number beside each pointer tells how many containers enclose it.
    std::vector<std::pair<const Json *, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) {
            continue;
        }
        // With a limit of 1, [] passes (0 + 1), while [[]] fails at the inner array (1 + 1).
        if (depth + 1 > limit) {
            return false;
        }
        for (const Json &child : *current) {
            // Scalars add no depth, so a long array of numbers puts nothing on the stack.
            if (child.is_structured()) {
                pending.emplace_back(&child, depth + 1);
            }
        }
    }
    return true;
}

void requireJsonDepthWithin(const Json &value)
{
    if (!jsonDepthWithin(value)) {
        throw JsonReadError(jsonTooDeepMessage());
    }
}

QByteArray dumpJsonUtf8(const Json &value, int indent)
{
    // Invalid UTF-8 in a string is written as the replacement character instead of throwing, and
    // non-ASCII text is left unescaped.
    const std::string text = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

QString dumpJson(const Json &value, int indent)
{
    return QString::fromUtf8(dumpJsonUtf8(value, indent));
}

namespace json {
namespace {

QString keyText(std::string_view key)
{
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

const Json &required(const Json &object, std::string_view key)
{
    // A null member counts as missing, so it gets the "Missing" message rather than the one for a
    // wrong type.
    const Json *value = member(object, key);
    if (!value) {
        throw JsonReadError(QStringLiteral("Missing JSON value: %1").arg(keyText(key)));
    }
    return *value;
}

[[noreturn]] void wrongType(std::string_view key, const char *expected)
{
    throw JsonReadError(QStringLiteral("JSON value %1 is not %2").arg(keyText(key), QLatin1String(expected)));
}

qint64 asInt(const Json &value, std::string_view key)
{
    if (value.is_number_integer()) {
        // The library keeps non-negative integers as unsigned 64-bit. A value above
        // 9223372036854775807 would turn negative in a qint64, so it is refused.
        if (value.is_number_unsigned()
            && value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            wrongType(key, "an integer in range");
        }
        return value.get<qint64>();
    }
    wrongType(key, "an integer");
}

double asNumber(const Json &value, std::string_view key)
{
    // Integers pass as well and are converted to double.
    if (!value.is_number()) {
        wrongType(key, "a number");
    }
    return value.get<double>();
}

} // namespace

const Json *memberKeepingNull(const Json &object, std::string_view key)
{
    // Looking into an array or a scalar finds nothing rather than throwing. The pointer returned
    // leads into `object` and is valid only while that member exists unchanged.
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

const Json *member(const Json &object, std::string_view key)
{
    const Json *value = memberKeepingNull(object, key);
    return value && !value->is_null() ? value : nullptr;
}

bool has(const Json &object, std::string_view key)
{
    return member(object, key) != nullptr;
}

QString toQString(const Json &value)
{
    // get_ref throws the library's own exception for a value that is not a string, so the readers
    // here check the type first.
    return QString::fromStdString(value.get_ref<const std::string &>());
}

QString requireString(const Json &object, std::string_view key)
{
    const Json &value = required(object, key);
    if (!value.is_string()) {
        wrongType(key, "a string");
    }
    return toQString(value);
}

qint64 requireInt(const Json &object, std::string_view key)
{
    return asInt(required(object, key), key);
}

double requireNumber(const Json &object, std::string_view key)
{
    return asNumber(required(object, key), key);
}

bool requireBool(const Json &object, std::string_view key)
{
    const Json &value = required(object, key);
    if (!value.is_boolean()) {
        wrongType(key, "a boolean");
    }
    return value.get<bool>();
}

const Json &requireObject(const Json &object, std::string_view key)
{
    // Returns a reference into `object`, not a copy, so the caller has to keep `object` alive.
    const Json &value = required(object, key);
    if (!value.is_object()) {
        wrongType(key, "an object");
    }
    return value;
}

const Json &requireArray(const Json &object, std::string_view key)
{
    const Json &value = required(object, key);
    if (!value.is_array()) {
        wrongType(key, "an array");
    }
    return value;
}

std::optional<QString> optionalString(const Json &object, std::string_view key)
{
    // Only a missing or null member gives an empty optional; one of another type still throws in
    // requireString.
    if (!member(object, key)) {
        return std::nullopt;
    }
    return requireString(object, key);
}

std::optional<qint64> optionalInt(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    return asInt(*value, key);
}

std::optional<double> optionalNumber(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    return asNumber(*value, key);
}

std::optional<bool> optionalBool(const Json &object, std::string_view key)
{
    if (!member(object, key)) {
        return std::nullopt;
    }
    return requireBool(object, key);
}

std::optional<qint64> optionalTruncatedInt(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    // Integers skip the double conversion below, which would lose digits beyond 2^53.
    if (value->is_number_integer()) {
        return asInt(*value, key);
    }
    // Drops the fraction towards zero: 2.9 becomes 2 and -2.9 becomes -2.
    const double number = std::trunc(asNumber(*value, key));
    // As a double this constant is rounded up to 2^63, the first value that does not fit. Casting
    // it or more to qint64 would be undefined, so the result is held at the limit; the lower bound
    // works likewise.
    if (number >= 9223372036854775807.0) {
        return std::numeric_limits<qint64>::max();
    }
    if (number <= -9223372036854775808.0) {
        return std::numeric_limits<qint64>::min();
    }
    return static_cast<qint64>(number);
}

std::optional<QString> optionalTrimmedString(const Json &object, std::string_view key)
{
    std::optional<QString> text = optionalString(object, key);
    if (text) {
        *text = text->trimmed();
    }
    return text;
}

QString trimmedString(const Json &object, std::string_view key)
{
    // Absent and blank text both come out empty, but a value that is not a string still throws.
    return optionalTrimmedString(object, key).value_or(QString());
}

QString stringOr(const Json &object, std::string_view key, const QString &fallback)
{
    const Json *value = member(object, key);
    // A wrong type is treated like a missing member, so nothing is thrown or reported.
    return value && value->is_string() ? toQString(*value) : fallback;
}

qint64 intOr(const Json &object, std::string_view key, qint64 fallback)
{
    const Json *value = member(object, key);
    if (!value || !value->is_number()) {
        return fallback;
    }
    if (value->is_number_integer()) {
        return value->is_number_unsigned() ? static_cast<qint64>(value->get<std::uint64_t>()) : value->get<qint64>();
    }
    const double number = value->get<double>();
    // The bound lies a little below 2^63 (about 9.22e18), which keeps the cast defined. Unlike
    // optionalTruncatedInt, a number outside it gives the fallback, not the nearest limit.
    if (!std::isfinite(number) || std::fabs(number) > 9.0e18) {
        return fallback;
    }
    // The cast truncates towards zero, so 3.7 gives 3.
    return static_cast<qint64>(number);
}

double numberOr(const Json &object, std::string_view key, double fallback)
{
    const Json *value = member(object, key);
    return value && value->is_number() ? value->get<double>() : fallback;
}

bool boolOr(const Json &object, std::string_view key, bool fallback)
{
    const Json *value = member(object, key);
    // Numbers and strings are not read as truth values: 1 or "true" gives the fallback.
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

} // namespace json
} // namespace corvida
