/*
 * Reduces sessions and chapters to a canonical JSON text and hashes it with SHA-256, so that
 * differences in spacing, key order or empty values do not change the hash. A session is turned
 * into one object, cleaned by normalizeObject and written by the canonical writer. A chapter is
 * hashed from its members' sync ids and content hashes, so it changes when one of those does.
 */
#include "services/tutoring/sync_semantic_hash.h"

#include "common/canonical_json.h"
#include "common/hashing.h"
#include "common/json.h"

#include <algorithm>

namespace corvida {

namespace {

// Nulls dropped from objects and arrays, strings trimmed with empty ones
// made null, object keys in code-unit order (the canonical writer sorts them).
Json normalizeObject(const Json &value)
{
    if (value.is_object()) {
        Json object = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The null check follows the recursion, so a blank string vanishes along with its key:
            // {"a":" x ","b":" ","c":[null,1]} becomes {"a":"x","c":[1]}. Nested containers that
            // end up empty are kept.
            Json normalized = normalizeObject(it.value());
            if (!normalized.is_null()) {
                object[it.key()] = std::move(normalized);
            }
        }
        return object;
    }
    if (value.is_array()) {
        Json array = Json::array();
        for (const Json &element : value) {
            Json normalized = normalizeObject(element);
            if (!normalized.is_null()) {
                array.push_back(std::move(normalized));
            }
        }
        return array;
    }
    if (value.is_string()) {
        const QString trimmed = json::toQString(value).trimmed();
        return trimmed.isEmpty() ? Json() : Json(toStd(trimmed));
    }
    return value;
}

Json normalizeOptionalString(const std::optional<QString> &text)
{
    if (!text) {
        return Json();
    }
    const QString trimmed = text->trimmed();
    return trimmed.isEmpty() ? Json() : Json(toStd(trimmed));
}

// Compares the text by its JSON value: {"b":1, "a":2} and {"a":2,"b":1} give the same hash.
Json normalizeJsonText(const std::optional<QString> &text)
{
    const Json trimmed = normalizeOptionalString(text);
    if (trimmed.is_null()) {
        return trimmed;
    }
    const std::optional<Json> decoded = tryParseJson(json::toQString(trimmed));
    // Text that is not JSON still counts, as a plain trimmed string.
    if (!decoded) {
        return trimmed;
    }
    Json normalized = normalizeObject(*decoded);
    // An outermost {} or [] is treated like a missing text, also when it only became empty through
    // the cleaning.
    if ((normalized.is_object() || normalized.is_array()) && normalized.empty()) {
        return Json();
    }
    return normalized;
}

QByteArray compactText(const Json &value)
{
    CanonicalJsonOptions options;
    options.dropNulls = true;
    return canonicalJsonUtf8(normalizeObject(value), options);
}

Json sessionObject(const SessionSemanticContent &content)
{
    Json messages = Json::array();
    for (const SessionSemanticMessageInput &message : content.messages) {
        Json object = Json::object();
        object["role"] = toStd(message.role.trimmed());
        object["content"] = toStd(message.content.trimmed());
        object["raw_content"] = normalizeOptionalString(message.rawContent);
        object["parsed_json"] = normalizeJsonText(message.parsedJson);
        object["action"] = normalizeOptionalString(message.action);
        // A message with nothing in it becomes {} and stays in the array, so the number and order
        // of messages still affect the hash.
        messages.push_back(normalizeObject(object));
    }
    Json object = Json::object();
    object["kp_key"] = toStd(content.kpKey.trimmed());
    object["session_title"] = normalizeOptionalString(content.sessionTitle);
    object["summary_text"] = normalizeOptionalString(content.summaryText);
    object["control_state"] = normalizeJsonText(content.controlStateJson);
    object["evidence_state"] = normalizeJsonText(content.evidenceStateJson);
    object["messages"] = std::move(messages);
    return object;
}

} // namespace

// Gives the same text that hashSessionSemanticContent hashes, which helps to see why two hashes
// differ.
QString sessionSemanticText(const SessionSemanticContent &content)
{
    return QString::fromUtf8(compactText(sessionObject(content)));
}

QString hashSessionSemanticContent(const SessionSemanticContent &content)
{
    return sha256Hex(compactText(sessionObject(content)));
}

// The order of the members does not matter, because they are sorted by their encoded text before
// hashing.
QString hashSessionChapterSemanticContent(const std::vector<SessionChapterSemanticMemberInput> &members)
{
    std::vector<std::pair<QString, Json>> encoded;
    encoded.reserve(members.size());
    for (const SessionChapterSemanticMemberInput &member : members) {
        Json object = Json::object();
        object["sync_id"] = toStd(member.syncId.trimmed());
        object["content_hash"] = toStd(member.contentHash.trimmed());
        Json normalized = normalizeObject(object);
        // The text is complete before the object is moved: std::move is only a cast, and the move
        // itself happens inside emplace_back.
        encoded.emplace_back(QString::fromUtf8(compactText(normalized)), std::move(normalized));
    }
    // QString compares by UTF-16 code units.
    std::stable_sort(encoded.begin(), encoded.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    Json array = Json::array();
    for (auto &entry : encoded) {
        array.push_back(std::move(entry.second));
    }
    return sha256Hex(compactText(array));
}

} // namespace corvida
