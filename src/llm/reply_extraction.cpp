/*
 * Turns a decoded provider answer or stream event into reply text, reasoning text and a reasoning
 * token count. The OpenAI-compatible reader makes separate passes for text and reasoning and
 * follows nested strings, lists and objects by recursion, while the Anthropic readers expect flat
 * typed blocks. Shapes that are not recognised add nothing. Streaming callers join the results
 * with the append functions, whose seam rules look only at the end of the buffer and the start of
 * the fragment. Nothing is kept between calls, so the caller owns the buffers.
 */
#include "llm/reply_extraction.h"

#include "common/reasoning_effort.h"

#include <cmath>

namespace corvida {

namespace {

bool isInlineWhitespace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// ASCII letters and digits only: between two Chinese characters, or after an accented letter, the
// reasoning seam gets no space.
bool isWordLike(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

QString text(const Json &value)
{
    return fromStd(value.get_ref<const std::string &>());
}

// None both for an absent key and for a value that is not a string, so callers can try the next
// key; an empty string still counts as found.
std::optional<QString> stringMember(const Json &object, const char *key)
{
    const Json *value = json::member(object, key);
    if (value && value->is_string()) {
        return text(*value);
    }
    return std::nullopt;
}

// The item's "type" trimmed and lower-cased; none when absent. A type that is
// not a string is a malformed item.
std::optional<QString> typeOf(const Json &item)
{
    const Json *type = json::member(item, "type");
    if (!type) {
        return std::nullopt;
    }
    if (!type->is_string()) {
        throw JsonReadError(QStringLiteral("Item \"type\" is not a string."));
    }
    return text(*type).trimmed().toLower();
}

// The expected type must be given in lower case, because typeOf lower-cases what it reads. An item
// without a type matches nothing.
bool typeIs(const Json &item, const char *expected)
{
    const auto type = typeOf(item);
    return type && *type == QLatin1String(expected);
}

bool typeIsReasoningLike(const Json &item)
{
    const auto type = typeOf(item);
    return type && (type->startsWith(QLatin1String("reasoning")) || type->startsWith(QLatin1String("thinking")));
}

QString finalTextValue(const Json &value);

QString joinJsonAwareFragments(const std::vector<QString> &fragments)
{
    QString joined;
    bool first = true;
    for (const QString &fragment : fragments) {
        if (fragment.isEmpty()) {
            continue;
        }
        if (first) {
            joined = fragment;
            first = false;
        } else {
            ReplyExtraction::appendJsonAwareFragmentAndReturnDelta(joined, fragment);
        }
    }
    return joined;
}

// Flattens nested content to text: an array is joined element by element, and an object gives the
// first of output_text, text and content that fits. Numbers, booleans and null give "". For
// [{"type":"thinking","text":"x"},{"type":"text","text":"Hi"}] the result is "Hi".
QString finalTextValue(const Json &value)
{
    if (value.is_string()) {
        return text(value);
    }
    if (value.is_array()) {
        std::vector<QString> parts;
        parts.reserve(value.size());
        for (const Json &element : value) {
            parts.push_back(finalTextValue(element));
        }
        return joinJsonAwareFragments(parts);
    }
    if (value.is_object()) {
        // This test comes before the text keys because a reasoning block may hold its thoughts
        // under "text" too, and they would otherwise end up in the reply.
        if (typeIsReasoningLike(value)) {
            return QString();
        }
        if (auto outputText = stringMember(value, "output_text")) {
            return *outputText;
        }
        if (auto plain = stringMember(value, "text")) {
            return *plain;
        }
        if (const Json *content = json::member(value, "content")) {
            return finalTextValue(*content);
        }
    }
    return QString();
}

// The choice's "message", else its "delta", else the choice itself.
const Json &messageOfChoice(const Json &choice)
{
    if (const Json *message = json::member(choice, "message")) {
        return *message;
    }
    if (const Json *delta = json::member(choice, "delta")) {
        return *delta;
    }
    return choice;
}

// Tries a non-blank top-level output_text, then the output items, then the choices, and stops at
// the first that gives text. The sources are not merged, so a reply repeated in two of them is not
// given twice.
std::optional<QString> openAiCompatibleText(const Json &answer)
{
    if (auto outputText = stringMember(answer, "output_text"); outputText && !outputText->trimmed().isEmpty()) {
        return *outputText;
    }
    if (const Json *output = json::member(answer, "output"); output && output->is_array()) {
        QString joined;
        for (const Json &item : *output) {
            if (item.is_object() && !typeIs(item, "reasoning")) {
                joined += finalTextValue(item);
            }
        }
        if (!joined.isEmpty()) {
            return joined;
        }
    }
    if (const Json *choices = json::member(answer, "choices"); choices && choices->is_array()) {
        QString joined;
        for (const Json &choice : *choices) {
            if (!choice.is_object()) {
                continue;
            }
            const Json &message = messageOfChoice(choice);
            if (!message.is_object()) {
                continue;
            }
            if (const Json *content = json::member(message, "content")) {
                joined += finalTextValue(*content);
            }
            if (auto plain = stringMember(message, "text")) {
                joined += *plain;
            }
            // When the choice stands in for its own message, its text was already added just
            // above; comparing addresses keeps it from being added a second time.
            if (&message != &choice) {
                if (auto own = stringMember(choice, "text")) {
                    joined += *own;
                }
            }
        }
        if (!joined.isEmpty()) {
            return joined;
        }
    }
    return std::nullopt;
}

// Joins list elements by the natural-language rule.
// {"type":"reasoning","summary":[{"text":"A"},{"text":"B"}]} goes through "summary" to the list,
// reads "text" from each element and gives "A B".
QString reasoningValue(const Json &value)
{
    if (value.is_string()) {
        return text(value);
    }
    if (value.is_array()) {
        QString joined;
        for (const Json &element : value) {
            ReplyExtraction::appendReasoningFragment(joined, reasoningValue(element));
        }
        return joined;
    }
    if (value.is_object()) {
        // A typed reasoning item is asked for "thinking" and then "summary" before the general
        // order below, which would put its "text" first.
        if (typeIsReasoningLike(value)) {
            const Json *inner = json::member(value, "thinking");
            if (!inner) {
                inner = json::member(value, "summary");
            }
            if (inner) {
                return reasoningValue(*inner);
            }
        }
        // The first key present settles the result even if it yields ""; later keys are not tried.
        for (const char *key : {"text", "summary", "thinking", "content"}) {
            if (const Json *inner = json::member(value, key)) {
                return reasoningValue(*inner);
            }
        }
    }
    return QString();
}

// "reasoning_details" when it gives text, else "reasoning" likewise.
std::optional<QString> preferredOpenAiReasoning(const Json &object)
{
    for (const char *key : {"reasoning_details", "reasoning"}) {
        if (const Json *value = json::member(object, key)) {
            // An empty result counts as not found, so an object with an empty reasoning_details
            // list can still give its "reasoning".
            QString found = reasoningValue(*value);
            if (!found.isEmpty()) {
                return found;
            }
        }
    }
    return std::nullopt;
}

// Unlike the reply text, output and choices are both read into one buffer. Within a choice the
// message's details or reasoning come first, then the choice's own, then the message's
// reasoning_content. Just one is used, so thoughts sent under two names are not doubled.
std::optional<QString> openAiCompatibleReasoning(const Json &answer)
{
    QString buffer;
    if (const Json *output = json::member(answer, "output"); output && output->is_array()) {
        for (const Json &item : *output) {
            if (item.is_object() && typeIs(item, "reasoning")) {
                ReplyExtraction::appendReasoningFragment(buffer, reasoningValue(item));
            }
        }
    }
    if (const Json *choices = json::member(answer, "choices"); choices && choices->is_array()) {
        for (const Json &choice : *choices) {
            if (!choice.is_object()) {
                continue;
            }
            const Json &message = messageOfChoice(choice);
            if (!message.is_object()) {
                continue;
            }
            std::optional<QString> found = preferredOpenAiReasoning(message);
            if (!found) {
                found = preferredOpenAiReasoning(choice);
            }
            if (!found) {
                found = stringMember(message, "reasoning_content");
            }
            if (found) {
                ReplyExtraction::appendReasoningFragment(buffer, *found);
            }
        }
    }
    if (buffer.isEmpty()) {
        return std::nullopt;
    }
    return buffer;
}

// Looks at usage.reasoning_tokens first, then at the same key in output_tokens_details and
// completion_tokens_details. The first usable number wins, and 0 is usable; a missing, non-numeric
// or non-finite value passes the turn to the next.
std::optional<qint64> reasoningTokens(const Json &answer)
{
    const Json *usage = json::member(answer, "usage");
    if (!usage || !usage->is_object()) {
        return std::nullopt;
    }
    std::vector<const Json *> candidates{json::member(*usage, "reasoning_tokens")};
    for (const char *details : {"output_tokens_details", "completion_tokens_details"}) {
        const Json *object = json::member(*usage, details);
        candidates.push_back(object && object->is_object() ? json::member(*object, "reasoning_tokens") : nullptr);
    }
    for (const Json *candidate : candidates) {
        if (!candidate || !candidate->is_number()) {
            continue;
        }
        if (candidate->is_number_integer()) {
            return candidate->get<qint64>();
        }
        const double number = candidate->get<double>();
        if (std::isfinite(number)) {
            // Fractions are cut toward zero, so 12.9 is reported as 12.
            return static_cast<qint64>(std::trunc(number));
        }
    }
    return std::nullopt;
}

std::optional<QString> nonEmpty(QString value)
{
    if (value.isEmpty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// Stops at anything but a space or tab, so line breaks at a seam are neither counted nor dropped:
// "a", a line break and two spaces give 2.
qsizetype ReplyExtraction::trailingInlineWhitespaceCount(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = text.size() - 1; i >= 0 && isInlineWhitespace(text.at(i)); --i) {
        ++count;
    }
    return count;
}

qsizetype ReplyExtraction::leadingInlineWhitespaceCount(const QString &text)
{
    qsizetype count = 0;
    while (count < text.size() && isInlineWhitespace(text.at(count))) {
        ++count;
    }
    return count;
}

// The joined text keeps the longer of the two runs of white space: with 2 trailing and 3 leading
// characters, 2 are dropped from the fragment and 1 is left, which makes 3 in all. If either side
// has none, the fragment is returned whole.
QString ReplyExtraction::normalizeJsonFragmentSeam(const QString &textSoFar, const QString &fragment)
{
    if (textSoFar.isEmpty() || fragment.isEmpty()) {
        return fragment;
    }
    const qsizetype trailing = trailingInlineWhitespaceCount(textSoFar);
    const qsizetype leading = leadingInlineWhitespaceCount(fragment);
    if (trailing > 0 && leading > 0) {
        return fragment.mid(std::min(trailing, leading));
    }
    return fragment;
}

// "Hello" then "world" is appended as " world", while "Hello," then "world" is left alone, since a
// comma is not word-like. An empty side means there is no seam to mend.
QString ReplyExtraction::normalizeNaturalLanguageFragmentSeam(const QString &textSoFar, const QString &fragment)
{
    if (textSoFar.isEmpty() || fragment.isEmpty()) {
        return fragment;
    }
    // Doubled white space at the seam is dropped as for JSON fragments; the
    // rules below only apply when the seam had none to drop.
    const QString deduplicated = normalizeJsonFragmentSeam(textSoFar, fragment);
    // A changed length means white space was cut. The shortened fragment has to be returned here,
    // as the returns below start from the uncut one.
    if (deduplicated.size() != fragment.size()) {
        return deduplicated;
    }
    const QChar last = textSoFar.back();
    const QChar first = fragment.front();
    if (last.isSpace() || first.isSpace()) {
        return fragment;
    }
    if (isWordLike(last) && isWordLike(first)) {
        return QLatin1Char(' ') + fragment;
    }
    return fragment;
}

// A caller that forwards each returned piece sends out exactly what the buffer gained. The piece
// is also "" when the fragment was only white space already present: "a " followed by " " adds
// nothing.
QString ReplyExtraction::appendJsonAwareFragmentAndReturnDelta(QString &buffer, const QString &fragment)
{
    if (fragment.isEmpty()) {
        return QString();
    }
    QString piece = normalizeJsonFragmentSeam(buffer, fragment);
    buffer += piece;
    return piece;
}

void ReplyExtraction::appendReasoningFragment(QString &buffer, const QString &fragment)
{
    if (fragment.isEmpty()) {
        return;
    }
    if (buffer.isEmpty()) {
        buffer = fragment;
        return;
    }
    buffer += normalizeNaturalLanguageFragmentSeam(buffer, fragment);
}

LlmPreparedResponse ReplyExtraction::extractResponse(const Json &answer, const LlmProvider &provider)
{
    return provider.apiFormat == LlmApiFormat::anthropicMessages ? extractAnthropic(answer)
                                                                   : extractOpenAiCompatible(answer);
}

QString ReplyExtraction::encodeReasoningLog(const QString &model, const LlmProvider &provider,
                                            const std::optional<QString> &effort,
                                            const std::optional<QString> &reasoningText,
                                            std::optional<qint64> reasoningTokens)
{
    Json entry = Json::object();
    entry["provider_id"] = toStd(provider.id);
    entry["model"] = toStd(model);
    entry["reasoning_effort"] = toStd(ReasoningEffort::normalize(effort));
    // Blankness is judged on the trimmed text, but the text is logged untrimmed. A default-built
    // Json is null, so the key stays in the entry.
    entry["reasoning_text"] = reasoningText && !reasoningText->trimmed().isEmpty() ? Json(toStd(*reasoningText)) : Json();
    entry["reasoning_tokens"] = reasoningTokens ? Json(*reasoningTokens) : Json();
    return dumpJson(entry);
}

LlmPreparedResponse ReplyExtraction::extractOpenAiCompatible(const Json &answer)
{
    LlmPreparedResponse response;
    response.text = openAiCompatibleText(answer).value_or(QString());
    response.reasoningText = openAiCompatibleReasoning(answer);
    response.reasoningTokens = reasoningTokens(answer);
    return response;
}

// Blocks are read in order into two buffers: text is joined directly, thinking by the
// natural-language rule. Blocks of other types add nothing.
LlmPreparedResponse ReplyExtraction::extractAnthropic(const Json &answer)
{
    LlmPreparedResponse response;
    QString replyText;
    QString reasoning;
    if (const Json *content = json::member(answer, "content"); content && content->is_array()) {
        for (const Json &block : *content) {
            if (!block.is_object()) {
                continue;
            }
            if (typeIs(block, "text")) {
                if (auto value = stringMember(block, "text")) {
                    replyText += *value;
                }
            } else if (typeIs(block, "thinking")) {
                const Json *value = json::member(block, "thinking");
                if (!value) {
                    value = json::member(block, "text");
                }
                if (value && value->is_string()) {
                    appendReasoningFragment(reasoning, text(*value));
                }
            }
        }
    }
    response.text = replyText;
    response.reasoningText = nonEmpty(reasoning);
    response.reasoningTokens = reasoningTokens(answer);
    return response;
}

// Reads one event without joining anything; the caller appends the result to its own buffers. At
// most one of text and reasoning is filled, and the token count stays none. A content_block of
// another type does not end the search: the delta is still looked at.
LlmPreparedResponse ReplyExtraction::extractAnthropicEvent(const Json &event)
{
    LlmPreparedResponse response;
    if (const Json *block = json::member(event, "content_block"); block && block->is_object()) {
        if (typeIs(*block, "text")) {
            response.text = stringMember(*block, "text").value_or(QString());
            return response;
        }
        if (typeIs(*block, "thinking")) {
            response.reasoningText = stringMember(*block, "thinking").value_or(QString());
            return response;
        }
    }
    if (const Json *delta = json::member(event, "delta"); delta && delta->is_object()) {
        if (typeIs(*delta, "text_delta")) {
            response.text = stringMember(*delta, "text").value_or(QString());
            return response;
        }
        if (typeIs(*delta, "thinking_delta")) {
            response.reasoningText = stringMember(*delta, "thinking").value_or(QString());
            return response;
        }
    }
    return response;
}

} // namespace corvida
