#include "services/client/api_http_own_connection.h"

#include "common/async.h"

#include <QFile>
#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvida {

namespace {

using Kind = FirstPartyTransportError::Kind;

constexpr qint64 kFileReadBytes = 1024 * 1024;
// What may wait on the socket before the next file read.
constexpr qint64 kMaxQueuedBytes = 4 * kFileReadBytes;

// One stretch of the body: bytes held here, or a whole file.
struct BodyPiece {
    QByteArray bytes;
    std::unique_ptr<QFile> file;
    qint64 fileSize = 0;
};

struct Body {
    QByteArray contentType;
    std::vector<BodyPiece> pieces;
    qint64 length = 0;
};

Body multipartBody(const std::vector<MultipartField> &fields)
{
    QByteArray boundary = "corvida-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36)
        + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
    Body body;
    body.contentType = "multipart/form-data; boundary=" + boundary;
    QByteArray text;
    const auto addText = [&] {
        body.length += text.size();
        body.pieces.push_back({std::exchange(text, {}), nullptr, 0});
    };
    for (const MultipartField &field : fields) {
        text += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field.name + "\"";
        if (field.fileName) {
            text += "; filename=\"" + *field.fileName + "\"";
        }
        text += "\r\n";
        if (!field.contentType.isEmpty()) {
            text += "Content-Type: " + field.contentType + "\r\n";
        }
        text += "\r\n";
        if (field.filePath.isEmpty()) {
            text += field.data;
        } else {
            auto file = std::make_unique<QFile>(field.filePath);
            if (!file->open(QIODevice::ReadOnly)) {
                throw CorvidaError(QStringLiteral("Cannot read %1: %2").arg(field.filePath, file->errorString()));
            }
            addText();
            const qint64 size = file->size();
            body.length += size;
            body.pieces.push_back({{}, std::move(file), size});
        }
        text += "\r\n";
    }
    text += "--" + boundary + "--\r\n";
    addText();
    return body;
}

QByteArray requestHead(const ApiHttpRequest &request, const Body &body)
{
    const QUrl &url = request.url;
    QByteArray head = request.method + ' '
        + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment) + " HTTP/1.1\r\n";
    head += "Host: " + url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1() + "\r\n";
    for (const auto &[name, value] : request.headers) {
        static const QByteArray ownHeaders[] = {"Host", "Content-Type", "Content-Length", "Connection",
                                                "Transfer-Encoding"};
        if (std::none_of(std::begin(ownHeaders), std::end(ownHeaders),
                         // Captured by name: clang 14 cannot capture a structured binding.
                         [&header = name](const QByteArray &own) {
                             return own.compare(header, Qt::CaseInsensitive) == 0;
                         })) {
            head += name + ": " + value + "\r\n";
        }
    }
    head += "Content-Type: " + body.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

// The answer as far as it has arrived.
struct Answer {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
};

FirstPartyTransportError protocolError(const QString &what)
{
    return {Kind::Protocol, QStringLiteral("The server's answer is malformed: %1.").arg(what)};
}

// The body of a chunked answer once its last chunk is in; none before.
std::optional<QByteArray> dechunked(QByteArrayView data)
{
    QByteArray body;
    qsizetype at = 0;
    while (true) {
        const qsizetype lineEnd = data.indexOf("\r\n", at);
        if (lineEnd < 0) {
            return std::nullopt;
        }
        QByteArray sizeText = data.sliced(at, lineEnd - at).toByteArray();
        sizeText.truncate(sizeText.indexOf(';') < 0 ? sizeText.size() : sizeText.indexOf(';'));
        bool ok = false;
        const qint64 size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) {
            throw protocolError(QStringLiteral("bad chunk size"));
        }
        at = lineEnd + 2;
        if (size == 0) {
            // Trailer lines end with an empty one.
            return data.indexOf("\r\n\r\n", lineEnd) >= 0 || data.sliced(at).startsWith("\r\n")
                ? std::optional<QByteArray>(body)
                : std::nullopt;
        }
        if (data.size() < at + size + 2) {
            return std::nullopt;
        }
        body += data.sliced(at, size);
        at += size + 2;
    }
}

// The complete answer in `received`, or none while more is to come; with
// `ended`, the connection has closed and what is there is all there is.
std::optional<Answer> parseAnswer(QByteArray &received, bool ended)
{
    while (true) {
        const qsizetype headEnd = received.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            return std::nullopt;
        }
        const QList<QByteArray> lines = received.left(headEnd).split('\n');
        const QList<QByteArray> statusLine = lines.front().trimmed().split(' ');
        bool ok = false;
        Answer answer;
        answer.status = statusLine.size() >= 2 && statusLine[0].startsWith("HTTP/") ? statusLine[1].toInt(&ok) : 0;
        if (!ok) {
            throw protocolError(QStringLiteral("bad status line"));
        }
        if (answer.status >= 100 && answer.status < 200) {
            received.remove(0, headEnd + 4); // an interim answer
            continue;
        }
        qint64 contentLength = -1;
        bool chunked = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                continue;
            }
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                contentLength = value.toLongLong(&ok);
                if (!ok || contentLength < 0) {
                    throw protocolError(QStringLiteral("bad Content-Length"));
                }
            } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
                chunked = value.toLower().contains("chunked");
            }
            answer.headers.emplace_back(name, value);
        }
        const QByteArrayView rest = QByteArrayView(received).sliced(headEnd + 4);
        if (chunked) {
            std::optional<QByteArray> body = dechunked(rest);
            if (!body && ended) {
                throw FirstPartyTransportError(Kind::ResetOrClosed, QStringLiteral("Connection closed mid-answer."));
            }
            if (!body) {
                return std::nullopt;
            }
            answer.body = std::move(*body);
        } else if (contentLength >= 0) {
            if (rest.size() < contentLength) {
                if (ended) {
                    throw FirstPartyTransportError(Kind::ResetOrClosed, QStringLiteral("Connection closed mid-answer."));
                }
                return std::nullopt;
            }
            answer.body = rest.first(contentLength).toByteArray();
        } else if (ended) {
            answer.body = rest.toByteArray();
        } else {
            return std::nullopt;
        }
        return answer;
    }
}

FirstPartyTransportError socketError(const QAbstractSocket &socket, const QString &host)
{
    const QString text = socket.errorString();
    switch (socket.error()) {
    case QAbstractSocket::HostNotFoundError:
        return {Kind::HostLookup, QStringLiteral("Failed host lookup: '%1' (%2)").arg(host, text)};
    case QAbstractSocket::ConnectionRefusedError:
        return {Kind::Refused, text};
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::NetworkError:
        return {Kind::ResetOrClosed, text};
    case QAbstractSocket::SocketTimeoutError:
        return {Kind::TimedOut, text};
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return {Kind::Tls, text};
    default:
        return {Kind::Other, text};
    }
}

// Returns once the socket reports anything: connected, encrypted, bytes in
// or out, an error, a change of state or the end of the connection. Callers look at the
// socket's state again after each wake.
QCoro::Task<void> nextSocketEvent(QAbstractSocket *socket)
{
    SharedResult<void> happened;
    const auto wake = [happened]() mutable { happened.setFinished(); };
    std::vector<QMetaObject::Connection> connections = {
        QObject::connect(socket, &QAbstractSocket::connected, socket, wake),
        QObject::connect(socket, &QAbstractSocket::readyRead, socket, wake),
        QObject::connect(socket, &QAbstractSocket::bytesWritten, socket, wake),
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, wake),
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, wake),
        // An abort while connecting ends the socket without an error or a
        // disconnection.
        QObject::connect(socket, &QAbstractSocket::stateChanged, socket, wake),
        QObject::connect(socket, &QIODevice::aboutToClose, socket, wake),
    };
    if (auto *secure = qobject_cast<QSslSocket *>(socket)) {
        connections.push_back(QObject::connect(secure, &QSslSocket::encrypted, secure, wake));
    }
    co_await happened;
    for (const QMetaObject::Connection &connection : connections) {
        QObject::disconnect(connection);
    }
}

} // namespace

bool isFileUpload(const ApiHttpRequest &request)
{
    return request.multipart && !request.streamResponse;
}

QCoro::Task<ApiHttpResponse> sendFileUpload(ApiHttpRequest request, QObject *sockets,
                                            std::chrono::milliseconds connectionTimeout,
                                            std::function<bool()> closed)
{
    Body body = multipartBody(*request.multipart);
    const QByteArray head = requestHead(request, body);
    const QString host = request.url.host();
    const bool secure = request.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;

    // The socket goes with the client's object when the client ends first.
    QPointer<QTcpSocket> socket = secure ? new QSslSocket(sockets) : new QTcpSocket(sockets);
    const std::shared_ptr<QTcpSocket> owner(socket.data(), [](QTcpSocket *ended) { ended->deleteLater(); });
    socket->setProxy(QNetworkProxy::NoProxy); // as the client's network manager
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, socket.data(), [&timedOut, socket] {
        timedOut = true;
        socket->abort();
    });
    timer.start(connectionTimeout);
    const auto failure = [&]() -> FirstPartyTransportError {
        if (timedOut) {
            return {Kind::TimedOut, QStringLiteral("Connection to %1 timed out after %2 seconds.")
                                        .arg(host, QString::number(std::chrono::duration<double>(connectionTimeout).count()))};
        }
        if (closed()) {
            return {Kind::Cancelled, QStringLiteral("The connection was closed.")};
        }
        return socketError(*socket, host);
    };

    const quint16 port = quint16(request.url.port(secure ? 443 : 80));
    if (secure) {
        static_cast<QSslSocket *>(socket.data())->connectToHostEncrypted(host, port);
    } else {
        socket->connectToHost(host, port);
    }
    const auto ready = [&] {
        return socket->state() == QAbstractSocket::ConnectedState
            && (!secure || static_cast<QSslSocket *>(socket.data())->isEncrypted());
    };
    while (!ready()) {
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            throw failure();
        }
        QCoro::Task<void> event = nextSocketEvent(socket);
        co_await std::move(event);
    }

    // The body goes out while the answer may already be coming: a server
    // that refuses early and closes has its answer read all the same.
    QObject::connect(socket.data(), &QAbstractSocket::bytesWritten, &timer, &QTimer::stop);
    // The head and the parts held in memory leave in one write, and nothing
    // waits for the server's delayed acknowledgement of a first small segment.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QByteArray unwritten = head;
    QByteArray buffer;
    for (BodyPiece &piece : body.pieces) {
        if (socket->state() != QAbstractSocket::ConnectedState) {
            break; // closed early: its answer, if any, is read below
        }
        if (!piece.file) {
            unwritten += piece.bytes;
            continue;
        }
        socket->write(std::exchange(unwritten, {}));
        for (qint64 left = piece.fileSize; left > 0;) {
            while (socket->bytesToWrite() > kMaxQueuedBytes && socket->state() == QAbstractSocket::ConnectedState) {
                QCoro::Task<void> event = nextSocketEvent(socket);
                co_await std::move(event);
            }
            if (socket->state() != QAbstractSocket::ConnectedState) {
                break;
            }
            buffer.resize(std::min(left, kFileReadBytes));
            const qint64 read = piece.file->read(buffer.data(), buffer.size());
            if (read <= 0) {
                socket->abort();
                throw CorvidaError(QStringLiteral("Cannot read %1: %2")
                                       .arg(piece.file->fileName(),
                                            read < 0 ? piece.file->errorString() : QStringLiteral("it became shorter")));
            }
            socket->write(buffer.constData(), read);
            left -= read;
        }
    }
    if (!unwritten.isEmpty() && socket->state() == QAbstractSocket::ConnectedState) {
        socket->write(unwritten);
    }

    QByteArray received;
    while (true) {
        received += socket->readAll();
        const bool ended = socket->state() == QAbstractSocket::UnconnectedState;
        if (ended && received.isEmpty()) {
            throw failure();
        }
        if (std::optional<Answer> answer = parseAnswer(received, ended)) {
            socket->abort();
            ApiHttpResponse response;
            response.status = answer->status;
            response.headers = std::move(answer->headers);
            response.body = std::move(answer->body);
            co_return response;
        }
        if (ended) {
            throw failure();
        }
        QCoro::Task<void> event = nextSocketEvent(socket);
        co_await std::move(event);
    }
}

} // namespace corvida
