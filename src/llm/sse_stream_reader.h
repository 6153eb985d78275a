#pragma once

#include "common/utf8.h"
#include "llm/llm_call_types.h"

#include <QByteArray>

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

#include <functional>

namespace corvida {

// Decodes UTF-8 that arrives in arbitrary pieces: a character split between
// two pieces comes out whole with the second. A malformed sequence throws
// LlmDecodeError.
class Utf8StreamDecoder {
public:
    QString decode(QByteArrayView bytes);

private:
    QStringDecoder m_decoder{QStringDecoder::Utf8};
};

// Reads a provider's streamed chat reply (a text event stream) piece by piece
// as it arrives and accumulates the reply text, the reasoning text and the
// reasoning token count.
//
// OpenAI-compatible: trimmed "data:" lines, each one JSON chunk, until
// "data: [DONE]". Anthropic: "event:" names the event of the "data:" lines
// that follow (an empty line clears it) until "message_stop", or until an
// "error" event, whose message the response carries as its streamError.
// Comments, other
// fields and events, and lines whose JSON is broken are skipped; a line not
// ended by "\n" when the body ends is never handled.
class SseStreamReader {
public:
    enum class Format { OpenAiCompatible, Anthropic };
    using ChunkHandler = std::function<void(const QString &piece)>;

    SseStreamReader(Format format, ChunkHandler onChunk);

    // Handles one received piece of the body. Returns true once the stream
    // has ended; later pieces must not be fed. Throws LlmDecodeError.
    bool feed(QByteArrayView bytes);

    bool isFinished() const { return m_finished; }
    // The reply so far; reasoningText is none when no reasoning arrived.
    LlmPreparedResponse response() const;

private:
    // Lines are handled as UTF-8 bytes; only reply text is decoded.
    // Handles the whole lines of `buffer`; `consumed` ends after the last
    // one handled. True once the stream has ended.
    bool handleLines(QByteArrayView buffer, qsizetype &consumed);
    bool handleLine(QByteArrayView line);
    bool handleOpenAiLine(QByteArrayView line);
    bool handleAnthropicLine(QByteArrayView line);
    void takeDelta(const LlmPreparedResponse &delta);

    Format m_format;
    ChunkHandler m_onChunk;
    Utf8StreamValidator m_validator;
    bool m_atStart = true; // a byte-order mark there is dropped
    QByteArray m_pending;   // the start of a line not yet ended
    QByteArray m_eventName;
    QString m_text;
    QString m_reasoning;
    std::optional<qint64> m_reasoningTokens;
    std::optional<QString> m_streamError;
    bool m_finished = false;
};

} // namespace corvida
