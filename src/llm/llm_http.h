#pragma once

// The HTTP side of an LLM call: one client per call, cancel, the
// connection and whole-answer time-outs, streamed and buffered answers, and
// the one-retry rule. Built on QNetworkAccessManager; every wait is a
// coroutine on the UI event loop.

#include "common/errors.h"
#include "common/outside_waits.h"
#include "llm/llm_errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

class QAbstractSocket;
class QNetworkAccessManager;
class QThread;

namespace corvida {

class Http1ResponseReader;

// Open connections of streamed calls sent over own sockets, kept between
// calls by thread, host and port: a new connection costs a round trip and
// the provider's own set-up of it. A connection comes here only after its
// answer ended cleanly; one whose answer's end is still on the way is read
// to that end here first.
class IdleConnections {
public:
    IdleConnections() = default;
    ~IdleConnections();
    IdleConnections(const IdleConnections &) = delete;
    IdleConnections &operator=(const IdleConnections &) = delete;

    // Takes the socket; `reader` holds its answer so far, read to the end
    // here when it has not ended. The oldest beyond kPerOrigin are closed.
    void put(const QUrl &url, QAbstractSocket *socket, std::unique_ptr<Http1ResponseReader> reader);
    // A kept socket to the URL's host and port, open with nothing unread,
    // or null. The caller owns it.
    QAbstractSocket *take(const QUrl &url);

private:
    static constexpr std::size_t kPerOrigin = 4;
    // An answer's unread end beyond this is not worth the wait.
    static constexpr qint64 kMaxDrainBytes = 64 * 1024;
    struct Entry;
    void drain(QAbstractSocket *socket);
    std::vector<std::shared_ptr<Entry>> m_entries;
};

// Makes a new HTTP client.
using HttpClientFactory = std::function<QNetworkAccessManager *()>;
HttpClientFactory defaultHttpClientFactory();

// One HTTP client per provider (scheme, host and port) and thread, kept for
// the pool's life, so that calls to one provider reuse open connections and
// skip the client's set-up. Used from the threads that asked for the clients.
class HttpClientPool {
public:
    explicit HttpClientPool(HttpClientFactory factory);
    ~HttpClientPool();
    HttpClientPool(const HttpClientPool &) = delete;
    HttpClientPool &operator=(const HttpClientPool &) = delete;

    QNetworkAccessManager *clientFor(const QUrl &url);
    const std::shared_ptr<IdleConnections> &idleConnections() const { return m_idle; }

private:
    HttpClientFactory m_factory;
    std::shared_ptr<IdleConnections> m_idle = std::make_shared<IdleConnections>();
    std::vector<std::tuple<QThread *, QString, QPointer<QNetworkAccessManager>>> m_clients;
};

// A started one-shot timer; dropping it stops it.
class LlmTimer {
public:
    virtual ~LlmTimer() = default;
};
// Starts a timer that calls onTimeout on the event loop after `delay`.
using LlmTimerFactory =
    std::function<std::unique_ptr<LlmTimer>(std::chrono::milliseconds delay, std::function<void()> onTimeout)>;
// Precise Qt timers (a coarse one may fire up to 5% early; a second attempt must not).
LlmTimerFactory preciseLlmTimers();

// A resumable point for one coroutine: notify() wakes the coroutine waiting
// on it, or, when none waits yet, lets its next wait pass at once. Waking is
// direct (no trip through the event loop), which keeps a streamed chunk's
// way from the socket to the caller short. A wake-up that arrives while the
// coroutine is running (it may be inside a caller's callback) is kept, never
// used to resume a coroutine that is not suspended.
class Wakeup {
public:
    Wakeup() = default;
    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;

    void notify();

    struct Awaiter {
        Wakeup *wakeup;
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> handle) noexcept { wakeup->m_waiter = handle; }
        void await_resume() noexcept {}
    };
    Awaiter operator co_await() noexcept { return Awaiter{this}; }

private:
    std::coroutine_handle<> m_waiter;
    bool m_pending = false;
};

// The shared state of one call: its client, its cancelled flag and who to
// wake when it is cancelled. Cancel sets the flag and closes the client at
// once (aborting its transfers); the running call notices and fails.
class LlmCallControl : public std::enable_shared_from_this<LlmCallControl> {
public:
    // The control owns the client (closing deletes it).
    explicit LlmCallControl(QNetworkAccessManager *client, LlmTimerFactory timers = preciseLlmTimers());
    // The client comes later from useSharedClient.
    explicit LlmCallControl(LlmTimerFactory timers = preciseLlmTimers());
    ~LlmCallControl();
    LlmCallControl(const LlmCallControl &) = delete;
    LlmCallControl &operator=(const LlmCallControl &) = delete;

    // A call is cancelled too once the application's end has cut the
    // outside waits.
    bool isCancelled() const { return m_cancelled || outsideWaitsCut(); }
    void cancel();
    // Closes the client (aborting what it still carries); harmless twice.
    void close();
    // The call's client; null once closed.
    QNetworkAccessManager *client() const { return m_client.data(); }
    // A client other calls use too: closing aborts only this call's requests.
    // Ignored once the call is closed.
    void useSharedClient(QNetworkAccessManager *client);
    // A request of this call, aborted when the call closes.
    void track(QNetworkReply *reply);
    void track(QAbstractSocket *socket);
    // The socket outlives the call (kept for another): closing leaves it be.
    void untrack(QAbstractSocket *socket);
    // The call's timers (deadlines, the pause before a second attempt).
    std::unique_ptr<LlmTimer> startTimer(std::chrono::milliseconds delay, std::function<void()> onTimeout) const
    {
        return m_timers(delay, std::move(onTimeout));
    }

    void addCancelListener(Wakeup *wakeup);
    void removeCancelListener(Wakeup *wakeup);

    // Throws the "Request cancelled." state error when the call is cancelled.
    void throwIfCancelled() const;

private:
    // A call in flight (one held by a shared pointer) is cancelled at the
    // application's end.
    void cancelAtTheEnd();

    QPointer<QNetworkAccessManager> m_client;
    OutsideWaitCut m_endCut;
    bool m_ownsClient = true;
    bool m_closed = false;
    LlmTimerFactory m_timers;
    std::vector<QPointer<QNetworkReply>> m_replies;
    std::vector<QPointer<QAbstractSocket>> m_sockets;
    bool m_cancelled = false;
    std::vector<Wakeup *> m_cancelListeners;
};

// The calls an owner has on their way, cancelled when it goes: a request
// whose owner is gone would otherwise hold its connection (and its
// coroutine) until its deadline. The cancel waits for the next turn of the
// event loop, since it resumes the calls at once and they must find their
// owner gone rather than half destroyed.
class LlmCallsInFlight {
public:
    LlmCallsInFlight() = default;
    ~LlmCallsInFlight();
    LlmCallsInFlight(const LlmCallsInFlight &) = delete;
    LlmCallsInFlight &operator=(const LlmCallsInFlight &) = delete;

    void add(const std::shared_ptr<LlmCallControl> &control);

private:
    std::vector<std::weak_ptr<LlmCallControl>> m_calls;
};

// The state error a cancelled call fails with.
StateError requestCancelledError();

struct HttpRequestSpec {
    QByteArray method = "POST";
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers; // sent in this order
    QByteArray body;
};

// Adds or replaces (in place, name compared case-insensitively) one header.
void setHeader(std::vector<std::pair<QByteArray, QByteArray>> &headers, const QByteArray &name,
               const QByteArray &value);

// A response whose status and headers have arrived; the body is read piece by
// piece as it comes. Owns what carries it (a network reply or a socket).
class StreamingHttpResponse {
public:
    virtual ~StreamingHttpResponse() = default;
    StreamingHttpResponse(const StreamingHttpResponse &) = delete;
    StreamingHttpResponse &operator=(const StreamingHttpResponse &) = delete;

    int status() const { return m_status; }
    // The value of a response header (name compared case-insensitively), or
    // none when the answer did not carry it.
    virtual std::optional<QByteArray> rawHeader(const QByteArray &name) const = 0;
    // Gets each received piece of the body; true stops the reading (the rest
    // stays unread).
    using PieceSink = std::function<bool(QByteArrayView piece)>;
    // Hands the body to `take` piece by piece, each as the network read that
    // brought it is handled, until the body ends or `take` says stop. One
    // coroutine serves the whole body: a streamed reply of many small events
    // costs no suspension per piece. Throws the cancelled state error (also
    // when `take` cancels the call), LlmTransportError when the transfer
    // broke, and whatever `take` throws.
    virtual QCoro::Task<void> readPieces(PieceSink take) = 0;
    // The rest of the body.
    QCoro::Task<QByteArray> readRest();

protected:
    explicit StreamingHttpResponse(int status) : m_status(status) {}

private:
    int m_status = 0;
};

struct BufferedHttpResponse {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    // First value of a response header, name compared case-insensitively.
    std::optional<QByteArray> header(const QByteArray &name) const;
};

// Sends the request and waits at most `headerTimeout` (none when zero or
// less) for its status and headers. Failures: the cancelled state error,
// LlmTransportError (refused, reset, TLS, protocol, time-out).
QCoro::Task<std::unique_ptr<StreamingHttpResponse>> sendStreamingRequest(std::shared_ptr<LlmCallControl> control,
                                                                         HttpRequestSpec request,
                                                                         std::chrono::milliseconds headerTimeout);

// As sendStreamingRequest, over a connection of our own that is read here.
// Qt's HTTP client reads a plain socket unbuffered, a few system calls for
// every chunk, on a thread of its own that hands each chunk over, and a
// streamed reply comes one event per chunk. For the URLs sendsOverOwnSocket
// accepts. With `idle`, a kept connection to the host is used when there is
// one and the connection is kept after an answer that allows it; a kept
// connection that fails before any byte of an answer came (the peer closed
// it meanwhile) is replaced by a new one once. Without, "Connection: close".
// Throws StateError when a header holds a line break (it would start a
// header of its own).
QCoro::Task<std::unique_ptr<StreamingHttpResponse>>
sendStreamingRequestOverOwnSocket(std::shared_ptr<LlmCallControl> control, HttpRequestSpec request,
                                  std::chrono::milliseconds headerTimeout,
                                  std::shared_ptr<IdleConnections> idle = nullptr);
// A plain http URL without a user name that no proxy serves.
bool sendsOverOwnSocket(const QUrl &url);

// Sends the request and reads the whole answer within `timeout` (none when
// zero or less). Failures as above.
QCoro::Task<BufferedHttpResponse> sendBufferedRequest(std::shared_ptr<LlmCallControl> control, HttpRequestSpec request,
                                                      std::chrono::milliseconds timeout);

// Pauses for `delay`, ending early when the call is cancelled.
QCoro::Task<void> pauseUnlessCancelled(std::shared_ptr<LlmCallControl> control, std::chrono::milliseconds delay);

inline bool isRetryableStatus(int status)
{
    return status == 429 || (status >= 500 && status <= 599);
}

// One retry, as providers deserve it: a transport failure is tried again at
// once; a 429 or 5xx answer is released (`dispose`), and tried again after
// `pause` unless the call was cancelled before or after it. A cancelled
// call never gets a second attempt; when a response is there the caller
// turns it into the cancelled failure. At most two attempts.
template <typename Response>
QCoro::Task<Response> sendWithOneRetry(std::shared_ptr<LlmCallControl> control,
                                       std::function<QCoro::Task<Response>()> attempt,
                                       std::function<int(const Response &)> statusOf,
                                       std::function<QCoro::Task<void>(Response &)> dispose,
                                       std::chrono::milliseconds pause)
{
    std::optional<Response> first;
    bool transportFailed = false;
    try {
        first.emplace(co_await attempt());
    } catch (const LlmTransportError &) {
        if (control->isCancelled()) {
            throw;
        }
        transportFailed = true;
    }
    if (transportFailed) {
        co_return co_await attempt();
    }
    if (control->isCancelled() || !isRetryableStatus(statusOf(*first))) {
        co_return std::move(*first);
    }
    if (dispose) {
        co_await dispose(*first);
    }
    if (control->isCancelled()) {
        co_return std::move(*first);
    }
    co_await pauseUnlessCancelled(control, pause);
    if (control->isCancelled()) {
        co_return std::move(*first);
    }
    co_return co_await attempt();
}

} // namespace corvida
