// A bundle download whose connection a proxy closes mid-body, against our
// own server: it is tried again by itself, resumes where it stopped when the
// server has the same bytes, and installs nothing that is not whole.

#include "teacher_course_client_fixture.h"

#include "common/hashing.h"
#include "server/bundle_tables.h"
#include "server/server_database.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <limits>

using namespace corvida;

namespace {

// Stands between the client and our server as a school's proxy does, and
// closes a connection once `cutAfter` bytes of its answer have passed, for
// the first `cuts` answers that run that long.
class CuttingRelay {
public:
    struct Options {
        qint64 cutAfter = 0;
        int cuts = 1;
        // Takes "Range" and "If-Range" out of the requests: a server that
        // knows nothing of ranges.
        bool dropRanges = false;
        // Called at each cut, before the client can send again.
        std::function<void()> onCut{};
    };

    CuttingRelay(quint16 serverPort, Options options) : m_serverPort(serverPort), m_options(std::move(options))
    {
        QObject::connect(&m_listener, &QTcpServer::newConnection, &m_listener, [this] { accept(); });
        m_listener.listen(QHostAddress::LocalHost);
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_listener.serverPort()); }
    // Answer bytes passed toward the client, in all.
    qint64 answerBytes() const { return m_answerBytes; }
    int cutsMade() const { return m_cutsMade; }

private:
    void accept()
    {
        while (QTcpSocket *client = m_listener.nextPendingConnection()) {
            client->setParent(&m_listener);
            auto *server = new QTcpSocket(&m_listener);
            server->connectToHost(QHostAddress::LocalHost, m_serverPort);
            auto passed = std::make_shared<qint64>(0);
            QObject::connect(client, &QTcpSocket::readyRead, server, [this, client, server] {
                QByteArray bytes = client->readAll();
                if (m_options.dropRanges) {
                    static const QRegularExpression kRangeLines(QStringLiteral("(?im)^(If-)?Range:[^\\r\\n]*\\r\\n"));
                    bytes = QString::fromLatin1(bytes).remove(kRangeLines).toLatin1();
                }
                server->write(bytes); // held until connected
            });
            QObject::connect(server, &QTcpSocket::readyRead, client, [this, client, server, passed] {
                QByteArray bytes = server->readAll();
                const bool cut = m_cutsMade < m_options.cuts && *passed + bytes.size() >= m_options.cutAfter;
                if (cut) {
                    bytes.truncate(qsizetype(m_options.cutAfter - *passed));
                }
                client->write(bytes);
                *passed += bytes.size();
                m_answerBytes += bytes.size();
                if (cut) {
                    ++m_cutsMade;
                    server->disconnect(client);
                    server->abort();
                    if (m_options.onCut) {
                        m_options.onCut();
                    }
                    client->disconnectFromHost(); // after what was written
                }
            });
            QObject::connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
            QObject::connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        }
    }

    quint16 m_serverPort;
    Options m_options;
    QTcpServer m_listener;
    qint64 m_answerBytes = 0;
    int m_cutsMade = 0;
};

class BundleDownloadResume : public test::TeacherCourseClientFixture {
protected:
    qint64 course = server.seedCourse(teacher.account.userId, {.subject = QStringLiteral("Algebra")});
    QString target = test::testRoot() + QStringLiteral("/downloads/bundle_Algebra.zip");
    std::vector<std::chrono::milliseconds> pauses;

    // A bundle of `size` bytes that do not compress, uploaded; its version id.
    qint64 uploadBundleOf(qsizetype size, const QString &path)
    {
        QByteArray noise(size, Qt::Uninitialized);
        quint32 state = 12345;
        for (char &byte : noise) {
            state = state * 1103515245u + 12345u;
            byte = char(state >> 24);
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
        ZipWriter writer = ZipWriter::toFile(path);
        writer.addFile(QStringLiteral("course/noise.bin"), noise);
        writer.finish();
        const qint64 bundle = test::run(api().ensureBundle(course, QString())).bundleId;
        return test::run(api().uploadBundle(path, bundle, QStringLiteral("Algebra"))).value("bundle_version_id",
                                                                                              qint64(0));
    }

    // The teacher's client through the relay; its pauses recorded, not waited.
    MarketplaceApiService throughRelay(const CuttingRelay &relay)
    {
        return MarketplaceApiService(teacher.storage.service,
                                     {.baseUrl = relay.baseUrl(),
                                      .sleep = [this](std::chrono::milliseconds pause) -> QCoro::Task<void> {
                                          pauses.push_back(pause);
                                          co_return;
                                      }});
    }

    std::vector<int> downloadStatuses() const
    {
        std::vector<int> statuses;
        for (const server::RequestRecord &record : server.requests()) {
            if (record.path == "/api/bundles/download") {
                statuses.push_back(record.status);
            }
        }
        return statuses;
    }
};

TEST_F(BundleDownloadResume, ADownloadCutMidwayResumesWhereItStoppedAndIsWhole)
{
    const QString zip = test::testRoot() + QStringLiteral("/big.zip");
    const qint64 version = uploadBundleOf(3 * 1024 * 1024, zip);
    const qint64 size = QFileInfo(zip).size();
    CuttingRelay relay(quint16(server.port()), {.cutAfter = size / 3, .cuts = 1});

    EXPECT_EQ(test::run(throughRelay(relay).downloadBundleToFile(version, target)), target);
    EXPECT_TRUE(fileBytes(target) == fileBytes(zip));
    EXPECT_FALSE(QFileInfo::exists(MarketplaceApiService::partialDownloadPath(target)));
    EXPECT_EQ(relay.cutsMade(), 1);
    EXPECT_EQ(downloadStatuses(), (std::vector<int>{200, 206}));
    EXPECT_LT(relay.answerBytes(), size + size / 10); // the first third is not sent again
    EXPECT_EQ(pauses.size(), 1u);
}

// Whether the server cannot send a part or has other bytes by now, the
// download starts again from the first byte and installs what it has now.
TEST_F(BundleDownloadResume, ADownloadThatCannotResumeStartsAgainAndInstallsTheServersBytes)
{
    const QString zip = test::testRoot() + QStringLiteral("/big.zip");
    const qint64 version = uploadBundleOf(2 * 1024 * 1024, zip);
    const qint64 size = QFileInfo(zip).size();
    const QString other = test::testRoot() + QStringLiteral("/other.zip");
    writeBundle(other, QStringLiteral("other bytes"));
    const auto replaceStoredBytes = [&] {
        // The version's file and hash as another one: a resumed part would
        // belong to other bytes.
        server.database().transact([&](server::ServerDatabase &db) {
            auto versions = db.table<server::BundleVersions>();
            const server::BundleVersion row = *versions.selectFirst(versions.col.id == version);
            const QString stored = QDir(server.dataDir()).filePath(row.file);
            QFile::remove(stored);
            QFile::copy(other, stored);
            versions.update({.hash = sha256Hex(fileBytes(other))}, versions.col.id == version);
        });
    };
    const struct {
        const char *name;
        CuttingRelay::Options relay;
        QString expected;
    } cases[] = {
        {"a server without ranges", {.cutAfter = size / 2, .cuts = 1, .dropRanges = true}, zip},
        {"other bytes by now", {.cutAfter = size / 2, .cuts = 1, .onCut = replaceStoredBytes}, other},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> before = downloadStatuses();
        CuttingRelay relay(quint16(server.port()), c.relay);
        EXPECT_EQ(test::run(throughRelay(relay).downloadBundleToFile(version, target)), target);
        EXPECT_TRUE(fileBytes(target) == fileBytes(c.expected));
        EXPECT_EQ(relay.cutsMade(), 1);
        EXPECT_EQ(downloadStatuses().size(), before.size() + 2);
        EXPECT_EQ(downloadStatuses().back(), 200);
    }
}

TEST_F(BundleDownloadResume, ADownloadCutEveryTimeFailsAfterItsBoundLeavingNothingBehind)
{
    const QString zip = test::testRoot() + QStringLiteral("/big.zip");
    const qint64 version = uploadBundleOf(2 * 1024 * 1024, zip);
    const qint64 size = QFileInfo(zip).size();
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile stale(target);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("old bytes");
    stale.close();
    CuttingRelay relay(quint16(server.port()), {.cutAfter = size / 8, .cuts = std::numeric_limits<int>::max()});

    try {
        test::run(throughRelay(relay).downloadBundleToFile(version, target));
        ADD_FAILURE() << "a download cut every time succeeded";
    } catch (const FirstPartyTransportError &error) {
        EXPECT_EQ(error.kind(), FirstPartyTransportError::Kind::ResetOrClosed);
        EXPECT_EQ(error.message(), "Connection closed mid-answer.");
    }
    EXPECT_EQ(relay.cutsMade(), 5);
    EXPECT_EQ(downloadStatuses(), (std::vector<int>{200, 206, 206, 206, 206}));
    EXPECT_EQ(pauses.size(), 4u);
    EXPECT_EQ(fileBytes(target), "old bytes");
    EXPECT_FALSE(QFileInfo::exists(MarketplaceApiService::partialDownloadPath(target)));
}

} // namespace
