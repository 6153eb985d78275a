/*
 * Joins each accepted client socket to its own loopback connection to the server and copies bytes
 * both ways, breaking off an answer at a set byte. Signal handlers on the sockets do the copying,
 * so nothing moves unless the event loop runs. The number of cuts made is shared by all
 * connections, while the byte count that triggers a cut belongs to one connection.
 */
#include "support/cutting_relay.h"

#include <QRegularExpression>
#include <QTcpSocket>

#include <memory>

namespace corvida::test {

CuttingRelay::CuttingRelay(quint16 serverPort, Options options) : m_serverPort(serverPort), m_options(std::move(options))
{
    QObject::connect(&m_listener, &QTcpServer::newConnection, &m_listener, [this] { accept(); });
    m_listener.listen(QHostAddress::LocalHost);
}

QString CuttingRelay::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_listener.serverPort());
}

void CuttingRelay::accept()
{
    while (QTcpSocket *client = m_listener.nextPendingConnection()) {
        client->setParent(&m_listener);
        auto *server = new QTcpSocket(&m_listener);
        server->connectToHost(QHostAddress::LocalHost, m_serverPort);
        // Runs on across the answers of a kept-alive connection, so several short ones can add up
        // to cutAfter.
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
                // With cutAfter 1000, 900 bytes passed and 300 just read, 1200 reaches the limit
                // and 100 bytes are kept.
                bytes.truncate(qsizetype(m_options.cutAfter - *passed));
            }
            client->write(bytes);
            *passed += bytes.size();
            m_answerBytes += bytes.size();
            if (cut) {
                ++m_cutsMade;
                // Has to precede abort(), which emits disconnected at once and would close the
                // client before onCut has run.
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

} // namespace corvida::test
