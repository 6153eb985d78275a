/*
 * Reads a server-sent event stream piece by piece and builds up one reply. feed checks the bytes,
 * cuts them into lines and passes each to the handler of the chosen format, which decodes the
 * payload and hands the extracted delta to takeDelta. There the text and reasoning buffers grow
 * and new text goes to the chunk handler. An unended line is kept between calls, so pieces must be
 * fed in the order they arrive. response gives what has been gathered so far.
 */
#include "llm/sse_stream_reader.h"

#include "common/json.h"
#include "llm/llm_errors.h"
#include "llm/reply_extraction.h"

namespace corvida {

// The error is checked before the text is returned, so no text from a bad piece gets out.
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

// Returns true once the stream has ended, and ignores any later piece. Invalid UTF-8 throws out of
// here, unlike an error within one line, which handleLine swallows.
bool SseStreamReader::feed(QByteArrayView bytes)
{
    if (m_finished) {
        return true;
    }
    if (!m_validator.check(bytes)) {
        throw LlmDecodeError(QStringLiteral("Response body is not valid UTF-8."));
    }
    if (m_atStart) {
        // A byte-order mark may come split over pieces: wait until it is whole or ruled out.
        static constexpr QByteArrayView kBom("\xEF\xBB\xBF");
        m_pending.append(bytes);
        if (m_pending.size() < kBom.size() && kBom.startsWith(m_pending)) {
            return false;
        }
        m_atStart = false;
        if (m_pending.startsWith(kBom)) {
            m_pending.remove(0, kBom.size());
        }
        // The piece was copied whole into m_pending, so it is emptied here to keep its lines from
        // being handled twice.
        bytes = {};
    }
    qsizetype consumed = 0;
    if (!m_pending.isEmpty()) {
        // The kept start of a line, ended by the piece's first line end.
        const qsizetype newline = bytes.indexOf('\n');
        // With "data: [DO" kept and "NE]", a line end and "x" arriving, taken is 4: the kept line
        // is completed and handled first, and "x" stays in the piece.
        const qsizetype taken = newline < 0 ? bytes.size() : newline + 1;
        m_pending.append(bytes.first(taken));
        bytes = bytes.sliced(taken);
        const QByteArray pending = std::exchange(m_pending, {});
        if (handleLines(pending, consumed)) {
            return true;
        }
        if (consumed < pending.size()) {
            m_pending = pending.sliced(consumed); // the piece is used up
            return false;
        }
    }
    // Lines are cut out of the piece itself; only an unended line is kept.
    if (handleLines(bytes, consumed)) {
        return true;
    }
    // Copied because the view's bytes belong to the caller.
    m_pending = bytes.sliced(consumed).toByteArray();
    return false;
}

// On a false return, consumed is the offset just past the last line end, where the unended rest
// begins. A line is handled only once its line end has arrived.
bool SseStreamReader::handleLines(QByteArrayView buffer, qsizetype &consumed)
{
    consumed = 0;
    for (;;) {
        const qsizetype newline = buffer.indexOf('\n', consumed);
        if (newline < 0) {
            return false;
        }
        const QByteArrayView line = buffer.sliced(consumed, newline - consumed);
        consumed = newline + 1;
        if (handleLine(line)) {
            m_finished = true;
            m_pending.clear();
            return true;
        }
    }
}

LlmPreparedResponse SseStreamReader::response() const
{
    LlmPreparedResponse response;
    response.text = m_text;
    if (!m_reasoning.isEmpty()) {
        response.reasoningText = m_reasoning;
    }
    response.reasoningTokens = m_reasoningTokens;
    response.streamError = m_streamError;
    return response;
}

// True means the line ends the stream. A line that throws counts as an ordinary one, and the chunk
// handler runs inside this try as well.
bool SseStreamReader::handleLine(QByteArrayView line)
{
    // One bad event must not end a reply that is otherwise arriving fine.
    try {
        return m_format == Format::Anthropic ? handleAnthropicLine(line) : handleOpenAiLine(line);
    } catch (const std::exception &) {
        return false;
    }
}

namespace {

constexpr QByteArrayView kDataField("data:");
constexpr QByteArrayView kEventField("event:");
constexpr QByteArrayView kDone("[DONE]");

std::optional<Json> objectPayload(QByteArrayView payload)
{
    std::optional<Json> value = tryParseJsonUtf8(payload);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return value;
}

// "Stream error: <message> (<type>)" from {"type": "error", "error":
// {"type": ..., "message": ...}}; the payload itself when it has no message.
QString anthropicErrorText(const Json &object, QByteArrayView payload)
{
    // Without an "error" object the message is looked for at the top level, so {"message":"Busy"}
    // gives "Stream error: Busy". contains must come first, because the const operator[] may not
    // be given a missing key.
    const Json *error = object.contains("error") && object["error"].is_object() ? &object["error"] : &object;
    const auto text = [error](const char *key) {
        const auto found = error->find(key);
        return found != error->end() && found->is_string() ? fromStd(found->get<std::string>()) : QString();
    };
    const QString message = text("message");
    if (message.isEmpty()) {
        return QStringLiteral("Stream error: ") + QString::fromUtf8(payload);
    }
    const QString type = text("type");
    return QStringLiteral("Stream error: ") + message
        + (type.isEmpty() ? QString() : QStringLiteral(" (") + type + QLatin1Char(')'));
}

} // namespace

// Each data line must hold a whole JSON object; other lines and payloads are passed over, and
// [DONE] ends the stream.
bool SseStreamReader::handleOpenAiLine(QByteArrayView rawLine)
{
    const QByteArrayView line = trimmedUtf8(rawLine);
    if (line.isEmpty() || !line.startsWith(kDataField)) {
        return false;
    }
    const QByteArrayView payload = trimmedUtf8(line.sliced(kDataField.size()));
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

// The name from an event line governs the data lines after it until a blank line clears it.
// message_stop therefore ends the stream only when its data line arrives with a JSON object.
bool SseStreamReader::handleAnthropicLine(QByteArrayView rawLine)
{
    const QByteArrayView line = trimmedUtf8End(rawLine);
    if (line.isEmpty()) {
        m_eventName.clear();
        return false;
    }
    if (line.startsWith(kEventField)) {
        m_eventName = trimmedUtf8(line.sliced(kEventField.size())).toByteArray();
        return false;
    }
    if (!line.startsWith(kDataField)) {
        return false;
    }
    const QByteArrayView payload = trimmedUtf8(line.sliced(kDataField.size()));
    if (payload == kDone) {
        return true;
    }
    const std::optional<Json> object = objectPayload(payload);
    // Tested before the object check, since an error payload that is not JSON must still end the
    // stream; the empty object then makes the raw payload the message.
    if (m_eventName == "error") {
        // The provider ends the stream here, whatever shape its message has.
        m_streamError = anthropicErrorText(object.value_or(Json::object()), payload);
        return true;
    }
    if (!object) {
        return false;
    }
    if (m_eventName == "content_block_start" || m_eventName == "content_block_delta") {
        takeDelta(ReplyExtraction::extractAnthropicEvent(*object));
        return false;
    }
    return m_eventName == "message_stop";
}

// The chunk handler gets the piece left by the seam rule, not the raw fragment, so the pieces put
// end to end equal m_text.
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
        // A later count replaces the earlier one and is not added to it: 10 followed by 25 gives
        // 25.
        m_reasoningTokens = delta.reasoningTokens;
    }
}

} // namespace corvida
