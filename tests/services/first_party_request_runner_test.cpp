#include "services/client/first_party_request_runner.h"

#include "services/device/secure_storage_service.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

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
    std::optional<int> status;
};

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
    };
}

// Connections that answer from one shared script, in order, and record
// which connection carried which request.
struct Script {
    using Outcome = std::variant<ApiHttpResponse, FirstPartyTransportError>;
    std::deque<Outcome> outcomes;
    struct Sent {
        int connection;
        ApiHttpRequest request;
    };
    std::vector<Sent> sent;
    std::vector<int> closed;
    int built = 0;
};

class ScriptedClient : public ApiHttpClient {
public:
    ScriptedClient(std::shared_ptr<Script> script, int number) : m_script(std::move(script)), m_number(number) {}
    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override
    {
        m_script->sent.push_back({m_number, request});
        Script::Outcome outcome = m_script->outcomes.front();
        m_script->outcomes.pop_front();
        if (auto *error = std::get_if<FirstPartyTransportError>(&outcome)) {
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

class FirstPartyRequestRunnerTest : public ::testing::Test {
protected:
    std::shared_ptr<Script> script = std::make_shared<Script>();
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    FirstPartyRequestRunner runner{storage.service, ownErrors(),
                                   {.baseUrl = QStringLiteral("http://127.0.0.1:9/"),
                                    .clientFactory =
                                        [this] {
                                            return std::make_shared<ScriptedClient>(script, ++script->built);
                                        },
                                    .retryPause = 1ms}};

    void SetUp() override { storage.service->writeAuthTokens(QStringLiteral(" tok "), QStringLiteral("ref")); }

    ApiHttpResponse call()
    {
        return test::run(runner.sendAuthorized([this](const QString &token) {
            return ApiHttpRequest{"GET", runner.urlFor(QStringLiteral("/api/things")), FirstPartyRequestRunner::bearerHeaders(token), {}};
        }));
    }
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
    script->outcomes = {answer(404, "gone")};
    const ApiHttpResponse got = call();
    EXPECT_EQ(got.status, 404);
    ASSERT_EQ(script->sent.size(), 1u);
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
        std::vector<int> connections;
    } cases[] = {
        {{reset, answer(200)}, {}, {1, 2}},
        {{reset, reset}, url + QStringLiteral(": Connection closed after Connection closed"), {1, 2}},
        {{other}, url + QStringLiteral(": Network unreachable"), {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failure.toStdString());
        *script = Script{};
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
        EXPECT_EQ(script->closed, c.connections.size() == 2 ? std::vector<int>{1} : std::vector<int>{});
    }
}

TEST_F(FirstPartyRequestRunnerTest, CallsFailingOnOneConnectionReplaceItOnce)
{
    const FirstPartyTransportError reset(Kind::ResetOrClosed, QStringLiteral("Connection closed"));
    script->outcomes = {reset, reset, answer(200), answer(201)};
    auto first = runner.sendAuthorized([this](const QString &token) {
        return ApiHttpRequest{"GET", runner.urlFor(QStringLiteral("/a")), FirstPartyRequestRunner::bearerHeaders(token), {}};
    });
    auto second = runner.sendAuthorized([this](const QString &token) {
        return ApiHttpRequest{"GET", runner.urlFor(QStringLiteral("/b")), FirstPartyRequestRunner::bearerHeaders(token), {}};
    });

    EXPECT_EQ(test::run(std::move(first)).status, 200);
    EXPECT_EQ(test::run(std::move(second)).status, 201);
    EXPECT_EQ(script->built, 2);
    EXPECT_EQ(script->closed, std::vector<int>{1});
}

TEST_F(FirstPartyRequestRunnerTest, OwnFailuresPassUnchangedAndNothingIsSentWithoutAToken)
{
    try {
        test::run(runner.sendGuarded([]() -> ApiHttpRequest { throw OwnError(QStringLiteral("bad file")); }));
        ADD_FAILURE() << "no failure";
    } catch (const OwnError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("bad file"));
    }
    storage.service->writeAuthTokens(QStringLiteral("  "), QStringLiteral("ref"));
    EXPECT_EQ(callFailure(), QStringLiteral("Missing auth token."));
    storage.service->deleteAuthTokens();
    EXPECT_EQ(callFailure(), QStringLiteral("Missing auth token."));
    EXPECT_TRUE(script->sent.empty());
}

TEST_F(FirstPartyRequestRunnerTest, A401IsRefreshedOnceAndAFailedRefreshBecomesTheClientsError)
{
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
    script->outcomes = {answer(401, "first"), answer(400)};
    EXPECT_EQ(call().body, QByteArray("first"));
    EXPECT_EQ(script->sent.size(), 2u);
    EXPECT_EQ(storage.service->readAuthAccessToken(), std::nullopt);
}

} // namespace
