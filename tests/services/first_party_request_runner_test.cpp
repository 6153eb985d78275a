/*
 * Checks how FirstPartyRequestRunner handles tokens, broken connections and busy servers. Most
 * tests put a Script behind the client factory: each send takes the next outcome from its front
 * and notes the connection number, so a test can see both the order of the sends and when a fresh
 * connection was used. Long pauses go to a sleep function that notes their length and returns at
 * once. The tests near the end run the same rules over real HTTP, against a local peer or a relay
 * in front of the test server. Failures come back as OwnError, made by ownErrors, and the tests
 * compare its text.
 */
#include "services/client/first_party_request_runner.h"

#include "services/device/secure_storage_service.h"
#include "support/fake_llm_provider.h"
#include "support/first_party_test_support.h"
#include "support/holding_relay.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QDateTime>
#include <QLocale>

#include <deque>
#include <variant>

using namespace corvida;
using namespace std::chrono_literals;
using Kind = FirstPartyTransportError::Kind;

namespace {

// A client's own exception, as the marketplace and artifact clients have one.
class OwnError : public CorvidaError {
public:
    OwnError(const QString &message, std::optional<int> status = std::nullopt) : CorvidaError(message), status(status) {}
    // Set when a server's answer led to the failure; a transport failure or a missing token leaves
    // it empty.
    std::optional<int> status;
};

// Gives each kind of failure a text the tests can tell apart. A transport failure names the URL
// and its last error, and after a retry the first error too: a reset followed by a refusal reads
// "<url>: Connection refused after Connection closed". A busy server is just "busy", with the
// status kept beside it.
FirstPartyClientErrors ownErrors()
{
    return {
        .isOwn = FirstPartyClientErrors::ownType<OwnError>(),
        .missingToken = [] { return std::make_exception_ptr(OwnError(QStringLiteral("Missing auth token."))); },
        .transportFailed =
            [](const FirstPartyTransportFailure &failure) {
                QString text = failure.url.toString() + QStringLiteral(": ") + errorText(failure.error);
                if (failure.retried()) {
                    text += QStringLiteral(" after ") + errorText(failure.firstError);
                }
                return std::make_exception_ptr(OwnError(text));
            },
        .refreshFailed =
            [](const AuthTokenRefreshException &failure) {
                return std::make_exception_ptr(OwnError(failure.message(), failure.statusCode()));
            },
        .serverBusy =
            [](const ApiHttpResponse &answer) {
                return std::make_exception_ptr(OwnError(QStringLiteral("busy"), answer.status));
            },
    };
}

// Connections that answer from one shared script, in order, and record
// which connection carried which request.
struct Script {
    using Outcome = std::variant<ApiHttpResponse, FirstPartyTransportError>;
    // One outcome is used up by each send, a token refresh included. A script must hold at least
    // as many as the runner will send, because reading the front of an empty deque is undefined.
    std::deque<Outcome> outcomes;
    struct Sent {
        int connection;
        ApiHttpRequest request;
    };
    // Holds failed sends as well as answered ones, so its length is the number of tries.
    std::vector<Sent> sent;
    std::vector<int> closed;
    // Counts the connections made and numbers them: the factories that use ++built give the first
    // connection number 1.
    int built = 0;
};

// Plays the shared script under its own number. send never suspends, so a call through it runs
// straight on until the runner pauses or ends.
class ScriptedClient : public ApiHttpClient {
public:
    ScriptedClient(std::shared_ptr<Script> script, int number) : m_script(std::move(script)), m_number(number) {}
    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override
    {
        // Noted before the outcome is looked at, so a send that throws is on record too.
        m_script->sent.push_back({m_number, request});
        // Copied out first, since pop_front destroys the element.
        Script::Outcome outcome = m_script->outcomes.front();
        m_script->outcomes.pop_front();
        if (auto *error = std::get_if<FirstPartyTransportError>(&outcome)) {
            // Thrown inside a coroutine, so it reaches the runner where it awaits the send, as a
            // real connection failure would.
            throw *error;
        }
        co_return std::get<ApiHttpResponse>(outcome);
    }
    void close() override { m_script->closed.push_back(m_number); }

private:
    std::shared_ptr<Script> m_script;
    int m_number;
};

ApiHttpResponse answer(int status, QByteArray body = {})
{
    return ApiHttpResponse{status, {}, std::move(body)};
}

// Takes the header value as raw bytes, so a test can also pass one that is padded, negative or no
// number at all.
ApiHttpResponse refusal(int status, QByteArray retryAfter)
{
    return ApiHttpResponse{status, {{"Retry-After", std::move(retryAfter)}}, {}};
}

class FirstPartyRequestRunnerTest : public ::testing::Test {
protected:
    // Has to stand before the runner, whose factory uses it: members are built in the order they
    // are declared, and the runner makes its first connection early.
    std::shared_ptr<Script> script = std::make_shared<Script>();
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    FirstPartyRequestRunner runner{storage.service, ownErrors(),
                                   {.baseUrl = QStringLiteral("http://127.0.0.1:9/"),
                                    .clientFactory =
                                        [this] {
                                            return std::make_shared<ScriptedClient>(script, ++script->built);
                                        },
                                    .retryPause = 1ms,
                                    // The rules below, with no waiting for a busy server.
                                    .busyWait = 0ms}};

    // The token is stored with spaces around it, so every call of the fixture also depends on the
    // runner trimming it.
    void SetUp() override { storage.service->writeAuthTokens(QStringLiteral(" tok "), QStringLiteral("ref")); }

    ApiHttpResponse call()
    {
        return test::run(runner.sendAuthorized([this](const QString &token) {
            return ApiHttpRequest{"GET", runner.urlFor(QStringLiteral("/api/things")), FirstPartyRequestRunner::bearerHeaders(token), {}};
        }));
    }
    // Returns the text of the failure, or a marker no real failure has, so a call that wrongly
    // succeeds shows up in the comparison. Exceptions of another type are let through and fail the
    // test.
    QString callFailure()
    {
        try {
            call();
        } catch (const OwnError &error) {
            return error.message();
        }
        return QStringLiteral("<no failure>");
    }
};

TEST_F(FirstPartyRequestRunnerTest, SendsTheTrimmedTokenAndHandsBackAnyAnswer)
{
    // A 404 is an answer like any other to the runner: it is returned, not thrown, and not tried
    // again.
    script->outcomes = {answer(404, "gone")};
    const ApiHttpResponse got = call();
    EXPECT_EQ(got.status, 404);
    ASSERT_EQ(script->sent.size(), 1u);
    // The base URL ends in a slash and the path starts with one, yet the result has only one
    // between them.
    EXPECT_EQ(script->sent[0].request.url, QUrl(QStringLiteral("http://127.0.0.1:9/api/things")));
    EXPECT_EQ(script->sent[0].request.headers,
              (HttpHeaders{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}));
}

TEST_F(FirstPartyRequestRunnerTest, ATransportFailureIsRetriedOnceOnAFreshConnection)
{
    const FirstPartyTransportError reset(Kind::ResetOrClosed, QStringLiteral("Connection closed"));
    const FirstPartyTransportError other(Kind::Other, QStringLiteral("Network unreachable"));
    const QString url = QStringLiteral("http://127.0.0.1:9/api/things");
    const struct {
        std::deque<Script::Outcome> outcomes;
        QString failure; // empty: the call succeeds
        // The connection each send went out on: {1, 2} is a first try on the first connection and
        // a retry on its replacement, {1} is no retry.
        std::vector<int> connections;
    } cases[] = {
        {{reset, answer(200)}, {}, {1, 2}},
        {{reset, reset}, url + QStringLiteral(": Connection closed after Connection closed"), {1, 2}},
        {{other}, url + QStringLiteral(": Network unreachable"), {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failure.toStdString());
        *script = Script{};
        // Gives each case a connection of its own. The script was just reset, so this one gets
        // number 1 again; closings noted during the rebuild belong to the case before and are
        // cleared next.
        runner.rebuildClient();
        script->closed.clear();
        script->built = 1;
        script->outcomes = c.outcomes;
        if (c.failure.isEmpty()) {
            EXPECT_EQ(call().status, 200);
        } else {
            EXPECT_EQ(callFailure(), c.failure);
        }
        std::vector<int> connections;
        for (const auto &sent : script->sent) {
            connections.push_back(sent.connection);
        }
        EXPECT_EQ(connections, c.connections);
        // Only a retry closes anything, and then just the broken connection: the replacement stays
        // open for later calls.
        EXPECT_EQ(script->closed, c.connections.size() == 2 ? std::vector<int>{1} : std::vector<int>{});
    }
}

TEST_F(FirstPartyRequestRunnerTest, CallsFailingOnOneConnectionReplaceItOnce)
{
    const FirstPartyTransportError reset(Kind::ResetOrClosed, QStringLiteral("Connection closed"));
    // Both calls start at once and meet a reset on connection 1. Whichever comes back first from
    // its pause replaces the connection; the other must notice that and use connection 2, not
    // close it and build a third.
    script->outcomes = {reset, reset, answer(200), answer(201)};
    auto first = runner.sendAuthorized([this](const QString &token) {
        return ApiHttpRequest{"GET", runner.urlFor(QStringLiteral("/a")), FirstPartyRequestRunner::bearerHeaders(token), {}};
    });
    auto second = runner.sendAuthorized([this](const QString &token) {
        return ApiHttpRequest{"GET", runner.urlFor(QStringLiteral("/b")), FirstPartyRequestRunner::bearerHeaders(token), {}};
    });

    EXPECT_EQ(test::run(std::move(first)).status, 200);
    EXPECT_EQ(test::run(std::move(second)).status, 201);
    // The connection the runner began with and one replacement.
    EXPECT_EQ(script->built, 2);
    EXPECT_EQ(script->closed, std::vector<int>{1});
}

TEST_F(FirstPartyRequestRunnerTest, OwnFailuresPassUnchangedAndNothingIsSentWithoutAToken)
{
    try {
        // The request builder itself throws here. Because isOwn knows the type, the error comes
        // out as it was and is not wrapped as a transport failure.
        test::run(runner.sendGuarded([]() -> ApiHttpRequest { throw OwnError(QStringLiteral("bad file")); }));
        ADD_FAILURE() << "no failure";
    } catch (const OwnError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("bad file"));
    }
    // A token of nothing but spaces is empty after trimming and counts as missing, the same as no
    // token in the store.
    storage.service->writeAuthTokens(QStringLiteral("  "), QStringLiteral("ref"));
    EXPECT_EQ(callFailure(), QStringLiteral("Missing auth token."));
    storage.service->deleteAuthTokens();
    EXPECT_EQ(callFailure(), QStringLiteral("Missing auth token."));
    EXPECT_TRUE(script->sent.empty());
}

TEST_F(FirstPartyRequestRunnerTest, A401IsRefreshedOnceAndAFailedRefreshBecomesTheClientsError)
{
    // The refresh goes through the same scripted connection, so the second outcome answers the
    // refresh and not a repeat of the call. A 500 there says nothing about the tokens, so it is
    // raised as a failure with the server's text and status.
    script->outcomes = {answer(401), answer(500, R"({"error":"db down"})")};
    try {
        call();
        ADD_FAILURE() << "no failure";
    } catch (const OwnError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("db down"));
        EXPECT_EQ(error.status, 500);
    }

    // Refused refresh: the 401 stands and the tokens are gone.
    script->sent.clear();
    // A 400 means the server turned the refresh token down. That is no failure to throw: the
    // caller gets its first answer back, body included.
    script->outcomes = {answer(401, "first"), answer(400)};
    EXPECT_EQ(call().body, QByteArray("first"));
    // The call and the refresh. With no new token there is no point in sending the call again.
    EXPECT_EQ(script->sent.size(), 2u);
    EXPECT_EQ(storage.service->readAuthAccessToken(), std::nullopt);
}

// Whoever gives up on a request before the runner does reads why it is
// still waiting: the failure last tried again after, in the client's words
// for it there, until an answer comes. Requests started earlier are not its.
TEST_F(FirstPartyRequestRunnerTest, EachRetriedFailureIsToldInTheClientsWordsUntilAnAnswerComes)
{
    const FirstPartyTransportError reset(Kind::ResetOrClosed, QStringLiteral("Connection closed"));
    const QString url = QStringLiteral("http://127.0.0.1:9/api/things");
    // Marks the point before the request starts; lastSince then looks only at requests started
    // from here on.
    const quint64 from = FirstPartyRetriedFailures::nextRequest();
    std::vector<QString> told; // at each pause
    bool toldLaterCallers = false;
    FirstPartyRequestRunner waiting{storage.service, ownErrors(),
                                    {.baseUrl = QStringLiteral("http://127.0.0.1:9/"),
                                     .clientFactory = [this] { return std::make_shared<ScriptedClient>(script, 1); },
                                     .busyWait = 1h,
                                     .sleep = [&](std::chrono::milliseconds) -> QCoro::Task<void> {
                                         // Asked from inside the pause, because that is when a
                                         // caller who gives up would read it: the failure must be
                                         // on record before the runner starts to sleep.
                                         told.push_back(FirstPartyRetriedFailures::lastSince(from).value_or(QStringLiteral("<none>")));
                                         const quint64 later = FirstPartyRetriedFailures::nextRequest();
                                         // Collected over all pauses, so one wrong answer in any
                                         // of them is enough to fail the check at the end.
                                         toldLaterCallers |= FirstPartyRetriedFailures::lastSince(later).has_value();
                                         co_return;
                                     }}};
    // The first reset leads to the short pause before a fresh connection, the second to a longer
    // wait because the fresh one broke too, and the 503 to the pause it asks for. That makes three
    // pauses and three texts, and the 204 then ends the request.
    script->outcomes = {reset, reset, refusal(503, "1"), answer(204)};
    EXPECT_EQ(test::run(waiting.sendGuarded([&] {
                  return ApiHttpRequest{"GET", waiting.urlFor(QStringLiteral("/api/things")), {}, {}};
              })).status,
              204);
    EXPECT_EQ(told, (std::vector<QString>{url + QStringLiteral(": Connection closed"),
                                          url + QStringLiteral(": Connection closed after Connection closed"),
                                          QStringLiteral("busy")}));
    // The answer clears the record, so a finished request is no longer reported as waiting.
    EXPECT_EQ(FirstPartyRetriedFailures::lastSince(from), std::nullopt);
    EXPECT_FALSE(toldLaterCallers);
}

// A request started before the caller's that fails again after the
// caller's did (a sync run still retrying as a quit starts) does not hide
// the caller's failure; for a caller that counts both, the later one is told.
TEST_F(FirstPartyRequestRunnerTest, AnEarlierRequestsLaterFailureDoesNotHideTheCallersOwn)
{
    const FirstPartyTransportError closed(Kind::ResetOrClosed, QStringLiteral("Connection closed"));
    // Each runner's pauses end only as the test lets them.
    struct Gate {
        // pauses counts the pauses begun; allowed is the number of the last one that may end. With
        // allowed at 1, the first pause returns and the second keeps waiting.
        int pauses = 0;
        int allowed = 0;
    };
    const auto gated = [](Gate &gate) {
        return [&gate](std::chrono::milliseconds) -> QCoro::Task<void> {
            // Each pause remembers its own number, so raising allowed by one lets exactly the next
            // pause go.
            const int mine = ++gate.pauses;
            while (mine > gate.allowed) {
                // Sleeping through QCoro gives the event loop a turn, so the other runner and the
                // test itself can move on meanwhile.
                co_await QCoro::sleepFor(1ms);
            }
        };
    };
    const auto runnerOf = [this](std::shared_ptr<Script> own, Gate &gate, const auto &gatedSleep) {
        return std::make_unique<FirstPartyRequestRunner>(
            storage.service, ownErrors(),
            FirstPartyRequestRunnerOptions{.baseUrl = QStringLiteral("http://127.0.0.1:9/"),
                                           .clientFactory = [own] { return std::make_shared<ScriptedClient>(own, 1); },
                                           .busyWait = 1h,
                                           .sleep = gatedSleep(gate)});
    };
    const auto request = [](const FirstPartyRequestRunner &runner) {
        return runner.sendGuarded(
            [&runner] { return ApiHttpRequest{"GET", runner.urlFor(QStringLiteral("/api/things")), {}, {}}; });
    };
    auto earlierScript = std::make_shared<Script>();
    earlierScript->outcomes = {closed, closed, answer(204)};
    auto callersScript = std::make_shared<Script>();
    callersScript->outcomes = {refusal(503, "1"), answer(204)};
    // Declared before the runners because their sleep functions hold references to the gates.
    Gate earlierGate, callersGate;
    const std::unique_ptr<FirstPartyRequestRunner> earlierRunner = runnerOf(earlierScript, earlierGate, gated);
    const std::unique_ptr<FirstPartyRequestRunner> callersRunner = runnerOf(callersScript, callersGate, gated);

    const quint64 beforeBoth = FirstPartyRetriedFailures::nextRequest();
    QCoro::Task<ApiHttpResponse> earlier = request(*earlierRunner);
    // Taken between the two starts, so it counts the caller's request and leaves out the earlier
    // one.
    const quint64 from = FirstPartyRetriedFailures::nextRequest();
    QCoro::Task<ApiHttpResponse> callers = request(*callersRunner);
    // True without any waiting: the task runs as soon as it is created and the scripted send does
    // not suspend, so the 503 has already led to a pause.
    ASSERT_EQ(callersGate.pauses, 1);
    // Lets only the earlier request go on. It is reset a second time and pauses again, which makes
    // its failure the newest of all while the caller's request is still in its first pause.
    earlierGate.allowed = 1;
    ASSERT_TRUE(test::waitUntil([&] { return earlierGate.pauses == 2; }));

    EXPECT_EQ(FirstPartyRetriedFailures::lastSince(from), QStringLiteral("busy"));
    EXPECT_EQ(FirstPartyRetriedFailures::lastSince(beforeBoth),
              QStringLiteral("http://127.0.0.1:9/api/things: Connection closed after Connection closed"));

    earlierGate.allowed = 2;
    callersGate.allowed = 1;
    EXPECT_EQ(test::run(std::move(earlier)).status, 204);
    EXPECT_EQ(test::run(std::move(callers)).status, 204);
    // Both requests have their answers, so even the mark that counts both finds nothing.
    EXPECT_EQ(FirstPartyRetriedFailures::lastSince(beforeBoth), std::nullopt);
}

} // namespace

namespace {

// Runs a table of outcomes through a runner that may wait 10 s in all. A pause is begun only if it
// still fits: with two refusals asking for 6 s the first is waited out, the second would bring the
// total to at least 12 s, and the call ends as busy. A single refusal asking for 11 s ends it at
// once.
TEST(FirstPartyBusyServerTest, ARefusalWithRetryAfterIsTriedAgainAfterItsPauseUntilTheWaitIsSpent)
{
    const FirstPartyTransportError reset(Kind::ResetOrClosed, QStringLiteral("Connection closed"));
    const FirstPartyTransportError refused(Kind::Refused, QStringLiteral("Connection refused"));
    const FirstPartyTransportError late(Kind::TimedOut, QStringLiteral("No answer"));
    using Pause = std::pair<std::chrono::milliseconds, std::chrono::milliseconds>; // least and most
    const struct {
        const char *name;
        std::deque<Script::Outcome> outcomes;
        QString result; // the final status, or the failure's text
        // A range, because a busy pause is drawn out by up to half: a Retry-After of 2 gives
        // between 2 and 3 s. The 1 ms before a fresh connection is exact.
        std::vector<Pause> pauses;
        std::vector<int> connections;
    } cases[] = {
        {"503 then 200", {refusal(503, "2"), answer(200)}, "200", {{2s, 3s}}, {1, 1}},
        {"429 and 503 then 200", {refusal(429, " 1 "), refusal(503, "1"), answer(200)}, "200", {{1s, 1500ms}, {1s, 1500ms}}, {1, 1, 1}},
        {"a gateway's 503 without Retry-After then 200", {answer(503, "<html>"), answer(200)}, "200", {{6s, 9s}}, {1, 1}},
        {"an unreadable Retry-After is a gateway's 503", {refusal(503, "soon"), answer(200)}, "200", {{6s, 9s}}, {1, 1}},
        {"a gateway's 503s until the wait is spent", {answer(503), answer(503)}, "busy", {{6s, 9s}}, {1, 1}},
        {"a 429 without Retry-After stands", {answer(429)}, "429", {}, {1}},
        {"the wait is spent", {refusal(503, "6"), refusal(503, "6")}, "busy", {{6s, 9s}}, {1, 1}},
        {"a pause past the wait is not begun", {refusal(503, "11")}, "busy", {}, {1}},
        {"a fresh connection closed too waits its turn",
         {reset, reset, answer(200)}, "200", {{1ms, 1ms}, {3s, 4500ms}}, {1, 2, 3}},
        {"after an answer, a closed connection earns a fresh one again",
         {refusal(503, "1"), reset, answer(200)}, "200", {{1s, 1500ms}, {1ms, 1ms}}, {1, 1, 2}},
        {"nothing listening: no waiting",
         {reset, refused}, "http://127.0.0.1:9/x: Connection refused after Connection closed", {{1ms, 1ms}}, {1, 2}},
        {"no answer by the deadline: it fails then, on no fresh connection", {late}, "http://127.0.0.1:9/x: No answer", {}, {1}},
        {"a 408 without Retry-After then 200", {answer(408), answer(200)}, "200", {{5s, 7500ms}}, {1, 1}},
        {"a 408 with Retry-After then 200", {refusal(408, "1"), answer(200)}, "200", {{1s, 1500ms}}, {1, 1}},
        {"408s until the wait is spent", {answer(408), answer(408)}, "busy", {{5s, 7500ms}}, {1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new script for each case, so connection numbers start at 1 again and nothing is left
        // over from the case before.
        auto script = std::make_shared<Script>();
        script->outcomes = c.outcomes;
        std::vector<std::chrono::milliseconds> paused;
        test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
        storage.service->writeAuthTokens(QStringLiteral("tok"), QStringLiteral("ref"));
        FirstPartyRequestRunner runner{
            storage.service, ownErrors(),
            {.baseUrl = QStringLiteral("http://127.0.0.1:9/"),
             .clientFactory = [script] { return std::make_shared<ScriptedClient>(script, ++script->built); },
             .retryPause = 1ms,
             .busyWait = 10s,
             .gatewayBusyPause = 6s,
             .sleep = [&paused](std::chrono::milliseconds pause) -> QCoro::Task<void> {
                 // Returns at once, so hardly any real time passes. That the wait still runs out
                 // shows that the runner adds up the lengths of its pauses and does not read a
                 // clock.
                 paused.push_back(pause);
                 co_return;
             }}};
        QString result;
        try {
            result = QString::number(test::run(runner.sendAuthorized([&runner](const QString &token) {
                                                 // A POST with a body, so the table also shows that
                                                 // sending again is not kept for GET requests.
                                                 return ApiHttpRequest{"POST", runner.urlFor(QStringLiteral("/x")),
                                                                       FirstPartyRequestRunner::bearerHeaders(token),
                                                                       "{}"};
                                             })).status);
        } catch (const OwnError &error) {
            result = error.message();
        }
        EXPECT_EQ(result, c.result);
        // Must stop the test on a mismatch, since the loop below uses the same index for both
        // lists.
        ASSERT_EQ(paused.size(), c.pauses.size());
        for (std::size_t i = 0; i < paused.size(); ++i) {
            EXPECT_GE(paused[i], c.pauses[i].first) << i;
            EXPECT_LE(paused[i], c.pauses[i].second) << i;
        }
        std::vector<int> connections;
        for (const auto &sent : script->sent) {
            connections.push_back(sent.connection);
        }
        EXPECT_EQ(connections, c.connections);
        // Nothing may be left over: an outcome still in the script means the runner gave up too
        // early.
        EXPECT_TRUE(script->outcomes.empty());
    }
}

TEST(FirstPartyBusyServerTest, RetryAfterIsReadAsSecondsOrAnHttpDate)
{
    // The C locale gives English day and month names whatever the machine is set to, as an HTTP
    // date needs them.
    const QByteArray inAMinute = QLocale::c()
                                     .toString(QDateTime::currentDateTimeUtc().addSecs(60),
                                               QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                                     .toLatin1();
    const std::optional<std::chrono::milliseconds> dated = busyRetryAfter(refusal(503, inAMinute));
    ASSERT_TRUE(dated) << inAMinute.toStdString();
    // The date has whole seconds only and some time passes before it is read, so the result falls
    // a little short of 60 s; the 5 s of room are for a slow machine.
    EXPECT_GT(*dated, 55s);
    EXPECT_LE(*dated, 60s);
    EXPECT_EQ(busyRetryAfter(refusal(429, "3")), std::optional<std::chrono::milliseconds>(3s));
    // The header counts only on a status that means busy, and 500 is not one of them.
    EXPECT_EQ(busyRetryAfter(refusal(500, "3")), std::nullopt);
    // A negative number is treated as unreadable. For a 503 the runner then falls back to the
    // pause it uses when there is no header.
    EXPECT_EQ(busyRetryAfter(refusal(503, "-1")), std::nullopt);
}

// A peer that takes the request and never answers: the request ends at its
// deadline, once (the artifact client's tests hold the same for an upload
// on a connection of its own).
TEST(FirstPartySilentPeerTest, ARequestNobodyAnswersFailsAtItsDeadlineAndIsNotSentAgain)
{
    test::FakeLlmProvider peer;
    peer.setDefault(test::FakeHttpResponse::silence());
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    storage.service->writeAuthTokens(QStringLiteral("tok"), QStringLiteral("ref"));
    // Uses the real HTTP client with its answer deadline cut to 300 ms, so the silence is met on
    // an actual connection and the test stays short.
    FirstPartyRequestRunner runner{
        storage.service, ownErrors(),
        {.baseUrl = peer.baseUrl(),
         .clientFactory = [] { return buildFirstPartyApiHttpClient({.answerTimeout = 300ms}); },
         .retryPause = 1ms}};
    const QUrl url = runner.urlFor(QStringLiteral("/api/account/profile"));
    QString failure;
    try {
        test::run(runner.sendAuthorized([&](const QString &token) {
            return ApiHttpRequest{"GET", url, FirstPartyRequestRunner::bearerHeaders(token), {}};
        }));
    } catch (const OwnError &error) {
        failure = error.message();
    }
    // The text has no "after" part, which it would have if the request had been retried on a fresh
    // connection.
    EXPECT_EQ(failure, url.toString() + QStringLiteral(": No answer from 127.0.0.1 for 0.3 seconds."));
    EXPECT_EQ(peer.requestCount(), 1u);
    peer.releaseSilent();
}

// An upload the server cut for arriving too slowly (408, as the server and
// proxies answer it) is a busy answer: it goes again after its pause.
TEST(FirstPartyBusyServerTest, AnUploadAnswered408IsSentAgainAndSucceeds)
{
    test::FakeLlmProvider peer;
    // Answered in the order they are queued: the first upload gets the 408, the second the 200.
    // The 408 has no Retry-After, so the runner's own pause for slow requests applies.
    peer.enqueue(test::FakeHttpResponse::json(408, Json{{"message", "The request took too long to arrive."}}));
    peer.enqueue(test::FakeHttpResponse::json(200, Json{{"items", Json::array()}}));
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    storage.service->writeAuthTokens(QStringLiteral("tok"), QStringLiteral("ref"));
    std::vector<std::chrono::milliseconds> paused;
    // No client factory is given, so the runner's default client sends the form over real HTTP.
    FirstPartyRequestRunner runner{storage.service, ownErrors(),
                                   {.baseUrl = peer.baseUrl(),
                                    .slowRequestPause = 20ms,
                                    .sleep = [&paused](std::chrono::milliseconds pause) -> QCoro::Task<void> {
                                        paused.push_back(pause);
                                        co_return;
                                    }}};
    const QUrl url = runner.urlFor(QStringLiteral("/api/artifacts/upload-batch"));
    const ApiHttpResponse answer = test::run(runner.sendAuthorized([&](const QString &token) {
        ApiHttpRequest request{"POST", url, FirstPartyRequestRunner::bearerHeaders(token, false), {}};
        request.multipart = std::vector<MultipartField>{{"manifest", R"({"items":[]})"}};
        return request;
    }));
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(peer.requestCount(), 2u);
    // The second upload must carry the whole form again, not an empty body left behind by the
    // first send.
    EXPECT_EQ(peer.requests().at(1).formPart("manifest")->content, R"({"items":[]})");
    ASSERT_EQ(paused.size(), 1u);
    // At least the 20 ms set above; the pause may be drawn out, so no exact value is expected.
    EXPECT_GE(paused[0], 20ms);
}

// A gateway in front of the real server that turns requests away over its
// per-client cap, as nginx's limit_conn does (503, its own page, no
// Retry-After): the request goes again after a short pause and the server
// answers it; a gateway that keeps refusing ends the call as a busy server
// once the wait is spent, and the server never saw the request.
TEST(FirstPartyBusyServerTest, AGatewaysRefusalsWithoutRetryAfterAreWaitedOutWithinTheBound)
{
    const struct {
        const char *name;
        // How many connections the gateway turns away before it lets one through; 1000 is far more
        // than can be met within a 10 s wait.
        int refusals;
        QString result; // the status, or the busy failure with the status it names
    } cases[] = {
        {"two refusals", 2, QStringLiteral("200")},
        {"refused for longer than the wait", 1000, QStringLiteral("busy 503")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::TestServer server;
        // The sign-in goes straight to the server, so all the refusals set below are left for the
        // runner's request.
        test::SignedInStore ada = test::signInTestAccount(server, QStringLiteral("ada"));
        test::HoldingRelay gateway(quint16(server.port()));
        gateway.refuseConnections(c.refusals);
        std::vector<std::chrono::milliseconds> paused;
        FirstPartyRequestRunner runner{ada.storage.service, ownErrors(),
                                       {.baseUrl = gateway.baseUrl(),
                                        .busyWait = 10s,
                                        .sleep = [&paused](std::chrono::milliseconds pause) -> QCoro::Task<void> {
                                            paused.push_back(pause);
                                            co_return;
                                        }}};
        const QUrl url = runner.urlFor(QStringLiteral("/api/account/profile"));
        QString result;
        try {
            result = QString::number(test::run(runner.sendAuthorized([&url](const QString &token) {
                                                 return ApiHttpRequest{"GET", url,
                                                                       FirstPartyRequestRunner::bearerHeaders(token), {}};
                                             })).status);
        } catch (const OwnError &error) {
            // Adds the status, so the test also sees that the busy failure names the 503 it came
            // from.
            result = error.message() + QStringLiteral(" ") + QString::number(error.status.value_or(0));
        }
        EXPECT_EQ(result, c.result);
        // Two refusals with two pauses let the third try through. When the wait is spent, the last
        // refusal is followed by no pause, so three pauses would go with four refusals.
        const bool waitedOut = result == QStringLiteral("200");
        // One pause after each refusal but the last one of a spent wait.
        EXPECT_EQ(gateway.refused(), waitedOut ? c.refusals : int(paused.size()) + 1);
        std::chrono::milliseconds waited{0};
        for (const std::chrono::milliseconds pause : paused) {
            EXPECT_GE(pause, kGatewayBusyPause);
            // The same spread as for other busy pauses: up to half as long again.
            EXPECT_LE(pause, kGatewayBusyPause * 3 / 2);
            waited += pause;
        }
        // Checks the sum, because pauses that are each within range could still go past the bound
        // together.
        EXPECT_LE(waited, 10s);
        // The refused tries stopped at the gateway, so the server sees the request once at most,
        // however often it was sent.
        EXPECT_EQ(server.requestCount("GET", "/api/account/profile"), waitedOut ? 1 : 0);
    }
}

} // namespace
