#pragma once

#include "common/errors.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvida {

// Ordered JSON everywhere: it keeps key order and tells 1 from 1.0.
using Json = nlohmann::ordered_json;

inline std::string toStd(const QString &text) { return text.toStdString(); }
inline QString fromStd(const std::string &text) { return QString::fromStdString(text); }

// Parses a JSON text; throws JsonReadError with the parser's explanation.
Json parseJson(const QByteArray &utf8);
Json parseJson(const QString &text);
std::optional<Json> tryParseJson(const QString &text);
std::optional<Json> tryParseJsonUtf8(QByteArrayView utf8);

// Compact text (indent < 0) or pretty text, non-ASCII kept as UTF-8.
QString dumpJson(const Json &value, int indent = -1);
QByteArray dumpJsonUtf8(const Json &value, int indent = -1);

// Readers over one member of an object.
//  - require*: a missing or null member and a wrong type both throw, with
//    different messages, so callers can report which happened.
//  - optional*: a missing or null member is nullopt; a wrong type throws.
//  - *Or: lenient, for answers from peers; missing, null or mistyped gives the default.
namespace json {

bool has(const Json &object, std::string_view key);

QString requireString(const Json &object, std::string_view key);
qint64 requireInt(const Json &object, std::string_view key);
double requireNumber(const Json &object, std::string_view key);
bool requireBool(const Json &object, std::string_view key);
const Json &requireObject(const Json &object, std::string_view key);
const Json &requireArray(const Json &object, std::string_view key);

std::optional<QString> optionalString(const Json &object, std::string_view key);
std::optional<qint64> optionalInt(const Json &object, std::string_view key);
std::optional<double> optionalNumber(const Json &object, std::string_view key);
std::optional<bool> optionalBool(const Json &object, std::string_view key);
// Any number, a fraction truncated toward zero (clamped to the 64-bit range).
std::optional<qint64> optionalTruncatedInt(const Json &object, std::string_view key);

QString stringOr(const Json &object, std::string_view key, const QString &fallback = {});
qint64 intOr(const Json &object, std::string_view key, qint64 fallback = 0);
double numberOr(const Json &object, std::string_view key, double fallback = 0.0);
bool boolOr(const Json &object, std::string_view key, bool fallback = false);

// A JSON string value as QString (the value must be a string).
QString toQString(const Json &value);

} // namespace json
} // namespace corvida
