/*
 * Gets a JSON object out of stored reply text, either by decoding a whole string or by cutting out
 * the span between its outermost braces; a source that fails leads on to the next one.
 */
#include "services/tutoring/tutor_message_json.h"

namespace corvida {

namespace {

std::optional<Json> decodeObject(const QString &text)
{
    std::optional<Json> decoded = tryParseJson(text);
    if (decoded && decoded->is_object()) {
        return decoded;
    }
    return std::nullopt;
}

} // namespace

std::optional<Json> tryDecodeJsonObject(const QString &text)
{
    // In the text ok {"a":1}. the braces stand at 3 and 9, so mid(3, 7) cuts out {"a":1}.
    const qsizetype first = text.indexOf(u'{');
    const qsizetype last = text.lastIndexOf(u'}');
    if (first < 0 || last < 0 || first >= last) {
        return std::nullopt;
    }
    return decodeObject(text.mid(first, last - first + 1));
}

std::optional<Json> extractMessageJson(const ChatMessage &message)
{
    if (message.parsedJson && !message.parsedJson->trimmed().isEmpty()) {
        if (std::optional<Json> parsed = decodeObject(*message.parsedJson)) {
            return parsed;
        }
    }
    if (message.rawContent && !message.rawContent->trimmed().isEmpty()) {
        if (std::optional<Json> raw = tryDecodeJsonObject(*message.rawContent)) {
            return raw;
        }
    }
    return tryDecodeJsonObject(message.content);
}

} // namespace corvida
