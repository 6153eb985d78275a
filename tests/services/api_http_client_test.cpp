#include "services/client/api_http_client.h"

#include "common/json.h"
#include "support/fake_llm_provider.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

using namespace corvida;
using namespace std::chrono_literals;
using Kind = FirstPartyTransportError::Kind;

namespace {

// A listener on 127.0.0.1 that never accepts, its queue filled by
// connections of its own: a further connection attempt gets no answer at all.
class FullAcceptQueue {
public:
    FullAcceptQueue()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 0);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(filler, F_SETFL, O_NONBLOCK);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
            m_fillers.push_back(filler);
        }
    }
    ~FullAcceptQueue()
    {
        for (int filler : m_fillers) {
            ::close(filler);
        }
        ::close(m_listener);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/api/ping").arg(m_port); }

private:
    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_fillers;
};

// A peer on 127.0.0.1 that keeps its connections open and answers each
// whole request in its turn, as the test scripts: "200" with a short body,
// or closing the connection without an answer. It counts the connections it
// took and the requests it read.
class KeptAlivePeer {
public:
    enum class Turn { Answer, CloseUnanswered };

    KeptAlivePeer()
    {
        m_listener.listen(QHostAddress::LocalHost);
        QObject::connect(&m_listener, &QTcpServer::newConnection, &m_listener, [this] {
            while (QTcpSocket *socket = m_listener.nextPendingConnection()) {
                ++connections;
                m_sockets.append(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
            }
        });
    }

    QString url(const char *path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_listener.serverPort()).arg(QLatin1String(path));
    }
    void script(std::initializer_list<Turn> turns) { m_turns.insert(m_turns.end(), turns); }
    // Closes every open connection, as a server does with idle ones.
    void closeConnections()
    {
        for (QTcpSocket *socket : std::as_const(m_sockets)) {
            if (socket) {
                socket->disconnectFromHost();
            }
        }
    }

    int connections = 0;
    QStringList requests; // their request lines

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &pending = m_pending[socket];
        pending += socket->readAll();
        while (true) {
            const qsizetype headEnd = pending.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                return;
            }
            const QRegularExpressionMatch length = QRegularExpression(QStringLiteral("(?i)content-length: *(\\d+)"))
                                                       .match(QString::fromLatin1(pending.left(headEnd)));
            const qsizetype size = headEnd + 4 + (length.hasMatch() ? length.captured(1).toLongLong() : 0);
            if (pending.size() < size) {
                return;
            }
            requests.append(QString::fromLatin1(pending.left(pending.indexOf("\r\n"))));
            pending.remove(0, size);
            const Turn turn = m_turns.empty() ? Turn::Answer : m_turns.front();
            if (!m_turns.empty()) {
                m_turns.pop_front();
            }
            if (turn == Turn::CloseUnanswered) {
                socket->disconnectFromHost();
                return;
            }
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        }
    }

    QTcpServer m_listener;
    QList<QPointer<QTcpSocket>> m_sockets;
    QHash<QTcpSocket *, QByteArray> m_pending;
    std::deque<Turn> m_turns;
};

// A peer on 127.0.0.1 that refuses a request as soon as its head is in
// ("503" with Retry-After), then reads no more of that connection while it
// stays open, as a busy server that will not take the body, until told to
// read what the connection still brings. Later connections are read whole
// and answered "200". It counts connections.
class EarlyRefusingPeer {
public:
    EarlyRefusingPeer()
    {
        m_listener.listen(QHostAddress::LocalHost);
        QObject::connect(&m_listener, &QTcpServer::newConnection, &m_listener, [this] {
            while (QTcpSocket *socket = m_listener.nextPendingConnection()) {
                const bool refuse = connections++ == 0;
                // What waits unread stays in the system's buffers, which fill.
                socket->setReadBufferSize(64 * 1024);
                if (refuse) {
                    m_refusing = socket;
                }
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, refuse] {
                    if (refuse) {
                        refuseOnce(socket);
                    } else {
                        answerWhole(socket);
                    }
                });
            }
        });
    }
    QString url(const char *path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_listener.serverPort()).arg(QLatin1String(path));
    }
    int connections = 0;

    // Reads whatever the refused connection still brings until the client
    // closes it; the bytes of the request it brought in all, or -1 when the
    // client kept it open.
    qint64 drainRefused()
    {
        const auto readAll = [this] {
            if (m_refusing && m_refusing->isOpen()) {
                m_refusedBytes += m_refusing->readAll().size();
            }
        };
        if (!m_refusing) {
            return m_refusedBytes;
        }
        QObject::connect(m_refusing.data(), &QTcpSocket::readyRead, m_refusing.data(), readAll);
        m_refusing->setReadBufferSize(0);
        readAll();
        const bool closed = test::waitUntil(
            [this] { return !m_refusing || m_refusing->state() == QAbstractSocket::UnconnectedState; }, 30000);
        readAll();
        return closed ? m_refusedBytes : -1;
    }

private:
    void refuseOnce(QTcpSocket *socket)
    {
        if (m_refused.contains(socket)) {
            return;
        }
        const QByteArray arrived = socket->read(64 * 1024);
        m_refusedBytes += arrived.size();
        m_head[socket] += arrived;
        if (m_head[socket].contains("\r\n\r\n")) {
            m_refused.insert(socket);
            socket->write("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 6\r\n\r\nbusy\r\n");
        }
    }
    void answerWhole(QTcpSocket *socket)
    {
        QByteArray &pending = m_head[socket];
        pending += socket->readAll();
        const qsizetype headEnd = pending.indexOf("\r\n\r\n");
        const QRegularExpressionMatch length = QRegularExpression(QStringLiteral("(?i)content-length: *(\\d+)"))
                                                   .match(QString::fromLatin1(pending.left(headEnd)));
        if (headEnd >= 0 && pending.size() >= headEnd + 4 + length.captured(1).toLongLong()) {
            pending.clear();
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        }
    }

    QTcpServer m_listener;
    QHash<QTcpSocket *, QByteArray> m_head;
    QSet<QTcpSocket *> m_refused;
    QPointer<QTcpSocket> m_refusing;
    qint64 m_refusedBytes = 0;
};

// Lets the event loop deliver what is on its way.
void settle()
{
    QEventLoop loop;
    QTimer::singleShot(50ms, &loop, &QEventLoop::quit);
    loop.exec();
}

ApiHttpRequest get(const QString &url)
{
    return ApiHttpRequest{"GET", QUrl(url), {}, {}};
}

// A POST whose multipart body has a part read from a file (the send path of
// bundle uploads).
ApiHttpRequest fileUpload(const QString &url)
{
    const QString path = test::testRoot() + QStringLiteral("/upload.bin");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("file bytes") != 10) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
    }
    ApiHttpRequest request{"POST", QUrl(url), {}, {}};
    MultipartField part{"bundle", {}, QByteArray("upload.bin"), "application/octet-stream"};
    part.filePath = path;
    request.multipart = std::vector<MultipartField>{std::move(part)};
    return request;
}

Kind failureKind(ApiHttpClient &client, ApiHttpRequest request, QString *text = nullptr)
{
    try {
        test::run(client.send(std::move(request)));
    } catch (const FirstPartyTransportError &error) {
        if (text) {
            *text = error.message();
        }
        return error.kind();
    }
    ADD_FAILURE() << "the request did not fail";
    return Kind::Other;
}

TEST(FirstPartyBaseUrlTest, IsNormalisedAndTakesPlainHttpOnlyForThisMachine)
{
    const struct {
        const char *given;
        const char *expected; // nullptr: refused
    } cases[] = {
        {"  https://corvida.example.org/ ", "https://corvida.example.org"},
        {"https://corvida.example.org//", "https://corvida.example.org/"},
        {"http://127.0.0.1:8765/", "http://127.0.0.1:8765"},
        {"http://localhost:8765", "http://localhost:8765"},
        {"http://[::1]:8765", "http://[::1]:8765"},
        {"http://corvida.example.org", nullptr},
        {"http://10.0.0.7:8765", nullptr},
        {"ftp://corvida.example.org", nullptr},
        {"corvida.example.org", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        if (c.expected) {
            EXPECT_EQ(checkFirstPartyBaseUrl(QString::fromUtf8(c.given)), QString::fromUtf8(c.expected));
        } else {
            try {
                checkFirstPartyBaseUrl(QString::fromUtf8(c.given));
                ADD_FAILURE() << "accepted";
            } catch (const StateError &error) {
                EXPECT_TRUE(error.message().endsWith(QString::fromUtf8(c.given).trimmed())) << error.message().toStdString();
            }
        }
    }

    auto restore = qScopeGuard([] { qunsetenv("CORVIDA_SERVER_URL"); });
    qputenv("CORVIDA_SERVER_URL", " https://env.example.org/ ");
    EXPECT_EQ(firstPartyBaseUrl(), QStringLiteral("https://env.example.org"));
    qputenv("CORVIDA_SERVER_URL", "http://env.example.org");
    EXPECT_THROW(firstPartyBaseUrl(), StateError);
}

TEST(ApiHttpClientTest, SendsMethodHeadersInOrderAndBodyAndReadsTheWholeAnswer)
{
    test::FakeLlmProvider peer;
    peer.enqueue(test::FakeHttpResponse::json(409, Json{{"message", "taken"}}).withHeader("X-Artifact-Id", "a-1"));
    auto client = buildFirstPartyApiHttpClient();

    const ApiHttpResponse answer = test::run(client->send(ApiHttpRequest{
        "PUT",
        QUrl(peer.baseUrl("/api/things/7?x=1")),
        {{"Authorization", "Bearer t"}, {"X-Device-Id", "d"}, {"Content-Type", "application/json"}},
        R"({"a":1})"}));

    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.header("x-artifact-id"), QByteArray("a-1"));
    EXPECT_EQ(answer.header("x-missing"), std::nullopt);
    EXPECT_EQ(parseJson(answer.body), (Json{{"message", "taken"}}));
    const test::FakeHttpRequest seen = peer.requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/api/things/7?x=1");
    EXPECT_EQ(seen.headersSetByCaller(),
              (std::vector<test::Header>{{"Authorization", "Bearer t"}, {"X-Device-Id", "d"},
                                         {"Content-Type", "application/json"}}));
    EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST(ApiHttpClientTest, MultipartBodyCarriesItsPartsUnderItsOwnContentType)
{
    // The request's raw bytes, read off the socket (the scripted peer's
    // library keeps multipart bodies to itself). A part read from a file
    // takes another send path and must come out the same.
    const QByteArray zip("PK\x03\x04zip", 7);
    const QString zipPath = test::testRoot() + QStringLiteral("/course.zip");
    QFile zipFile(zipPath);
    ASSERT_TRUE(zipFile.open(QIODevice::WriteOnly) && zipFile.write(zip) == zip.size());
    zipFile.close();
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "from a file" : "from memory");
        QTcpServer listener;
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
        QByteArray received;
        QObject::connect(&listener, &QTcpServer::newConnection, [&] {
            QTcpSocket *socket = listener.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
                received += socket->readAll();
                const qsizetype headerEnd = received.indexOf("\r\n\r\n");
                const QRegularExpressionMatch length = QRegularExpression(QStringLiteral("(?i)content-length: *(\\d+)"))
                                                           .match(QString::fromLatin1(received));
                if (headerEnd >= 0 && length.hasMatch()
                    && received.size() >= headerEnd + 4 + length.captured(1).toLongLong()) {
                    socket->write("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                    socket->disconnectFromHost();
                }
            });
        });
        auto client = buildFirstPartyApiHttpClient();
        ApiHttpRequest request{"POST", QUrl(QStringLiteral("http://127.0.0.1:%1/upload?id=1").arg(listener.serverPort())),
                               {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}, {}};
        MultipartField bundle{"bundle", zip, QByteArray("course.zip"), "application/zip"};
        if (fromFile) {
            bundle.data.clear();
            bundle.filePath = zipPath;
        }
        request.multipart = std::vector<MultipartField>{{"course_id", "12"}, bundle};

        const ApiHttpResponse answer = test::run(client->send(std::move(request)));
        EXPECT_EQ(answer.status, 201);
        EXPECT_EQ(answer.body, QByteArray("{}"));

        const QString head = QString::fromLatin1(received.left(received.indexOf("\r\n\r\n")));
        EXPECT_TRUE(head.startsWith(QLatin1String("POST /upload?id=1 HTTP/1.1\r\n"))) << head.toStdString();
        EXPECT_TRUE(head.contains(QLatin1String("Authorization: Bearer t"))) << head.toStdString();
        EXPECT_TRUE(head.contains(QRegularExpression(QStringLiteral("(?i)content-type: multipart/form-data; boundary="))))
            << head.toStdString();
        EXPECT_FALSE(head.contains(QLatin1String("application/json"))) << head.toStdString();
        EXPECT_TRUE(received.contains("Content-Disposition: form-data; name=\"course_id\"\r\n\r\n12\r\n"));
        EXPECT_TRUE(received.contains("Content-Disposition: form-data; name=\"bundle\"; filename=\"course.zip\"\r\n"
                                      "Content-Type: application/zip\r\n\r\n" + zip + "\r\n"))
            << received.toStdString();
    }
}

TEST(ApiHttpClientTest, AStreamedAnswerHandsItsBodyOverAsItArrives)
{
    // The peer holds its second piece back until the client has read the
    // first, so a client that waited for the whole body would not get it.
    test::FakeLlmProvider peer;
    std::promise<void> firstRead;
    std::shared_future<void> released = firstRead.get_future().share();
    auto release = qScopeGuard([&] { firstRead.set_value(); });
    peer.setPieceObserver([released](std::size_t, std::size_t piece) {
        if (piece == 0) {
            released.wait_for(5s);
        }
    });
    test::FakeHttpResponse answer = test::FakeHttpResponse::text(200, "", "application/octet-stream");
    answer.pieces = {{"first"}, {"second"}};
    answer.streamed = true;
    peer.enqueue(answer);
    auto client = buildFirstPartyApiHttpClient();
    ApiHttpRequest request = get(peer.baseUrl("/bundle"));
    request.streamResponse = true;

    const ApiHttpResponse response = test::run(client->send(std::move(request)));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.isEmpty());
    ASSERT_TRUE(response.bodyStream);
    EXPECT_EQ(test::run(response.bodyStream->next()), QByteArray("first"));
    release.dismiss();
    firstRead.set_value();
    EXPECT_EQ(test::run(readWholeBody(response)), QByteArray("second"));
    EXPECT_EQ(test::run(response.bodyStream->next()), std::nullopt);
}

// A streamed body of declared length read whole lands in one buffer as its
// pieces arrive; one cut short of its length fails instead of passing as
// the whole body.
TEST(ApiHttpClientTest, AStreamedBodyOfDeclaredLengthIsReadWholeOrFails)
{
    const std::string first(3 * 1024 * 1024 + 7, 'a');
    const std::string second(1024 * 1024 + 3, 'b');
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "whole");
        test::FakeLlmProvider peer;
        test::FakeHttpResponse answer = test::FakeHttpResponse::text(200, "", "application/octet-stream");
        answer.pieces = {{first}, {second, 30ms}};
        answer.cutAfterBody = cut;
        peer.enqueue(answer);
        auto client = buildFirstPartyApiHttpClient();
        ApiHttpRequest request = get(peer.baseUrl("/bundle"));
        request.streamResponse = true;
        const ApiHttpResponse response = test::run(client->send(std::move(request)));
        ASSERT_TRUE(response.bodyStream);
        if (cut) {
            EXPECT_THROW(test::run(readWholeBody(response)), FirstPartyTransportError);
        } else {
            EXPECT_TRUE(test::run(readWholeBody(response)) == QByteArray::fromStdString(first + second));
        }
    }
}

// Reads a streamed body chunk by chunk, each taking a while to store, as a
// download written to a busy disk does; the bytes read in all.
QCoro::Task<qint64> readSlowly(std::shared_ptr<ApiHttpBodyStream> stream)
{
    qint64 total = 0;
    while (true) {
        QCoro::Task<std::optional<QByteArray>> reading = stream->next();
        const std::optional<QByteArray> chunk = co_await std::move(reading);
        if (!chunk) {
            co_return total;
        }
        total += chunk->size();
        std::this_thread::sleep_for(3ms);
    }
}

TEST(ApiHttpClientTest, AStreamedBodyThatKeepsComingLeavesTheEventLoopItsTurns)
{
    // The peer writes faster than the reader takes the chunks, so the next
    // one is always waiting in the socket: a reader that never gave the
    // event loop a turn froze the window until the body had all arrived.
    constexpr qint64 kBodyBytes = 32 * 1024 * 1024;
    test::FakeLlmProvider peer;
    peer.enqueue(test::FakeHttpResponse::text(200, std::string(std::size_t(kBodyBytes), 'b'),
                                              "application/octet-stream"));
    auto client = buildFirstPartyApiHttpClient();
    ApiHttpRequest request = get(peer.baseUrl("/bundle"));
    request.streamResponse = true;
    const ApiHttpResponse response = test::run(client->send(std::move(request)));
    ASSERT_TRUE(response.bodyStream);

    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&turns] { ++turns; });
    ticker.start(0);
    EXPECT_EQ(test::run(readSlowly(response.bodyStream)), kBodyBytes);
    ticker.stop();
    EXPECT_GE(turns, 3);
}

TEST(ApiHttpClientTest, FailuresWithoutAnAnswerCarryTheirKind)
{
    auto client = buildFirstPartyApiHttpClient();
    EXPECT_EQ(failureKind(*client, get(test::FakeLlmProvider::closedPortUrl(QStringLiteral("/api")))), Kind::Refused);

    QString text;
    EXPECT_EQ(failureKind(*client, get(QStringLiteral("http://no-such-host.invalid/api")), &text), Kind::HostLookup);
    EXPECT_TRUE(text.startsWith(QLatin1String("Failed host lookup"))) << text.toStdString();

    test::FakeLlmProvider peer;
    peer.setDefault(test::FakeHttpResponse::closeWithoutAnswer());
    EXPECT_EQ(failureKind(*client, get(peer.baseUrl("/closed"))), Kind::ResetOrClosed);

    // File uploads travel on connections of their own and fail the same way.
    EXPECT_EQ(failureKind(*client, fileUpload(test::FakeLlmProvider::closedPortUrl(QStringLiteral("/api")))),
              Kind::Refused);
    EXPECT_EQ(failureKind(*client, fileUpload(QStringLiteral("http://no-such-host.invalid/api")), &text),
              Kind::HostLookup);
    EXPECT_TRUE(text.startsWith(QLatin1String("Failed host lookup"))) << text.toStdString();
    EXPECT_EQ(failureKind(*client, fileUpload(peer.baseUrl("/closed"))), Kind::ResetOrClosed);
}

TEST(ApiHttpClientTest, UploadsShareOneKeptConnectionAndADroppedOneIsReplacedBeforeAnythingIsSent)
{
    KeptAlivePeer peer;
    auto client = buildFirstPartyApiHttpClient();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(test::run(client->send(fileUpload(peer.url("/upload")))).status, 200);
    }
    EXPECT_EQ(peer.connections, 1);

    // The server ends the idle connection between two uploads: the next one
    // goes out whole on a new connection, once.
    peer.closeConnections();
    settle();
    EXPECT_EQ(test::run(client->send(fileUpload(peer.url("/upload")))).status, 200);
    EXPECT_EQ(peer.connections, 2);
    EXPECT_EQ(peer.requests.size(), 4);
}

TEST(ApiHttpClientTest, AKeptConnectionClosedInsteadOfAnAnswerSendsOnlyIdempotentRequestsAgain)
{
    KeptAlivePeer peer;
    auto client = buildFirstPartyApiHttpClient();
    ApiHttpRequest streamed = get(peer.url("/bundle"));
    streamed.streamResponse = true; // a GET on a connection of its own

    // Each request goes out on the connection the upload before it left
    // open, and the server closes it unanswered: a GET is sent again on a
    // new connection...
    EXPECT_EQ(test::run(client->send(fileUpload(peer.url("/upload")))).status, 200);
    peer.script({KeptAlivePeer::Turn::CloseUnanswered});
    EXPECT_EQ(test::run(readWholeBody(test::run(client->send(streamed)))), QByteArray("{}"));
    EXPECT_EQ(peer.requests.count(QStringLiteral("GET /bundle HTTP/1.1")), 2);
    EXPECT_EQ(peer.connections, 2);

    // ...an upload, which the server may have taken, is not, and its failure
    // is not one the caller's retry on a new connection would take up.
    EXPECT_EQ(test::run(client->send(fileUpload(peer.url("/upload")))).status, 200);
    peer.script({KeptAlivePeer::Turn::CloseUnanswered});
    std::exception_ptr failure;
    try {
        test::run(client->send(fileUpload(peer.url("/upload"))));
    } catch (const FirstPartyTransportError &error) {
        EXPECT_EQ(error.kind(), Kind::Other);
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_FALSE(isFreshFirstPartyApiClientRetryableError(failure));
    EXPECT_EQ(peer.requests.count(QStringLiteral("POST /upload HTTP/1.1")), 3);
    EXPECT_EQ(peer.connections, 3);
}

TEST(ApiHttpClientTest, CloseAbortsRunningRequestsAndRefusesLaterOnes)
{
    test::FakeLlmProvider peer;
    peer.setDefault(test::FakeHttpResponse::silence());
    auto client = buildFirstPartyApiHttpClient();
    auto running = client->send(get(peer.baseUrl("/slow")));
    auto uploading = client->send(fileUpload(peer.baseUrl("/slow-upload")));
    ASSERT_TRUE(peer.waitForRequests(2));
    client->close();

    EXPECT_EQ(failureKind(*client, get(peer.baseUrl("/later"))), Kind::Cancelled);
    for (QCoro::Task<ApiHttpResponse> *task : {&running, &uploading}) {
        try {
            test::run(std::move(*task));
            ADD_FAILURE() << "a running request was not aborted";
        } catch (const FirstPartyTransportError &error) {
            EXPECT_EQ(error.kind(), Kind::Cancelled);
        }
    }
}

TEST(ApiHttpClientTest, ConnectionTimeoutCutsOnlyTheWaitForAConnection)
{
    auto client = buildFirstPartyApiHttpClient({.connectionTimeout = 300ms});
    FullAcceptQueue unanswered;
    QString text;
    EXPECT_EQ(failureKind(*client, get(unanswered.url()), &text), Kind::TimedOut);
    EXPECT_TRUE(text.contains(QLatin1String("timed out"))) << text.toStdString();
    EXPECT_EQ(failureKind(*client, fileUpload(unanswered.url()), &text), Kind::TimedOut);
    EXPECT_TRUE(text.contains(QLatin1String("timed out"))) << text.toStdString();

    // Connected at once, answered well after the connection time-out.
    test::FakeLlmProvider peer;
    peer.enqueue(test::FakeHttpResponse::json(200, Json{{"ok", true}}).withHeaderDelay(900ms));
    EXPECT_EQ(test::run(client->send(get(peer.baseUrl("/slow")))).status, 200);
}

// Each way a request travels: the network manager, a connection of its own
// for an upload from a file or from memory, and for a streamed answer.
std::vector<std::pair<const char *, ApiHttpRequest>> everyPath(const test::FakeLlmProvider &peer)
{
    ApiHttpRequest inMemory{"POST", QUrl(peer.baseUrl("/batch")), {}, {}};
    inMemory.multipart = std::vector<MultipartField>{{"artifact_0", QByteArray(64 * 1024, 'a'), QByteArray("a.zip")}};
    ApiHttpRequest streamed = get(peer.baseUrl("/bundle"));
    streamed.streamResponse = true;
    return {{"network manager", get(peer.baseUrl("/state"))},
            {"file upload", fileUpload(peer.baseUrl("/upload"))},
            {"upload from memory", inMemory},
            {"streamed answer", streamed}};
}

TEST(ApiHttpClientTest, ARefusalThatComesBeforeTheBodyIsOutIsReadAndTheRestIsNotSent)
{
    // Far more than the system buffers between the two ends take.
    constexpr qsizetype kBodyBytes = 48 * 1024 * 1024;
    const QString path = test::testRoot() + QStringLiteral("/large.bin");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kBodyBytes));
    }
    MultipartField fromFile{"bundle", {}, QByteArray("large.bin"), "application/octet-stream"};
    fromFile.filePath = path;
    const struct {
        const char *name;
        MultipartField part;
    } cases[] = {
        {"from a file", fromFile},
        {"from memory", {"artifact_0", QByteArray(kBodyBytes, 'a'), QByteArray("a.zip")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EarlyRefusingPeer peer;
        // A client that waited for the body to be out before it read the
        // answer would wait until nothing had moved for the answer time-out
        // and fail as TimedOut; it is long, so that a loaded machine never
        // gets there.
        auto client = buildFirstPartyApiHttpClient({.answerTimeout = 60s});
        ApiHttpRequest upload{"POST", QUrl(peer.url("/upload")), {}, {}};
        upload.multipart = std::vector<MultipartField>{c.part};
        const ApiHttpResponse refused = test::run(client->send(upload));
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.header("Retry-After"), QByteArray("1"));
        EXPECT_EQ(refused.body, QByteArray("busy\r\n"));

        // The rest of the body does not follow the answer: what the refused
        // connection brings until the client closes it is what the system's
        // buffers held when the answer came, a few MiB at most.
        const qint64 received = peer.drainRefused();
        EXPECT_GT(received, 0);
        EXPECT_LT(received, kBodyBytes / 2);

        // The refused connection is not used again: what is left of its
        // body would be read as the next request.
        ApiHttpRequest small{"POST", QUrl(peer.url("/upload")), {}, {}};
        small.multipart = std::vector<MultipartField>{{"artifact_0", "a", QByteArray("a.zip")}};
        EXPECT_EQ(test::run(client->send(small)).status, 200);
        EXPECT_EQ(peer.connections, 2);
    }
}

TEST(ApiHttpClientTest, AnAnswerThatNeverComesFailsOnceNothingHasMovedForTheAnswerTimeout)
{
    test::FakeLlmProvider peer;
    peer.setDefault(test::FakeHttpResponse::silence());
    auto client = buildFirstPartyApiHttpClient({.answerTimeout = 300ms});
    // Ends a request that would wait for ever, so that the test fails rather than hangs.
    QTimer stopper;
    QObject::connect(&stopper, &QTimer::timeout, [&client] { client->close(); });
    for (auto &[name, request] : everyPath(peer)) {
        SCOPED_TRACE(name);
        stopper.start(5s);
        QElapsedTimer elapsed;
        elapsed.start();
        QString text;
        EXPECT_EQ(failureKind(*client, request, &text), Kind::TimedOut);
        EXPECT_EQ(text, QStringLiteral("No answer from 127.0.0.1 for 0.3 seconds."));
        EXPECT_LT(elapsed.elapsed(), 3000);
    }
}

TEST(ApiHttpClientTest, AnAnswerThatKeepsComingOutlastsTheAnswerTimeout)
{
    test::FakeLlmProvider peer;
    test::FakeHttpResponse slow = test::FakeHttpResponse::text(200, "", "application/octet-stream");
    // The whole answer takes longer than the time-out, while no pause between its pieces comes
    // near it, even when a loaded machine stretches a pause several times over.
    QByteArray whole;
    for (int i = 0; i < 20; ++i) {
        const QByteArray piece = QByteArray::number(i) + ';';
        slow.pieces.push_back({piece.toStdString(), 100ms});
        whole += piece;
    }
    slow.streamed = true;
    peer.setDefault(slow);
    auto client = buildFirstPartyApiHttpClient({.answerTimeout = 1500ms});
    for (auto &[name, request] : everyPath(peer)) {
        SCOPED_TRACE(name);
        const ApiHttpResponse answer = test::run(client->send(request));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(test::run(readWholeBody(answer)), whole);
    }
}

TEST(RetryableTransportErrorTest, EveryKnownKindButATimeOutAndTheListedTextsQualify)
{
    const struct {
        std::exception_ptr error;
        bool retryable;
    } cases[] = {
        {std::make_exception_ptr(FirstPartyTransportError(Kind::HostLookup, "Failed host lookup: 'x'")), true},
        {std::make_exception_ptr(FirstPartyTransportError(Kind::Refused, "Connection refused")), true},
        {std::make_exception_ptr(FirstPartyTransportError(Kind::ResetOrClosed, "closed")), true},
        {std::make_exception_ptr(FirstPartyTransportError(Kind::TimedOut, "timed out")), false},
        {std::make_exception_ptr(FirstPartyTransportError(Kind::Tls, "handshake")), true},
        {std::make_exception_ptr(FirstPartyTransportError(Kind::Protocol, "bad reply")), true},
        {std::make_exception_ptr(FirstPartyTransportError(Kind::Cancelled, "aborted")), true},
        {std::make_exception_ptr(FirstPartyTransportError(Kind::Other, "Network unreachable")), false},
        {std::make_exception_ptr(FirstPartyTransportError(Kind::Other, "OS Error: x, errno = 7")), true},
        {std::make_exception_ptr(FirstPartyTransportError(Kind::Other, "lookup, errno = 11001")), true},
        {std::make_exception_ptr(StateError("Connection reset by peer")), true},
        {std::make_exception_ptr(std::runtime_error("No address associated with hostname")), true},
        {std::make_exception_ptr(std::runtime_error("Software caused connection abort")), true},
        {std::make_exception_ptr(std::runtime_error("connection reset")), false},
        {std::make_exception_ptr(JsonReadError("Connection closed? no: a parse error")), true},
        {std::make_exception_ptr(StateError("Missing auth token.")), false},
        {std::exception_ptr(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(errorText(c.error).toStdString());
        EXPECT_EQ(isFreshFirstPartyApiClientRetryableError(c.error), c.retryable);
    }
}

TEST(ServerErrorTextTest, PrefersAUsableMessageThenErrorAndWordsAnyOtherBodyByItsStatus)
{
    const QString tooLarge = QStringLiteral(
        "The request is too large for the gateway in front of the server (HTTP 413). Ask whoever runs the school's "
        "server to raise the gateway's upload limit.");
    const auto unreachable = [](int status) {
        return QStringLiteral("The server cannot be reached behind its gateway (HTTP %1). Try again in a moment.")
            .arg(status);
    };
    const struct {
        int status;
        const char *body;
        std::optional<QString> expected;
    } cases[] = {
        {400, "", std::nullopt},
        {500, "  \n ", std::nullopt},
        {400, R"({"message":" Bad name ","error":"x"})", QStringLiteral(" Bad name ")},
        {401, R"({"message":null,"error":"Expired"})", QStringLiteral("Expired")},
        {401, R"({"error":"Expired"})", QStringLiteral("Expired")},
        {503, R"({"message":"The server is busy. Try again shortly."})",
         QStringLiteral("The server is busy. Try again shortly.")},
        {400, R"( {"message":42,"error":"Expired"} )", QStringLiteral("The server answered HTTP 400.")},
        {400, R"({"message":"  ","error":"Expired"})", QStringLiteral("The server answered HTTP 400.")},
        {500, R"(["message"])", QStringLiteral("The server answered HTTP 500.")},
        // A proxy's own pages.
        {413,
         "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n<center><h1>413 Request "
         "Entity Too Large</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
         tooLarge},
        {502, "<html><head><title>502 Bad Gateway</title></head><body>...</body></html>", unreachable(502)},
        {504, "<html><head><title>504 Gateway Time-out</title></head></html>", unreachable(504)},
        {503, " Service Unavailable \n", unreachable(503)},
        {502, "", unreachable(502)},
        {413, "", tooLarge},
        {404, "<html><body>Not Found</body></html>", QStringLiteral("The server answered HTTP 404.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        EXPECT_EQ(extractServerErrorText(c.status, QByteArray(c.body)), c.expected);
    }
}

} // namespace
