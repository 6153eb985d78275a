#include "common/json.h"

#include <cmath>
#include <limits>

namespace corvida {

Json parseJson(const QByteArray &utf8)
{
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
    Json value = Json::parse(utf8.begin(), utf8.end(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

QByteArray dumpJsonUtf8(const Json &value, int indent)
{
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

const Json *member(const Json &object, std::string_view key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

const Json &required(const Json &object, std::string_view key)
{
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
    if (!value.is_number()) {
        wrongType(key, "a number");
    }
    return value.get<double>();
}

} // namespace

bool has(const Json &object, std::string_view key)
{
    return member(object, key) != nullptr;
}

QString toQString(const Json &value)
{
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
    if (value->is_number_integer()) {
        return asInt(*value, key);
    }
    const double number = std::trunc(asNumber(*value, key));
    if (number >= 9223372036854775807.0) {
        return std::numeric_limits<qint64>::max();
    }
    if (number <= -9223372036854775808.0) {
        return std::numeric_limits<qint64>::min();
    }
    return static_cast<qint64>(number);
}

QString stringOr(const Json &object, std::string_view key, const QString &fallback)
{
    const Json *value = member(object, key);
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
    if (!std::isfinite(number) || std::fabs(number) > 9.0e18) {
        return fallback;
    }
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
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

} // namespace json
} // namespace corvida
