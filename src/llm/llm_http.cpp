#include "llm/llm_http.h"

#include "common/precise_timer.h"
#include "llm/http1_response_reader.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace corvida {

namespace {

bool hasStatus(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

int statusOf(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

// The head that has arrived is a redirect the client goes on to follow: the
// answer's own status and body are still to come.
bool isBeingRedirected(const QNetworkReply *reply)
{
    return isRedirect(statusOf(reply)) && reply->hasRawHeader("Location") && !reply->isFinished();
}

// Failures below HTTP (network, proxy and protocol errors); the other codes
// stand for HTTP statuses whose answers are read like any other.
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    const int code = static_cast<int>(error);
    return (code >= 1 && code <= 199) || error == QNetworkReply::ProtocolUnknownError
        || error == QNetworkReply::ProtocolFailure;
}

QNetworkReply *issue(LlmCallControl &control, QNetworkAccessManager *client, const HttpRequestSpec &spec)
{
    QNetworkRequest request(spec.url);
    for (const auto &[name, value] : spec.headers) {
        request.setRawHeader(name, value);
    }
    QNetworkReply *reply = nullptr;
    if (spec.method == "GET") {
        reply = client->get(request);
    } else if (spec.method == "POST") {
        reply = client->post(request, spec.body);
    } else {
        reply = client->sendCustomRequest(request, spec.method, spec.body);
    }
    control.track(reply);
    return reply;
}

QString timeoutMessage(std::chrono::milliseconds timeout)
{
    const auto seconds = std::chrono::duration<double>(timeout).count();
    return QStringLiteral("Request timed out after %1 seconds.").arg(seconds);
}

// Wakes one waiting coroutine on the reply's progress, and disconnects when
// the wait is over (the wake-up lives in that coroutine's frame).
class ReplyWatch {
public:
    ReplyWatch(QNetworkReply *reply, Wakeup *wakeup)
    {
        auto wake = [wakeup] { wakeup->notify(); };
        m_connections = {QObject::connect(reply, &QNetworkReply::metaDataChanged, wake),
                         QObject::connect(reply, &QIODevice::readyRead, wake),
                         QObject::connect(reply, &QNetworkReply::finished, wake),
                         QObject::connect(reply, &QObject::destroyed, wake)};
    }
    ~ReplyWatch()
    {
        for (const auto &connection : m_connections) {
            QObject::disconnect(connection);
        }
    }
    ReplyWatch(const ReplyWatch &) = delete;
    ReplyWatch &operator=(const ReplyWatch &) = delete;

private:
    std::vector<QMetaObject::Connection> m_connections;
};

class QtLlmTimer final : public LlmTimer {
public:
    QtLlmTimer(std::chrono::milliseconds delay, std::function<void()> onTimeout)
        : m_timer(singleShotTimer(delay, std::move(onTimeout)))
    {
    }

private:
    TimerPtr m_timer;
};

// Aborts the reply when the time is up and remembers that it did, since an
// aborted reply looks the same as a cancelled one.
class Deadline {
public:
    Deadline(const LlmCallControl &control, QNetworkReply *reply, std::chrono::milliseconds timeout)
    {
        if (timeout.count() <= 0) {
            return;
        }
        QPointer<QNetworkReply> guarded(reply);
        m_timer = control.startTimer(timeout, [this, guarded] {
            m_expired = true;
            if (guarded) {
                guarded->abort();
            }
        });
    }
    void disarm() { m_timer.reset(); }
    bool expired() const { return m_expired; }

private:
    std::unique_ptr<LlmTimer> m_timer;
    bool m_expired = false;
};

[[noreturn]] void failWithoutResponse(const LlmCallControl &control, const QNetworkReply *reply, const Deadline &deadline,
                                      std::chrono::milliseconds timeout)
{
    control.throwIfCancelled();
    if (deadline.expired()) {
        throw LlmTransportError(timeoutMessage(timeout), true);
    }
    if (!reply) {
        throw requestCancelledError();
    }
    throw LlmTransportError(reply->errorString());
}

// A streamed answer that Qt's HTTP client carries.
class ReplyStreamingResponse final : public StreamingHttpResponse {
public:
    ReplyStreamingResponse(std::shared_ptr<LlmCallControl> control, QNetworkReply *reply)
        : StreamingHttpResponse(statusOf(reply)), m_control(std::move(control)), m_reply(reply)
    {
        Wakeup *wakeup = m_wakeup.get();
        auto wake = [wakeup] { wakeup->notify(); };
        m_connections = {QObject::connect(reply, &QIODevice::readyRead, wake),
                         QObject::connect(reply, &QNetworkReply::finished, wake),
                         QObject::connect(reply, &QObject::destroyed, wake)};
    }

    ~ReplyStreamingResponse() override
    {
        for (const auto &connection : m_connections) {
            QObject::disconnect(connection);
        }
        if (m_reply) {
            if (!m_reply->isFinished()) {
                m_reply->abort();
            }
            m_reply->deleteLater();
        }
    }

    std::optional<QByteArray> rawHeader(const QByteArray &name) const override
    {
        if (!m_reply || !m_reply->hasRawHeader(name)) {
            return std::nullopt;
        }
        return m_reply->rawHeader(name);
    }

    QCoro::Task<void> readPieces(PieceSink take) override
    {
        for (;;) {
            m_control->throwIfCancelled();
            if (!m_reply) {
                throw requestCancelledError();
            }
            if (m_reply->bytesAvailable() > 0) {
                const QByteArray piece = m_reply->readAll();
                if (take(piece)) {
                    co_return;
                }
                continue;
            }
            if (m_reply->isFinished()) {
                if (isTransportFailure(m_reply->error())) {
                    throw LlmTransportError(m_reply->errorString());
                }
                co_return;
            }
            co_await *m_wakeup;
        }
    }

private:
    std::shared_ptr<LlmCallControl> m_control;
    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<Wakeup> m_wakeup = std::make_unique<Wakeup>();
    std::vector<QMetaObject::Connection> m_connections;
};

} // namespace

HttpClientFactory defaultHttpClientFactory()
{
    return [] { return new QNetworkAccessManager(); };
}

LlmTimerFactory preciseLlmTimers()
{
    return [](std::chrono::milliseconds delay, std::function<void()> onTimeout) -> std::unique_ptr<LlmTimer> {
        return std::make_unique<QtLlmTimer>(delay, std::move(onTimeout));
    };
}

HttpClientPool::HttpClientPool(HttpClientFactory factory) : m_factory(std::move(factory)) {}

HttpClientPool::~HttpClientPool()
{
    for (auto &[thread, origin, client] : m_clients) {
        if (client) {
            client->deleteLater();
        }
    }
}

QNetworkAccessManager *HttpClientPool::clientFor(const QUrl &url)
{
    QThread *const thread = QThread::currentThread();
    const QString origin = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment
                                        | QUrl::RemoveUserInfo)
                               .toString();
    std::erase_if(m_clients, [](const auto &entry) { return !std::get<2>(entry); });
    for (const auto &[owner, key, client] : m_clients) {
        if (owner == thread && key == origin) {
            return client.data();
        }
    }
    QNetworkAccessManager *client = m_factory();
    m_clients.emplace_back(thread, origin, client);
    return client;
}

void Wakeup::notify()
{
    if (m_waiter) {
        m_pending = false;
        std::exchange(m_waiter, {}).resume();
        return;
    }
    m_pending = true;
}

bool Wakeup::Awaiter::await_ready() noexcept
{
    if (wakeup->m_pending) {
        wakeup->m_pending = false;
        return true;
    }
    return false;
}

LlmCallControl::LlmCallControl(QNetworkAccessManager *client, LlmTimerFactory timers)
    : m_client(client), m_timers(std::move(timers))
{
}

LlmCallControl::LlmCallControl(LlmTimerFactory timers) : m_ownsClient(false), m_timers(std::move(timers)) {}

void LlmCallControl::useSharedClient(QNetworkAccessManager *client)
{
    if (!m_closed) {
        m_client = client;
        m_ownsClient = false;
    }
}

void LlmCallControl::track(QNetworkReply *reply)
{
    std::erase_if(m_replies, [](const QPointer<QNetworkReply> &known) { return !known; });
    m_replies.emplace_back(reply);
}

void LlmCallControl::track(QAbstractSocket *socket)
{
    std::erase_if(m_sockets, [](const QPointer<QAbstractSocket> &known) { return !known; });
    m_sockets.emplace_back(socket);
}

LlmCallControl::~LlmCallControl()
{
    close();
}

void LlmCallControl::cancel()
{
    if (!m_cancelled) {
        m_cancelled = true;
        const auto listeners = m_cancelListeners;
        for (Wakeup *listener : listeners) {
            listener->notify();
        }
    }
    close();
}

void LlmCallControl::close()
{
    m_closed = true;
    for (const QPointer<QAbstractSocket> &socket : std::exchange(m_sockets, {})) {
        if (socket) {
            socket->abort();
        }
    }
    QPointer<QNetworkAccessManager> client = std::exchange(m_client, nullptr);
    const std::vector<QPointer<QNetworkReply>> replies = std::exchange(m_replies, {});
    if (!client) {
        return;
    }
    for (const QPointer<QNetworkReply> &reply : replies) {
        if (reply && !reply->isFinished()) {
            reply->abort();
        }
    }
    if (client && m_ownsClient) {
        // Whatever else the own client still carries goes with it.
        const auto others = client->findChildren<QNetworkReply *>();
        for (QPointer<QNetworkReply> reply : others) {
            if (reply && !reply->isFinished()) {
                reply->abort();
            }
        }
        if (client) {
            client->deleteLater();
        }
    }
}

void LlmCallControl::addCancelListener(Wakeup *wakeup)
{
    m_cancelListeners.push_back(wakeup);
}

void LlmCallControl::removeCancelListener(Wakeup *wakeup)
{
    std::erase(m_cancelListeners, wakeup);
}

void LlmCallControl::throwIfCancelled() const
{
    if (m_cancelled) {
        throw requestCancelledError();
    }
}

std::optional<QByteArray> BufferedHttpResponse::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

StateError requestCancelledError()
{
    return StateError(QStringLiteral("Request cancelled."));
}

void setHeader(std::vector<std::pair<QByteArray, QByteArray>> &headers, const QByteArray &name, const QByteArray &value)
{
    for (auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

QCoro::Task<QByteArray> StreamingHttpResponse::readRest()
{
    QByteArray body;
    // Named, not a temporary of the co_await expression (g++ 12).
    QCoro::Task<void> reading = readPieces([&body](QByteArrayView piece) {
        body.append(piece);
        return false;
    });
    co_await std::move(reading);
    co_return body;
}

QCoro::Task<std::unique_ptr<StreamingHttpResponse>> sendStreamingRequest(std::shared_ptr<LlmCallControl> control,
                                                                         HttpRequestSpec request,
                                                                         std::chrono::milliseconds headerTimeout)
{
    control->throwIfCancelled();
    QNetworkAccessManager *client = control->client();
    if (!client) {
        throw requestCancelledError();
    }
    QPointer<QNetworkReply> reply = issue(*control, client, request);
    Wakeup wakeup;
    std::optional<ReplyWatch> watch;
    watch.emplace(reply.data(), &wakeup);
    Deadline deadline(*control, reply.data(), headerTimeout);
    while (reply && (!hasStatus(reply) || isBeingRedirected(reply)) && !reply->isFinished()) {
        co_await wakeup;
    }
    deadline.disarm();
    watch.reset();
    if (!reply || !hasStatus(reply) || control->isCancelled()) {
        if (reply) {
            reply->deleteLater();
        }
        failWithoutResponse(*control, reply.data(), deadline, headerTimeout);
    }
    co_return std::make_unique<ReplyStreamingResponse>(control, reply.data());
}

namespace {

bool holdsLineBreak(QByteArrayView text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

// The request line, the headers in the caller's order and the framing,
// which is ours. Host and the framing headers of the caller are dropped.
QByteArray requestHead(const HttpRequestSpec &spec)
{
    const QUrl &url = spec.url;
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty()) {
        target = "/";
    }
    QByteArray head = spec.method + ' ' + target + " HTTP/1.1\r\nHost: " + url.authority(QUrl::FullyEncoded).toLatin1()
        + "\r\n";
    static const QByteArrayView ours[] = {"Host", "Content-Length", "Connection", "Transfer-Encoding"};
    for (const auto &[name, value] : spec.headers) {
        // A line break in a value (a pasted key, say) would start a header,
        // or a request, of its own.
        if (holdsLineBreak(name) || holdsLineBreak(value)) {
            throw StateError(QStringLiteral("The request header %1 holds a line break.")
                                 .arg(QString::fromLatin1(name.left(64))));
        }
        if (std::none_of(std::begin(ours), std::end(ours), [&header = name](QByteArrayView own) {
                return own.compare(header, Qt::CaseInsensitive) == 0;
            })) {
            head += name + ": " + value + "\r\n";
        }
    }
    head += "Content-Length: " + QByteArray::number(spec.body.size()) + "\r\nConnection: close\r\n\r\n";
    return head;
}

// One request's own connection and the answer read from it so far. Its
// coroutine waits on `wakeup`, which the socket's signals and a cancel of
// the call notify.
class OwnConnection {
public:
    OwnConnection(std::shared_ptr<LlmCallControl> control, QByteArray request)
        : m_control(std::move(control)), m_socket(new QTcpSocket)
    {
        m_socket->setProxy(QNetworkProxy::NoProxy); // checked by sendsOverOwnSocket
        Wakeup *wakeup = m_wakeup.get();
        auto wake = [wakeup] { wakeup->notify(); };
        QTcpSocket *socket = m_socket.data();
        m_connections = {
            QObject::connect(socket, &QAbstractSocket::connected, socket,
                             [socket, request = std::move(request)] {
                                 // The whole request in one write, sent at once.
                                 socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                                 socket->write(request);
                             }),
            QObject::connect(socket, &QIODevice::readyRead, wake),
            QObject::connect(socket, &QAbstractSocket::stateChanged, wake),
        };
        m_control->track(socket);
        m_control->addCancelListener(wakeup);
    }
    ~OwnConnection()
    {
        m_control->removeCancelListener(m_wakeup.get());
        for (const auto &connection : m_connections) {
            QObject::disconnect(connection);
        }
        if (m_socket) {
            m_socket->abort();
            m_socket->deleteLater();
        }
    }
    OwnConnection(const OwnConnection &) = delete;
    OwnConnection &operator=(const OwnConnection &) = delete;

    void connectTo(const QUrl &url) { m_socket->connectToHost(url.host(), quint16(url.port(80))); }
    Wakeup &wakeup() { return *m_wakeup; }
    Http1ResponseReader &reader() { return m_reader; }

    // Reads what has arrived into the answer; true when something did.
    bool readArrived()
    {
        if (m_socket->bytesAvailable() <= 0) {
            return false;
        }
        if (!m_reader.feed(m_socket->readAll(), m_body)) {
            throw LlmTransportError(m_reader.error());
        }
        return true;
    }
    bool closed() const { return m_socket->state() == QAbstractSocket::UnconnectedState; }
    // The closed connection's failure before the answer's head.
    LlmTransportError failureBeforeHead()
    {
        if (m_socket->error() == QAbstractSocket::RemoteHostClosedError && !m_reader.finish()) {
            return LlmTransportError(m_reader.error());
        }
        return LlmTransportError(m_socket->errorString());
    }
    // The body received and not yet taken.
    QByteArray takeBody() { return std::exchange(m_body, {}); }

private:
    std::shared_ptr<LlmCallControl> m_control;
    QPointer<QTcpSocket> m_socket;
    std::unique_ptr<Wakeup> m_wakeup = std::make_unique<Wakeup>();
    std::vector<QMetaObject::Connection> m_connections;
    Http1ResponseReader m_reader;
    QByteArray m_body;
};

class SocketStreamingResponse final : public StreamingHttpResponse {
public:
    SocketStreamingResponse(std::shared_ptr<LlmCallControl> control, std::unique_ptr<OwnConnection> connection)
        : StreamingHttpResponse(connection->reader().status())
        , m_control(std::move(control))
        , m_connection(std::move(connection))
    {
    }

    std::optional<QByteArray> rawHeader(const QByteArray &name) const override
    {
        return m_connection->reader().header(name);
    }

    QCoro::Task<void> readPieces(PieceSink take) override
    {
        OwnConnection &connection = *m_connection;
        for (;;) {
            m_control->throwIfCancelled();
            if (const QByteArray piece = connection.takeBody(); !piece.isEmpty()) {
                if (take(piece)) {
                    co_return;
                }
                continue;
            }
            if (connection.reader().isComplete()) {
                co_return;
            }
            if (connection.readArrived()) {
                continue;
            }
            if (connection.closed()) {
                if (!connection.reader().finish()) {
                    throw LlmTransportError(connection.reader().error());
                }
                continue;
            }
            co_await connection.wakeup();
        }
    }

private:
    std::shared_ptr<LlmCallControl> m_control;
    std::unique_ptr<OwnConnection> m_connection;
};

} // namespace

bool sendsOverOwnSocket(const QUrl &url)
{
    if (url.scheme() != QLatin1String("http") || url.host().isEmpty() || !url.userInfo().isEmpty()) {
        return false;
    }
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return proxies.isEmpty() || proxies.front().type() == QNetworkProxy::NoProxy;
}

QCoro::Task<std::unique_ptr<StreamingHttpResponse>>
sendStreamingRequestOverOwnSocket(std::shared_ptr<LlmCallControl> control, HttpRequestSpec request,
                                  std::chrono::milliseconds headerTimeout)
{
    control->throwIfCancelled();
    auto connection = std::make_unique<OwnConnection>(control, requestHead(request) + request.body);
    bool expired = false;
    std::unique_ptr<LlmTimer> deadline;
    if (headerTimeout.count() > 0) {
        deadline = control->startTimer(headerTimeout, [&expired, &wakeup = connection->wakeup()] {
            expired = true;
            wakeup.notify();
        });
    }
    connection->connectTo(request.url);
    while (!connection->reader().hasHead()) {
        control->throwIfCancelled();
        if (expired) {
            throw LlmTransportError(timeoutMessage(headerTimeout), true);
        }
        if (connection->readArrived()) {
            continue;
        }
        if (connection->closed()) {
            throw connection->failureBeforeHead();
        }
        co_await connection->wakeup();
    }
    if (isRedirect(connection->reader().status()) && connection->reader().header("Location")) {
        // Qt's client follows redirects by its own rules (which method and
        // body go on, which scheme changes it refuses); the request goes
        // through it from the start so that they stay the same.
        deadline.reset();
        connection.reset();
        QCoro::Task<std::unique_ptr<StreamingHttpResponse>> followed =
            sendStreamingRequest(control, std::move(request), headerTimeout);
        co_return co_await std::move(followed);
    }
    co_return std::make_unique<SocketStreamingResponse>(control, std::move(connection));
}

QCoro::Task<BufferedHttpResponse> sendBufferedRequest(std::shared_ptr<LlmCallControl> control, HttpRequestSpec request,
                                                      std::chrono::milliseconds timeout)
{
    control->throwIfCancelled();
    QNetworkAccessManager *client = control->client();
    if (!client) {
        throw requestCancelledError();
    }
    QPointer<QNetworkReply> reply = issue(*control, client, request);
    Wakeup wakeup;
    std::optional<ReplyWatch> watch;
    watch.emplace(reply.data(), &wakeup);
    Deadline deadline(*control, reply.data(), timeout);
    while (reply && !reply->isFinished()) {
        co_await wakeup;
    }
    deadline.disarm();
    watch.reset();
    if (!reply || control->isCancelled() || deadline.expired() || !hasStatus(reply)
        || isTransportFailure(reply->error())) {
        if (reply) {
            reply->deleteLater();
        }
        failWithoutResponse(*control, reply.data(), deadline, timeout);
    }
    BufferedHttpResponse response{statusOf(reply), reply->readAll(), reply->rawHeaderPairs()};
    reply->deleteLater();
    co_return response;
}

QCoro::Task<void> pauseUnlessCancelled(std::shared_ptr<LlmCallControl> control, std::chrono::milliseconds delay)
{
    if (control->isCancelled()) {
        co_return;
    }
    Wakeup wakeup;
    control->addCancelListener(&wakeup);
    std::unique_ptr<LlmTimer> timer = control->startTimer(delay, [&wakeup] { wakeup.notify(); });
    co_await wakeup;
    timer.reset();
    control->removeCancelListener(&wakeup);
}

} // namespace corvida
