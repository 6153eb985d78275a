/*
 * Sends HTTP requests as coroutines and hands back either a whole reply or a stream of body
 * pieces. A request goes through Qt's network client or, for plain http without a proxy, over a
 * socket driven here, which can be kept for a later request to the same origin. Coroutines wait on
 * a wakeup that signals, timers and a cancel notify, and test the real state again after waking. A
 * shared control object tracks the replies and sockets in use, so that a cancel aborts them and
 * the waiting request ends with the cancelled error.
 */
#include "llm/llm_http.h"

#include "common/precise_timer.h"
#include "common/http1_response_reader.h"

#include <QCoreApplication>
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

// Gives 0 until a response head has arrived, because Qt leaves the attribute unset before that;
// isRedirect() does not count 0 as a redirect.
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
    // A refused connection is code 1 and fails the call, while a 404 arrives as
    // ContentNotFoundError, 203, and is handed on as an answer.
    const int code = static_cast<int>(error);
    return (code >= 1 && code <= 199) || error == QNetworkReply::ProtocolUnknownError
        || error == QNetworkReply::ProtocolFailure;
}

// Registers the reply with the control before anyone waits on it, so that a cancel can abort it.
// The caller has to delete the reply. A GET drops spec.body.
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
    // Counted as a double to keep fractions: 1500 ms reads as 1.5 seconds.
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
        // These connections have no context object, so the destructor must cut them by handle. The
        // destroyed signal is included because a reply deleted before it finishes would otherwise
        // leave the coroutine waiting.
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
    // A timeout of zero or less sets no limit. The callback captures this, so the object must stay
    // where it is while the timer is armed.
    Deadline(const LlmCallControl &control, QNetworkReply *reply, std::chrono::milliseconds timeout)
    {
        if (timeout.count() <= 0) {
            return;
        }
        QPointer<QNetworkReply> guarded(reply);
        m_timer = control.startTimer(timeout, [this, guarded] {
            // Set before abort(), which emits finished at once: the coroutine resumed by it asks
            // expired() straight away. That coroutine may also destroy this object, so nothing
            // here may touch a member after abort().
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

// Picks the error to throw, and the order matters. A cancel and an expired deadline both abort the
// reply, so Qt's own error text would hide the cause; they are tested first. A reply that is gone
// without either counts as cancelled, and only then is the reply's error text used.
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
    // Takes over a reply whose head has arrived, since the status is read once, here. The
    // destructor aborts the reply if it is still running and schedules its deletion.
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
        // Cut before abort(), which emits finished at once and would notify the wakeup in the
        // middle of destruction.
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

    // Hands over the bytes that have arrived before looking at the end, so the pieces ahead of a
    // broken connection reach the sink before the error is thrown. The sink returns true to stop
    // early. A reply with an HTTP error status ends normally, as its body is an answer too.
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
    // The manager has no parent, so the factory's caller owns it, and it belongs to the thread
    // that made the call.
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

// Keeps one client for each pair of thread and origin, because a QNetworkAccessManager may be used
// only in its own thread. The pool keeps ownership. Entries whose client was deleted elsewhere are
// dropped first, so a new client takes their place.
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

struct IdleConnections::Entry {
    QThread *thread = nullptr;
    QString origin;
    QPointer<QAbstractSocket> socket;
    std::unique_ptr<Http1ResponseReader> reader; // while the answer's end is still read
    qint64 drained = 0;
    std::vector<QMetaObject::Connection> connections;

    void release()
    {
        for (const auto &connection : std::exchange(connections, {})) {
            QObject::disconnect(connection);
        }
    }
    void close()
    {
        // Disconnects first, because abort() emits stateChanged at once and would lead back into
        // drain() for this entry. The emptied list is also how put() recognises a closed entry.
        release();
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
};

namespace {

QString originOf(const QUrl &url)
{
    // The key has no scheme, so it suits plain http alone. A URL without a port and one that names
    // port 80 share the same key.
    return url.host().toLower() + u':' + QString::number(url.port(80));
}

} // namespace

IdleConnections::~IdleConnections()
{
    for (const auto &entry : m_entries) {
        entry->close();
    }
}

// Takes ownership of the socket. A reader that does not yet report the connection reusable is kept
// with it, and take() passes the entry over until drain() has read the answer's end.
void IdleConnections::put(const QUrl &url, QAbstractSocket *socket, std::unique_ptr<Http1ResponseReader> reader)
{
    std::erase_if(m_entries, [](const auto &entry) { return !entry->socket; });
    auto entry = std::make_shared<Entry>();
    entry->thread = QThread::currentThread();
    entry->origin = originOf(url);
    entry->socket = socket;
    if (!reader->leavesConnectionOpen()) {
        entry->reader = std::move(reader);
    }
    std::size_t sameOrigin = 0;
    // Goes from the newest entry back. With a limit of n, the newest n - 1 of this thread and
    // origin stay open and the new one makes n.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if ((*it)->thread == entry->thread && (*it)->origin == entry->origin && ++sameOrigin >= kPerOrigin) {
            (*it)->close();
        }
    }
    std::erase_if(m_entries, [](const auto &known) { return !known->socket || known->connections.empty(); });
    // Bytes or a close while it waits: the end of the answer, or the end of
    // the connection.
    const std::weak_ptr<Entry> weak = entry;
    // The entry is held weakly, so a signal that comes after the entry has left the list does
    // nothing.
    auto check = [this, weak] {
        if (const auto alive = weak.lock(); alive && alive->socket) {
            drain(alive->socket);
        }
    };
    entry->connections = {QObject::connect(socket, &QIODevice::readyRead, socket, check),
                          QObject::connect(socket, &QAbstractSocket::stateChanged, socket, check)};
    m_entries.push_back(std::move(entry));
    // Bytes or a close may have come before the signals were connected, so the state is tested
    // once now. This may already close the socket.
    drain(socket);
}

void IdleConnections::drain(QAbstractSocket *socket)
{
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [socket](const auto &entry) { return entry->socket == socket; });
    if (it == m_entries.end()) {
        return;
    }
    const std::shared_ptr<Entry> entry = *it;
    bool keep = socket->state() == QAbstractSocket::ConnectedState;
    if (keep && entry->reader) {
        // The rest of the answer is read only to reach its end, and its body is thrown away. The
        // connection is given up when the reader rejects the bytes, when more than kMaxDrainBytes
        // have been read, or when the answer ends without leaving the connection open. Dropping
        // the reader is what makes the entry available to take().
        QByteArray ignored;
        const QByteArray bytes = socket->readAll();
        entry->drained += bytes.size();
        keep = entry->reader->feed(bytes, ignored) && entry->drained <= kMaxDrainBytes
            && (!entry->reader->isComplete() || entry->reader->leavesConnectionOpen());
        if (keep && entry->reader->isComplete()) {
            entry->reader.reset();
        }
    } else if (keep && socket->bytesAvailable() > 0) {
        keep = false; // nothing is asked on it: bytes now belong to no answer
    }
    if (!keep) {
        entry->close();
        m_entries.erase(std::find(m_entries.begin(), m_entries.end(), entry));
    }
}

// Gives the caller ownership of the newest usable connection, or null when there is none. An entry
// that still has a reader is in the middle of an earlier answer and is skipped.
QAbstractSocket *IdleConnections::take(const QUrl &url)
{
    QThread *const thread = QThread::currentThread();
    const QString origin = originOf(url);
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        const std::shared_ptr<Entry> entry = *it;
        if (entry->thread != thread || entry->origin != origin || entry->reader || !entry->socket) {
            continue;
        }
        // base() points one past the reverse iterator's element, hence the next(). Erasing
        // invalidates the loop's iterators, so both paths below return; after a dead connection
        // the search starts afresh through the recursion.
        m_entries.erase(std::next(it).base());
        if (entry->socket->state() != QAbstractSocket::ConnectedState || entry->socket->bytesAvailable() > 0) {
            entry->close();
            return take(url);
        }
        entry->release();
        return entry->socket.data();
    }
    return nullptr;
}

// Resumes the waiter inside this call, so the code after its co_await runs before notify() returns
// and may destroy the wakeup or wait on it again. That is why m_waiter is cleared first. Without a
// waiter the call is remembered, and several such calls count as one.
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
    // Uses up a notify() that came while the coroutine was still working; without this it would
    // suspend and miss that wake.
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
    // Ignored once closed, so a cancelled call is not given a new client to send with.
    if (!m_closed) {
        m_client = client;
        m_ownsClient = false;
    }
}

void LlmCallControl::track(QNetworkReply *reply)
{
    std::erase_if(m_replies, [](const QPointer<QNetworkReply> &known) { return !known; });
    // Must come before cancelAtTheEnd(), which may cancel on the spot and has to find this reply
    // in the list to abort it.
    m_replies.emplace_back(reply);
    cancelAtTheEnd();
}

void LlmCallControl::track(QAbstractSocket *socket)
{
    std::erase_if(m_sockets, [](const QPointer<QAbstractSocket> &known) { return !known; });
    m_sockets.emplace_back(socket);
    cancelAtTheEnd();
}

void LlmCallControl::cancelAtTheEnd()
{
    if (outsideWaitsCut()) {
        cancel();
        return;
    }
    if (m_endCut.registered()) {
        return;
    }
    // Held while it cancels: the calls it wakes may drop the control.
    m_endCut = OutsideWaitCut([weak = weak_from_this()] {
        if (const std::shared_ptr<LlmCallControl> self = weak.lock()) {
            self->cancel();
        }
    });
}

// Used when a socket moves to the idle pool: left in the list, it would be aborted when this
// control closes, perhaps while another request is using it.
void LlmCallControl::untrack(QAbstractSocket *socket)
{
    std::erase_if(m_sockets, [socket](const QPointer<QAbstractSocket> &known) { return !known || known == socket; });
}

LlmCallControl::~LlmCallControl()
{
    close();
}

void LlmCallControl::cancel()
{
    if (!m_cancelled) {
        // Set first, so that a coroutine woken below sees the cancel. The listeners are copied
        // because such a coroutine runs at once and takes its own wakeup out of the list during
        // the loop.
        m_cancelled = true;
        const auto listeners = m_cancelListeners;
        for (Wakeup *listener : listeners) {
            listener->notify();
        }
    }
    close();
}

// Moves each list out before aborting, since abort() emits signals at once and a coroutine resumed
// by them may come back here or change the lists. The client is held through a QPointer because it
// may be deleted meanwhile, and is tested again before use. A second call finds nothing left to
// do.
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

LlmCallsInFlight::~LlmCallsInFlight()
{
    std::erase_if(m_calls, [](const std::weak_ptr<LlmCallControl> &call) { return call.expired(); });
    if (m_calls.empty() || !QCoreApplication::instance()) {
        return;
    }
    // Queued and not run here, because cancel() resumes coroutines on the spot, in the middle of
    // this destructor. The weak pointers let a call that ends before the event is handled drop
    // out.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [calls = std::move(m_calls)] {
            for (const std::weak_ptr<LlmCallControl> &call : calls) {
                if (const std::shared_ptr<LlmCallControl> control = call.lock()) {
                    control->cancel();
                }
            }
        },
        Qt::QueuedConnection);
}

void LlmCallsInFlight::add(const std::shared_ptr<LlmCallControl> &control)
{
    std::erase_if(m_calls, [](const std::weak_ptr<LlmCallControl> &call) { return call.expired(); });
    m_calls.push_back(control);
}

// The wakeup is not owned: whoever adds it must remove it before it dies, or cancel() would notify
// a dead object.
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
    if (isCancelled()) {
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

// A StateError and not an LlmTransportError, so a handler that retries transport failures does not
// take a cancel for one.
StateError requestCancelledError()
{
    return StateError(QStringLiteral("Request cancelled."));
}

// Replaces the first match in place and keeps its stored spelling: setting "content-type" where
// "Content-Type" exists changes only the value.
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

// The sink returns false so that reading goes on to the end. A transport error leaves through the
// co_await, so a partial body is not returned.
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

// Completes when the answer's head is in and leaves the body to the returned response; the timeout
// covers the head alone. The control and the request come by value because the coroutine's frame
// must own them while it is suspended.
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
    // A wake tells only that something changed. The wait goes on through the head of a redirect
    // that is still being followed, and ends if the reply is deleted or finishes without a head.
    while (reply && (!hasStatus(reply) || isBeingRedirected(reply)) && !reply->isFinished()) {
        co_await wakeup;
    }
    deadline.disarm();
    watch.reset();
    if (!reply || !hasStatus(reply) || control->isCancelled()) {
        if (reply) {
            // Only schedules the deletion, so failWithoutResponse() can still read the reply's
            // error text.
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
QByteArray requestHead(const HttpRequestSpec &spec, bool keepAlive)
{
    const QUrl &url = spec.url;
    // Leaves the path and query, such as "/v1/chat?x=1". An empty target becomes "/", because the
    // request line needs one.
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
            // The message quotes at most 64 bytes of the name and leaves the value out, so a
            // pasted key does not end up in it.
            throw StateError(QStringLiteral("The request header %1 holds a line break.")
                                 .arg(QString::fromLatin1(name.left(64))));
        }
        if (std::none_of(std::begin(ours), std::end(ours), [&header = name](QByteArrayView own) {
                return own.compare(header, Qt::CaseInsensitive) == 0;
            })) {
            head += name + ": " + value + "\r\n";
        }
    }
    head += "Content-Length: " + QByteArray::number(spec.body.size()) + "\r\n";
    // HTTP/1.1 keeps a connection open by default, so only a request without a pool to return to
    // asks for the close.
    head += keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
    return head;
}

// One request's connection and the answer read from it so far: a new one,
// or one kept from an earlier call (`kept`). Its coroutine waits on
// `wakeup`, which the socket's signals and a cancel of the call notify.
class OwnConnection {
public:
    // Takes ownership of a kept socket, which is already connected, and sends on it at once. A new
    // socket sends from its connected handler. The wakeup is connected before either, so no
    // progress is missed.
    OwnConnection(std::shared_ptr<LlmCallControl> control, QByteArray request, QUrl url,
                  std::shared_ptr<IdleConnections> idle, QAbstractSocket *kept)
        : m_control(std::move(control)), m_url(std::move(url)), m_idle(std::move(idle)),
          m_socket(kept ? kept : new QTcpSocket), m_reused(kept != nullptr)
    {
        Wakeup *wakeup = m_wakeup.get();
        auto wake = [wakeup] { wakeup->notify(); };
        QAbstractSocket *socket = m_socket.data();
        m_connections = {
            QObject::connect(socket, &QIODevice::readyRead, wake),
            QObject::connect(socket, &QAbstractSocket::stateChanged, wake),
        };
        m_control->track(socket);
        m_control->addCancelListener(wakeup);
        if (m_reused) {
            send(socket, request);
            return;
        }
        socket->setProxy(QNetworkProxy::NoProxy); // checked by sendsOverOwnSocket
        m_connections.push_back(QObject::connect(socket, &QAbstractSocket::connected, socket,
                                                 [socket, request = std::move(request)] {
                                                     socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                                                     send(socket, request);
                                                 }));
        socket->connectToHost(m_url.host(), quint16(m_url.port(80)));
    }
    ~OwnConnection()
    {
        m_control->removeCancelListener(m_wakeup.get());
        for (const auto &connection : m_connections) {
            QObject::disconnect(connection);
        }
        if (!m_socket) {
            return;
        }
        // The socket goes to the pool once the head has arrived without a protocol error, even if
        // the body was not read to its end: the reader goes along and the pool reads the rest.
        // After a cancel, an error or a close the connection is aborted.
        if (m_idle && !m_control->isCancelled() && m_reader->hasHead() && m_reader->error().isEmpty()
            && m_socket->state() == QAbstractSocket::ConnectedState) {
            m_control->untrack(m_socket.data());
            m_idle->put(m_url, m_socket.data(), std::move(m_reader));
            return;
        }
        m_socket->abort();
        m_socket->deleteLater();
    }
    OwnConnection(const OwnConnection &) = delete;
    OwnConnection &operator=(const OwnConnection &) = delete;

    Wakeup &wakeup() { return *m_wakeup; }
    Http1ResponseReader &reader() { return *m_reader; }
    bool reused() const { return m_reused; }
    bool answerStarted() const { return m_answerStarted; }

    // Reads what has arrived into the answer; true when something did.
    bool readArrived()
    {
        if (m_socket->bytesAvailable() <= 0) {
            return false;
        }
        // Set before the bytes are parsed, because a request that drew any answer, even a
        // malformed one, must not be sent a second time.
        m_answerStarted = true;
        if (!m_reader->feed(m_socket->readAll(), m_body)) {
            throw LlmTransportError(m_reader->error());
        }
        return true;
    }
    bool closed() const { return m_socket->state() == QAbstractSocket::UnconnectedState; }
    // The closed connection's failure before the answer's head.
    LlmTransportError failureBeforeHead()
    {
        // A close in the middle of the head is reported with the reader's error; a refused
        // connection, for one, uses the socket's own text.
        if (m_socket->error() == QAbstractSocket::RemoteHostClosedError && !m_reader->finish()) {
            return LlmTransportError(m_reader->error());
        }
        return LlmTransportError(m_socket->errorString());
    }
    // The body received and not yet taken.
    QByteArray takeBody() { return std::exchange(m_body, {}); }

private:
    // The whole request in one write, sent at once.
    static void send(QAbstractSocket *socket, const QByteArray &request)
    {
        socket->write(request);
        socket->flush();
    }

    std::shared_ptr<LlmCallControl> m_control;
    QUrl m_url;
    std::shared_ptr<IdleConnections> m_idle;
    QPointer<QAbstractSocket> m_socket;
    bool m_reused = false;
    bool m_answerStarted = false;
    std::unique_ptr<Wakeup> m_wakeup = std::make_unique<Wakeup>();
    std::vector<QMetaObject::Connection> m_connections;
    std::unique_ptr<Http1ResponseReader> m_reader = std::make_unique<Http1ResponseReader>();
    QByteArray m_body;
};

class SocketStreamingResponse final : public StreamingHttpResponse {
public:
    // The base class reads the status before the member takes the connection over, which holds
    // because bases are initialised first.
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

    // Body bytes that came in with the head are already waiting, so they are handed over first.
    // Completeness is tested before the socket, because a finished answer on a kept connection
    // brings neither more bytes nor a close, and waiting for them would not end.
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
                // A close can be the regular end of a body. finish() decides: false becomes a
                // transport error, and true goes round again to hand over what is left and test
                // for completeness.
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

// Says yes only for plain http straight to the host. An empty proxy list counts as direct;
// otherwise the first, preferred entry decides.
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
                                  std::chrono::milliseconds headerTimeout, std::shared_ptr<IdleConnections> idle)
{
    control->throwIfCancelled();
    // A header with a line break throws here, before a connection is taken or opened. The bytes
    // are kept because they may be sent twice.
    const QByteArray bytes = requestHead(request, idle != nullptr) + request.body;
    bool expired = false;
    Wakeup *waiting = nullptr;
    std::unique_ptr<LlmTimer> deadline;
    if (headerTimeout.count() > 0) {
        // One deadline spans both attempts. The timer is declared after the two variables its
        // callback refers to, so it is destroyed before them.
        deadline = control->startTimer(headerTimeout, [&expired, &waiting] {
            expired = true;
            if (waiting) {
                waiting->notify();
            }
        });
    }
    std::unique_ptr<OwnConnection> connection;
    QAbstractSocket *kept = idle ? idle->take(request.url) : nullptr;
    while (!connection) {
        // The first pass uses up the kept socket. A second pass opens a new one, for which
        // reused() is false, so the request is sent at most twice.
        connection = std::make_unique<OwnConnection>(control, bytes, request.url, idle, std::exchange(kept, nullptr));
        waiting = &connection->wakeup();
        while (!connection->reader().hasHead()) {
            control->throwIfCancelled();
            if (expired) {
                throw LlmTransportError(timeoutMessage(headerTimeout), true);
            }
            if (connection->readArrived()) {
                continue;
            }
            if (connection->closed()) {
                // A kept connection the peer closed while it waited: the
                // request never reached an answer, so a new connection
                // sends it once more. Never once an answer has begun.
                if (connection->reused() && !connection->answerStarted()) {
                    // Cleared first, so that the timer cannot notify a wakeup that went with its
                    // connection.
                    waiting = nullptr;
                    connection.reset();
                    break;
                }
                throw connection->failureBeforeHead();
            }
            co_await connection->wakeup();
        }
    }
    if (isRedirect(connection->reader().status()) && connection->reader().header("Location")) {
        // Qt's client follows redirects by its own rules (which method and
        // body go on, which scheme changes it refuses); the request goes
        // through it from the start so that they stay the same.
        deadline.reset();
        // The request starts afresh through Qt's client, with the full headerTimeout and not just
        // what the first attempt left of it.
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
    // A status alone is not enough here: a body cut short by a network error or the deadline has
    // one too and must not pass as whole. An HTTP error status is returned as a response for the
    // caller to judge.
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

// Returns normally on a cancel, early or at once, and does not throw, so the caller has to test
// the control afterwards. The timer and a cancel notify the same wakeup, and whichever comes first
// ends the pause.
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
