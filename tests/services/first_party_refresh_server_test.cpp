// The shared token refresh and the request runner against the real server.

#include "server/http_error.h"
#include "server/router.h"
#include "services/client/first_party_request_runner.h"
#include "services/device/secure_storage_service.h"
#include "support/first_party_test_support.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;
using namespace std::chrono_literals;

namespace {

// A type of its own, so that isOwn can tell the errors made by this client from everything else
// that may be thrown.
class ProbeError : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

// Turns each kind of failure into a ProbeError that keeps only the text, which is all these tests
// need from a failed call.
FirstPartyClientErrors probeErrors()
{
    return {
        .isOwn = FirstPartyClientErrors::ownType<ProbeError>(),
        .missingToken = [] { return std::make_exception_ptr(ProbeError(QStringLiteral("Missing auth token."))); },
        .transportFailed =
            [](const FirstPartyTransportFailure &failure) {
                return std::make_exception_ptr(ProbeError(errorText(failure.error)));
            },
        .refreshFailed =
            [](const AuthTokenRefreshException &failure) {
                return std::make_exception_ptr(ProbeError(failure.message()));
            },
    };
}

// Adds two routes to the test server. The first answers with the id of the account the token
// belongs to, which proves whose token got through. The second refuses with 401 after the token
// itself was accepted, so a refresh cannot help there.
test::TestServer::Options probeRoutes()
{
    test::TestServer::Options options;
    options.routes = [](server::Router &router) {
        router.get("/api/probe", server::Roles::any(), [](server::Request &request) {
            return server::Response::json(Json{{"user_id", request.account().userId}});
        });
        router.get("/api/probe/deny", server::Roles::any(), [](server::Request &) -> server::Response {
            throw server::HttpError(server::status::Unauthorized, QStringLiteral("Denied again."));
        });
    };
    return options;
}

// Signs one account in on a real server and hands out runners that read their tokens from that
// account's store. The members are built in the order they stand: the server has to be up before
// ada can sign in, and it is destroyed after her store.
class FirstPartyRefreshServerTest : public ::testing::Test {
protected:
    test::TestServer server{probeRoutes()};
    test::SignedInStore ada = test::signInTestAccount(server, QStringLiteral("ada"));
    // Shared by every runner the fixture makes, so the requests of two runners land in one list,
    // in the order they were sent.
    std::shared_ptr<test::RecordingApiHttpClient> recorder = std::make_shared<test::RecordingApiHttpClient>();

    FirstPartyRequestRunner runner(const QString &baseUrl)
    {
        return FirstPartyRequestRunner(ada.storage.service, probeErrors(),
                                       {.baseUrl = baseUrl, .clientFactory = recorder->factory(), .retryPause = 1ms});
    }

    // The request builder keeps a reference to the runner, so the runner must outlive the task.
    // The path is copied because the builder is used again after a refresh, with the new token.
    static QCoro::Task<ApiHttpResponse> probe(const FirstPartyRequestRunner &runner, QString path = QStringLiteral("/api/probe"))
    {
        return runner.sendAuthorized([&runner, path](const QString &token) {
            return ApiHttpRequest{"GET", runner.urlFor(path), FirstPartyRequestRunner::bearerHeaders(token), {}};
        });
    }

    // Counted at the server, so it shows the refreshes that really arrived and not the callers
    // that waited for one.
    int refreshPosts() const { return server.requestCount("POST", "/api/auth/refresh"); }
};

TEST_F(FirstPartyRefreshServerTest, AnExpiredTokenIsRefreshedAndTheCallGoesThrough)
{
    // Moves the server's clock far enough for the access token to be refused while the refresh
    // token is still accepted.
    server.advanceClock(3601);
    const FirstPartyRequestRunner client = runner(server.baseUrl());

    const ApiHttpResponse answer = test::run(probe(client));

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(parseJson(answer.body)["user_id"], ada.account.userId);
    EXPECT_EQ(refreshPosts(), 1);
    // A refresh replaces the whole pair, so the old refresh token must not stay in the store
    // either.
    EXPECT_NE(ada.storage.service->readAuthAccessToken(), ada.account.accessToken);
    EXPECT_NE(ada.storage.service->readAuthRefreshToken(), ada.account.refreshToken);
}

TEST_F(FirstPartyRefreshServerTest, CallsMeeting401AtOnceShareOneRefreshWhateverTheTrailingSlash)
{
    server.advanceClock(3601);
    const FirstPartyRequestRunner plain = runner(server.baseUrl());
    const FirstPartyRequestRunner slashed = runner(server.baseUrl() + QStringLiteral("/"));
    // Keeps the refresh from going out until both calls have their 401. Without the hold the first
    // call could finish its refresh before the second one was refused, and nothing would be
    // shared.
    recorder->holdBefore(QStringLiteral("/api/auth/refresh"));

    // A QCoro task starts running when it is created, so both calls are under way before either is
    // awaited.
    auto first = probe(plain);
    auto second = probe(slashed);
    // Both have their 401 before the one refresh may go out.
    ASSERT_TRUE(test::waitUntil([&] { return recorder->answeredCount(QStringLiteral("/api/probe")) == 2; }));
    // One held request for two refused calls: the second joined the refresh of the first, although
    // its base URL ends in a slash.
    EXPECT_EQ(recorder->heldCount(), 1);
    recorder->release();

    EXPECT_EQ(test::run(std::move(first)).status, 200);
    EXPECT_EQ(test::run(std::move(second)).status, 200);
    EXPECT_EQ(refreshPosts(), 1);
    // Two calls, each sent once with the old token and once with the new one.
    EXPECT_EQ(server.requestCount("GET", "/api/probe"), 4);
    // The retries are the last two requests recorded, after two refused probes and one refresh,
    // and both must carry the token that is now in the store.
    const QByteArray renewed = "Bearer " + ada.storage.service->readAuthAccessToken().value().toUtf8();
    const auto &sent = recorder->requests();
    EXPECT_EQ(sent.at(sent.size() - 1).request.headers.at(0).second, renewed);
    EXPECT_EQ(sent.at(sent.size() - 2).request.headers.at(0).second, renewed);
}

TEST_F(FirstPartyRefreshServerTest, ASecond401AfterTheRefreshIsTheAnswer)
{
    // The clock is left alone here: the token is valid and the 401 comes from the route itself.
    const FirstPartyRequestRunner client = runner(server.baseUrl());
    const ApiHttpResponse answer = test::run(probe(client, QStringLiteral("/api/probe/deny")));
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(extractServerErrorText(answer.status, answer.body), QStringLiteral("Denied again."));
    EXPECT_EQ(refreshPosts(), 1);
    // The first try and the one after the refresh. A second 401 is handed back as it is, so a
    // route that keeps refusing cannot cause a loop of refreshes.
    EXPECT_EQ(server.requestCount("GET", "/api/probe/deny"), 2);
}

TEST_F(FirstPartyRefreshServerTest, ARefusedRefreshDeletesOnlyTheTokensItSent)
{
    // Refused while the store still holds what was sent: both tokens go.
    ada.storage.service->writeAuthTokens(QStringLiteral("stale-access"), QStringLiteral("stale-refresh"));
    const FirstPartyRequestRunner client = runner(server.baseUrl());
    // The refused refresh is not thrown as an error: the caller gets the 401 of its own request.
    EXPECT_EQ(test::run(probe(client)).status, 401);
    EXPECT_EQ(ada.storage.service->readAuthAccessToken(), std::nullopt);
    EXPECT_EQ(ada.storage.service->readAuthRefreshToken(), std::nullopt);

    // Refused after a sign-in stored a new pair meanwhile: the new pair stays.
    ada.storage.service->writeAuthTokens(QStringLiteral("stale-access"), QStringLiteral("stale-refresh"));
    // The refresh has taken the stale pair from the store by the time this call returns, so the
    // write on the next line happens while it is in flight.
    auto refreshing = AuthTokenRefreshCoordinator::refresh(server.baseUrl(), client.client(), ada.storage.service);
    ada.storage.service->writeAuthTokens(ada.account.accessToken, ada.account.refreshToken);
    // False says that this refresh brought no new tokens, even though a usable pair is in the
    // store by now.
    EXPECT_FALSE(test::run(std::move(refreshing)));
    EXPECT_EQ(ada.storage.service->readAuthAccessToken(), ada.account.accessToken);
    EXPECT_EQ(ada.storage.service->readAuthRefreshToken(), ada.account.refreshToken);
}

} // namespace
