/*
 * Joins a call's values into one text and hashes it; a change of their order or separator would
 * change the hash of every call.
 */
#include "llm/llm_hash.h"

#include "common/hashing.h"

namespace corvida {

QString LlmHash::compute(const LlmHashInput &input)
{
    const QChar separator = QLatin1Char('|');
    QString text;
    // Five separators follow the five values.
    text.reserve(input.baseUrl.size() + input.model.size() + input.reasoningEffort.size() + input.promptName.size()
                 + input.renderedPrompt.size() + 5);
    for (const QString *part : {&input.baseUrl, &input.model, &input.reasoningEffort, &input.promptName,
                                &input.renderedPrompt}) {
        text += *part;
        text += separator;
    }
    return sha256Hex(text);
}

} // namespace corvida
