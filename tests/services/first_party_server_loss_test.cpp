// A session sync whose server is killed while its pipelined upload (three
// batches in flight) is under way, at many points of it. The real server
// runs in-process behind an address that stands for its process: killed,
// every connection it served is reset, and connections that arrive until it
// is back are taken by the system and never served (as a dead server's
// listening queue does), each of them open and unanswered for good. Every
// run ends within a bound, and the next run finishes the work with no
// conflict.

#include "session_sync_fixture.h"

#include "services/sync/sync_failure.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <memory>
#include <vector>

namespace corvida {
namespace {

using namespace std::chrono_literals;

class KillableServerAddress {
public:
    explicit KillableServerAddress(quint16 serverPort) : m_serverPort(serverPort)
    {
        QObject::connect(&m_listener, &QTcpServer::newConnection, &m_listener, [this] { accept(); });
        m_listener.listen(QHostAddress::LocalHost);
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_listener.serverPort()); }

    // Bytes relayed toward the server so far.
    qint64 sentBytes() const { return m_sentBytes; }
    // Kills the server once `sentBytes` reaches `bytes`; it is back `downFor` later.
    void killAt(qint64 bytes, std::chrono::milliseconds downFor)
    {
        m_killAt = bytes;
        m_downFor = downFor;
    }

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
    };

    void kill()
    {
        m_down = true;
        for (const Pair &pair : std::exchange(m_pairs, {})) {
            for (QTcpSocket *socket : {pair.client.data(), pair.server.data()}) {
                if (!socket) {
                    continue;
                }
                // Closed with no linger: the peer gets a reset, as from a killed process.
                const linger reset{1, 0};
                ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                socket->abort();
                socket->deleteLater();
            }
        }
    }

    void accept()
    {
        while (QTcpSocket *client = m_listener.nextPendingConnection()) {
            client->setParent(&m_listener);
            if (m_down) {
                client->setReadBufferSize(1); // taken, never read nor answered
                continue;
            }
            auto *server = new QTcpSocket(&m_listener);
            server->connectToHost(QHostAddress::LocalHost, m_serverPort);
            m_pairs.push_back({client, server});
            QObject::connect(client, &QTcpSocket::readyRead, server, [this, client, server] {
                const QByteArray bytes = client->readAll();
                server->write(bytes); // held until connected
                m_sentBytes += bytes.size();
                if (m_killAt >= 0 && m_sentBytes >= m_killAt) {
                    m_killAt = -1;
                    const std::chrono::milliseconds downFor = m_downFor;
                    QTimer::singleShot(0, &m_listener, [this, downFor] {
                        kill();
                        QTimer::singleShot(downFor, &m_listener, [this] { m_down = false; });
                    });
                }
            });
            QObject::connect(server, &QTcpSocket::readyRead, client, [client, server] { client->write(server->readAll()); });
            QObject::connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
            QObject::connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        }
    }

    quint16 m_serverPort;
    QTcpServer m_listener;
    std::vector<Pair> m_pairs;
    bool m_down = false;
    qint64 m_sentBytes = 0;
    qint64 m_killAt = -1;
    std::chrono::milliseconds m_downFor{0};
};

// Runs one sync to its end, or gives up on it after `bound`; the failure's
// text for the user, "" after a success, or none when the run did not end.
std::optional<QString> syncWithin(test::SyncDevice &device, std::chrono::milliseconds bound)
{
    auto ended = std::make_shared<std::optional<QString>>();
    auto running = [](test::SyncDevice *target, std::shared_ptr<std::optional<QString>> result) -> QCoro::Task<void> {
        try {
            QCoro::Task<SyncRunStats> syncing = target->sync->syncNow(target->user);
            co_await std::move(syncing);
            *result = QString();
        } catch (...) {
            *result = describeSyncFailure(std::current_exception(), QStringLiteral("Session sync")).userText;
        }
    };
    QCoro::Task<void> task = running(&device, ended);
    test::waitUntil([&ended] { return ended->has_value(); }, int(bound.count()));
    return *ended;
}

// A run that must finish: its text, "" once it has. The answer deadline is
// short, so on a loaded machine a served request may still miss it: a run
// that fails only so is run again, twice at most; any other failure (a
// conflict, a refusal) is its result.
QString syncToTheEnd(test::SyncDevice &device)
{
    const QString late = QStringLiteral("Session sync failed: Request to 127.0.0.1 timed out. Retry.");
    std::optional<QString> ended;
    for (int run = 0; run < 3 && (!ended || *ended == late); ++run) {
        ended = syncWithin(device, std::chrono::seconds(20));
        if (!ended) {
            return QStringLiteral("the run did not end");
        }
    }
    return *ended;
}

// Some seconds: each point is three real syncs of about a hundred artifacts.
TEST(FirstPartyServerLoss, ASyncWhoseServerIsKilledAtAnyPointOfItsUploadEndsAndTheNextRunFinishes)
{
    test::SyncWorld world;
    KillableServerAddress address(quint16(world.server.port()));
    test::SyncDevice device(world, world.student, QStringLiteral("killed"), address.baseUrl());
    // The device's artifact client with short pauses and a short answer
    // deadline, so that an unanswered request ends its run in half a second
    // rather than in minutes; the undisturbed run that measures the work
    // waits as long as the app does, as nothing is lost there.
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    storage.service->writeAuthTokens(world.student.accessToken, world.student.refreshToken);
    const auto useClient = [&](std::chrono::milliseconds answerTimeout) {
        device.api = std::make_shared<ArtifactSyncApiService>(
            storage.service,
            ArtifactSyncApiService::Options{
                .baseUrl = address.baseUrl(),
                .clientFactory = [answerTimeout] { return buildFirstPartyApiHttpClient({.answerTimeout = answerTimeout}); },
                .retryPause = 50ms,
                .unreachablePause = 200ms});
        device.sync =
            std::make_unique<SessionSyncService>(device.api, device.store, device.db(), nullptr, device.marketplace);
    };
    useClient(60s);
    const qint64 course = device.course(world.course);
    // Six batches of sixteen, three of them in flight at a time.
    constexpr int kSessions = 6 * 16;
    int round = 0;
    const auto addWork = [&] {
        ++round;
        for (int i = 0; i < kSessions; ++i) {
            device.addSession(course, QStringLiteral("r%1-%2").arg(round).arg(i), QStringLiteral("r%1s%2").arg(round).arg(i));
        }
    };

    // A run undisturbed: how many bytes it sends.
    addWork();
    const qint64 before = address.sentBytes();
    ASSERT_EQ(syncWithin(device, 60s), QString());
    const qint64 oneRun = address.sentBytes() - before;
    useClient(500ms);

    constexpr int kPoints = 8;
    for (int point = 1; point <= kPoints; ++point) {
        SCOPED_TRACE(point);
        addWork();
        // Back before the resend on a new connection, or only after it.
        const std::chrono::milliseconds downFor = point % 2 ? 100ms : 800ms;
        address.killAt(address.sentBytes() + oneRun * point / (kPoints + 1), downFor);
        // The killed run, and the next one started at once, while the server
        // may still be down.
        for (const char *run : {"killed", "next"}) {
            SCOPED_TRACE(run);
            const std::optional<QString> ended = syncWithin(device, 20s);
            ASSERT_TRUE(ended.has_value()) << "the run did not end";
            if (!ended->isEmpty()) {
                EXPECT_TRUE(ended->startsWith(QLatin1String("Session sync failed: Could not contact 127.0.0.1."))
                            || *ended == QLatin1String("Session sync failed: Request to 127.0.0.1 timed out. Retry."))
                    << ended->toStdString();
            }
        }
        test::waitUntil([] { return false; }, int(downFor.count()) + 50);
        ASSERT_EQ(syncToTheEnd(device), QString());
    }
    const ArtifactState1Result onServer =
        test::run(device.api->getState1({.artifactClass = QStringLiteral("student_kp")}));
    EXPECT_EQ(onServer.items.size(), std::size_t(kSessions * (kPoints + 1)));
}

} // namespace
} // namespace corvida
