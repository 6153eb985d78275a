#include "llm/sse_stream_reader.h"

#include "common/json.h"
#include "llm/llm_errors.h"
#include "llm/reply_extraction.h"

namespace corvida {

QString Utf8StreamDecoder::decode(QByteArrayView bytes)
{
    QString text = m_decoder.decode(bytes);
    if (m_decoder.hasError()) {
        throw LlmDecodeError(QStringLiteral("Response body is not valid UTF-8."));
    }
    return text;
}

SseStreamReader::SseStreamReader(Format format, ChunkHandler onChunk)
    : m_format(format), m_onChunk(std::move(onChunk))
{
}

bool SseStreamReader::feed(QByteArrayView bytes)
{
    if (m_finished) {
        return true;
    }
    m_pending += m_decoder.decode(bytes);
    qsizetype start = 0;
    for (;;) {
        const qsizetype newline = m_pending.indexOf(QLatin1Char('\n'), start);
        if (newline < 0) {
            break;
        }
        const QString line = m_pending.mid(start, newline - start);
        start = newline + 1;
        if (handleLine(line)) {
            m_finished = true;
            m_pending.clear();
            return true;
        }
    }
    m_pending.remove(0, start);
    return false;
}

LlmPreparedResponse SseStreamReader::response() const
{
    LlmPreparedResponse response;
    response.text = m_text;
    if (!m_reasoning.isEmpty()) {
        response.reasoningText = m_reasoning;
    }
    response.reasoningTokens = m_reasoningTokens;
    return response;
}

bool SseStreamReader::handleLine(const QString &line)
{
    // One bad event must not end a reply that is otherwise arriving fine.
    try {
        return m_format == Format::Anthropic ? handleAnthropicLine(line) : handleOpenAiLine(line);
    } catch (const std::exception &) {
        return false;
    }
}

namespace {

const QLatin1String kDataField("data:");
const QLatin1String kEventField("event:");
const QLatin1String kDone("[DONE]");

std::optional<Json> objectPayload(const QString &payload)
{
    std::optional<Json> value = tryParseJson(payload);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return value;
}

QString trimmedEnd(const QString &line)
{
    qsizetype end = line.size();
    while (end > 0 && line.at(end - 1).isSpace()) {
        --end;
    }
    return line.left(end);
}

} // namespace

bool SseStreamReader::handleOpenAiLine(const QString &rawLine)
{
    const QString line = rawLine.trimmed();
    if (line.isEmpty() || !line.startsWith(kDataField)) {
        return false;
    }
    const QString payload = line.mid(kDataField.size()).trimmed();
    if (payload == kDone) {
        return true;
    }
    const std::optional<Json> object = objectPayload(payload);
    if (!object) {
        return false;
    }
    takeDelta(ReplyExtraction::extractOpenAiCompatible(*object));
    return false;
}

bool SseStreamReader::handleAnthropicLine(const QString &rawLine)
{
    const QString line = trimmedEnd(rawLine);
    if (line.isEmpty()) {
        m_eventName.clear();
        return false;
    }
    if (line.startsWith(kEventField)) {
        m_eventName = line.mid(kEventField.size()).trimmed();
        return false;
    }
    if (!line.startsWith(kDataField)) {
        return false;
    }
    const QString payload = line.mid(kDataField.size()).trimmed();
    if (payload == kDone) {
        return true;
    }
    const std::optional<Json> object = objectPayload(payload);
    if (!object) {
        return false;
    }
    if (m_eventName == QLatin1String("content_block_start") || m_eventName == QLatin1String("content_block_delta")) {
        takeDelta(ReplyExtraction::extractAnthropicEvent(*object));
        return false;
    }
    return m_eventName == QLatin1String("message_stop");
}

void SseStreamReader::takeDelta(const LlmPreparedResponse &delta)
{
    if (!delta.text.isEmpty()) {
        const QString piece = ReplyExtraction::appendJsonAwareFragmentAndReturnDelta(m_text, delta.text);
        if (!piece.isEmpty() && m_onChunk) {
            m_onChunk(piece);
        }
    }
    if (delta.reasoningText && !delta.reasoningText->isEmpty()) {
        ReplyExtraction::appendReasoningFragment(m_reasoning, *delta.reasoningText);
    }
    if (delta.reasoningTokens) {
        m_reasoningTokens = delta.reasoningTokens;
    }
}

} // namespace corvida
