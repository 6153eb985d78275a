#include "services/client/api_http_client.h"

#include "common/async.h"
#include "common/json.h"
#include "services/client/api_http_own_connection.h"
#include "llm/base_url.h"

#include <QFile>
#include <QHostAddress>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <QCoroNetworkReply>

#include <algorithm>
#include <array>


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

QString secondsText(std::chrono::milliseconds duration)
{
    return QString::number(std::chrono::duration<double>(duration).count());
}

FirstPartyTransportError transportError(const QNetworkReply &reply, bool timedOut, bool closed,
                                        std::chrono::milliseconds timeout)
{
    const QString host = reply.url().host();
    if (timedOut) {
        return {Kind::TimedOut,
                QStringLiteral("Connection to %1 timed out after %2 seconds.").arg(host, secondsText(timeout))};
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

// Parts read from files open them here, once per send, so a resend reads
// the file again from its start.
QHttpMultiPart *buildMultipart(const std::vector<MultipartField> &fields)
{
    auto multipart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
    for (const MultipartField &field : fields) {
        QHttpPart part;
        QByteArray disposition = "form-data; name=\"" + field.name + "\"";
        if (field.fileName) {
            disposition += "; filename=\"" + *field.fileName + "\"";
        }
        part.setRawHeader("Content-Disposition", disposition);
        if (!field.contentType.isEmpty()) {
            part.setRawHeader("Content-Type", field.contentType);
        }
        if (field.filePath.isEmpty()) {
            part.setBody(field.data);
        } else {
            auto *file = new QFile(field.filePath, multipart.get());
            if (!file->open(QIODevice::ReadOnly)) {
                throw CorvidaError(QStringLiteral("Cannot read %1: %2").arg(field.filePath, file->errorString()));
            }
            part.setBodyDevice(file);
        }
        multipart->append(part);
    }
    return multipart.release();
}

// The unread body of a streamed answer. The reply's read buffer is bounded,
// so a reader slower than the network holds the sender back instead of
// letting the whole body pile up in memory.
class QtApiHttpBodyStream final : public ApiHttpBodyStream {
public:
    QtApiHttpBodyStream(std::shared_ptr<void> keepAlive, QNetworkReply *reply, std::function<bool()> closed,
                        std::chrono::milliseconds timeout)
        : m_keepAlive(std::move(keepAlive)), m_reply(reply), m_closed(std::move(closed)), m_timeout(timeout)
    {
        const auto wake = [waiting = m_waiting] {
            if (*waiting) {
                (*waiting)->setFinished();
            }
        };
        QObject::connect(reply, &QNetworkReply::readyRead, reply, wake);
        QObject::connect(reply, &QNetworkReply::finished, reply, wake);
    }

    ~QtApiHttpBodyStream() override
    {
        if (m_reply) {
            if (!m_reply->isFinished()) {
                m_reply->abort();
            }
            m_reply->deleteLater();
        }
    }

    QCoro::Task<std::optional<QByteArray>> next() override
    {
        while (true) {
            if (!m_reply) {
                throw FirstPartyTransportError(Kind::Cancelled, QStringLiteral("The connection was closed."));
            }
            const qint64 available = m_reply->bytesAvailable();
            if (available > 0) {
                co_return m_reply->read(std::min(available, kApiHttpStreamChunkBytes));
            }
            if (m_reply->isFinished()) {
                if (isNetworkLayerError(m_reply->error())) {
                    throw transportError(*m_reply, false, m_closed(), m_timeout);
                }
                co_return std::nullopt;
            }
            SharedResult<void> arrived;
            *m_waiting = arrived;
            co_await arrived;
            m_waiting->reset();
        }
    }

private:
    std::shared_ptr<void> m_keepAlive;
    QPointer<QNetworkReply> m_reply;
    std::function<bool()> m_closed;
    std::chrono::milliseconds m_timeout;
    std::shared_ptr<std::optional<SharedResult<void>>> m_waiting =
        std::make_shared<std::optional<SharedResult<void>>>();
};

class QtApiHttpClient final : public ApiHttpClient, public std::enable_shared_from_this<QtApiHttpClient> {
public:
    explicit QtApiHttpClient(ApiHttpClientOptions options)
        : m_options(options), m_manager(new QNetworkAccessManager), m_uploads(new QObject)
    {
        m_manager->setProxy(QNetworkProxy::NoProxy);
    }

    ~QtApiHttpClient() override
    {
        close();
        m_manager->deleteLater();
        m_uploads->deleteLater();
    }

    QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) override
    {
        // Keeps the manager alive while this request runs, whoever drops the client.
        auto self = shared_from_this();
        if (m_closed) {
            throw FirstPartyTransportError(Kind::Cancelled, QStringLiteral("The connection was closed."));
        }
        if (isFileUpload(request)) {
            QtApiHttpClient *client = this;
            QCoro::Task<ApiHttpResponse> uploading = sendFileUpload(
                std::move(request), m_uploads, m_options.connectionTimeout, [client] { return client->m_closed; });
            ApiHttpResponse response = co_await std::move(uploading);
            co_return response;
        }
        QPointer<QNetworkReply> reply = issue(request);

        // The timer belongs to the reply: the coroutine may resume inside its
        // signal and end before the emission returns.
        bool timedOut = false;
        auto *timer = new QTimer(reply.data());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply.data(), [&timedOut, reply] {
            timedOut = true;
            reply->abort();
        });
        QObject::connect(reply.data(), &QNetworkReply::requestSent, timer, &QTimer::stop);
        QObject::connect(reply.data(), &QNetworkReply::uploadProgress, timer, [timer](qint64 sent, qint64) {
            if (sent > 0) {
                timer->stop();
            }
        });
        QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, timer, &QTimer::stop);
        timer->start(m_options.connectionTimeout);

        if (request.streamResponse) {
            reply->setReadBufferSize(kStreamReadBufferBytes);
            // The status and headers are in once the reply has its status code.
            while (!reply->isFinished()
                   && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
                SharedResult<void> changed;
                const auto wake = [changed]() mutable { changed.setFinished(); };
                const QMetaObject::Connection onHeaders =
                    QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, reply.data(), wake);
                const QMetaObject::Connection onFinished =
                    QObject::connect(reply.data(), &QNetworkReply::finished, reply.data(), wake);
                co_await changed;
                QObject::disconnect(onHeaders);
                QObject::disconnect(onFinished);
            }
        } else if (!reply->isFinished()) {
            QCoro::Task<bool> finishing = qCoro(reply.data()).waitForFinished();
            co_await std::move(finishing);
        }
        timer->stop();
        if (request.streamResponse) {
            delete timer; // its time-out handler points into this frame, which ends before the reply
        }

        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (timedOut || (reply->isFinished() && isNetworkLayerError(reply->error())) || !status.isValid()) {
            reply->deleteLater();
            throw transportError(*reply, timedOut, m_closed, m_options.connectionTimeout);
        }
        ApiHttpResponse response;
        response.status = status.toInt();
        for (const auto &header : reply->rawHeaderPairs()) {
            response.headers.emplace_back(header.first, header.second);
        }
        if (request.streamResponse) {
            // The stream keeps this client alive, so it may ask it whether it was closed.
            QtApiHttpClient *client = this;
            response.bodyStream = std::make_shared<QtApiHttpBodyStream>(
                self, reply.data(), [client] { return client->m_closed; }, m_options.connectionTimeout);
        } else {
            reply->deleteLater();
            response.body = reply->readAll();
        }
        co_return response;
    }

    void close() override
    {
        m_closed = true;
        for (QTcpSocket *upload : m_uploads->findChildren<QTcpSocket *>()) {
            upload->abort();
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
    // What a streamed answer may hold unread before the connection waits.
    static constexpr qint64 kStreamReadBufferBytes = 16 * kApiHttpStreamChunkBytes;

    QNetworkReply *issue(const ApiHttpRequest &spec)
    {
        QNetworkRequest request(spec.url);
        for (const auto &[name, value] : spec.headers) {
            if (spec.multipart && name.compare("Content-Type", Qt::CaseInsensitive) == 0) {
                continue;
            }
            request.setRawHeader(name, value);
        }
        if (spec.multipart) {
            QHttpMultiPart *multipart = buildMultipart(*spec.multipart);
            QNetworkReply *reply = m_manager->sendCustomRequest(request, spec.method, multipart);
            multipart->setParent(reply);
            return reply;
        }
        if (spec.method == "GET") {
            return m_manager->get(request);
        }
        return m_manager->sendCustomRequest(request, spec.method, spec.body);
    }

    ApiHttpClientOptions m_options;
    QNetworkAccessManager *m_manager;
    QObject *m_uploads; // the connections of file uploads while they run
    bool m_closed = false;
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
    return checkFirstPartyBaseUrl(fromEnvironment.trimmed().isEmpty() ? QStringLiteral(CORVIDA_SERVER_URL)
                                                                      : fromEnvironment);
}

std::optional<QByteArray> ApiHttpResponse::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

QCoro::Task<QByteArray> readWholeBody(ApiHttpResponse answer)
{
    QByteArray body = std::move(answer.body);
    if (!answer.bodyStream) {
        co_return body;
    }
    const std::shared_ptr<ApiHttpBodyStream> stream = answer.bodyStream;
    while (true) {
        QCoro::Task<std::optional<QByteArray>> reading = stream->next();
        const std::optional<QByteArray> chunk = co_await std::move(reading);
        if (!chunk) {
            co_return body;
        }
        body += *chunk;
    }
}

std::shared_ptr<ApiHttpClient> buildFirstPartyApiHttpClient(ApiHttpClientOptions options)
{
    return std::make_shared<QtApiHttpClient>(options);
}

bool isFreshFirstPartyApiClientRetryableError(std::exception_ptr error)
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const FirstPartyTransportError &transport) {
        if (transport.kind() != Kind::Other) {
            return true;
        }
    } catch (...) {
    }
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

std::optional<QString> extractServerErrorText(const QByteArray &body)
{
    const QString trimmed = QString::fromUtf8(body).trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    const std::optional<Json> decoded = tryParseJson(trimmed);
    if (decoded && decoded->is_object()) {
        const auto message = decoded->find("message");
        const bool useMessage = message != decoded->end() && !message->is_null();
        const auto chosen = useMessage ? message : decoded->find("error");
        if (chosen != decoded->end() && chosen->is_string()) {
            const QString text = json::toQString(*chosen);
            if (!text.trimmed().isEmpty()) {
                return text;
            }
        }
    }
    return trimmed;
}

} // namespace corvida
