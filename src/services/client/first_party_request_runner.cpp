#include "services/client/first_party_request_runner.h"

#include "common/outside_waits.h"
#include "services/device/secure_storage_service.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QCoreApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <map>
#include <mutex>

namespace corvida {

namespace {

// A failure to reach the server that a busy or restarting server explains;
// not a time-out (the server took the request and did not answer), nor a
// certificate or a name that does not resolve.
bool waitsForBusyServer(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FirstPartyTransportError &transport) {
        using Kind = FirstPartyTransportError::Kind;
        return transport.kind() == Kind::ResetOrClosed;
    } catch (...) {
        return false;
    }
}

// The answer's Retry-After (seconds, or an HTTP date) as a wait from now.
std::optional<std::chrono::milliseconds> retryAfterOf(const ApiHttpResponse &answer)
{
    const std::optional<QByteArray> header = answer.header("Retry-After");
    if (!header) {
        return std::nullopt;
    }
    const QByteArray text = header->trimmed();
    bool isNumber = false;
    const qint64 seconds = text.toLongLong(&isNumber);
    if (isNumber) {
        if (seconds < 0) {
            return std::nullopt;
        }
        return std::chrono::milliseconds(std::chrono::seconds(std::min<qint64>(seconds, 24 * 3600)));
    }
    // An HTTP date ends in "GMT", which Qt reads only as a numeric offset.
    QString date = QString::fromLatin1(text);
    if (date.endsWith(QLatin1String(" GMT"))) {
        date.chop(3);
        date += QLatin1String("+0000");
    }
    const QDateTime at = QDateTime::fromString(date, Qt::RFC2822Date);
    if (!at.isValid()) {
        return std::nullopt;
    }
    const qint64 fromNow = QDateTime::currentDateTimeUtc().msecsTo(at);
    return std::chrono::milliseconds(std::clamp<qint64>(fromNow, 0, qint64(24) * 3600 * 1000));
}

struct RetriedFailure {
    // When it was noted, among all notes: the last in time wins.
    quint64 noted;
    QString text;
};

// What FirstPartyRetriedFailures reads; runners may run on any thread.
struct RetriedFailureLog {
    // Requests of the newest this many that failed are remembered: a caller
    // asks of the requests it started lately.
    static constexpr std::size_t kKeptRequests = 64;

    std::mutex lock;
    quint64 nextRequest = 0;
    quint64 nextNote = 0;
    // The last failure of each request since the last answer, by request.
    // One entry a request: a request started before a caller's first one
    // that fails after it must not hide that caller's failures.
    std::map<quint64, RetriedFailure> failures;
};

RetriedFailureLog &retriedFailureLog()
{
    static RetriedFailureLog log;
    return log;
}

quint64 startRequest()
{
    RetriedFailureLog &log = retriedFailureLog();
    const std::lock_guard<std::mutex> held(log.lock);
    return log.nextRequest++;
}

void noteRetriedFailure(quint64 request, QString text)
{
    RetriedFailureLog &log = retriedFailureLog();
    const std::lock_guard<std::mutex> held(log.lock);
    log.failures[request] = RetriedFailure{log.nextNote++, std::move(text)};
    if (log.failures.size() > RetriedFailureLog::kKeptRequests) {
        log.failures.erase(log.failures.begin());
    }
}

void noteAnswer()
{
    RetriedFailureLog &log = retriedFailureLog();
    const std::lock_guard<std::mutex> held(log.lock);
    log.failures.clear();
}

} // namespace

quint64 FirstPartyRetriedFailures::nextRequest()
{
    RetriedFailureLog &log = retriedFailureLog();
    const std::lock_guard<std::mutex> held(log.lock);
    return log.nextRequest;
}

std::optional<QString> FirstPartyRetriedFailures::lastSince(quint64 from)
{
    RetriedFailureLog &log = retriedFailureLog();
    const std::lock_guard<std::mutex> held(log.lock);
    const RetriedFailure *last = nullptr;
    for (auto it = log.failures.lower_bound(from); it != log.failures.end(); ++it) {
        if (!last || it->second.noted > last->noted) {
            last = &it->second;
        }
    }
    if (!last) {
        return std::nullopt;
    }
    return last->text;
}

std::optional<std::chrono::milliseconds> busyRetryAfter(const ApiHttpResponse &answer)
{
    if (answer.status != 429 && answer.status != 503) {
        return std::nullopt;
    }
    return retryAfterOf(answer);
}

std::optional<std::chrono::milliseconds> busyRefusalPause(const ApiHttpResponse &answer,
                                                          std::chrono::milliseconds gatewayBusyPause)
{
    if (answer.status == 503) {
        return retryAfterOf(answer).value_or(gatewayBusyPause);
    }
    return busyRetryAfter(answer);
}

std::optional<std::chrono::milliseconds> busyPause(const ApiHttpResponse &answer, UnnamedBusyPauses pauses)
{
    if (answer.status == 408) {
        return retryAfterOf(answer).value_or(pauses.slowRequest);
    }
    return busyRefusalPause(answer, pauses.gatewayBusy);
}

QString firstPartyServerBusyText()
{
    return QCoreApplication::translate("corvida::FirstPartyRequestRunner",
                                       "The server is busy with many devices at once. Your changes are kept on this "
                                       "device; the next sync sends them, or try again in a few minutes.");
}

std::chrono::milliseconds withJitter(std::chrono::milliseconds pause)
{
    const qint64 spread = std::max<qint64>(pause.count() / 2, 500);
    return pause + std::chrono::milliseconds(QRandomGenerator::global()->bounded(spread + 1));
}

struct FirstPartyRequestRunner::State {
    std::shared_ptr<SecureStorageService> storage;
    FirstPartyClientErrors errors;
    QString baseUrl;
    ApiHttpClientFactory factory;
    std::chrono::milliseconds retryPause;
    std::chrono::milliseconds busyWait;
    std::chrono::milliseconds unreachablePause;
    UnnamedBusyPauses unnamedPauses;
    std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep;
    std::shared_ptr<ApiHttpClient> client;

    QCoro::Task<void> pause(std::chrono::milliseconds duration) const
    {
        return sleep ? sleep(duration) : pauseUnlessCut(duration);
    }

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
    m_state->busyWait = options.busyWait;
    m_state->unreachablePause = options.unreachablePause;
    m_state->unnamedPauses = {.slowRequest = options.slowRequestPause, .gatewayBusy = options.gatewayBusyPause};
    m_state->sleep = std::move(options.sleep);
    m_state->client = m_state->factory();
}

QCoro::Task<void> FirstPartyRequestRunner::pauseAsUnreachable() const
{
    return m_state->pause(withJitter(m_state->unreachablePause));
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
    // The failure that sent the request to a fresh connection, once it has.
    std::exception_ptr firstError;
    std::chrono::milliseconds waited{0};
    const quint64 number = startRequest();
    while (true) {
        std::exception_ptr error;
        const std::shared_ptr<ApiHttpClient> used = state->client;
        std::optional<std::chrono::milliseconds> pause;
        try {
            ApiHttpRequest request = build();
            url = request.url;
            QCoro::Task<ApiHttpResponse> sending = used->send(std::move(request));
            ApiHttpResponse answer = co_await std::move(sending);
            const std::optional<std::chrono::milliseconds> asked = busyPause(answer, state->unnamedPauses);
            if (!asked) {
                noteAnswer();
                co_return answer;
            }
            // The connection answered: a later failure to reach the server
            // earns its fresh connection again.
            firstError = nullptr;
            pause = withJitter(*asked);
            if (waited + *pause > state->busyWait) {
                if (state->errors.serverBusy) {
                    std::rethrow_exception(state->errors.serverBusy(answer));
                }
                co_return answer;
            }
            // Worded as the client fails with it once the wait is spent.
            noteRetriedFailure(number, state->errors.serverBusy
                                           ? errorDescription(state->errors.serverBusy(answer))
                                           : extractServerErrorText(answer.status, answer.body)
                                                 .value_or(describeHttpStatus(answer.status)));
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // The fresh connection's first failure, when this is a later one.
            const std::exception_ptr earlier = firstError;
            if (state->errors.isOwn(error)) {
                std::rethrow_exception(error);
            }
            // At the application's end nobody waits for a second try.
            if (!isFreshFirstPartyApiClientRetryableError(error) || outsideWaitsCut()) {
                std::rethrow_exception(state->errors.transportFailed({url, error, firstError}));
            }
            if (!firstError) {
                firstError = error;
                pause = state->retryPause;
            } else if (waitsForBusyServer(error)) {
                // A fresh connection could not reach the server either: a
                // server that is restarting or turning connections away.
                pause = withJitter(state->unreachablePause);
                if (waited + *pause > state->busyWait) {
                    std::rethrow_exception(state->errors.transportFailed({url, error, firstError}));
                }
            } else {
                std::rethrow_exception(state->errors.transportFailed({url, error, firstError}));
            }
            // Worded as the client would have failed with it here.
            noteRetriedFailure(number, errorDescription(state->errors.transportFailed({url, error, earlier})));
        }
        waited += *pause;
        QCoro::Task<> pausing = state->pause(*pause);
        co_await std::move(pausing);
        // Calls that failed together on one connection replace it once: a
        // call whose connection was already replaced resends on the new one
        // instead of closing it under the call that made it.
        if (error && state->client == used) {
            state->rebuildClient();
        }
    }
}

QCoro::Task<bool> FirstPartyRequestRunner::refresh(std::shared_ptr<State> state)
{
    try {
        const BusyServerWait wait{
            .bound = state->busyWait, .sleep = state->sleep, .gatewayBusyPause = state->unnamedPauses.gatewayBusy};
        QCoro::Task<bool> refreshing =
            AuthTokenRefreshCoordinator::refresh(state->baseUrl, state->client, state->storage, wait);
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
