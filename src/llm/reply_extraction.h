#pragma once

#include "common/json.h"
#include "llm/llm_call_types.h"
#include "llm/llm_provider.h"

#include <QString>

#include <optional>

namespace corvida {

// Reads reply text, reasoning and the reasoning token count out of provider
// answers and stream events, and joins streamed fragments. The request side
// of reasoning (effort fields in the body) lives in LlmReasoningSupport.
//
// Every function is pure. An item whose "type" is present but not a string
// makes an extraction throw JsonReadError; stream readers skip such events.
class ReplyExtraction {
public:
    // A whole answer, read by the provider's wire format.
    static LlmPreparedResponse extractResponse(const Json &answer, const LlmProvider &provider);
    // A whole answer or stream chunk of the OpenAI-compatible family
    // ("choices" with "message"/"delta", "output_text", "output").
    static LlmPreparedResponse extractOpenAiCompatible(const Json &answer);
    // A whole Anthropic messages answer ("content" blocks).
    static LlmPreparedResponse extractAnthropic(const Json &answer);
    // One Anthropic stream event ("content_block" or "delta"); the
    // reasoning is "" rather than none when a thinking block carries nothing.
    static LlmPreparedResponse extractAnthropicEvent(const Json &event);

    // Appends a reply fragment with the JSON seam rule and returns the piece
    // actually appended ("" for an empty fragment).
    static QString appendJsonAwareFragmentAndReturnDelta(QString &buffer, const QString &fragment);
    // Appends a reasoning fragment with the natural-language seam rule.
    static void appendReasoningFragment(QString &buffer, const QString &fragment);

    // The fragment as it is to be appended after textSoFar: overlapping
    // inline white space at the seam is dropped from the fragment.
    static QString normalizeJsonFragmentSeam(const QString &textSoFar, const QString &fragment);
    // As above, and a space is put between two word-like characters.
    static QString normalizeNaturalLanguageFragmentSeam(const QString &textSoFar, const QString &fragment);

    // The reasoning summary of one call for the LLM log: compact JSON with
    // "provider_id", "model", "reasoning_effort" (normalised),
    // "reasoning_text" (null when blank) and "reasoning_tokens".
    static QString encodeReasoningLog(const QString &model, const LlmProvider &provider,
                                      const std::optional<QString> &effort,
                                      const std::optional<QString> &reasoningText,
                                      std::optional<qint64> reasoningTokens);

    static qsizetype trailingInlineWhitespaceCount(const QString &text);
    static qsizetype leadingInlineWhitespaceCount(const QString &text);
};

} // namespace corvida
