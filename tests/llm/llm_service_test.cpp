/*
 * Drives LlmService from end to end against a fake provider on a local port and checks what goes
 * over the wire, what the caller gets back, and what is recorded and logged. The fixture prepares
 * settings, a key and a sample request; stream and streamFailure run one call to its end and
 * collect its pieces in chunks. Tests about pauses and deadlines mostly use hand-fired timers,
 * which lets them wait for a state and then fire the timer instead of sleeping. Answers are queued
 * before the call that takes them.
 */
#include "llm/llm_service.h"

#include "llm/llm_errors.h"
#include "llm/llm_hash.h"
#include "support/fake_llm_provider.h"
#include "support/llm_test_doubles.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace corvida;
using namespace std::chrono_literals;
using test::FakeHttpResponse;

namespace {

// Carries a top-level "$schema" on purpose: the request body must hold the schema without it.
const char *kSchema = R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object",)"
                      R"("required":["text"],"properties":{"text":{"type":"string"}}})";

// A client whose first request goes to a port where nothing listens: the
// first attempt is refused, the second reaches the provider.
class RefuseFirstRequest : public QNetworkAccessManager {
protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        if (m_sent++ == 0) {
            QNetworkRequest refused(request);
            // Just the URL of the copy changes; headers and body stay those of the real request.
            // The failure thus comes from the connection and not from what was sent.
            refused.setUrl(QUrl(test::FakeLlmProvider::closedPortUrl(QStringLiteral("/v1/chat/completions"))));
            return QNetworkAccessManager::createRequest(op, refused, data);
        }
        return QNetworkAccessManager::createRequest(op, request, data);
    }

private:
    // Counted per client, so a call gets through only if its second attempt uses the same client
    // as the first; a fresh client would refuse again.
    int m_sent = 0;
};

class LlmServiceTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so provider, records, log and chunks start
    // empty and a test may change the settings freely.
    void SetUp() override
    {
        LlmSettings &s = doubles.settings->settings;
        s.baseUrl = provider.baseUrl(QStringLiteral("/v1"));
        s.providerId = QStringLiteral("openai");
        s.model = QStringLiteral("gpt-4.1");
        s.reasoningEffort = QStringLiteral("high");
        // Large enough that the Anthropic budget for "high", 16384, is cut to half of it, 4000.
        s.maxTokens = 8000;
        s.timeoutSeconds = 60;
        s.llmMode = QStringLiteral("LIVE_RECORD");
        // Stored under the exact base URL. A test that changes the URL has to insert the key again
        // under the new text, or the call ends with a missing key.
        doubles.apiKeys->keys.insert(s.baseUrl, QStringLiteral("sk-test"));
    }

    // Gives access to the settings that the service reads, so a change made before a call is
    // started takes effect in it.
    LlmSettings &settings() { return doubles.settings->settings; }

    // Model, prompt name, effort and prompt text go into the call hash. With the fixed names used
    // here, two requests with the same prompt and settings share one hash, which the replay test
    // builds on.
    LlmCallRequest request(const QString &prompt = QStringLiteral("Hi"), std::optional<Json> schema = std::nullopt)
    {
        LlmCallRequest r;
        r.context.teacherId = 7;
        r.context.studentId = 9;
        r.context.courseVersionId = 3;
        r.context.sessionId = 11;
        r.context.kpKey = QStringLiteral("1.2");
        r.context.action = QStringLiteral("learn");
        r.promptName = QStringLiteral("learn");
        r.renderedPrompt = prompt;
        r.responseSchema = std::move(schema);
        return r;
    }

    // Runs a streamed call to its end; the chunks land in `chunks`.
    LlmCallResult stream(LlmCallRequest r, HttpClientFactory factory = defaultHttpClientFactory())
    {
        // The service is local and stays alive while the future is awaited; the callback captures
        // the fixture, which outlives both. A failed call makes test::run throw out of here, so
        // this helper is for calls that should succeed.
        LlmService service = doubles.makeService(std::move(factory));
        auto handle = service.startStreamingCall(std::move(r), [this](const QString &piece) { chunks << piece; });
        return test::run(handle.future());
    }

    // The failure text of a call, "" when it succeeded.
    static QString failureOf(const RequestHandle<LlmCallResult> &handle)
    {
        try {
            // The result is dropped: callers want to know whether and how the call failed.
            // test::run rethrows the failure, and errorText turns it into the text that the tests
            // compare.
            test::run(handle.future());
        } catch (const std::exception &error) {
            return errorText(error);
        }
        return QString();
    }

    QString streamFailure(LlmCallRequest r, HttpClientFactory factory = defaultHttpClientFactory())
    {
        LlmService service = doubles.makeService(std::move(factory));
        return failureOf(service.startStreamingCall(std::move(r), [this](const QString &piece) { chunks << piece; }));
    }

    static qint64 millisBetween(const test::FakeHttpRequest &first, const test::FakeHttpRequest &second)
    {
        // The cast cuts fractions off, so a pause of 999.9 ms counts as 999 and would not pass a
        // check for 1000.
        return std::chrono::duration_cast<std::chrono::milliseconds>(second.receivedAt - first.receivedAt).count();
    }

    // A service whose timers fire only by hand.
    LlmService manualService() { return doubles.makeService(defaultHttpClientFactory(), manual.timers()); }

    test::FakeLlmProvider provider;
    test::LlmServiceDoubles doubles;
    // Timers reach a service only when it is made with manual.timers(); a service from makeService
    // without them runs on the real clock.
    test::ManualLlmTimers manual;
    // Grows over every call that a test makes through the helpers. A test with several calls
    // compares the whole list or clears it in between.
    QStringList chunks;
};

} // namespace

TEST_F(LlmServiceTest, OpenAiStreamedCallSendsTheExactBodyAndHeaders)
{
    // A gpt-5 name, so the limit is sent as max_completion_tokens rather than max_tokens.
    settings().model = QStringLiteral("gpt-5.2-2025-12-11");
    // The reply is valid JSON only once its two pieces are joined, so the schema check has to run
    // on the whole text.
    provider.enqueue(FakeHttpResponse::openAiStream({"{\"text\": \"Hel", "lo\"}"}));

    const LlmCallResult result = stream(request(QStringLiteral("Teach me"), parseJson(QByteArray(kSchema))));

    EXPECT_EQ(result.text, QStringLiteral("{\"text\": \"Hello\"}"));
    EXPECT_EQ(result.model, QStringLiteral("gpt-5.2-2025-12-11"));
    EXPECT_EQ(result.baseUrl, settings().baseUrl);
    EXPECT_EQ(result.callHash, doubles.callHashFor(result.model, QStringLiteral("learn"), QStringLiteral("Teach me")));
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    // Compared as text, which pins the order of the keys too. The schema has lost its "$schema"
    // line, and its name comes from the prompt name: "learn" gives "learn_output".
    EXPECT_EQ(requests[0].body,
              R"({"model":"gpt-5.2-2025-12-11","messages":[{"role":"user","content":"Teach me"}],"stream":true,)"
              R"("max_completion_tokens":8000,"stream_options":{"include_usage":true},)"
              R"("response_format":{"type":"json_schema","json_schema":{"name":"learn_output","strict":true,)"
              R"("schema":{"type":"object","required":["text"],"properties":{"text":{"type":"string"}}}}},)"
              R"("reasoning_effort":"high"})");
    EXPECT_EQ(requests[0].headersSetByCaller(),
              (std::vector<test::Header>{{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}}));

    ASSERT_EQ(doubles.calls->records.size(), 1u);
    const LlmCallRecord &record = doubles.calls->records[0];
    EXPECT_EQ(record.parseValid, true);
    // The parsed reply is written out again in compact form, so the blank after the colon is gone,
    // while result.text keeps it.
    EXPECT_EQ(record.responseJson, QStringLiteral("{\"text\":\"Hello\"}"));
    EXPECT_EQ(record.mode, QStringLiteral("LIVE_RECORD"));
    EXPECT_EQ(record.renderedPrompt, QStringLiteral("Teach me"));
    ASSERT_EQ(doubles.log->entries.size(), 1u);
    const LlmLogRecord &entry = doubles.log->entries[0];
    EXPECT_EQ(entry.status, QStringLiteral("ok"));
    EXPECT_EQ(entry.mode, QStringLiteral("LIVE_RECORD"));
    EXPECT_EQ(entry.kpKey, QStringLiteral("1.2"));
    EXPECT_EQ(entry.studentId, 9);
    // "Teach me" has 8 characters.
    EXPECT_EQ(entry.renderedChars, 8);
    EXPECT_EQ(entry.responseChars, result.text.size());
    EXPECT_EQ(entry.reasoningText,
              QStringLiteral(R"({"provider_id":"openai","model":"gpt-5.2-2025-12-11","reasoning_effort":"high",)"
                             R"("reasoning_text":null,"reasoning_tokens":null})"));
}

TEST_F(LlmServiceTest, AnthropicStreamedCallSendsKeyHeaderAndCapsTheThinkingBudget)
{
    // The id alone selects the Anthropic format; the base URL still points to the fake provider.
    settings().providerId = QStringLiteral("anthropic");
    settings().model = QStringLiteral("claude-sonnet-4-6");
    provider.enqueue(FakeHttpResponse::anthropicStream({"Hel", "lo"}));

    const LlmCallResult result = stream(request(QStringLiteral("Hi"), parseJson(QByteArray(kSchema))));

    EXPECT_EQ(result.text, QStringLiteral("Hello"));
    EXPECT_EQ(chunks, (QStringList{QStringLiteral("Hel"), QStringLiteral("lo")}));
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/messages");
    // No structured-output block for this format; the "high" budget of 16384
    // is cut to half the token limit, leaving the other half for the answer.
    EXPECT_EQ(requests[0].body,
              R"({"model":"claude-sonnet-4-6","messages":[{"role":"user","content":"Hi"}],"stream":true,)"
              R"("max_tokens":8000,"thinking":{"type":"enabled","budget_tokens":4000}})");
    // The key goes without "Bearer " into x-api-key, and the extra headers of the preset follow
    // after it.
    EXPECT_EQ(requests[0].headersSetByCaller(),
              (std::vector<test::Header>{{"Content-Type", "application/json"},
                                         {"x-api-key", "sk-test"},
                                         {"anthropic-version", "2023-06-01"}}));
    // The reply is no JSON object: recorded as a failed check, not a failure.
    ASSERT_EQ(doubles.calls->records.size(), 1u);
    EXPECT_EQ(doubles.calls->records[0].parseValid, false);
    EXPECT_EQ(doubles.calls->records[0].parseError, QStringLiteral("No JSON object found in response."));
}

namespace {

// Answers as Anthropic's messages endpoint does: a thinking budget below
// 1024 or not below max_tokens is refused with 400.
std::optional<FakeHttpResponse> anthropicAnswerOrRefusal(const test::FakeHttpRequest &received)
{
    const Json body = received.json();
    if (body.contains("thinking")) {
        // Read without checks: a thinking block without a budget or a body without max_tokens
        // throws instead of being accepted.
        const qint64 budget = body["thinking"]["budget_tokens"].get<qint64>();
        const qint64 maxTokens = body["max_tokens"].get<qint64>();
        if (budget < 1024 || budget >= maxTokens) {
            return FakeHttpResponse::json(
                400, {{"type", "error"},
                      {"error", {{"type", "invalid_request_error"},
                                 {"message", "thinking.budget_tokens: must be >= 1024 and less than max_tokens"}}}});
        }
    }
    // A whole-answer request carries no "stream" field, so the default of false picks the plain
    // answer.
    return body.value("stream", false) ? FakeHttpResponse::anthropicStream({"Hel", "lo"})
                                       : FakeHttpResponse::anthropicAnswer("Hello");
}

} // namespace

TEST_F(LlmServiceTest, AnthropicTakesTheThinkingOfEveryEffortAndTokenLimit)
{
    settings().providerId = QStringLiteral("anthropic");
    settings().model = QStringLiteral("claude-sonnet-4-6");
    provider.setResponder(anthropicAnswerOrRefusal);
    // The limits surround the point where thinking stops: half of 2047 is 1023 and too little,
    // half of 2048 is exactly 1024. At 64000 half is 32000, so no effort's budget is cut.
    for (const qint64 maxTokens : {8000, 1024, 2047, 2048, 4096, 64000}) {
        for (const char *effort : {"none", "low", "medium", "high"}) {
            SCOPED_TRACE(::testing::Message() << "max tokens " << maxTokens << ", effort " << effort);
            settings().maxTokens = maxTokens;
            settings().reasoningEffort = QString::fromLatin1(effort);
            // The provider and its request list are shared by all rounds of the loop, so each
            // round counts from where the last one ended.
            const std::size_t before = provider.requestCount();
            EXPECT_EQ(streamFailure(request()), QString());
            LlmService service = doubles.makeService();
            EXPECT_EQ(failureOf(service.startCall(request())), QString());
            const auto requests = provider.requests();
            // One request for the streamed call and one for the whole answer. A refusal with 400
            // or a repeated attempt would show as a failure text or a higher count.
            ASSERT_EQ(requests.size(), before + 2) << "each call is taken at its first request";
            const Json sent = requests.back().json();
            // With effort "none", or a limit too small to think, the block is absent and there is
            // nothing to bound.
            if (sent.contains("thinking")) {
                EXPECT_LE(sent["thinking"]["budget_tokens"].get<qint64>(), maxTokens / 2)
                    << "the answer keeps room of its own";
            }
        }
    }
}

TEST_F(LlmServiceTest, StreamedTextArrivesInPiecesWithCommentsAndOtherLinesIgnored)
{
    // A comment line, an event line, an empty line and a data line with broken JSON are passed
    // over without ending the stream. [DONE] ends it, so "late" reaches neither the result nor the
    // callback.
    provider.enqueue(FakeHttpResponse::eventStream(
        {": keep-alive\n\n", "event: completion\n", FakeHttpResponse::openAiDataLine("Hel"), "data: {broken\n\n",
         "\n", FakeHttpResponse::openAiDataLine("lo"), "data: [DONE]\n\n", FakeHttpResponse::openAiDataLine("late")},
        10ms));
    const LlmCallResult result = stream(request());
    EXPECT_EQ(result.text, QStringLiteral("Hello"));
    EXPECT_EQ(chunks, (QStringList{QStringLiteral("Hel"), QStringLiteral("lo")}));
}

TEST_F(LlmServiceTest, CharacterSplitBetweenNetworkPiecesArrivesWhole)
{
    const std::string line = FakeHttpResponse::openAiDataLine("caf\xC3\xA9 \xE4\xB8\xAD");
    // The first cut falls between the two bytes of the accented e, the second after two of the
    // three bytes of the Chinese character. Decoding each network piece by itself would damage
    // both.
    const std::size_t inE = line.find('\xC3') + 1;
    const std::size_t inZhong = line.find('\xE4') + 2;
    provider.enqueue(FakeHttpResponse::eventStream(
        {line.substr(0, inE), line.substr(inE, inZhong - inE), line.substr(inZhong), "data: [DONE]\n\n"}, 30ms));
    const LlmCallResult result = stream(request());
    EXPECT_EQ(result.text, QString::fromUtf8("caf\xC3\xA9 \xE4\xB8\xAD"));
    // One chunk although the line came in three pieces: its text is passed on when the line is
    // complete.
    EXPECT_EQ(chunks, QStringList{result.text});
}

// The one test of the retry pause on the real clock.
TEST_F(LlmServiceTest, RetryAfter429WaitsOneSecond)
{
    provider.enqueue(FakeHttpResponse::json(429, {{"error", "slow down"}}));
    provider.enqueue(FakeHttpResponse::openAiStream({"ok"}));
    EXPECT_EQ(stream(request()).text, QStringLiteral("ok"));
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    // A lower bound alone: the pause must not be shorter than a second, while a slow machine may
    // make it longer.
    EXPECT_GE(millisBetween(requests[0], requests[1]), 1000);
    // The second attempt repeats the same bytes.
    EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(LlmServiceTest, SecondServerErrorIsFinal)
{
    provider.enqueue(FakeHttpResponse::text(503, "first"));
    provider.enqueue(FakeHttpResponse::text(503, "busy"));
    // Queued to be left over: if the service tried a third time, the call would succeed and the
    // checks below would fail.
    provider.enqueue(FakeHttpResponse::openAiStream({"never"}));
    // The text comes from the last attempt, "busy", and not from the first.
    EXPECT_EQ(streamFailure(request()), QStringLiteral("HTTP 503: busy"));
    EXPECT_EQ(provider.requestCount(), 2u);
    // One entry for the call, not one for each attempt.
    ASSERT_EQ(doubles.log->entries.size(), 1u);
    EXPECT_EQ(doubles.log->entries[0].status, QStringLiteral("error"));
    EXPECT_EQ(doubles.log->entries[0].parseError, QStringLiteral("HTTP 503: busy"));
    EXPECT_FALSE(doubles.log->entries[0].responseChars.has_value());
    EXPECT_TRUE(doubles.calls->records.empty());
}

TEST_F(LlmServiceTest, AConnectionFailureIsRetriedAtOnce)
{
    // A streamed call over plain HTTP reads a connection of its own, which
    // the provider closes once without an answer.
    provider.enqueue(FakeHttpResponse::closeWithoutAnswer());
    provider.enqueue(FakeHttpResponse::openAiStream({"ok"}));
    // With hand-fired timers a pause before the retry would never end, so the call can finish only
    // if the second attempt starts without one.
    LlmService streaming = manualService();
    EXPECT_EQ(test::run(streaming.startStreamingCall(request(), [](const QString &) {}).future()).text,
              QStringLiteral("ok"));
    EXPECT_EQ(provider.requestCount(), 2u);

    // A whole answer goes through the HTTP client, refused once.
    provider.enqueue(FakeHttpResponse::openAiAnswer("whole"));
    LlmService whole = doubles.makeService([] { return new RefuseFirstRequest; }, manual.timers());
    EXPECT_EQ(test::run(whole.startCall(request()).future()).text, QStringLiteral("whole"));
    // The refused attempt never reached the provider, so the second call adds one request and not
    // two.
    EXPECT_EQ(provider.requestCount(), 3u);

    // A deadline for each attempt and no pause between them.
    EXPECT_EQ(manual.delays(), (std::vector<std::chrono::milliseconds>{60s, 60s, 60s, 60s}));
}

// Streamed calls to a provider that keeps connections open go out on the
// connection of the call before; one the provider closed meanwhile is
// replaced once, but an answer that has begun is never sent again.
TEST_F(LlmServiceTest, StreamedCallsReuseAKeptConnection)
{
    // Without this the provider would not hold its connections open, and there would be none to
    // use again.
    provider.setKeepAlive(true);
    LlmService service = doubles.makeService();
    const auto call = [&] {
        return failureOf(service.startStreamingCall(request(), [this](const QString &piece) { chunks << piece; }));
    };
    // The answers come framed by their length: a chunked answer's last
    // chunk can arrive after the call has ended, and its connection is free
    // for the next call only once that was read.
    const auto framed = [](const char *text) {
        FakeHttpResponse answer = FakeHttpResponse::openAiStream({text});
        // Sends the same event text as one body with a known length.
        answer.streamed = false;
        return answer;
    };
    provider.enqueue(framed("one"));
    provider.enqueue(framed("two"));
    EXPECT_EQ(call(), QString());
    EXPECT_EQ(call(), QString());
    // Closed before any answer: sent again on a new connection.
    provider.enqueue(FakeHttpResponse::closeWithoutAnswer());
    // The call before this one left a connection open. The request goes out on it, gets no answer
    // and is repeated, which is why this call needs two queued answers.
    provider.enqueue(framed("three"));
    EXPECT_EQ(call(), QString());
    // Closed in the middle of the body: a failure, not sent again.
    FakeHttpResponse cut = FakeHttpResponse::eventStream({FakeHttpResponse::openAiDataLine("four")});
    // The piece "four" has already reached the caller by the time the connection breaks. Sending
    // the request again would deliver it twice.
    provider.enqueue(cut.withCutAfterBody());
    EXPECT_FALSE(call().isEmpty());

    EXPECT_EQ(chunks, (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three"),
                                   QStringLiteral("four")}));
    const auto requests = provider.requests();
    // Four calls but five requests, as the third call was sent twice.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[2].connection, requests[0].connection);
    // Request 2 is the third call on the old connection, request 3 its repeat on a new one. The
    // fourth call then uses that new connection.
    EXPECT_NE(requests[3].connection, requests[0].connection);
    EXPECT_EQ(requests[4].connection, requests[3].connection);
    for (const auto &received : requests) {
        // In HTTP/1.1 a connection stays open unless one side says otherwise, so no header is
        // needed to keep it.
        EXPECT_EQ(received.header("Connection"), std::nullopt);
        EXPECT_EQ(received.json()["messages"][0]["content"], "Hi");
    }
    // The repeat inside the third call leaves no entry of its own; that call is logged once, as
    // "ok".
    ASSERT_EQ(doubles.log->entries.size(), 4u);
    EXPECT_EQ(doubles.log->entries[2].status, QStringLiteral("ok"));
    EXPECT_EQ(doubles.log->entries[3].status, QStringLiteral("error"));
}

TEST_F(LlmServiceTest, AHeaderWithALineBreakIsNeverSent)
{
    // A line break ends a header line in HTTP, so this value would turn into two headers if it
    // were written as it is.
    doubles.apiKeys->keys.insert(settings().baseUrl, QStringLiteral("sk-test\r\nX-Injected: 1"));
    // The message names the header but does not repeat its value, which is the key.
    EXPECT_EQ(streamFailure(request()), QStringLiteral("The request header Authorization holds a line break."));
    EXPECT_EQ(provider.requestCount(), 0u);
}

TEST_F(LlmServiceTest, AStreamedCallFollowsRedirectsAsTheHttpClientDoes)
{
    // 307 keeps the method and the body; 303 asks for the new place by GET.
    const struct {
        int status;
        const char *method;
    } cases[] = {{307, "POST"}, {303, "GET"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        // A new provider for each status, so its request list holds this case alone; the key is
        // stored again because the base URL is new.
        test::FakeLlmProvider peer;
        settings().baseUrl = peer.baseUrl(QStringLiteral("/v1"));
        doubles.apiKeys->keys.insert(settings().baseUrl, QStringLiteral("sk-test"));
        const FakeHttpResponse moved =
            FakeHttpResponse::text(c.status, "").withHeader("Location", peer.baseUrl(QStringLiteral("/v2/chat")).toStdString());
        peer.enqueueFor("/v1/chat/completions", moved);
        // Queued a second time so that another request to the first address would be redirected as
        // well. The checks look at the last request and leave the number of requests open.
        peer.enqueueFor("/v1/chat/completions", moved);
        peer.enqueueFor("/v2/chat", FakeHttpResponse::openAiStream({"moved ", "on"}));

        EXPECT_EQ(stream(request()).text, QStringLiteral("moved on"));
        const auto requests = peer.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().path, "/v2/chat");
        EXPECT_EQ(requests.back().method, c.method);
        // The redirect stays on the same host and port, and the key goes along with it.
        EXPECT_EQ(requests.back().header("Authorization"), "Bearer sk-test");
    }
}

TEST_F(LlmServiceTest, RefusedTwiceFailsWithTheConnectionError)
{
    // No listener on either attempt, so the retry that follows at once is refused too and its
    // error becomes the result.
    settings().baseUrl = test::FakeLlmProvider::closedPortUrl(QStringLiteral("/v1"));
    doubles.apiKeys->keys.insert(settings().baseUrl, QStringLiteral("sk-test"));
    EXPECT_EQ(streamFailure(request()), QStringLiteral("Connection refused"));
    ASSERT_EQ(doubles.log->entries.size(), 1u);
    EXPECT_EQ(doubles.log->entries[0].parseError, QStringLiteral("Connection refused"));
}

TEST_F(LlmServiceTest, CancelDuringThePauseEndsTheCallWithoutSecondAttempt)
{
    provider.enqueue(FakeHttpResponse::text(503, "busy"));
    provider.enqueue(FakeHttpResponse::openAiStream({"never"}));
    LlmService service = manualService();
    auto handle = service.startStreamingCall(request(), [](const QString &) {});
    // The pending pause proves that the first attempt has failed and the second has not begun.
    // Cancelling sooner would test a running request instead.
    ASSERT_TRUE(test::waitUntil([&] { return manual.pending(LlmService::kRetryPause) == 1; }));
    handle.cancel();
    EXPECT_EQ(failureOf(handle), QStringLiteral("Request cancelled."));
    EXPECT_EQ(manual.pending(LlmService::kRetryPause), 0);
    // Returns how many timers went off; none did, because cancelling has removed the pause.
    EXPECT_EQ(manual.fire(LlmService::kRetryPause), 0);
    // Lets events that are already queued run, so that a second attempt started by mistake would
    // show in the count below.
    QCoreApplication::processEvents();
    EXPECT_EQ(provider.requestCount(), 1u);
    ASSERT_EQ(doubles.log->entries.size(), 1u);
    EXPECT_EQ(doubles.log->entries[0].parseError, QStringLiteral("Request cancelled."));
}

TEST_F(LlmServiceTest, NonStreamedCallRetriesAServerErrorToo)
{
    provider.enqueue(FakeHttpResponse::text(500, "oops"));
    provider.enqueue(FakeHttpResponse::openAiAnswer("whole"));
    LlmService service = manualService();
    auto handle = service.startCall(request());
    ASSERT_TRUE(test::waitUntil([&] { return manual.pending(LlmService::kRetryPause) == 1; }));
    // Still one request: while the pause is pending, nothing more is sent.
    EXPECT_EQ(provider.requestCount(), 1u);
    manual.fire(LlmService::kRetryPause);
    const LlmCallResult result = test::run(handle.future());
    EXPECT_EQ(result.text, QStringLiteral("whole"));
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The streaming fields belong to streamed calls; a whole-answer body leaves them out rather
    // than sending false.
    EXPECT_FALSE(requests[1].json().contains("stream"));
    EXPECT_FALSE(requests[1].json().contains("stream_options"));
}

TEST_F(LlmServiceTest, HeaderTimeoutDoesNotCutALongStreamedBody)
{
    settings().timeoutSeconds = 1;
    std::vector<std::string> deltas;
    for (int i = 0; i < 6; ++i) {
        deltas.push_back("p" + std::to_string(i));
    }
    provider.enqueue(FakeHttpResponse::openAiStream(deltas, 20ms));
    LlmService service = manualService();
    // Once the body flows, the time-out's moment comes and goes.
    auto handle = service.startStreamingCall(request(), [this](const QString &piece) {
        chunks << piece;
        // Fires whatever deadline of one second is still armed. If the first byte had not ended
        // it, this would abort the call at "p0" and the joined text would fall short.
        manual.fire(1s);
    });
    EXPECT_EQ(test::run(handle.future()).text, QStringLiteral("p0p1p2p3p4p5"));
    EXPECT_EQ(chunks.size(), 6);
    // A single deadline was set for the call, so the pieces do not each start a new one.
    EXPECT_EQ(manual.delays(), std::vector<std::chrono::milliseconds>{1s});
}

TEST_F(LlmServiceTest, SilentProviderTimesOutOnBothAttempts)
{
    settings().timeoutSeconds = 1;
    provider.enqueue(FakeHttpResponse::silence());
    // The headers would come after 1.5 seconds, past the one-second limit, though here the
    // deadline is fired by hand and nobody has to wait for it.
    provider.enqueue(FakeHttpResponse::openAiStream({"late"}).withHeaderDelay(1500ms));
    LlmService service = manualService();
    auto handle = service.startStreamingCall(request(), [](const QString &) {});
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        ASSERT_TRUE(provider.waitForRequests(attempt));
        // Exactly one: the deadline of the first attempt is gone when that of the second is armed.
        // Waiting for the request before it makes sure that the right attempt is cut off.
        ASSERT_TRUE(test::waitUntil([&] { return manual.pending(1s) == 1; }));
        EXPECT_EQ(manual.fire(1s), 1);
    }
    EXPECT_EQ(failureOf(handle), QStringLiteral("Request timed out after 1 seconds."));
    EXPECT_EQ(provider.requestCount(), 2u);
    provider.releaseSilent();
}

TEST_F(LlmServiceTest, NonStreamedTimeoutBoundsTheWholeAnswer)
{
    settings().timeoutSeconds = 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        FakeHttpResponse slow = FakeHttpResponse::openAiAnswer("whole");
        slow.streamed = true;
        // A blank in front of a JSON text is allowed, so the answer stays valid. It makes headers
        // and a first byte arrive at once while the rest is held back.
        slow.pieces.insert(slow.pieces.begin(), FakeHttpResponse::Piece{" ", 0ms});
        slow.pieces.back().delay = 1500ms;
        provider.enqueue(slow);
    }
    LlmService service = manualService();
    auto handle = service.startCall(request());
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        ASSERT_TRUE(provider.waitForRequests(attempt));
        ASSERT_TRUE(test::waitUntil([&] { return manual.pending(1s) == 1; }));
        // The deadline is still armed although the body has begun. This is the difference from a
        // streamed call, where the first data ends it.
        EXPECT_EQ(manual.fire(1s), 1);
    }
    EXPECT_EQ(failureOf(handle), QStringLiteral("Request timed out after 1 seconds."));
    EXPECT_EQ(provider.requestCount(), 2u);
}

TEST_F(LlmServiceTest, CancelWhileStreamingFailsWithRequestCancelled)
{
    provider.enqueue(FakeHttpResponse::openAiStream({"a", "b", "c"}, 400ms));
    LlmService service = doubles.makeService();
    // Declared before the call so that the callback can reach it. The first piece must come after
    // the assignment, or the optional would still be empty.
    std::optional<RequestHandle<LlmCallResult>> handle;
    handle = service.startStreamingCall(request(), [&](const QString &piece) {
        chunks << piece;
        handle->cancel(); // from inside the callback, as a screen's Stop may
    });
    EXPECT_EQ(failureOf(*handle), QStringLiteral("Request cancelled."));
    // "b" and "c" would follow at intervals of 400 ms; none of them may be passed on after the
    // cancel.
    EXPECT_EQ(chunks, QStringList{QStringLiteral("a")});
    EXPECT_TRUE(doubles.calls->records.empty());
    ASSERT_EQ(doubles.log->entries.size(), 1u);
    EXPECT_EQ(doubles.log->entries[0].status, QStringLiteral("error"));
}

TEST_F(LlmServiceTest, StreamCutBeforeItsEndFails)
{
    FakeHttpResponse cut = FakeHttpResponse::eventStream({FakeHttpResponse::openAiDataLine("part")});
    provider.enqueue(cut.withCutAfterBody());
    const QString failure = streamFailure(request());
    // The call fails although text has arrived, because the connection broke before [DONE]. The
    // wording is left open.
    EXPECT_FALSE(failure.isEmpty());
    EXPECT_EQ(chunks, QStringList{QStringLiteral("part")});
    EXPECT_TRUE(doubles.calls->records.empty());
}

TEST_F(LlmServiceTest, AnAnthropicStreamEndedByAnErrorEventIsLoggedAsAFailureWithTheProvidersMessage)
{
    settings().providerId = QStringLiteral("anthropic");
    settings().model = QStringLiteral("claude-sonnet-4-6");
    provider.enqueue(
        FakeHttpResponse::anthropicStreamEndedByError({"{\"text\": \"Hal"}, "overloaded_error", "Overloaded"));

    // The call itself does not fail, so stream and not streamFailure is used; the error shows in
    // the log alone.
    const LlmCallResult result = stream(request(QStringLiteral("Hi"), parseJson(QByteArray(kSchema))));

    // What came before the error goes to the caller, whose own check of the
    // reply decides whether to ask again without streaming.
    EXPECT_EQ(result.text, QStringLiteral("{\"text\": \"Hal"));
    EXPECT_EQ(chunks, QStringList{result.text});
    EXPECT_TRUE(doubles.calls->records.empty()) << "a broken reply is never recorded for replay";
    ASSERT_EQ(doubles.log->entries.size(), 1u);
    const LlmLogRecord &entry = doubles.log->entries[0];
    EXPECT_EQ(entry.status, QStringLiteral("error"));
    EXPECT_EQ(entry.parseError, QStringLiteral("Stream error: Overloaded (overloaded_error)"));
    EXPECT_EQ(entry.callHash, result.callHash);
    EXPECT_TRUE(entry.latencyMs.has_value());
    // A broken reply has a latency but neither a length nor a verdict of the schema check.
    EXPECT_FALSE(entry.responseChars.has_value());
    EXPECT_FALSE(entry.parseValid.has_value());
}

TEST_F(LlmServiceTest, ReplayAnswersFromTheRecordWithoutSending)
{
    settings().llmMode = QStringLiteral("REPLAY");
    doubles.apiKeys->keys.clear(); // no key needed
    // Computed with the fixture's model, prompt name and prompt, so that the records below are the
    // ones the request looks for.
    const QString hash = doubles.callHashFor(QStringLiteral("gpt-4.1"), QStringLiteral("learn"), QStringLiteral("Hi"));
    LlmCallRecord older;
    older.callHash = hash;
    older.responseText = QStringLiteral("older");
    LlmCallRecord newer = older;
    newer.responseText = QStringLiteral("recorded");
    // Two records with the same hash; the one added last is the answer.
    doubles.calls->records = {older, newer};

    const LlmCallResult result = stream(request());
    EXPECT_EQ(result.text, QStringLiteral("recorded"));
    EXPECT_EQ(result.callHash, hash);
    // The recorded text comes as one piece, so a caller that shows pieces works in replay as well.
    EXPECT_EQ(chunks, QStringList{QStringLiteral("recorded")});
    EXPECT_EQ(provider.requestCount(), 0u);
    EXPECT_TRUE(doubles.log->entries.empty());
    EXPECT_EQ(doubles.calls->records.size(), 2u);

    doubles.calls->records.back().responseText = QString();
    chunks.clear();
    // An empty recorded reply is a hit and not a miss: the call succeeds with empty text, and the
    // callback is not called.
    EXPECT_EQ(stream(request()).text, QString());
    EXPECT_TRUE(chunks.isEmpty());

    // A miss fails and does not fall back to the provider. The message carries the hash that was
    // looked for.
    EXPECT_EQ(streamFailure(request(QStringLiteral("other prompt"))),
              QStringLiteral("Replay miss for call hash: ")
                  + doubles.callHashFor(QStringLiteral("gpt-4.1"), QStringLiteral("learn"),
                                        QStringLiteral("other prompt")));
    EXPECT_TRUE(doubles.log->entries.empty());
}

TEST_F(LlmServiceTest, ModeTextOtherThanExactReplayOrLiveRecords)
{
    // Lower case is not the replay mode. The call goes to the provider and its reply is recorded.
    settings().llmMode = QStringLiteral("replay");
    provider.enqueue(FakeHttpResponse::openAiStream({"x"}));
    stream(request());
    EXPECT_EQ(provider.requestCount(), 1u);
    EXPECT_EQ(doubles.calls->records.size(), 1u);

    settings().llmMode = QStringLiteral("LIVE");
    provider.enqueue(FakeHttpResponse::openAiStream({"y"}));
    stream(request());
    // Still the one record from before: "LIVE" sends and logs but records nothing.
    EXPECT_EQ(doubles.calls->records.size(), 1u);
    ASSERT_EQ(doubles.log->entries.size(), 2u);
    EXPECT_EQ(doubles.log->entries[1].mode, QStringLiteral("LIVE"));
}

TEST_F(LlmServiceTest, MissingApiKeyFailsBeforeAnythingIsSent)
{
    for (const QString &key : {QString(), QStringLiteral("")}) {
        doubles.apiKeys->keys.clear();
        // A null key stands for no entry at all, the other case for an entry with empty text. Both
        // must give the same message.
        if (!key.isNull()) {
            doubles.apiKeys->keys.insert(settings().baseUrl, key);
        }
        EXPECT_EQ(streamFailure(request()), QStringLiteral("Missing API key. Set it in Settings."));
    }
    EXPECT_EQ(provider.requestCount(), 0u);
    // A call without a key is not logged, unlike one that fails after it was sent.
    EXPECT_TRUE(doubles.log->entries.empty());
}

TEST_F(LlmServiceTest, NonStreamedAnswersThatAreNotUsable)
{
    // An empty failure marks the row whose message ends in details of the JSON parser; there just
    // the beginning is compared.
    struct {
        FakeHttpResponse answer;
        QString failure;
    } const cases[] = {
        {FakeHttpResponse::text(200, "not json"), QString()},
        {FakeHttpResponse::json(200, Json::array({1})), QStringLiteral("LLM response is not a JSON object.")},
        {FakeHttpResponse::json(200, {{"choices", Json::array({{{"message", {{"content", "  "}}}}})}}),
         QStringLiteral("LLM response missing content.")},
        {FakeHttpResponse::text(400, "bad request"), QStringLiteral("HTTP 400: bad request")},
    };
    LlmService service = doubles.makeService();
    for (const auto &c : cases) {
        provider.enqueue(c.answer);
        const QString failure = failureOf(service.startCall(request()));
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(failure.startsWith(QStringLiteral("Invalid JSON"))) << failure.toStdString();
        } else {
            EXPECT_EQ(failure, c.failure);
        }
    }
    // One request for each row: neither an unusable 200 nor a 400 is tried again.
    EXPECT_EQ(provider.requestCount(), 4u);
    EXPECT_EQ(doubles.log->entries.size(), 4u);
    EXPECT_TRUE(doubles.calls->records.empty());
}

TEST_F(LlmServiceTest, RecordFailureFailsTheCallAndIsLogged)
{
    // The provider answers properly and only the storing of the record fails, yet the caller gets
    // this failure instead of the text.
    doubles.calls->insertFailure = QStringLiteral("Encrypted logging requires an authenticated user session.");
    provider.enqueue(FakeHttpResponse::openAiStream({"x"}));
    EXPECT_EQ(streamFailure(request()), QStringLiteral("Encrypted logging requires an authenticated user session."));
    // A single entry with the final outcome; no "ok" is written before the record is stored.
    ASSERT_EQ(doubles.log->entries.size(), 1u);
    EXPECT_EQ(doubles.log->entries[0].status, QStringLiteral("error"));
    EXPECT_EQ(doubles.log->entries[0].parseError, *doubles.calls->insertFailure);
}

TEST_F(LlmServiceTest, ModelOverrideIsTrimmedAndTheStoredBaseUrlIsHashedAsIs)
{
    // The blank at the end is there to show that a model from the settings is used as stored,
    // while an override is trimmed.
    settings().model = QStringLiteral("deepseek-chat ");
    settings().baseUrl += QLatin1Char('/');
    doubles.apiKeys->keys.insert(settings().baseUrl, QStringLiteral("sk-test"));
    provider.enqueue(FakeHttpResponse::openAiStream({"a"}));
    provider.enqueue(FakeHttpResponse::openAiStream({"b"}));

    LlmCallRequest overridden = request();
    overridden.modelOverride = QStringLiteral("  gpt-4.1 ");
    const LlmCallResult first = stream(overridden);
    EXPECT_EQ(first.model, QStringLiteral("gpt-4.1"));
    EXPECT_EQ(first.callHash, doubles.callHashFor(QStringLiteral("gpt-4.1"), QStringLiteral("learn"), QStringLiteral("Hi")));

    LlmCallRequest blank = request();
    blank.modelOverride = QStringLiteral("   ");
    // An override of blanks counts as none, so the model of the settings is used.
    const LlmCallResult second = stream(blank);
    EXPECT_EQ(second.model, QStringLiteral("deepseek-chat "));

    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions"); // one trailing "/" dropped from the URL only
    EXPECT_EQ(requests[0].json()["model"], "gpt-4.1");
    EXPECT_EQ(requests[1].json()["model"], "deepseek-chat ");
    EXPECT_EQ(doubles.calls->records[0].model, QStringLiteral("gpt-4.1"));
    EXPECT_EQ(doubles.log->entries[0].model, QStringLiteral("gpt-4.1"));

    // The same values with the slash left off the URL. The hash differs, so a reply recorded under
    // one spelling of the URL is not found in replay under the other.
    const QString withoutSlash = LlmHash::compute({.baseUrl = provider.baseUrl(QStringLiteral("/v1")),
                                                   .model = QStringLiteral("gpt-4.1"),
                                                   .promptName = QStringLiteral("learn"),
                                                   .reasoningEffort = QStringLiteral("high"),
                                                   .renderedPrompt = QStringLiteral("Hi")});
    EXPECT_NE(first.callHash, withoutSlash);
}

TEST_F(LlmServiceTest, UnknownProviderUsesThePlainCustomFormat)
{
    // The request asks for a schema and the effort is "high", but the custom format has no field
    // for either, so both are absent from the body.
    settings().providerId = QStringLiteral("no-such-preset");
    provider.enqueue(FakeHttpResponse::openAiStream({"x"}));
    stream(request(QStringLiteral("Hi"), parseJson(QByteArray(kSchema))));
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body,
              R"({"model":"gpt-4.1","messages":[{"role":"user","content":"Hi"}],"stream":true,"max_tokens":8000})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(doubles.log->entries[0].reasoningText->contains(QStringLiteral("\"provider_id\":\"custom\"")), true);
}

TEST_F(LlmServiceTest, EnvironmentProviderIsFoundById)
{
    qputenv("OPENAI_BASE_URL", "https://env.example/v1");
    settings().providerId = QStringLiteral("env");
    EXPECT_EQ(LlmService::resolveProvider(settings()).id, QStringLiteral("env"));
    qunsetenv("OPENAI_BASE_URL");
    // The environment is read at each lookup: the same settings no longer find "env" once the
    // variable is gone, and the custom provider takes its place.
    EXPECT_EQ(LlmService::resolveProvider(settings()).id, QStringLiteral("custom"));
}

TEST(LlmServiceWireFormat, StructuredOutputNameAndSchemaCopy)
{
    const struct {
        const char *prompt;
        const char *name;
    } names[] = {
        {"learn", "learn_output"},
        {" Learn Init! ", "learn_init_output"},
        {"a--b__c", "a_b_c_output"},
        {"__x__", "x_output"},
        {"  ", "structured_output"},
        {"!!", "structured_output"},
        {"\xE4\xB8\xAD" "x", "x_output"},
    };
    // Letters are lowered, each run of other characters becomes one underscore, and underscores at
    // the ends are cut: " Learn Init! " gives "learn_init". Then "_output" is added. If nothing is
    // left, as with "!!", the word "structured" is used.
    for (const auto &n : names) {
        EXPECT_EQ(LlmService::buildStructuredOutputName(QString::fromUtf8(n.prompt)), QString::fromUtf8(n.name))
            << n.prompt;
    }
    const Json schema = parseJson(QByteArray(R"({"$schema":"x","a":{"$schema":"kept"}})"));
    // Only the outermost "$schema" is removed; one inside a property is part of the schema and
    // stays.
    EXPECT_EQ(LlmService::stripSchemaMeta(schema).dump(), R"({"a":{"$schema":"kept"}})");
}

TEST(LlmServiceWireFormat, ExtraHeadersReplaceInPlace)
{
    LlmProvider provider;
    provider.authHeader = QStringLiteral("x-key");
    provider.authPrefix = QString();
    // Header names match without regard to case, so this value replaces that of Content-Type,
    // which keeps its place and spelling. A name not yet present is added at the end.
    provider.extraHeaders = {{QStringLiteral("content-type"), QStringLiteral("text/json")},
                             {QStringLiteral("X-Extra"), QStringLiteral("1")}};
    // The blanks around the key stay: the header holds prefix and key exactly as given.
    const auto headers = LlmService::buildHeaders(provider, QStringLiteral(" key "));
    const std::vector<std::pair<QByteArray, QByteArray>> expected{
        {"Content-Type", "text/json"}, {"x-key", " key "}, {"X-Extra", "1"}};
    EXPECT_EQ(headers, expected);
}

TEST(LlmHash, JoinsTheValuesWithBarsAsGiven)
{
    // A fixed digest pins the joining, the order of the values and the encoding of the accented
    // letter. If one of them changed, records stored earlier would no longer be found in replay.
    EXPECT_EQ(LlmHash::compute({.baseUrl = QStringLiteral("https://h/v1/"),
                                .model = QStringLiteral("gpt-4.1"),
                                .promptName = QStringLiteral("learn"),
                                .reasoningEffort = QStringLiteral("high"),
                                .renderedPrompt = QString::fromUtf8("Bonjour \xC3\xA9")}),
              QStringLiteral("38cd04b7e17c4a1ffda1f150ba5f239f3be7c8b03f6129faf7666204afebad7d"));
}

TEST_F(LlmServiceTest, ALogThatCannotBeWrittenChangesNoCallsOutcome)
{
    // Unlike a record that cannot be stored, a failing log write is swallowed: a good call keeps
    // its result and a bad one its own message.
    doubles.log->failure = QStringLiteral("No active log key.");
    provider.enqueue(FakeHttpResponse::openAiAnswer("whole"));
    LlmService service = doubles.makeService();
    EXPECT_EQ(test::run(service.startCall(request()).future()).text, QStringLiteral("whole"));

    provider.enqueue(FakeHttpResponse::text(400, "bad"));
    EXPECT_EQ(failureOf(service.startCall(request())), QStringLiteral("HTTP 400: bad"));
}
