/*
 * Runs the token refresh against a scripted peer and, for faults that HTTP cannot carry, against a
 * client that throws. A test queues an answer, calls refresh(), which drives the coroutine to its
 * end, and then looks at what was sent and what the secure storage holds. Success returns true
 * with the new pair stored, a failed refresh throws AuthTokenRefreshException and keeps the old
 * refresh token, and without a usable token the result is false. An answer has to be queued before
 * the call that consumes it.
 */
#include "services/client/auth_token_refresh_coordinator.h"

#include "services/client/api_http_client.h"
#include "support/fake_llm_provider.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// Answers the real server never gives: its own faults and odd bodies.
class AuthTokenRefreshScriptedTest : public ::testing::Test {
protected:
    test::FakeLlmProvider peer;
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    std::shared_ptr<ApiHttpClient> client = buildFirstPartyApiHttpClient();

    // The refresh token goes in with blanks around it, while the tests expect "old-refresh" both
    // in the request body and when it is read back.
    void SetUp() override { storage.service->writeAuthTokens(QStringLiteral("old-access"), QStringLiteral(" old-refresh ")); }

    bool refresh(const QString &baseUrl) { return test::run(AuthTokenRefreshCoordinator::refresh(baseUrl, client, storage.service)); }
    std::pair<std::optional<QString>, std::optional<QString>> tokens() const
    {
        return {storage.service->readAuthAccessToken(), storage.service->readAuthRefreshToken()};
    }
};

TEST_F(AuthTokenRefreshScriptedTest, SendsOnlyTheTrimmedRefreshTokenAndStoresTheNewPair)
{
    // The blanks around " a2 " must be gone once it is stored, and the unknown member "x" must not
    // make the answer invalid.
    peer.enqueue(test::FakeHttpResponse::json(200, Json{{"access_token", " a2 "}, {"refresh_token", "r2"}, {"x", 1}}));

    // The base URL ends in a slash here, yet the target below has to come out without a doubled
    // one.
    EXPECT_TRUE(refresh(peer.baseUrl(QStringLiteral("/"))));

    const test::FakeHttpRequest sent = peer.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/auth/refresh");
    // Comparing the whole list also rules out an Authorization header: the old access token must
    // not travel with the refresh.
    EXPECT_EQ(sent.headersSetByCaller(), (std::vector<test::Header>{{"Content-Type", "application/json"}}));
    EXPECT_EQ(sent.body, R"({"refresh_token":"old-refresh"})");
    EXPECT_EQ(tokens(), std::make_pair(std::optional(QStringLiteral("a2")), std::optional(QStringLiteral("r2"))));
}

TEST_F(AuthTokenRefreshScriptedTest, UnexpectedAnswersFailWithTheirTextAndKeepTheTokens)
{
    // A refusal keeps its HTTP status, while a 200 with an unusable body reports none. The 504
    // yields the gateway text even though its body names an error. For the 429, 883 seconds are
    // about 14.7 minutes, which round up to 15.
    const struct {
        test::FakeHttpResponse answer;
        QString message;
        std::optional<int> status;
    } cases[] = {
        {test::FakeHttpResponse::json(502, Json{{"error", "Upstream down"}}), QStringLiteral("Upstream down"), 502},
        {test::FakeHttpResponse::text(500, ""), QStringLiteral("Token refresh failed."), 500},
        {test::FakeHttpResponse::text(504, "  {\"message\":5,\"error\":\"busy\"}\n"),
         QStringLiteral("The server cannot be reached behind its gateway (HTTP 504). Try again in a moment."), 504},
        {test::FakeHttpResponse::json(429, Json{{"message", "Too many."}}).withHeader("Retry-After", "883"),
         QStringLiteral("Too many attempts. Try again in 15 minutes."), 429},
        {test::FakeHttpResponse::json(200, Json::array({1})), QStringLiteral("Token refresh response invalid."),
         std::nullopt},
        {test::FakeHttpResponse::text(200, "not json"), QStringLiteral("Token refresh response invalid."),
         std::nullopt},
        {test::FakeHttpResponse::json(200, Json{{"access_token", "a2"}, {"refresh_token", "  "}}),
         QStringLiteral("Token refresh response missing tokens."), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        peer.enqueue(c.answer);
        try {
            refresh(peer.baseUrl());
            ADD_FAILURE() << "no failure";
        } catch (const AuthTokenRefreshException &error) {
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(error.statusCode(), c.status);
        }
        // The cases share one storage, so this runs after each of them to show which one lost the
        // token.
        EXPECT_EQ(tokens().second, QStringLiteral("old-refresh"));
    }
}

TEST_F(AuthTokenRefreshScriptedTest, ATransportFailureIsReportedAtOnceWithoutStatus)
{
    try {
        // Nothing listens on this port, so there is no answer to take a status from. Only the
        // start of the message is compared, as the rest comes from the transport.
        refresh(test::FakeLlmProvider::closedPortUrl());
        ADD_FAILURE() << "no failure";
    } catch (const AuthTokenRefreshException &error) {
        EXPECT_TRUE(error.message().startsWith(QLatin1String("Token refresh failed: "))) << error.message().toStdString();
        EXPECT_EQ(error.statusCode(), std::nullopt);
    }
    EXPECT_EQ(tokens().second, QStringLiteral("old-refresh"));
}

// A client that fails below HTTP on cue, or with a fault of the program.
class ThrowingClient : public ApiHttpClient {
public:
    explicit ThrowingClient(std::function<void()> fail) : m_fail(std::move(fail)) {}

    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest) override
    {
        // An exception thrown in a coroutine body is kept in the task and surfaces where that task
        // is awaited. The co_return below makes this function a coroutine; without it the
        // exception would leave the call to send() itself.
        m_fail();
        co_return ApiHttpResponse{};
    }
    void close() override {}

private:
    std::function<void()> m_fail;
};

TEST_F(AuthTokenRefreshScriptedTest, OnlyAFailureOfTheNetworkReadsAsAFailedRefresh)
{
    client = std::make_shared<ThrowingClient>(
        [] { throw FirstPartyTransportError(FirstPartyTransportError::Kind::Refused, QStringLiteral("refused")); });
    try {
        refresh(QStringLiteral("http://127.0.0.1:9"));
        ADD_FAILURE() << "no failure";
    } catch (const AuthTokenRefreshException &error) {
        EXPECT_EQ(error.message(), "Token refresh failed: refused");
    }

    // A fault of ours passes on as it was thrown, to the caller and to a
    // caller that waited on the same refresh.
    client = std::make_shared<ThrowingClient>([] { throw std::logic_error("broken invariant"); });
    const QString url = QStringLiteral("http://127.0.0.1:9");
    // Both calls are made before either is waited for; running the first to its end before
    // starting the second would leave nothing to share. The addresses differ only by the closing
    // slash, so they have to count as the same server.
    QCoro::Task<bool> first = AuthTokenRefreshCoordinator::refresh(url, client, storage.service);
    QCoro::Task<bool> second = AuthTokenRefreshCoordinator::refresh(url + QLatin1Char('/'), client, storage.service);
    EXPECT_THROW(test::run(std::move(first)), std::logic_error);
    EXPECT_THROW(test::run(std::move(second)), std::logic_error);
    EXPECT_EQ(tokens().second, QStringLiteral("old-refresh"));
}

TEST_F(AuthTokenRefreshScriptedTest, NothingIsSentWithoutARefreshToken)
{
    // A token of blanks counts as no token: the result is false, not an exception.
    storage.service->writeAuthTokens(QStringLiteral("a"), QStringLiteral("  "));
    EXPECT_FALSE(refresh(peer.baseUrl()));
    storage.service->deleteAuthTokens();
    EXPECT_FALSE(refresh(peer.baseUrl()));
    EXPECT_EQ(peer.requestCount(), 0u);
}

} // namespace
