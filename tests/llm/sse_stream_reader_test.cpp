/*
 * Feeds hand-written server-sent event bytes to the reader in its two wire formats and checks both
 * ways out: the text pieces passed to the callback while bytes arrive, and the response gathered
 * so far. feed answers true once the stream has reached its own end and false while more may
 * follow; bytes that are not UTF-8 make it throw LlmDecodeError. The reader carries half-received
 * lines and characters from one feed to the next, so a separate stream needs a new Collected.
 */
#include "llm/llm_errors.h"
#include "llm/sse_stream_reader.h"

#include <QStringList>

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// The callback captures this, so a Collected has to stay where it was built: a copy or move would
// leave the reader appending to the chunks of the old object.
struct Collected {
    QStringList chunks;
    // Declared after chunks on purpose: members are built in this order and destroyed in reverse,
    // so the list exists for as long as the reader can call back into it.
    SseStreamReader reader;

    explicit Collected(SseStreamReader::Format format)
        : reader(format, [this](const QString &piece) { chunks << piece; })
    {
    }
};

} // namespace

TEST(SseStreamReader, OpenAiDataLinesUntilDone)
{
    Collected c(SseStreamReader::Format::OpenAiCompatible);
    // The lines differ in how they may be written: CRLF or LF ends, leading spaces before the
    // field name, no space after the colon. Comment and event lines, broken JSON and a JSON array
    // are passed over without ending the stream.
    const QByteArray body = ": keep-alive comment\n"
                            "event: message\n"
                            "\n"
                            "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n"
                            "data: {broken json\n"
                            "data: [1,2]\n"
                            "   data: {\"choices\":[{\"delta\":{\"content\":\"lo\",\"reasoning_content\":\"a\"}}]}  \n"
                            "data:{\"choices\":[{\"delta\":{\"reasoning_content\":\"b\"}}],\"usage\":{\"reasoning_tokens\":3}}\n"
                            "data: [DONE]\n"
                            "data: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n";
    // True comes from [DONE]; the content line behind it in the same piece is no longer read, so
    // "after" shows up in neither the chunks nor the text.
    EXPECT_TRUE(c.reader.feed(body));
    // Two chunks for three usable deltas: reasoning text does not go to the callback, so the delta
    // holding just "b" adds none.
    EXPECT_EQ(c.chunks, (QStringList{QStringLiteral("Hel"), QStringLiteral("lo")}));
    const LlmPreparedResponse response = c.reader.response();
    EXPECT_EQ(response.text, QStringLiteral("Hello"));
    // Reasoning pieces are joined with a space, "a" and "b" giving "a b", whereas content pieces
    // are put together directly, "Hel" and "lo" giving "Hello".
    EXPECT_EQ(response.reasoningText, QStringLiteral("a b"));
    EXPECT_EQ(response.reasoningTokens, 3);
}

TEST(SseStreamReader, SeamDropsOverlappingSpacesAndUnterminatedLastLineIsLost)
{
    Collected c(SseStreamReader::Format::OpenAiCompatible);
    // The first piece ends in two spaces and the second starts with three. The two that overlap
    // are cut from the second, leaving " b", so the joined text has three spaces, not five. The
    // third line has no line end and is therefore not processed, and without [DONE] the result is
    // false.
    EXPECT_FALSE(c.reader.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a  \"}}]}\n"
                               "data: {\"choices\":[{\"delta\":{\"content\":\"   b\"}}]}\n"
                               "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}"));
    EXPECT_EQ(c.reader.response().text, QStringLiteral("a   b"));
    // The callback gets the second piece already shortened, so joining the chunks gives the same
    // text as the response.
    EXPECT_EQ(c.chunks, (QStringList{QStringLiteral("a  "), QStringLiteral(" b")}));
}

TEST(SseStreamReader, CharactersSplitAcrossPiecesArriveWhole)
{
    Collected c(SseStreamReader::Format::OpenAiCompatible);
    // "é" (C3 A9) and "😀" (F0 9F 98 80) cut inside their byte sequences, and
    // a line cut in the middle.
    const QByteArray body = "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}}]}\n";
    // The cuts fall between C3 and A9, between 9F and 98, and just before the final line feed,
    // which makes four pieces with the last one a single byte.
    const qsizetype cuts[] = {body.indexOf('\xC3') + 1, body.indexOf('\xF0') + 2, body.size() - 1};
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        EXPECT_FALSE(c.reader.feed(QByteArrayView(body).sliced(from, cut - from)));
        from = cut;
    }
    // Nothing may be delivered yet, although the whole JSON has arrived: a line counts only when
    // its line feed does.
    EXPECT_TRUE(c.chunks.isEmpty());
    c.reader.feed(QByteArrayView(body).sliced(from));
    EXPECT_EQ(c.chunks, QStringList{QString::fromUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80")});
}

TEST(SseStreamReader, MalformedUtf8FailsTheStream)
{
    Collected c(SseStreamReader::Format::OpenAiCompatible);
    // FF cannot occur in UTF-8. Unlike broken JSON, which costs just its own line, undecodable
    // bytes fail the whole feed.
    EXPECT_THROW(c.reader.feed("data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}\n"), LlmDecodeError);
    Collected overlong(SseStreamReader::Format::OpenAiCompatible);
    // C0 AF is a two-byte spelling of "/", which UTF-8 forbids because one byte is enough. The
    // data is not JSON either, so the exception shows that decoding fails before the line's
    // content is judged.
    EXPECT_THROW(overlong.reader.feed("data: \xC0\xAF\n"), LlmDecodeError);
}

TEST(SseStreamReader, AnthropicEventsUntilMessageStop)
{
    Collected c(SseStreamReader::Format::Anthropic);
    // Text inside message_start is not taken, and a thinking delta goes to the reasoning. One
    // event name covers both data lines below it, giving "Hel" and "lo", until a blank line clears
    // it; the "no event" delta therefore has no name to go by and is skipped.
    const QByteArray body = "event: message_start\n"
                            "data: {\"type\":\"message_start\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"no\"}]}}\n"
                            "\n"
                            "event: ping\n"
                            "data: {\"type\":\"ping\"}\n"
                            "\n"
                            "event: content_block_start\n"
                            "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n"
                            "\n"
                            "event: content_block_delta\n"
                            "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"plan\"}}\n"
                            "\n"
                            "event: content_block_delta\n"
                            "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n"
                            "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\r\n"
                            "\n"
                            "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"no event\"}}\n"
                            "event: message_stop\n"
                            "data: {\"type\":\"message_stop\"}\n"
                            "event: content_block_delta\n"
                            "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"after\"}}\n";
    // message_stop ends the stream even though no blank line follows it, and the delta behind it
    // is dropped.
    EXPECT_TRUE(c.reader.feed(body));
    EXPECT_EQ(c.chunks, (QStringList{QStringLiteral("Hel"), QStringLiteral("lo")}));
    EXPECT_EQ(c.reader.response().text, QStringLiteral("Hello"));
    EXPECT_EQ(c.reader.response().reasoningText, QStringLiteral("plan"));
    // No usage was sent, so the count is absent and not zero.
    EXPECT_FALSE(c.reader.response().reasoningTokens.has_value());
}

TEST(SseStreamReader, AnAnthropicErrorEventEndsTheStreamWithTheProvidersMessage)
{
    // One delta before the error and one after it: "Hal" has to survive and "f" must not be added.
    const QByteArray before = "event: content_block_delta\n"
                              "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hal\"}}\n"
                              "\n";
    const QByteArray after = "event: content_block_delta\n"
                             "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"f\"}}\n";
    struct Case {
        QByteArray data;
        QString error;
    };
    // The message is built from what the data offers: message with type, message alone, or, when
    // there is no error object or no JSON, the raw data text itself.
    const Case cases[] = {
        {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         QStringLiteral("Stream error: Overloaded (overloaded_error)")},
        {R"({"type":"error","error":{"message":"Internal"}})", QStringLiteral("Stream error: Internal")},
        {R"({"type":"error"})", QStringLiteral(R"(Stream error: {"type":"error"})")},
        {"upstream gone", QStringLiteral("Stream error: upstream gone")},
    };
    for (const Case &c : cases) {
        Collected collected(SseStreamReader::Format::Anthropic);
        EXPECT_FALSE(collected.reader.feed(before));
        // An error event ends the stream with true like a normal stop and does not throw; the
        // failure is found in streamError, next to the text received before it.
        EXPECT_TRUE(collected.reader.feed("event: error\ndata: " + c.data + "\n\n" + after)) << c.data.toStdString();
        const LlmPreparedResponse response = collected.reader.response();
        EXPECT_EQ(response.text, QStringLiteral("Hal"));
        EXPECT_EQ(response.streamError, c.error);
        EXPECT_EQ(collected.chunks, QStringList{QStringLiteral("Hal")});
    }

    // The same two deltas without the error between them leave the stream open and streamError
    // absent, so the error above comes from the event alone.
    Collected whole(SseStreamReader::Format::Anthropic);
    EXPECT_FALSE(whole.reader.feed(before + after));
    EXPECT_FALSE(whole.reader.response().streamError.has_value());
}

TEST(SseStreamReader, ByteOrderMarkAndUnicodeSpaceAroundFieldsAreTrimmedAsText)
{
    const QByteArray event = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}";
    struct Case {
        const char *name;
        // Fed in this order to one reader, so a case can cut a mark or a field name between
        // pieces.
        std::vector<QByteArray> pieces;
        int chunks;
    };
    // A byte order mark is dropped just at the start of the stream, even when its three bytes come
    // one at a time. Later it is an ordinary character, so that line no longer starts with "data:"
    // and gives no chunk, just like the one starting with "é". The last case feeds a lone "d"
    // first, which must be kept and not lost while the reader looks for a mark.
    const Case cases[] = {
        {"mark at the start, split", {"\xEF", "\xBB", "\xBF" + event + "\n"}, 1},
        {"mark later is text", {event + "\n", "\xEF\xBB\xBF" + event + "\n"}, 1},
        {"no-break space and ideographic space around",
         {"\xC2\xA0" + event + " \xE3\x80\x80\n", "data:\xE2\x80\x83{\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n"}, 2},
        {"a non-space first character is kept", {"\xC3\xA9" + event + "\n"}, 0},
        {"short first piece without a mark", {"d", "ata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}, 1},
    };
    for (const Case &c : cases) {
        Collected collected(SseStreamReader::Format::OpenAiCompatible);
        for (const QByteArray &piece : c.pieces) {
            collected.reader.feed(piece);
        }
        EXPECT_EQ(collected.chunks.size(), c.chunks) << c.name;
    }

    Collected anthropic(SseStreamReader::Format::Anthropic);
    // The event name needs the same trimming, otherwise it would not match and the data line would
    // be skipped. The literal is split after A0 because the "c" that follows is a hex digit and
    // would be read as part of the escape.
    anthropic.reader.feed("event:\xC2\xA0" "content_block_delta\xE2\x80\x83\n"
                          "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"z\"}}\xC2\xA0\n");
    EXPECT_EQ(anthropic.chunks, QStringList{QStringLiteral("z")});
}

TEST(SseStreamReader, MalformedUtf8SplitOverPiecesFailsWhereItBecomesMalformed)
{
    Collected c(SseStreamReader::Format::OpenAiCompatible);
    // E2 82 is a valid beginning of a three-byte character, so the reader has to wait instead of
    // failing. The "A" in the next piece cannot continue it, and that is where the error is due.
    EXPECT_FALSE(c.reader.feed("data: \xE2\x82"));
    EXPECT_THROW(c.reader.feed("A\n"), LlmDecodeError);
    Collected surrogate(SseStreamReader::Format::OpenAiCompatible);
    // ED alone may still become valid, but ED A0 80 would encode a surrogate, which UTF-8
    // excludes. The bytes stand in a comment line, so even lines that are otherwise ignored have
    // to decode.
    EXPECT_FALSE(surrogate.reader.feed(": \xED"));
    EXPECT_THROW(surrogate.reader.feed("\xA0\x80\n"), LlmDecodeError);
}
