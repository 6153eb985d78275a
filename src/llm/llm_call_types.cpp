/*
 * Turns the call mode into its text and back; the three texts round-trip, while "live" or an empty
 * string falls through to LiveRecord with no error.
 */
#include "llm/llm_call_types.h"

namespace corvida {

LlmMode llmModeFromText(const QString &text)
{
    if (text == QLatin1String("REPLAY")) {
        return LlmMode::Replay;
    }
    if (text == QLatin1String("LIVE")) {
        return LlmMode::Live;
    }
    return LlmMode::LiveRecord;
}

QString llmModeText(LlmMode mode)
{
    switch (mode) {
    case LlmMode::Replay:
        return QStringLiteral("REPLAY");
    case LlmMode::Live:
        return QStringLiteral("LIVE");
    case LlmMode::LiveRecord:
        break;
    }
    return QStringLiteral("LIVE_RECORD");
}

} // namespace corvida
