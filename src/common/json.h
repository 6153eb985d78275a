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

// Deepest nesting of arrays and objects a JSON text may have. Every JSON the
// program reads comes from outside (bundles, replies, stored state, server
// answers), and the library's copies and writers recurse once per level, so a
// deeper text is refused before it is parsed.
inline constexpr int kMaxJsonDepth = 256;
QString jsonTooDeepMessage(); // "JSON nested too deeply."

// The one way JSON text is read. Throws JsonReadError with the parser's
// explanation, or with jsonTooDeepMessage() for a text nested deeper than
// kMaxJsonDepth.
Json parseJson(const QByteArray &utf8);
Json parseJson(const QString &text);
// Lenient form: malformed or too deep text gives nullopt.
std::optional<Json> tryParseJson(const QString &text);
std::optional<Json> tryParseJsonUtf8(QByteArrayView utf8);

// Whether a value nests no deeper than `limit` (a scalar has depth 0, "[]"
// depth 1). Checked without recursion, so any value may be passed; walkers
// that recurse over a value built elsewhere check it first.
bool jsonDepthWithin(const Json &value, int limit = kMaxJsonDepth);
// Throws JsonReadError(jsonTooDeepMessage()) when the value is too deep.
void requireJsonDepthWithin(const Json &value);

// Compact text (indent < 0) or pretty text, non-ASCII kept as UTF-8.
QString dumpJson(const Json &value, int indent = -1);
QByteArray dumpJsonUtf8(const Json &value, int indent = -1);

// Readers over one member of an object.
//  - require*: a missing or null member and a wrong type both throw, with
//    different messages, so callers can report which happened.
//  - optional*: a missing or null member is nullopt; a wrong type throws.
//  - *Or: lenient, for answers from peers; missing, null or mistyped gives the default.
namespace json {

// The one member lookup. Both give nullptr for a missing member and for any
// value that is not an object; they differ only in what a null member is:
//  - member: null reads as absent (nullptr), as peers send null and leave keys
//    out interchangeably;
//  - memberKeepingNull: null is a value like any other (schemas, stored
//    payloads where a null member means something).
const Json *member(const Json &object, std::string_view key);
const Json *memberKeepingNull(const Json &object, std::string_view key);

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
// A text member trimmed; a wrong type throws. Missing or null: nullopt for
// the optional form, "" for the other.
std::optional<QString> optionalTrimmedString(const Json &object, std::string_view key);
QString trimmedString(const Json &object, std::string_view key);

QString stringOr(const Json &object, std::string_view key, const QString &fallback = {});
qint64 intOr(const Json &object, std::string_view key, qint64 fallback = 0);
double numberOr(const Json &object, std::string_view key, double fallback = 0.0);
bool boolOr(const Json &object, std::string_view key, bool fallback = false);

// A JSON string value as QString (the value must be a string).
QString toQString(const Json &value);

} // namespace json
} // namespace corvida
