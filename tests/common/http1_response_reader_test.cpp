/*
 * Feeds raw HTTP/1.x answers to Http1ResponseReader and checks the status, body, error, headers
 * and whether the connection can carry another request. The tables of good and broken answers go
 * through one helper that cuts each answer into pieces, so that no result may depend on where a
 * network read happens to end. feed() adds body bytes to the caller's array and finish() stands
 * for the connection closing. The header and reuse tests feed a whole answer at once and never
 * call finish().
 */
#include "common/http1_response_reader.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

struct Outcome {
    bool ok = false; // fed and finished without a failure
    int status = 0;
    QByteArray body;
    QString error;
};

// Feeds `answer` in pieces of `step` bytes (all at once when 0), then ends
// the connection unless the answer completed first.
Outcome read(const QByteArray &answer, qsizetype step)
{
    Http1ResponseReader reader;
    Outcome outcome;
    bool ok = true;
    // A step of 0 advances by the whole size, so the loop runs once. An empty answer skips the
    // loop and goes straight to finish(), which is how the "closed with no answer" case gets its
    // error.
    for (qsizetype at = 0; ok && at < answer.size(); at += step == 0 ? answer.size() : step) {
        // The minimum keeps the last piece inside the array: 10 bytes in steps of 7 give pieces of
        // 7 and 3.
        ok = reader.feed(QByteArrayView(answer).sliced(at, std::min(answer.size() - at, step == 0 ? answer.size() : step)),
                         outcome.body);
    }
    // finish() is called only when feeding succeeded and the answer has not ended by itself. A
    // failed feed therefore keeps its own error, while a body that runs up to the close needs this
    // call to count as whole.
    outcome.ok = ok && (reader.isComplete() || reader.finish());
    outcome.status = reader.status();
    outcome.error = reader.error();
    return outcome;
}

} // namespace

TEST(Http1ResponseReader, BodiesByTheirFramingInPiecesOfAnySize)
{
    struct Case {
        const char *name;
        QByteArray answer;
        int status;
        QByteArray body;
    };
    // The chunk size is hexadecimal: 1D announces 29 bytes. Bytes after the end ("not ours",
    // "MORE") must neither reach the body nor make feed() fail. The 204 answer is complete without
    // the 9 bytes its header announces, or finish() would report it as cut.
    const Case cases[] = {
        {"chunked, extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;note=x\r\nhello\r\n1D\r\n, and twenty-nine bytes more!\r\n"
         "0\r\nX-Trailer: 1\r\n\r\nnot ours",
         200, "hello, and twenty-nine bytes more!"},
        {"a length, with what follows left alone", "HTTP/1.1 429 Too Many\r\nContent-Length: 4\r\n\r\nbusyMORE", 429,
         "busy"},
        {"up to the close, lines ended by LF alone", "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nuntil\nthe end",
         200, "until\nthe end"},
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         201, "ok"},
        {"no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, ""},
        {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200, "abc"},
    };
    for (const Case &c : cases) {
        // One-byte pieces split every line end, chunk size and header name; pieces of 7 put
        // several elements, or parts of them, into one call.
        for (const qsizetype step : {qsizetype(0), qsizetype(1), qsizetype(7)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            const Outcome outcome = read(c.answer, step);
            EXPECT_TRUE(outcome.ok) << outcome.error.toStdString();
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_EQ(outcome.body, c.body);
        }
    }
}

TEST(Http1ResponseReader, MalformedOrCutAnswersFail)
{
    struct Case {
        const char *name;
        QByteArray answer;
        const char *error;
    };
    // The message is compared as well as the failure, so each answer must fail for its own reason.
    // With a chunk size of 2, for instance, the "c" of "abc" stands where the line end belongs.
    // The endless head exceeds the limit through its status line plus kMaxHeadBytes of filler, and
    // must be told apart from a head that was merely cut.
    const Case cases[] = {
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "The answer's status line is malformed."},
        {"a header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", "The answer's header line is malformed."},
        {"a chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "The answer's chunk size is malformed."},
        {"a chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
         "The answer's chunk does not end where its size says."},
        {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "The answer's Content-Length is malformed."},
        {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
         "The connection closed before the answer ended."},
        {"cut before its length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
         "The connection closed before the answer ended."},
        {"cut inside the head", "HTTP/1.1 200 OK\r\nContent-Le", "The connection closed before the answer ended."},
        {"closed with no answer", "", "The connection closed before an answer came."},
        {"a head without end", "HTTP/1.1 200 OK\r\nX: " + QByteArray(Http1ResponseReader::kMaxHeadBytes, 'x'),
         "The answer's head is too long."},
    };
    for (const Case &c : cases) {
        for (const qsizetype step : {qsizetype(0), qsizetype(1)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            const Outcome outcome = read(c.answer, step);
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.error, QString::fromLatin1(c.error));
        }
    }
}

TEST(Http1ResponseReader, HeadersCompareByNameAndJoinRepeatedValues)
{
    Http1ResponseReader reader;
    QByteArray body;
    // A length of 0 completes the answer as soon as its head ends, so no finish() is needed here.
    ASSERT_TRUE(reader.feed("HTTP/1.1 200 OK\r\nX-Trace: a\r\ncontent-type:  text/event-stream \r\nx-trace: b\r\n"
                            "Content-Length: 0\r\n\r\n",
                            body));
    EXPECT_TRUE(reader.isComplete());
    // Lookup ignores the case of names, drops the blanks around a value and joins repeated headers
    // in order of arrival. A header that never came gives nullopt.
    EXPECT_EQ(reader.header("Content-Type"), QByteArray("text/event-stream"));
    EXPECT_EQ(reader.header("X-TRACE"), QByteArray("a, b"));
    EXPECT_EQ(reader.header("Missing"), std::nullopt);
}

// Another request may follow on the connection only after an answer that
// ended by its framing, with nothing after it, that nobody asked to close.
TEST(Http1ResponseReader, TellsWhetherTheConnectionStaysOpen)
{
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 the other way round. The close option
    // counts in any case and as one item of a comma-separated list.
    const struct {
        const char *name;
        QByteArray answer;
        bool open;
    } cases[] = {
        {"1.1 with a length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"1.1 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true},
        {"1.1 no body", "HTTP/1.1 204 No Content\r\n\r\n", true},
        {"asked to close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok", false},
        {"close among others", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n", false},
        {"1.0 by default", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
        {"1.0 asked to stay", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true},
        {"bytes after the end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokMORE", false},
        {"not ended yet", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", false},
        {"ends by the close", "HTTP/1.1 200 OK\r\n\r\nuntil the close", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Http1ResponseReader reader;
        QByteArray body;
        // feed() succeeds even for the unended answers, since 2 of 5 bytes are no error yet. Only
        // leavesConnectionOpen() tells that the connection cannot be reused at this point.
        ASSERT_TRUE(reader.feed(c.answer, body));
        EXPECT_EQ(reader.leavesConnectionOpen(), c.open);
    }
}
