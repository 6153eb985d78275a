#pragma once

// The request rules every token-bearing first-party client follows, in one
// place: the access token read from the store on every call, one more
// attempt on a fresh connection after a retryable transport failure, and on
// a 401 one shared token refresh and one resend. A busy server's refusal (a
// 429 or 503 with Retry-After, a gateway's 503 without it, or a 408 for a
// request that arrived too slowly) and a fresh connection's failure to reach
// it are tried again after a pause with jitter until the request has waited
// `busyWait` in all. A client brings its own exception type and texts
// through FirstPartyClientErrors.
//
//   FirstPartyRequestRunner runner(storage, errors);
//   ApiHttpResponse answer = co_await runner.sendAuthorized([&](const QString &token) {
//       return ApiHttpRequest{"GET", runner.urlFor("/api/account/profile"),
//                             FirstPartyRequestRunner::bearerHeaders(token)};
//   });
//   // answer.status is whatever the server said last; the client reads it.

#include "services/client/api_http_client.h"
#include "services/client/auth_token_refresh_coordinator.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace corvida {

class SecureStorageService;

// A request that got no answer, as the client reports it.
struct FirstPartyTransportFailure {
    QUrl url;                      // the full request URL, query included
    std::exception_ptr error;      // the last failure
    std::exception_ptr firstError; // set when `error` is the fresh connection's failure
    bool retried() const { return firstError != nullptr; }
};

// How one client reports failures: each function gives the exception to throw.
struct FirstPartyClientErrors {
    // The client's own exceptions, passed on unchanged by the transport guard.
    std::function<bool(std::exception_ptr)> isOwn;
    // No access token, or a blank one; nothing was sent.
    std::function<std::exception_ptr()> missingToken;
    // A transport failure that was not retryable, or failed again on the
    // fresh connection.
    std::function<std::exception_ptr(const FirstPartyTransportFailure &)> transportFailed;
    // A token refresh that failed (message and optional status).
    std::function<std::exception_ptr(const AuthTokenRefreshException &)> refreshFailed;
    // The server (or its gateway) still refused (a 429, 503 or 408) when
    // the request had waited its turn as long as it may. None: that answer
    // is returned for the client to read.
    std::function<std::exception_ptr(const ApiHttpResponse &)> serverBusy{};

    // isOwn for a client whose exceptions all derive from E.
    template <typename E>
    static std::function<bool(std::exception_ptr)> ownType()
    {
        return [](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const E &) {
                return true;
            } catch (...) {
                return false;
            }
        };
    }
};

struct FirstPartyRequestRunnerOptions {
    QString baseUrl{};                    // "": firstPartyBaseUrl()
    ApiHttpClientFactory clientFactory{}; // none: buildFirstPartyApiHttpClient
    std::chrono::milliseconds retryPause{500};
    // How long one request may wait in all for a busy server (the sum of
    // its pauses): past it, the refusal or the failure stands.
    std::chrono::milliseconds busyWait{std::chrono::minutes(2)};
    // The pause before a fresh connection is tried again when the last one
    // could not reach the server; jitter is added as to Retry-After.
    std::chrono::milliseconds unreachablePause{std::chrono::seconds(3)};
    // The pause after a 408 without Retry-After (the server or a proxy cut
    // the request for arriving too slowly, before acting on it: a shared
    // line is crowded); jitter is added as to Retry-After.
    std::chrono::milliseconds slowRequestPause{std::chrono::seconds(5)};
    // The pause after a 503 without Retry-After (kGatewayBusyPause); jitter
    // is added as to Retry-After.
    std::chrono::milliseconds gatewayBusyPause{kGatewayBusyPause};
    // Waits out a pause; none: a timer. Tests pass one that records it.
    std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep{};
};

// The wait a 429 or 503 answer asks for in its Retry-After (seconds, or an
// HTTP date); none for another status or without a usable header.
std::optional<std::chrono::milliseconds> busyRetryAfter(const ApiHttpResponse &answer);

// The pause a busy refusal asks for: a 429's or 503's Retry-After, and
// `gatewayBusyPause` for a 503 without a usable one (a gateway's or a
// proxy's); none for any other answer.
std::optional<std::chrono::milliseconds> busyRefusalPause(const ApiHttpResponse &answer,
                                                          std::chrono::milliseconds gatewayBusyPause);

// The pauses for refusals that name none.
struct UnnamedBusyPauses {
    std::chrono::milliseconds slowRequest; // a 408's
    std::chrono::milliseconds gatewayBusy; // a 503's
};

// The pause before sending again a request the server (or its gateway) did
// not act on: busyRefusalPause, or for a 408 its Retry-After or else
// `pauses.slowRequest`; none for any other answer.
std::optional<std::chrono::milliseconds> busyPause(const ApiHttpResponse &answer, UnnamedBusyPauses pauses);

// What the user is told when a request's wait for a busy server is spent.
QString firstPartyServerBusyText();

// `pause` with a random share of up to half of it (at least 500 ms) added,
// so that clients refused together do not come back together.
std::chrono::milliseconds withJitter(std::chrono::milliseconds pause);

// The failures the runners of this process tried again after, for a caller
// that gives up on its requests before the runner does (a quit at its
// deadline) and must say why: a server that turned them away is not one
// that did not answer. Requests are numbered as they start, across runners.
//
//   const quint64 from = FirstPartyRetriedFailures::nextRequest();
//   ... requests start, the caller stops waiting ...
//   const QString why = FirstPartyRetriedFailures::lastSince(from).value_or(timedOut);
struct FirstPartyRetriedFailures {
    // The number the next request to start gets.
    static quint64 nextRequest();
    // The last failure a request numbered `from` or later was tried again
    // after, in the words its client would have failed with there; none when
    // there was none, or an answer came after it (the server answers again).
    static std::optional<QString> lastSince(quint64 from);
};

class FirstPartyRequestRunner {
public:
    using Options = FirstPartyRequestRunnerOptions;

    // A request built for one attempt with the access token of that moment;
    // called again for a resend (a request body is sent once only).
    using AuthorizedRequest = std::function<ApiHttpRequest(const QString &accessToken)>;
    using PlainRequest = std::function<ApiHttpRequest()>;

    // Builds the first connection at once.
    FirstPartyRequestRunner(std::shared_ptr<SecureStorageService> storage, FirstPartyClientErrors errors,
                            Options options = {});

    const QString &baseUrl() const;
    // The current connection; replaced after a retryable transport failure.
    std::shared_ptr<ApiHttpClient> client() const;
    SecureStorageService &storage() const;
    // The base URL followed by the path, with the query when it has items.
    QUrl urlFor(const QString &path, const QUrlQuery &query = {}) const;

    // "Authorization": "Bearer <token>", then "Content-Type": "application/json".
    static HttpHeaders bearerHeaders(const QString &accessToken, bool includeContentType = true);

    // The stored access token trimmed; the client's missing-token failure
    // when it is absent or blank.
    QString requireAccessToken() const;

    // Token read, guarded send; on a 401 one refresh and, when it stored new
    // tokens, one guarded resend with the new token. The last answer is
    // returned whatever its status: reading it is the client's business.
    QCoro::Task<ApiHttpResponse> sendAuthorized(AuthorizedRequest build) const;

    // The transport guard alone, for calls that carry no token.
    QCoro::Task<ApiHttpResponse> sendGuarded(PlainRequest build) const;

    // The shared refresh with this client's base URL and connection: true
    // when new tokens were stored. Its failure becomes the client's own;
    // other errors pass on unchanged.
    QCoro::Task<bool> refreshAccessToken() const;

    // Closes the current connection (aborting what runs on it) and makes a new one.
    void rebuildClient() const;

    // Waits as before a fresh connection to a server it could not reach:
    // `unreachablePause` with jitter, through `sleep` when one is given.
    QCoro::Task<void> pauseAsUnreachable() const;

private:
    struct State;
    static QCoro::Task<ApiHttpResponse> guarded(std::shared_ptr<State> state, PlainRequest build);
    static QCoro::Task<bool> refresh(std::shared_ptr<State> state);
    static QCoro::Task<ApiHttpResponse> authorized(std::shared_ptr<State> state, AuthorizedRequest build);

    // Shared with running calls, so a client dropped mid-call leaves them safe.
    std::shared_ptr<State> m_state;
};

} // namespace corvida
