#include "services/client/first_party_request_runner.h"

#include "services/device/secure_storage_service.h"

#include <QCoroTimer>

namespace corvida {

struct FirstPartyRequestRunner::State {
    std::shared_ptr<SecureStorageService> storage;
    FirstPartyClientErrors errors;
    QString baseUrl;
    ApiHttpClientFactory factory;
    std::chrono::milliseconds retryPause;
    std::shared_ptr<ApiHttpClient> client;

    QString requireAccessToken() const
    {
        const QString token = storage->readAuthAccessToken().value_or(QString()).trimmed();
        if (token.isEmpty()) {
            std::rethrow_exception(errors.missingToken());
        }
        return token;
    }

    void rebuildClient()
    {
        // The new connection is in place before the old one's aborted calls
        // resume, so their own retries go out on it.
        std::shared_ptr<ApiHttpClient> previous = std::exchange(client, factory());
        if (previous) {
            previous->close();
        }
    }
};

FirstPartyRequestRunner::FirstPartyRequestRunner(std::shared_ptr<SecureStorageService> storage,
                                                 FirstPartyClientErrors errors, Options options)
    : m_state(std::make_shared<State>())
{
    m_state->storage = std::move(storage);
    m_state->errors = std::move(errors);
    m_state->baseUrl = checkFirstPartyBaseUrl(options.baseUrl.trimmed().isEmpty() ? firstPartyBaseUrl()
                                                                                  : options.baseUrl);
    m_state->factory = options.clientFactory ? std::move(options.clientFactory)
                                             : ApiHttpClientFactory([] { return buildFirstPartyApiHttpClient(); });
    m_state->retryPause = options.retryPause;
    m_state->client = m_state->factory();
}

const QString &FirstPartyRequestRunner::baseUrl() const
{
    return m_state->baseUrl;
}

std::shared_ptr<ApiHttpClient> FirstPartyRequestRunner::client() const
{
    return m_state->client;
}

SecureStorageService &FirstPartyRequestRunner::storage() const
{
    return *m_state->storage;
}

QUrl FirstPartyRequestRunner::urlFor(const QString &path, const QUrlQuery &query) const
{
    QUrl url(m_state->baseUrl + path);
    if (!query.isEmpty()) {
        url.setQuery(query);
    }
    return url;
}

HttpHeaders FirstPartyRequestRunner::bearerHeaders(const QString &accessToken, bool includeContentType)
{
    HttpHeaders headers{{"Authorization", "Bearer " + accessToken.toUtf8()}};
    if (includeContentType) {
        headers.emplace_back("Content-Type", "application/json");
    }
    return headers;
}

QString FirstPartyRequestRunner::requireAccessToken() const
{
    return m_state->requireAccessToken();
}

QCoro::Task<ApiHttpResponse> FirstPartyRequestRunner::sendAuthorized(AuthorizedRequest build) const
{
    return authorized(m_state, std::move(build));
}

QCoro::Task<ApiHttpResponse> FirstPartyRequestRunner::sendGuarded(PlainRequest build) const
{
    return guarded(m_state, std::move(build));
}

QCoro::Task<bool> FirstPartyRequestRunner::refreshAccessToken() const
{
    return refresh(m_state);
}

void FirstPartyRequestRunner::rebuildClient() const
{
    m_state->rebuildClient();
}

QCoro::Task<ApiHttpResponse> FirstPartyRequestRunner::guarded(std::shared_ptr<State> state, PlainRequest build)
{
    QUrl url;
    std::exception_ptr firstError;
    const std::shared_ptr<ApiHttpClient> used = state->client;
    try {
        ApiHttpRequest request = build();
        url = request.url;
        QCoro::Task<ApiHttpResponse> sending = used->send(std::move(request));
        co_return co_await std::move(sending);
    } catch (...) {
        firstError = std::current_exception();
    }
    if (state->errors.isOwn(firstError)) {
        std::rethrow_exception(firstError);
    }
    if (!isFreshFirstPartyApiClientRetryableError(firstError)) {
        std::rethrow_exception(state->errors.transportFailed({url, firstError, nullptr}));
    }
    QCoro::Task<> pausing = QCoro::sleepFor(state->retryPause);
    co_await std::move(pausing);
    // Calls that failed together on one connection replace it once: a call
    // whose connection was already replaced resends on the new one instead
    // of closing it under the call that made it.
    if (state->client == used) {
        state->rebuildClient();
    }
    std::exception_ptr retryError;
    try {
        ApiHttpRequest request = build();
        url = request.url;
        QCoro::Task<ApiHttpResponse> sending = state->client->send(std::move(request));
        co_return co_await std::move(sending);
    } catch (...) {
        retryError = std::current_exception();
    }
    if (state->errors.isOwn(retryError)) {
        std::rethrow_exception(retryError);
    }
    std::rethrow_exception(state->errors.transportFailed({url, retryError, firstError}));
}

QCoro::Task<bool> FirstPartyRequestRunner::refresh(std::shared_ptr<State> state)
{
    try {
        QCoro::Task<bool> refreshing = AuthTokenRefreshCoordinator::refresh(state->baseUrl, state->client, state->storage);
        co_return co_await std::move(refreshing);
    } catch (const AuthTokenRefreshException &failure) {
        std::rethrow_exception(state->errors.refreshFailed(failure));
    }
}

QCoro::Task<ApiHttpResponse> FirstPartyRequestRunner::authorized(std::shared_ptr<State> state,
                                                                 AuthorizedRequest build)
{
    // The requests are named before they are awaited: g++ 12 destroys a
    // temporary inside a co_await expression twice.
    const QString token = state->requireAccessToken();
    PlainRequest first = [&build, token] { return build(token); };
    QCoro::Task<ApiHttpResponse> sending = guarded(state, std::move(first));
    ApiHttpResponse answer = co_await std::move(sending);
    if (answer.status != 401) {
        co_return answer;
    }
    QCoro::Task<bool> refreshing = refresh(state);
    const bool refreshed = co_await std::move(refreshing);
    if (!refreshed) {
        co_return answer;
    }
    const QString renewed = state->requireAccessToken();
    PlainRequest resend = [&build, renewed] { return build(renewed); };
    QCoro::Task<ApiHttpResponse> resending = guarded(state, std::move(resend));
    co_return co_await std::move(resending);
}

} // namespace corvida
