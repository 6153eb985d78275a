/*
 * Checks how the authentication client turns server answers into results, error texts and waits.
 * JSON bodies are first parsed directly; after that the client talks to a local peer that plays
 * back queued answers, so an answer has to be queued before the call that consumes it. In the
 * busy-server test the sleep is replaced by a recorder, which lets minutes of waiting pass at once
 * and be compared with the expected pauses. The wording of waits is then checked on its own.
 */
#include "services/client/auth_api_service.h"

#include "services/device/device_identity_service.h"

#include "support/fake_llm_provider.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

TEST(AuthResponseTest, ReadsWithDefaultsAndRefusesWrongTypes)
{
    // A null field counts as absent: user_id falls back to 0 just as the missing refresh token
    // becomes empty and the missing role becomes student.
    const AuthResponse defaults = AuthResponse::fromJson(Json{{"access_token", "a"}, {"user_id", nullptr}});
    EXPECT_EQ(defaults.accessToken, QStringLiteral("a"));
    EXPECT_EQ(defaults.refreshToken, QString());
    EXPECT_EQ(defaults.userId, 0);
    EXPECT_EQ(defaults.role, QStringLiteral("student"));
    // A fractional number is cut off and not rounded, so 7.9 reads as 7.
    EXPECT_EQ(AuthResponse::fromJson(Json{{"user_id", 7.9}, {"role", "teacher"}}).userId, 7);

    // Nothing is converted between types: the string "7" is refused as a user id although it looks
    // like a number.
    for (const Json &wrong : {Json{{"user_id", "7"}}, Json{{"role", 1}}, Json{{"token_type", 1}},
                              Json{{"expires_in", "3600"}}, Json{{"teacher_id", true}}}) {
        SCOPED_TRACE(wrong.dump());
        EXPECT_THROW(AuthResponse::fromJson(wrong), JsonReadError);
    }
    EXPECT_THROW(RecoveryRequestResponse::fromJson(Json{{"expires_in", "x"}}), JsonReadError);
    EXPECT_EQ(RecoveryRequestResponse::fromJson(Json::object()).status, QString());
}

// Answers the real server never gives.
TEST(AuthApiServiceTest, FailuresBecomeItsOwnTexts)
{
    test::FakeLlmProvider peer;
    // The cases are a success status whose body is an array and not an object, an error body of
    // blanks only, and a gateway's HTML page, whose markup must not reach the user.
    const struct {
        test::FakeHttpResponse answer;
        QString message;
    } cases[] = {
        {test::FakeHttpResponse::json(200, Json::array({1})), QStringLiteral("Unexpected response format.")},
        {test::FakeHttpResponse::text(500, "  "), QStringLiteral("Request failed.")},
        {test::FakeHttpResponse::text(502, "<html><head><title>502 Bad Gateway</title></head></html>"),
         QStringLiteral("The server cannot be reached behind its gateway (HTTP 502). Try again in a moment.")},
    };
    // The base URL is requested with a slash here, and the target checked after the loop has no
    // doubled slash where the path was joined on.
    AuthApiService api(peer.baseUrl(QStringLiteral("/")), buildFirstPartyApiHttpClient());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        peer.enqueue(c.answer);
        try {
            test::run(api.requestRecovery(QStringLiteral("a@example.org")));
            ADD_FAILURE() << "no failure";
        } catch (const AuthApiException &error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    EXPECT_EQ(peer.requests().at(0).target, "/api/auth/request-recovery");

    // Nothing listens on this port, so the failure arises before any HTTP answer exists. The text
    // names the host without its port.
    AuthApiService offline(test::FakeLlmProvider::closedPortUrl(), buildFirstPartyApiHttpClient());
    try {
        test::run(offline.requestRecovery(QStringLiteral("a@example.org")));
        ADD_FAILURE() << "no failure";
    } catch (const AuthApiException &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("Could not contact 127.0.0.1. Check network, proxy, VPN, or firewall settings and retry."));
    }
}

// Sign-in waits out a busy server within its bound, as the sync does; a
// refusal whose wait does not fit (a lock-out) is told in words at once.
TEST(AuthApiServiceTest, ABusyServerIsWaitedOutWithinTheBoundAndALockOutIsToldHowLong)
{
    using namespace std::chrono_literals;
    const Json signedIn{{"access_token", "a"}, {"refresh_token", "r"}, {"user_id", 7}, {"role", "student"}};
    // Every refusal carries the same message, and no expected text repeats it, so the words shown
    // must come from the status and the Retry-After value.
    const auto refusal = [](int status, const char *retryAfter) {
        return test::FakeHttpResponse::json(status, Json{{"message", "Too many failed sign-ins. Try again later."}})
            .withHeader("Retry-After", retryAfter);
    };
    using Pause = std::pair<std::chrono::milliseconds, std::chrono::milliseconds>; // least and most
    // The bound is 120 seconds. A wait of 883 seconds exceeds it, so the lock-out is reported
    // without a pause, as 15 minutes rounded up. With 70 seconds twice, the first pause fits, but
    // a second would bring the total to at least 140, so the call gives up and names 2 minutes.
    const struct {
        const char *name;
        std::vector<test::FakeHttpResponse> answers;
        QString result; // "signed in", or the failure's text
        // The upper limit is one and a half times the server's value, as in 70 to 105 seconds,
        // which leaves room for a random addition but never allows a retry earlier than asked.
        // Without Retry-After the range expected is 2 to 3 seconds.
        std::vector<Pause> pauses;
    } cases[] = {
        {"503 then 200", {refusal(503, "1"), test::FakeHttpResponse::json(200, signedIn)}, "signed in", {{1s, 1500ms}}},
        {"429 twice then 200",
         {refusal(429, "2"), refusal(429, "2"), test::FakeHttpResponse::json(200, signedIn)},
         "signed in",
         {{2s, 3s}, {2s, 3s}}},
        {"a lock-out", {refusal(429, "883")}, "Too many attempts. Try again in 15 minutes.", {}},
        {"busy for longer than the bound", {refusal(503, "300")}, "The server is busy. Try again in 5 minutes.", {}},
        {"the bound spent", {refusal(503, "70"), refusal(503, "70")}, "The server is busy. Try again in 2 minutes.",
         {{70s, 105s}}},
        {"a gateway's 503 without Retry-After then 200",
         {test::FakeHttpResponse::text(503, "<html>503</html>", "text/html"), test::FakeHttpResponse::json(200, signedIn)},
         "signed in",
         {{2s, 3s}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case keeps the request count and any unused answers from carrying
        // over.
        test::FakeLlmProvider peer;
        for (const test::FakeHttpResponse &answer : c.answers) {
            peer.enqueue(answer);
        }
        std::vector<std::chrono::milliseconds> slept;
        std::vector<std::chrono::milliseconds> told;
        // The replacement sleep returns at once, so hardly any real time passes. The spent-bound
        // case can therefore only pass if the bound is charged with the pauses themselves and not
        // with elapsed clock time.
        BusyServerWait wait{.bound = 2min,
                            .sleep = [&slept](std::chrono::milliseconds pause) -> QCoro::Task<void> {
                                slept.push_back(pause);
                                co_return;
                            },
                            .onWaiting = [&told](std::chrono::milliseconds pause) { told.push_back(pause); }};
        AuthApiService api(peer.baseUrl(), buildFirstPartyApiHttpClient(), wait);
        QString result;
        try {
            const AuthResponse answer =
                test::run(api.login(QStringLiteral("kai"), QStringLiteral("pw"), DeviceIdentitySnapshot{}));
            result = answer.userId == 7 ? QStringLiteral("signed in") : QStringLiteral("wrong answer");
        } catch (const AuthApiException &error) {
            result = error.message();
        }
        EXPECT_EQ(result, c.result);
        // One request per queued answer means that the client neither gave up early nor tried
        // again after the final answer.
        EXPECT_EQ(peer.requestCount(), c.answers.size());
        // The waiting callback must be told the very pause that is slept, including any random
        // part.
        EXPECT_EQ(told, slept);
        // The sizes are asserted before the loop because it indexes the expected pauses by the
        // position of the recorded ones.
        ASSERT_EQ(slept.size(), c.pauses.size());
        for (std::size_t i = 0; i < slept.size(); ++i) {
            EXPECT_GE(slept[i], c.pauses[i].first) << i;
            EXPECT_LE(slept[i], c.pauses[i].second) << i;
        }
    }
}

TEST(AuthApiServiceTest, AWaitIsWordedInSecondsMinutesOrHoursRoundedUp)
{
    using namespace std::chrono_literals;
    // The rows sit on the edges where the unit changes: seconds up to 59, minutes from 60 seconds
    // up to 119 minutes, hours from 120 minutes. Any remainder rounds up, so 61 seconds become 2
    // minutes and 121 minutes become 3 hours, and a zero wait is still worded as 1 second.
    const struct {
        std::chrono::milliseconds wait;
        const char *words;
    } cases[] = {
        {0ms, "1 second"},      {1s, "1 second"},       {1001ms, "2 seconds"}, {59s, "59 seconds"},
        {60s, "1 minute"},      {61s, "2 minutes"},     {883s, "15 minutes"},  {119min, "119 minutes"},
        {120min, "2 hours"},    {121min, "3 hours"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(waitInWords(c.wait), QString::fromLatin1(c.words)) << c.wait.count();
    }
}

} // namespace
