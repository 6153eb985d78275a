#include "services/client/api_http_own_connection.h"

#include "common/async.h"
#include "common/http1_response_reader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace corvida {

namespace {

using Kind = FirstPartyTransportError::Kind;

constexpr qint64 kFileReadBytes = 1024 * 1024;
constexpr qint64 kHeadReadBytes = 16 * 1024;
// What may wait on the socket before the next file read.
constexpr qint64 kMaxQueuedBytes = 4 * kFileReadBytes;
// A request's gathered head and in-memory parts up to this size leave their
// buffer to the thread's next request.
constexpr qint64 kMaxKeptSendBytes = 8 * 1024 * 1024;
thread_local QByteArray t_sendBuffer;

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
    // Part bytes held in memory are shared, not copied: the request's
    // buffer gathers them once, just before they are written.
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
            if (field.data.size() < 4096) {
                text += field.data;
            } else {
                addText();
                body.length += field.data.size();
                body.pieces.push_back({field.data, nullptr, 0});
            }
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

// The request's own body (a multipart one, or the bytes it holds).
Body requestBody(const ApiHttpRequest &request)
{
    if (request.multipart) {
        return multipartBody(*request.multipart);
    }
    Body body;
    if (!request.body.isEmpty()) {
        body.length = request.body.size();
        body.pieces.push_back({request.body, nullptr, 0});
    }
    return body;
}

QByteArray requestHead(const ApiHttpRequest &request, const Body &body, bool keepOpen)
{
    const QUrl &url = request.url;
    QByteArray head = request.method + ' '
        + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment) + " HTTP/1.1\r\n";
    head += "Host: " + url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1() + "\r\n";
    for (const auto &[name, value] : request.headers) {
        static const QByteArray ownHeaders[] = {"Host", "Content-Length", "Connection", "Transfer-Encoding"};
        const bool own = std::any_of(std::begin(ownHeaders), std::end(ownHeaders),
                                     // Captured by name: clang 14 cannot capture a structured binding.
                                     [&header = name](const QByteArray &ownHeader) {
                                         return ownHeader.compare(header, Qt::CaseInsensitive) == 0;
                                     });
        const bool replacedType =
            !body.contentType.isEmpty() && name.compare("Content-Type", Qt::CaseInsensitive) == 0;
        if (!own && !replacedType) {
            head += name + ": " + value + "\r\n";
        }
    }
    if (!body.contentType.isEmpty()) {
        head += "Content-Type: " + body.contentType + "\r\n";
    }
    if (body.length > 0 || request.method != "GET") {
        head += "Content-Length: " + QByteArray::number(body.length) + "\r\n";
    }
    // HTTP/1.1 keeps a connection open unless one side says otherwise.
    head += keepOpen ? "\r\n" : "Connection: close\r\n\r\n";
    return head;
}

// Methods whose request may be sent twice with the effect of once.
bool isIdempotent(const QByteArray &method)
{
    static const QByteArray idempotent[] = {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"};
    return std::find(std::begin(idempotent), std::end(idempotent), method) != std::end(idempotent);
}

QString originOf(const QUrl &url)
{
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    return (secure ? QStringLiteral("https://") : QStringLiteral("http://")) + url.host().toLower() + u':'
        + QString::number(url.port(secure ? 443 : 80));
}

// Whether a connection that waited unused is still open with nothing sent to
// it: asked of the system, which knows of a close the event loop has not
// been told of yet.
bool openAndQuiet(QTcpSocket &socket)
{
    if (socket.state() != QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) {
        return false;
    }
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0) {
        return false;
    }
    char byte = 0;
    const ssize_t peeked = ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

FirstPartyTransportError closedMidAnswer()
{
    return {Kind::ResetOrClosed, QStringLiteral("Connection closed mid-answer.")};
}

// Hands `received` to the answer's reader, appending the body bytes among
// them to `body`.
void readAnswer(Http1ResponseReader &reader, QByteArrayView received, QByteArray &body)
{
    if (!reader.feed(received, body)) {
        throw FirstPartyTransportError(Kind::Protocol, reader.error());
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
// or out, an error, a change of state, the end of the connection or the end
// of the socket object itself. Callers look at the socket's state again
// after each wake. With a `quietLimit`, it also returns when the socket has
// reported nothing for that long, and sets `*quiet`.
QCoro::Task<void> nextSocketEvent(QAbstractSocket *socket, std::chrono::milliseconds quietLimit = {},
                                  bool *quiet = nullptr)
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
        // A socket deleted with its parent says nothing else.
        QObject::connect(socket, &QObject::destroyed, wake),
    };
    if (auto *secure = qobject_cast<QSslSocket *>(socket)) {
        connections.push_back(QObject::connect(secure, &QSslSocket::encrypted, secure, wake));
    }
    QTimer limit;
    if (quietLimit.count() > 0) {
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &limit, [quiet, happened]() mutable {
            *quiet = true;
            happened.setFinished();
        });
        limit.start(quietLimit);
    }
    co_await happened;
    for (const QMetaObject::Connection &connection : connections) {
        QObject::disconnect(connection);
    }
}

FirstPartyTransportError quietFailure(const QString &host, std::chrono::milliseconds quietLimit)
{
    return {Kind::TimedOut, QStringLiteral("No answer from %1 for %2 seconds.")
                                .arg(host, QString::number(std::chrono::duration<double>(quietLimit).count()))};
}

FirstPartyTransportError socketGone()
{
    return {Kind::Cancelled, QStringLiteral("The connection was closed.")};
}

// The socket's next event once the request is on its way: a socket that
// reports nothing for `quietLimit` is aborted and fails as TimedOut, a
// socket that was deleted as Cancelled.
QCoro::Task<void> nextEventWithin(QPointer<QTcpSocket> socket, std::chrono::milliseconds quietLimit, QString host)
{
    if (!socket) {
        throw socketGone();
    }
    bool quiet = false;
    QCoro::Task<void> event = nextSocketEvent(socket, quietLimit, &quiet);
    co_await std::move(event);
    if (quiet) {
        if (socket) {
            socket->abort();
        }
        throw quietFailure(host, quietLimit);
    }
    if (!socket) {
        throw socketGone();
    }
}

// Returns on the event loop's next turn, after whatever it has waiting.
QCoro::Task<void> nextEventLoopTurn()
{
    SharedResult<void> turned;
    QTimer::singleShot(0, [turned]() mutable { turned.setFinished(); });
    co_await turned;
}

// The body of a streamed answer, read from its connection as the caller asks
// for it. A chunk is handed over in one buffer that is filled again for the
// next chunk once the caller has let go of it, so a long body allocates no
// memory per chunk.
class SocketBodyStream final : public ApiHttpBodyStream {
public:
    SocketBodyStream(std::shared_ptr<QTcpSocket> owner, std::unique_ptr<Http1ResponseReader> reader, QByteArray early,
                     std::function<bool()> closed, std::shared_ptr<void> keepAlive, QString host,
                     std::chrono::milliseconds quietLimit)
        : m_owner(std::move(owner)), m_socket(m_owner.get()), m_reader(std::move(reader)), m_early(std::move(early)),
          m_closed(std::move(closed)), m_keepAlive(std::move(keepAlive)), m_host(std::move(host)),
          m_quietLimit(quietLimit)
    {
    }

    ~SocketBodyStream() override
    {
        if (m_socket) {
            m_socket->abort();
        }
    }

    QCoro::Task<std::optional<QByteArray>> next() override
    {
        if (!m_early.isEmpty()) {
            co_return std::exchange(m_early, {}); // what came with the head
        }
        // A fast server keeps the socket full, so a caller that asks for
        // chunk after chunk would never give the event loop a turn while a
        // large body arrives: the window would freeze for the whole
        // download (for seconds when the disk it writes to is busy).
        QCoro::Task<bool> turning = turnIfBusy();
        co_await std::move(turning);
        while (true) {
            if (m_reader->isComplete()) {
                co_return finish();
            }
            if (!m_socket) {
                throw FirstPartyTransportError(Kind::Cancelled, QStringLiteral("The connection was closed."));
            }
            // Read even when nothing is reported: an unbuffered socket tells
            // of new bytes again only after a read.
            m_read.resize(qsizetype(kApiHttpStreamChunkBytes));
            const qint64 read = m_socket->read(m_read.data(), m_read.size());
            if (read > 0) {
                m_chunk.resize(0); // keeps its memory unless the caller still holds the last chunk
                readAnswer(*m_reader, QByteArrayView(m_read).first(qsizetype(read)), m_chunk);
                if (!m_chunk.isEmpty()) {
                    co_return m_chunk;
                }
                continue; // only framing arrived
            }
            if (m_socket->state() == QAbstractSocket::UnconnectedState) {
                if (m_closed()) {
                    throw FirstPartyTransportError(Kind::Cancelled, QStringLiteral("The connection was closed."));
                }
                if (m_reader->finish()) {
                    co_return finish(); // a body that ends with its connection
                }
                throw closedMidAnswer();
            }
            QCoro::Task<void> event = waitForBytes();
            co_await std::move(event);
            m_sinceTurn.start();
        }
    }

    // A body of declared length is read from the socket straight into
    // `body`'s room, with no chunk buffer in between; any other goes chunk
    // by chunk.
    QCoro::Task<QByteArray> readRest(QByteArray body) override
    {
        body += std::exchange(m_early, {});
        while (true) {
            if (m_reader->isComplete()) {
                finish();
                co_return body;
            }
            const qint64 left = m_reader->plainBodyLeft();
            if (left == 0) {
                QCoro::Task<QByteArray> chunked = ApiHttpBodyStream::readRest(std::move(body));
                co_return co_await std::move(chunked);
            }
            if (!m_socket) {
                throw FirstPartyTransportError(Kind::Cancelled, QStringLiteral("The connection was closed."));
            }
            // As next(): the event loop has its turn while a large body arrives.
            QCoro::Task<bool> turning = turnIfBusy();
            if (co_await std::move(turning)) {
                continue;
            }
            const qsizetype before = body.size();
            const qint64 room = std::min<qint64>(left, std::max<qint64>(body.capacity() - before, kApiHttpStreamChunkBytes));
            body.resize(before + qsizetype(room));
            const qint64 read = m_socket->read(body.data() + before, room);
            body.resize(before + qsizetype(std::max<qint64>(read, 0)));
            if (read > 0) {
                m_reader->tookPlainBody(read);
                continue;
            }
            if (m_socket->state() == QAbstractSocket::UnconnectedState) {
                if (m_closed()) {
                    throw FirstPartyTransportError(Kind::Cancelled, QStringLiteral("The connection was closed."));
                }
                if (m_reader->finish()) {
                    finish();
                    co_return body;
                }
                throw closedMidAnswer();
            }
            QCoro::Task<void> event = waitForBytes();
            co_await std::move(event);
            m_sinceTurn.start();
        }
    }

private:
    // The socket's next event; a socket that says nothing for m_quietLimit
    // is aborted and the body fails.
    QCoro::Task<void> waitForBytes()
    {
        QCoro::Task<void> event = nextEventWithin(m_socket, m_quietLimit, m_host);
        co_await std::move(event);
    }

    // Gives the event loop a turn once the stream has kept it busy for
    // kMaxBusyMs; true when it did.
    QCoro::Task<bool> turnIfBusy()
    {
        if (!m_sinceTurn.isValid()) {
            m_sinceTurn.start();
            co_return false;
        }
        if (m_sinceTurn.elapsed() < kMaxBusyMs) {
            co_return false;
        }
        QCoro::Task<void> turn = nextEventLoopTurn();
        co_await std::move(turn);
        m_sinceTurn.start();
        co_return true;
    }

    // How long chunks may be handed over without the event loop's turn.
    static constexpr qint64 kMaxBusyMs = 8;

    std::optional<QByteArray> finish()
    {
        if (m_socket) {
            m_socket->abort();
        }
        return std::nullopt;
    }

    std::shared_ptr<QTcpSocket> m_owner;
    QPointer<QTcpSocket> m_socket;
    std::unique_ptr<Http1ResponseReader> m_reader;
    QByteArray m_early; // body bytes that arrived with the head
    QByteArray m_read; // the socket's bytes, framing and all
    QByteArray m_chunk; // the body bytes among them, handed over
    std::function<bool()> m_closed;
    std::shared_ptr<void> m_keepAlive;
    QString m_host;
    std::chrono::milliseconds m_quietLimit;
    QElapsedTimer m_sinceTurn; // since the event loop last had a turn
};

} // namespace

OwnConnectionPool::~OwnConnectionPool()
{
    clear();
}

std::shared_ptr<QTcpSocket> OwnConnectionPool::take(const QUrl &url)
{
    const QString origin = originOf(url);
    while (true) {
        const auto found = std::find_if(m_entries.rbegin(), m_entries.rend(),
                                        [&origin](const Entry &entry) { return entry.origin == origin; });
        if (found == m_entries.rend()) {
            return nullptr;
        }
        Entry entry = std::move(*found);
        m_entries.erase(std::next(found).base());
        if (entry.idle.elapsed() < kMaxIdleMs && openAndQuiet(*entry.socket)) {
            return std::move(entry.socket);
        }
        entry.socket->abort();
    }
}

void OwnConnectionPool::put(const QUrl &url, std::shared_ptr<QTcpSocket> socket)
{
    Entry entry{originOf(url), std::move(socket), {}};
    entry.idle.start();
    std::size_t sameOrigin = 0;
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->origin == entry.origin && ++sameOrigin >= kPerOrigin) {
            it->socket->abort();
            it->socket.reset();
        }
    }
    std::erase_if(m_entries, [](const Entry &known) { return !known.socket; });
    m_entries.push_back(std::move(entry));
}

void OwnConnectionPool::clear()
{
    for (const Entry &entry : std::exchange(m_entries, {})) {
        entry.socket->abort();
    }
}

bool travelsOnOwnConnection(const ApiHttpRequest &request)
{
    return request.multipart || request.streamResponse;
}

QCoro::Task<ApiHttpResponse> sendOnOwnConnection(ApiHttpRequest request, QObject *sockets,
                                                 std::shared_ptr<OwnConnectionPool> idle,
                                                 std::chrono::milliseconds connectionTimeout,
                                                 std::chrono::milliseconds quietLimit, std::function<bool()> closed,
                                                 std::shared_ptr<void> keepAlive)
{
    const bool keepOpen = idle != nullptr;
    Body body = requestBody(request);
    QByteArray head = requestHead(request, body, keepOpen);
    const QString host = request.url.host();
    const bool secure = request.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const quint16 port = quint16(request.url.port(secure ? 443 : 80));

    QPointer<QTcpSocket> socket;
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &timer, [&timedOut, &socket] {
        timedOut = true;
        if (socket) {
            socket->abort();
        }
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

    // The head and the parts held in memory are gathered in a buffer this
    // thread keeps for its next request: a batch upload faults in no new
    // pages for them and copies each byte once.
    QByteArray unwritten = std::exchange(t_sendBuffer, QByteArray());
    const auto keepBuffer = qScopeGuard([&unwritten] {
        if (unwritten.capacity() <= kMaxKeptSendBytes && unwritten.capacity() > t_sendBuffer.capacity()
            && unwritten.isDetached()) {
            unwritten.resize(0);
            t_sendBuffer = std::move(unwritten);
        }
    });
    QByteArray buffer;
    std::shared_ptr<QTcpSocket> kept = idle ? idle->take(request.url) : nullptr;
    while (true) {
        const bool reused = kept != nullptr;
        std::shared_ptr<QTcpSocket> owner;
        if (reused) {
            owner = std::move(kept);
            socket = owner.get();
        } else {
            // The socket goes with the client's object when the client ends first.
            socket = secure ? new QSslSocket(sockets) : new QTcpSocket(sockets);
            owner = std::shared_ptr<QTcpSocket>(socket.data(), [](QTcpSocket *ended) { ended->deleteLater(); });
            socket->setProxy(QNetworkProxy::NoProxy); // as the client's network manager
            if (secure) {
                auto *tls = static_cast<QSslSocket *>(socket.data());
                // What an encrypted answer may hold decrypted and unread before the
                // connection waits for the reader.
                tls->setReadBufferSize(4 * kApiHttpStreamChunkBytes);
                tls->connectToHostEncrypted(host, port);
            } else {
                // Unbuffered: an answer is read from the system straight into the
                // reader's buffer, and what is unread waits in the system.
                socket->connectToHost(host, port, QIODevice::ReadWrite | QIODevice::Unbuffered);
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
                if (!socket) {
                    throw socketGone();
                }
            }
            // The head and the parts held in memory leave in one write, and nothing
            // waits for the server's delayed acknowledgement of a first small segment.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        }

        // The body goes out while the answer may already be coming: a server
        // that refuses early (busy, or a body too large) has its answer read
        // as soon as it arrives, and the rest of the body is not sent.
        auto reader = std::make_unique<Http1ResponseReader>();
        QByteArray answerBody;
        bool answerBegun = false;
        const auto readEarly = [&] {
            if (request.streamResponse) {
                return; // its head is read in small steps below
            }
            const QByteArray arrived = socket->readAll();
            answerBegun = answerBegun || !arrived.isEmpty();
            readAnswer(*reader, arrived, answerBody);
        };
        bool bodyOut = false;
        const QMetaObject::Connection stopsTimer =
            QObject::connect(socket.data(), &QAbstractSocket::bytesWritten, &timer, &QTimer::stop);
        const auto disconnectTimer = qScopeGuard([stopsTimer] { QObject::disconnect(stopsTimer); });
        // An unbuffered socket hands what it can to the system at once, with no
        // bytesWritten signal: the time-out ends there too.
        bool sentAny = false;
        const auto send = [&socket, &timer, &sentAny](const char *data, qint64 size) {
            const qint64 queuedBefore = socket->bytesToWrite();
            if (socket->write(data, size) > 0) {
                sentAny = true;
            }
            if (socket->bytesToWrite() < queuedBefore + size) {
                timer.stop();
            }
        };
        qint64 inMemory = head.size();
        for (const BodyPiece &piece : body.pieces) {
            inMemory += piece.file ? 0 : piece.bytes.size();
        }
        if (unwritten.capacity() < inMemory) {
            unwritten.reserve(inMemory);
        }
        unwritten.resize(0);
        unwritten += head;
        const auto sending = [&] { return socket->state() == QAbstractSocket::ConnectedState && !reader->isComplete(); };
        for (BodyPiece &piece : body.pieces) {
            if (!sending()) {
                break; // closed or answered early: the answer, if any, is read below
            }
            if (!piece.file) {
                unwritten += piece.bytes;
                continue;
            }
            send(unwritten.constData(), unwritten.size());
            unwritten.resize(0);
            for (qint64 left = piece.fileSize; left > 0;) {
                readEarly();
                while (socket->bytesToWrite() > kMaxQueuedBytes && sending()) {
                    QCoro::Task<void> event = nextEventWithin(socket, quietLimit, host);
                    co_await std::move(event);
                    readEarly();
                }
                if (!sending()) {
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
                send(buffer.constData(), read);
                left -= read;
            }
        }
        if (sending()) {
            if (!unwritten.isEmpty()) {
                send(unwritten.constData(), unwritten.size());
            }
            bodyOut = true;
        }

        bool sendAgain = false;
        while (true) {
            // A streamed answer's head is read in small steps: what follows it
            // stays in the socket for the body stream's own reads. (Read even
            // when nothing is reported: an unbuffered socket tells of new bytes
            // again only after a read.)
            const QByteArray arrived =
                reader->hasHead() || !request.streamResponse ? socket->readAll() : socket->read(kHeadReadBytes);
            const bool ended = socket->state() == QAbstractSocket::UnconnectedState && socket->bytesAvailable() == 0;
            answerBegun = answerBegun || !arrived.isEmpty();
            readAnswer(*reader, arrived, answerBody);
            if (reader->hasHead() && request.streamResponse) {
                ApiHttpResponse response;
                response.status = reader->status();
                response.headers = reader->headers();
                response.bodyStream =
                    std::make_shared<SocketBodyStream>(owner, std::move(reader), std::move(answerBody), std::move(closed),
                                                       std::move(keepAlive), host, quietLimit);
                co_return response;
            }
            if (reader->isComplete() || (ended && reader->hasHead())) {
                if (!reader->finish()) {
                    throw closedMidAnswer();
                }
                // A connection whose request was answered before all of it
                // went out is closed: the rest would reach the server as
                // the start of the next request.
                if (idle && reader->leavesConnectionOpen() && bodyOut && socket->bytesToWrite() == 0
                    && socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
                    idle->put(request.url, owner);
                } else {
                    socket->abort();
                }
                ApiHttpResponse response;
                response.status = reader->status();
                response.headers = reader->headers();
                response.body = std::move(answerBody);
                co_return response;
            }
            if (ended) {
                if (reused && !answerBegun && !timedOut && !closed()) {
                    // The server closed the kept connection rather than answer.
                    if (sentAny && !isIdempotent(request.method)) {
                        throw FirstPartyTransportError(
                            Kind::Other, QStringLiteral("The server ended the connection without answering; the "
                                                        "request may have reached it, so it was not sent again."));
                    }
                    sendAgain = true;
                    break;
                }
                throw failure();
            }
            if (!arrived.isEmpty()) {
                continue; // more of the head may be there already
            }
            QCoro::Task<void> event = nextEventWithin(socket, quietLimit, host);
            co_await std::move(event);
        }
        if (sendAgain) {
            // Once, on a new connection, with the file parts read anew and the
            // time-out running again for its set-up.
            socket->abort();
            body = requestBody(request);
            head = requestHead(request, body, keepOpen);
            timer.start(connectionTimeout);
        }
    }
}

} // namespace corvida
