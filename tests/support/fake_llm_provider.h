#pragma once

// A scripted HTTP peer on 127.0.0.1 (port 0) that stands in for an LLM
// provider, or any other JSON/HTTP service a test talks to (chat completions,
// Anthropic messages, model lists, speech endpoints).
//
// Usage:
//   test::FakeLlmProvider provider;                       // listening at once
//   provider.enqueue(test::FakeHttpResponse::openAiStream({"Hel", "lo"}));
//   settings.baseUrl = provider.baseUrl("/v1");           // "http://127.0.0.1:<port>/v1"
//   ... run the code under test ...
//   ASSERT_TRUE(provider.waitForRequests(1));
//   const test::FakeHttpRequest request = provider.requests().at(0);
//   EXPECT_EQ(request.path, "/v1/chat/completions");
//   EXPECT_EQ(request.headerNames(), ...);               // in the order they came on the wire
//   EXPECT_EQ(request.json()["model"], "gpt-4.1");
//
// Answers are taken in order: first from the responder (setResponder) when
// it gives one, then from the queue of the request's path (enqueueFor), then
// from the common queue (enqueue), else the default answer (404 with a JSON
// error unless setDefault changed it). An answer can hold
// back its status line (headerDelay), send its body in pieces with a pause
// before each, end abruptly after its pieces (cutAfterBody), close the
// connection without any answer, or stay silent until the provider stops or
// releaseSilent() is called. Each request is answered on its own connection
// ("Connection: close"), so one client's later requests are never queued
// behind a silent one, unless setKeepAlive lets a client send several on one
// (as providers do); the later requests of a connection are then recorded
// with their headers in name order.
//
// Threads: cpp-httplib serves requests on its own worker threads beside the
// Qt event loop, so a test can keep its event loop spinning (test::run,
// test::waitUntil) while the peer answers. Every accessor is thread-safe.
//
// Header order: httplib keeps request headers sorted by name, so the peer
// listens through a small relay that records each request's header lines as
// they arrive before handing the bytes to httplib.
//
// Note for tests of clients built on QNetworkAccessManager: Qt sends a request
// again by itself (up to three times) when the connection closes before any
// answer arrived, so CloseWithoutAnswer is seen once per Qt attempt. A refused
// connection is not resent; use closedPortUrl() for one.

#include "common/json.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvida::test {

using Header = std::pair<std::string, std::string>;

// One part of a multipart/form-data request body.
struct FakeFormPart {
    std::string name;
    std::string fileName; // empty for a plain field
    std::string contentType;
    std::string content;
};

// One request as the peer received it.
struct FakeHttpRequest {
    std::string method;
    std::string path;   // without the query
    std::string target; // as sent, with the query
    std::vector<Header> headers; // in wire order, names as sent
    std::string body; // empty for a multipart/form-data request: see formParts
    std::vector<FakeFormPart> formParts; // by field name
    std::chrono::steady_clock::time_point receivedAt;
    int connection = 0; // the same for the requests that came on one connection

    // The form part of that field name, or none.
    std::optional<FakeFormPart> formPart(std::string_view name) const;

    // First value of a header, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> headerNames() const;
    // The body decoded as JSON (throws JsonReadError when it is not).
    Json json() const;
    // The headers without those the HTTP client adds by itself (Host,
    // Content-Length, Connection, Accept-Encoding, Accept-Language,
    // User-Agent), for checking what the code under test set.
    std::vector<Header> headersSetByCaller() const;
};

// What the peer answers to one request.
struct FakeHttpResponse {
    enum class Kind {
        Answer,             // status, headers and body
        CloseWithoutAnswer, // reads the request, then closes the connection
        Silence,            // reads the request and never answers
    };
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds delay{0}; // pause before this piece is written
    };

    Kind kind = Kind::Answer;
    int status = 200;
    std::string contentType = "application/json";
    std::vector<Header> headers; // extra response headers
    std::chrono::milliseconds headerDelay{0};
    std::vector<Piece> pieces;
    // Sent chunked, piece by piece as written; otherwise one body with a length.
    bool streamed = false;
    // Close the connection after the pieces instead of ending the body.
    bool cutAfterBody = false;

    // A whole body.
    static FakeHttpResponse json(int status, const Json &body);
    static FakeHttpResponse text(int status, std::string body, std::string contentType = "text/plain");
    // A text event stream of raw pieces, each written and flushed on its own.
    static FakeHttpResponse eventStream(std::vector<std::string> pieces,
                                        std::chrono::milliseconds gap = std::chrono::milliseconds{0});
    // OpenAI-compatible chat completion stream: one "data:" line per text
    // delta, then "data: [DONE]".
    static FakeHttpResponse openAiStream(const std::vector<std::string> &deltas,
                                         std::chrono::milliseconds gap = std::chrono::milliseconds{0});
    // Anthropic messages stream: message_start, a text block whose deltas are
    // the given texts, content_block_stop, message_delta, message_stop.
    static FakeHttpResponse anthropicStream(const std::vector<std::string> &deltas,
                                            std::chrono::milliseconds gap = std::chrono::milliseconds{0});
    // The same stream broken off after its deltas by an "error" event, as
    // Anthropic ends a stream it cannot finish ("overloaded_error",
    // "Overloaded").
    static FakeHttpResponse anthropicStreamEndedByError(const std::vector<std::string> &deltas,
                                                        const std::string &errorType, const std::string &message);
    // Whole (non-streamed) answers of the two formats.
    static FakeHttpResponse openAiAnswer(const std::string &text);
    static FakeHttpResponse anthropicAnswer(const std::string &text);
    // The OpenAI-compatible data line of one text delta (with its "\n\n").
    static std::string openAiDataLine(const std::string &delta);

    static FakeHttpResponse closeWithoutAnswer();
    static FakeHttpResponse silence();

    FakeHttpResponse &withHeaderDelay(std::chrono::milliseconds delay);
    FakeHttpResponse &withHeader(std::string name, std::string value);
    FakeHttpResponse &withCutAfterBody();
};

class FakeLlmProvider {
public:
    FakeLlmProvider();
    ~FakeLlmProvider();
    FakeLlmProvider(const FakeLlmProvider &) = delete;
    FakeLlmProvider &operator=(const FakeLlmProvider &) = delete;

    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by the path.
    QString baseUrl(const QString &path = QString()) const;

    void enqueue(FakeHttpResponse response);
    void enqueueFor(const std::string &path, FakeHttpResponse response);
    void setDefault(FakeHttpResponse response);
    // Answers from the request itself, for a peer that checks what it is
    // sent as the real service does; none leaves the request to the queues.
    // Runs on the peer's thread.
    using Responder = std::function<std::optional<FakeHttpResponse>(const FakeHttpRequest &request)>;
    void setResponder(Responder responder);
    // Keeps connections open after an answer for the client's next
    // requests. Set before the requests it is for.
    void setKeepAlive(bool keepAlive);

    std::vector<FakeHttpRequest> requests() const;
    std::size_t requestCount() const;
    // Spins the Qt event loop until `count` requests have arrived.
    bool waitForRequests(std::size_t count, int timeoutMs = 5000) const;

    // Lets every silent answer finish (with 503) and later ones too.
    void releaseSilent();

    // Called on the peer's thread right after each body piece has been
    // written to the socket: (index of the request, index of the piece).
    using PieceObserver = std::function<void(std::size_t request, std::size_t piece)>;
    void setPieceObserver(PieceObserver observer);

    // Stops listening, ends silent answers and closes every connection.
    // The destructor calls it.
    void stop();

    // A URL on 127.0.0.1 where nothing listens (connections are refused).
    static QString closedPortUrl(const QString &path = QString());

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace corvida::test
