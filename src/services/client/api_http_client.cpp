/*
 * Sends first-party HTTP requests through a client object and turns what goes wrong below HTTP
 * into typed errors, retry decisions and user-facing wording. Plain requests run on a Qt network
 * manager under one timer, while multipart and streamed ones go to sendOnOwnConnection with a pool
 * of idle sockets. Both paths consult the same closed flag, which close() sets before it aborts
 * anything, so that a cut request reports Cancelled. The free functions around the client validate
 * the base URL, collect a streamed body into one buffer and choose the text shown for an error
 * status or a lost connection.
 */
#include "services/client/api_http_client.h"

#include "common/json.h"
#include "common/outside_waits.h"
#include "services/client/api_http_own_connection.h"
#include "llm/base_url.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <QCoroNetworkReply>

#include <array>

#ifdef __linux__
#include <sys/mman.h>
#endif


namespace corvida {

namespace {

using Kind = FirstPartyTransportError::Kind;

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// Fractions survive the conversion: 1500 ms gives "1.5" and 15000 ms gives "15".
QString secondsText(std::chrono::milliseconds duration)
{
    return QString::number(std::chrono::duration<double>(duration).count());
}

// Maps a failed reply to an error kind. The time-out flags are tested before the reply's own
// error, because the timer ends a request with abort(), which Qt reports as OperationCanceledError
// just like an abort from close(). `answering` tells which of the two limits ran out and so which
// duration the text names.
FirstPartyTransportError transportError(const QNetworkReply &reply, bool timedOut, bool answering, bool closed,
                                        const ApiHttpClientOptions &options)
{
    const QString host = reply.url().host();
    if (timedOut && answering) {
        return {Kind::TimedOut, QStringLiteral("No answer from %1 for %2 seconds.")
                                    .arg(host, secondsText(options.answerTimeout))};
    }
    if (timedOut) {
        return {Kind::TimedOut, QStringLiteral("Connection to %1 timed out after %2 seconds.")
                                    .arg(host, secondsText(options.connectionTimeout))};
    }
    const QString text = reply.errorString();
    switch (reply.error()) {
    case QNetworkReply::HostNotFoundError:
        return {Kind::HostLookup, QStringLiteral("Failed host lookup: '%1' (%2)").arg(host, text)};
    case QNetworkReply::ConnectionRefusedError:
        return {Kind::Refused, text};
    case QNetworkReply::RemoteHostClosedError:
        return {Kind::ResetOrClosed, text};
    case QNetworkReply::TimeoutError:
        return {Kind::TimedOut, text};
    case QNetworkReply::SslHandshakeFailedError:
        return {Kind::Tls, text};
    case QNetworkReply::OperationCanceledError:
        // A time-out has been ruled out above, so `closed` separates an abort made by close() from
        // a cancellation with another cause.
        return {closed ? Kind::Cancelled : Kind::Other, text};
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
        return {Kind::Protocol, text};
    default:
        return {Kind::Other, text};
    }
}

// Network-layer failures (codes below 200); content, protocol and server
// codes come with an HTTP status and are answers like any other.
bool isNetworkLayerError(QNetworkReply::NetworkError error)
{
    const int code = static_cast<int>(error);
    return code >= 1 && code <= 199;
}

// Instances have to be owned by a shared_ptr, since send() calls shared_from_this(). The Qt
// objects are held by raw pointer and released with deleteLater() in the destructor.
class QtApiHttpClient final : public ApiHttpClient, public std::enable_shared_from_this<QtApiHttpClient> {
public:
    explicit QtApiHttpClient(ApiHttpClientOptions options)
        : m_options(options), m_manager(new QNetworkAccessManager), m_ownConnections(new QObject)
    {
        // Set explicitly, as the manager would otherwise follow the application's proxy settings.
        m_manager->setProxy(QNetworkProxy::NoProxy);
    }

    ~QtApiHttpClient() override
    {
        close();
        // Deletion is deferred because the last reference may be the one held by a send()
        // coroutine that resumed inside a signal of a reply, and that reply is a child of this
        // manager.
        m_manager->deleteLater();
        m_ownConnections->deleteLater();
    }

    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override
    {
        // Keeps the manager alive while this request runs, whoever drops the client.
        auto self = shared_from_this();
        // Checked before any connection is touched, so a send on a closed client fails at once as
        // Cancelled.
        if (m_closed || outsideWaitsCut()) {
            throw FirstPartyTransportError(Kind::Cancelled, QStringLiteral("The connection was closed."));
        }
        if (travelsOnOwnConnection(request)) {
            // A streamed answer's body stream keeps this client alive, so it
            // may ask it whether it was closed.
            QtApiHttpClient *client = this;
            // Passing `self` as the keep-alive is what keeps the raw `client` pointer in the
            // callback valid after this coroutine has returned a streamed answer.
            QCoro::Task<ApiHttpResponse> sending = sendOnOwnConnection(
                std::move(request), m_ownConnections, m_idleConnections, m_options.connectionTimeout,
                m_options.answerTimeout, [client] { return client->m_closed; }, self);
            ApiHttpResponse response = co_await std::move(sending);
            co_return response;
        }
        QPointer<QNetworkReply> reply = issue(request);

        // The timer belongs to the reply: the coroutine may resume inside its
        // signal and end before the emission returns. It first bounds the
        // wait for a connection, then each wait for the next byte to leave
        // or to arrive.
        bool timedOut = false;
        // Set by the first sign of progress. From then on the timer runs with the answer limit,
        // and a time-out is worded as a missing answer rather than a failed connection.
        bool answering = false;
        auto *timer = new QTimer(reply.data());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply.data(), [&timedOut, reply] {
            // The flag has to be set before abort(), which can emit finished() and resume the
            // coroutine right there; it would otherwise read the abort as a plain cancellation.
            timedOut = true;
            reply->abort();
        });
        const std::chrono::milliseconds answerTimeout = m_options.answerTimeout;
        const auto progressed = [timer, &answering, &timedOut, answerTimeout] {
            if (!timedOut) { // an aborted reply may still report progress
                answering = true;
                // Restarting replaces the limit in force. With limits of 15 and 90 seconds, a
                // request sent after 3 seconds that then hears nothing fails at 93 seconds, while
                // one that keeps moving bytes has no total limit.
                timer->start(answerTimeout);
            }
        };
        QObject::connect(reply.data(), &QNetworkReply::requestSent, timer, progressed);
        QObject::connect(reply.data(), &QNetworkReply::uploadProgress, timer, [progressed](qint64 sent, qint64) {
            // A report of zero bytes is not progress and must not swap the connection limit for
            // the longer wait.
            if (sent > 0) {
                progressed();
            }
        });
        QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, timer, progressed);
        QObject::connect(reply.data(), &QNetworkReply::downloadProgress, timer, [progressed](qint64 received, qint64) {
            if (received > 0) {
                progressed();
            }
        });
        timer->start(m_options.connectionTimeout);

        if (!reply->isFinished()) {
            QCoro::Task<bool> finishing = qCoro(reply.data()).waitForFinished();
            co_await std::move(finishing);
        }
        // The timer lives until the reply is deleted on a later event loop turn, and its handler
        // writes to a local of this coroutine, so it must not fire after this point.
        timer->stop();

        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A status alone does not make an answer: a connection lost or timed out halfway through
        // the body of a 200 also ends here, rather than returning a truncated body. A 404 goes
        // through, because Qt's code for it (203) lies outside the network-layer range. The last
        // test catches failures with other codes that never got a status.
        if (timedOut || (reply->isFinished() && isNetworkLayerError(reply->error())) || !status.isValid()) {
            reply->deleteLater();
            throw transportError(*reply, timedOut, answering, m_closed, m_options);
        }
        ApiHttpResponse response;
        response.status = status.toInt();
        for (const auto &header : reply->rawHeaderPairs()) {
            response.headers.emplace_back(header.first, header.second);
        }
        // The reply is deleted when control is back in the event loop, so the body can still be
        // read on the next line.
        reply->deleteLater();
        response.body = reply->readAll();
        co_return response;
    }

    // At the application's end its requests are cut, whoever holds it.
    void closeAtTheEnd()
    {
        // The callback holds a weak reference because the client itself stores the cut: a strong
        // one would form a cycle and keep the client alive for good. weak_from_this() is empty
        // during construction, which is why this is a separate call made once the shared_ptr
        // exists.
        m_endCut = OutsideWaitCut([weak = weak_from_this()] {
            if (const std::shared_ptr<QtApiHttpClient> self = weak.lock()) {
                self->close();
            }
        });
    }

    void close() override
    {
        // Comes first because the aborts below can resume waiting coroutines at once, and these
        // read the flag to report Cancelled. Calling close() again is harmless, and the destructor
        // does so.
        m_closed = true;
        m_idleConnections->clear();
        for (QTcpSocket *connection : m_ownConnections->findChildren<QTcpSocket *>()) {
            connection->abort();
        }
        const auto replies = m_manager->findChildren<QNetworkReply *>();
        for (QPointer<QNetworkReply> reply : replies) {
            if (reply && !reply->isFinished()) {
                reply->abort();
            }
        }
        // Idle kept-alive connections go too: a closed client holds no
        // socket open on the server.
        m_manager->clearConnectionCache();
    }

private:
    // The returned reply is a child of the manager, which is how close() finds it; send()
    // schedules its deletion. A header name given twice keeps its last value, as setRawHeader()
    // overwrites, and a GET leaves out spec.body.
    QNetworkReply *issue(const ApiHttpRequest &spec)
    {
        QNetworkRequest request(spec.url);
        for (const auto &[name, value] : spec.headers) {
            request.setRawHeader(name, value);
        }
        if (spec.method == "GET") {
            return m_manager->get(request);
        }
        return m_manager->sendCustomRequest(request, spec.method, spec.body);
    }

    ApiHttpClientOptions m_options;
    QNetworkAccessManager *m_manager;
    QObject *m_ownConnections; // the sockets of requests on connections of their own while they run
    // Those connections between requests.
    const std::shared_ptr<OwnConnectionPool> m_idleConnections = std::make_shared<OwnConnectionPool>();
    // Goes from false to true once and is not reset, so a closed client has to be replaced.
    bool m_closed = false;
    OutsideWaitCut m_endCut;
};

} // namespace

QString checkFirstPartyBaseUrl(const QString &url)
{
    const QString normalized = normalizeBaseUrl(url);
    const QUrl parsed(normalized, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    const bool usable = parsed.isValid() && !parsed.host().isEmpty()
        && (scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(parsed.host())));
    if (!usable) {
        throw StateError(
            QStringLiteral("The server address must be an https URL (http only for this machine): %1").arg(normalized));
    }
    return normalized;
}

QString firstPartyBaseUrl()
{
    const QString fromEnvironment = qEnvironmentVariable("CORVIDA_SERVER_URL");
    // A blank environment value counts as unset. One that is set but unusable throws and does not
    // fall back to the built-in address.
    return checkFirstPartyBaseUrl(fromEnvironment.trimmed().isEmpty() ? QStringLiteral(CORVIDA_SERVER_URL)
                                                                      : fromEnvironment);
}

// When a header occurs more than once, the first one received is returned. A header that is
// present but empty gives an empty value, not nullopt.
std::optional<QByteArray> ApiHttpResponse::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Only a missing chunk ends the loop; an empty one is simply appended. If next() throws, the bytes
// gathered so far are lost with the coroutine.
QCoro::Task<QByteArray> ApiHttpBodyStream::readRest(QByteArray body)
{
    while (true) {
        QCoro::Task<std::optional<QByteArray>> reading = next();
        const std::optional<QByteArray> chunk = co_await std::move(reading);
        if (!chunk) {
            co_return body;
        }
        body += *chunk;
    }
}

namespace {

// Asks for the reserved room of a large body in huge pages where the
// system offers them on request: its thousands of pages are then faulted in
// a few at a time as the body arrives, not one by one.
void preferHugePages(QByteArray &body)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr quintptr kHugePage = 2 * 1024 * 1024;
    const auto begin = reinterpret_cast<quintptr>(body.data());
    const quintptr end = begin + quintptr(body.capacity());
    // The range is rounded inwards so that the advice covers just the huge pages lying wholly
    // inside the buffer. A buffer from 5 MiB to 21 MiB is advised from 6 MiB to 20 MiB; one that
    // holds no whole huge page leaves `to` at or below `from` and is skipped.
    const quintptr from = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const quintptr to = end & ~(kHugePage - 1);
    if (to > from) {
        ::madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
#else
    Q_UNUSED(body)
#endif
}

} // namespace

QCoro::Task<QByteArray> readWholeBody(ApiHttpResponse answer)
{
    QByteArray body = std::move(answer.body);
    if (!answer.bodyStream) {
        co_return body;
    }
    const std::shared_ptr<ApiHttpBodyStream> stream = answer.bodyStream;
    // Room for the whole declared body at once: a large answer is then not
    // copied again each time the buffer grows.
    constexpr qint64 kMaxReservedBytes = qint64(512) * 1024 * 1024;
    constexpr qint64 kHugePagesFromBytes = qint64(8) * 1024 * 1024;
    if (const std::optional<QByteArray> length = answer.header("Content-Length")) {
        bool ok = false;
        const qint64 declared = length->trimmed().toLongLong(&ok);
        // The declared length is merely a hint for the reservation, and the stream decides where
        // the body ends. A 3 MiB body is reserved, a 10 MiB one also asks for huge pages, and 600
        // MiB or an unreadable number reserves nothing and lets the buffer grow as data arrives.
        if (ok && declared > body.size() && declared <= kMaxReservedBytes) {
            body.reserve(declared);
            if (declared >= kHugePagesFromBytes) {
                preferHugePages(body);
            }
        }
    }
    QCoro::Task<QByteArray> reading = stream->readRest(std::move(body));
    co_return co_await std::move(reading);
}

std::shared_ptr<ApiHttpClient> buildFirstPartyApiHttpClient(ApiHttpClientOptions options)
{
    auto client = std::make_shared<QtApiHttpClient>(options);
    client->closeAtTheEnd();
    return client;
}

// Decides by kind first and by text second. A transport error of kind Other, and any exception of
// another type, falls through to the marker search; a null pointer is not retryable.
bool isFreshFirstPartyApiClientRetryableError(std::exception_ptr error)
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const FirstPartyTransportError &transport) {
        // A request that ran out its deadline has had its time: a second
        // one on a fresh connection would make the user wait it out twice.
        if (transport.kind() == Kind::TimedOut) {
            return false;
        }
        if (transport.kind() != Kind::Other) {
            return true;
        }
    } catch (...) {
    }
    // Matched as case-sensitive substrings of the error text.
    static const std::array<QLatin1String, 7> markers = {
        QLatin1String("Failed host lookup"),  QLatin1String("No address associated with hostname"),
        QLatin1String("Connection reset"),    QLatin1String("Connection closed"),
        QLatin1String("Software caused connection abort"), QLatin1String("errno = 7"),
        QLatin1String("errno = 11001"),
    };
    const QString text = errorText(error);
    for (const QLatin1String &marker : markers) {
        if (text.contains(marker, Qt::CaseSensitive)) {
            return true;
        }
    }
    return false;
}

namespace {

// The user reads these on whatever page the request came from, in the
// app's language.
QString transportText(const char *text)
{
    // The lookup happens at each call, so the text follows the translation installed at that
    // moment; without one, the English source text is returned.
    return QCoreApplication::translate("corvida::FirstPartyTransport", text);
}

bool isGatewayStatus(int status)
{
    return status == 413 || status == 502 || status == 503 || status == 504;
}

} // namespace

std::optional<QString> extractServerErrorText(int status, const QByteArray &body)
{
    const QString trimmed = QString::fromUtf8(body).trimmed();
    const std::optional<Json> decoded = trimmed.isEmpty() ? std::nullopt : tryParseJson(trimmed);
    if (decoded && decoded->is_object()) {
        const auto message = decoded->find("message");
        // A "message" that is present and not null wins even when it is not a string. {"message":
        // null, "error": "Busy"} gives "Busy", but {"message": 5, "error": "Busy"} gives the
        // status wording.
        const bool useMessage = message != decoded->end() && !message->is_null();
        const auto chosen = useMessage ? message : decoded->find("error");
        if (chosen != decoded->end() && chosen->is_string()) {
            const QString text = json::toQString(*chosen);
            if (!text.trimmed().isEmpty()) {
                return text;
            }
        }
    }
    // A blank 404 yields nothing and leaves the wording to the caller, while a blank 502 is
    // described. A body that is not blank but held no usable text is described for any status.
    if (trimmed.isEmpty() && !isGatewayStatus(status)) {
        return std::nullopt;
    }
    return describeHttpStatus(status);
}

QString describeHttpStatus(int status)
{
    if (status == 413) {
        return transportText("The request is too large for the gateway in front of the server (HTTP 413). Ask "
                             "whoever runs the school's server to raise the gateway's upload limit.");
    }
    if (status == 502 || status == 503 || status == 504) {
        return transportText("The server cannot be reached behind its gateway (HTTP %1). Try again in a moment.")
            .arg(status);
    }
    // The number is filled in after translation, so translated strings have to keep the %1
    // placeholder.
    return transportText("The server answered HTTP %1.").arg(status);
}

// `error` must hold an exception, as rethrow_exception() requires a non-null pointer. The kind is
// recovered where there is one, and the text is searched as well, so errors of other types that
// mention the same failures get the same wording.
QString describeTransportFailure(std::exception_ptr error, const QUrl &url)
{
    const QString host = url.host();
    const QString text = errorText(error);
    std::optional<FirstPartyTransportError::Kind> kind;
    try {
        std::rethrow_exception(error);
    } catch (const FirstPartyTransportError &transport) {
        kind = transport.kind();
    } catch (...) {
    }
    using Kind = FirstPartyTransportError::Kind;
    if (kind == Kind::TimedOut || text.toLower().contains(QLatin1String("timed out"))) {
        return transportText("Request to %1 timed out. Retry.").arg(host);
    }
    if (kind == Kind::Tls || text.contains(QLatin1String("HandshakeException"))) {
        return transportText("Secure connection to %1 failed. Check system time, proxy, VPN, or certificate "
                             "settings and retry.")
            .arg(host);
    }
    // HostLookup needs no test of its own kind here, because transportError() begins such a
    // message with this very text.
    if (text.contains(QLatin1String("Failed host lookup"))
        || text.contains(QLatin1String("No address associated with hostname"))) {
        return transportText("Could not contact %1 from this device. Check DNS, proxy, VPN, or firewall settings "
                             "and retry.")
            .arg(host);
    }
    // Covers the transport kinds not worded above, such as Refused or ResetOrClosed, without
    // showing the socket library's text.
    if (kind) {
        return transportText("Could not contact %1. Check network, proxy, VPN, or firewall settings and retry.")
            .arg(host);
    }
    // Both values are filled in by one arg() call, so a "%1" or "%2" inside the error text is left
    // as it is.
    return transportText("Request to %1 failed: %2").arg(host, text);
}

} // namespace corvida
