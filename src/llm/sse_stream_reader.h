#pragma once

#include "llm/llm_call_types.h"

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
// that follow (an empty line clears it) until "message_stop". Comments, other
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
    bool handleLine(const QString &line);
    bool handleOpenAiLine(const QString &line);
    bool handleAnthropicLine(const QString &line);
    void takeDelta(const LlmPreparedResponse &delta);

    Format m_format;
    ChunkHandler m_onChunk;
    Utf8StreamDecoder m_decoder;
    QString m_pending;
    QString m_eventName;
    QString m_text;
    QString m_reasoning;
    std::optional<qint64> m_reasoningTokens;
    bool m_finished = false;
};

} // namespace corvida
