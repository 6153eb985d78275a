#include "support/holding_relay.h"

#include <QTcpSocket>

namespace corvida::test {

HoldingRelay::HoldingRelay(quint16 serverPort) : m_serverPort(serverPort)
{
    QObject::connect(&m_listener, &QTcpServer::newConnection, &m_listener, [this] { accept(); });
    m_listener.listen(QHostAddress::LocalHost);
}

HoldingRelay::~HoldingRelay()
{
    m_listener.close();
    for (const Pair &pair : m_pairs) {
        for (QTcpSocket *socket : {pair.client.data(), pair.server.data()}) {
            if (socket) {
                socket->abort();
            }
        }
    }
}

QString HoldingRelay::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_listener.serverPort());
}

void HoldingRelay::hold()
{
    m_holding = true;
}

void HoldingRelay::release()
{
    m_holding = false;
    for (const Pair &pair : m_pairs) {
        pass(pair);
        // A close that came while holding reaches the other side now.
        if (pair.client && pair.server) {
            if (pair.client->state() == QAbstractSocket::UnconnectedState) {
                pair.server->disconnectFromHost();
            } else if (pair.server->state() == QAbstractSocket::UnconnectedState) {
                pair.client->disconnectFromHost();
            }
        }
    }
}

void HoldingRelay::pass(const Pair &pair)
{
    if (m_holding || !pair.client || !pair.server) {
        return;
    }
    if (pair.client->bytesAvailable() > 0) {
        pair.server->write(pair.client->readAll()); // kept until connected
    }
    if (pair.server->bytesAvailable() > 0) {
        pair.client->write(pair.server->readAll());
    }
}

void HoldingRelay::accept()
{
    while (QTcpSocket *client = m_listener.nextPendingConnection()) {
        client->setParent(&m_listener);
        auto *server = new QTcpSocket(&m_listener);
        server->connectToHost(QHostAddress::LocalHost, m_serverPort);
        const Pair pair{client, server};
        m_pairs.push_back(pair);
        QObject::connect(client, &QTcpSocket::readyRead, server, [this, pair] { pass(pair); });
        QObject::connect(server, &QTcpSocket::readyRead, client, [this, pair] { pass(pair); });
        // A side that closed closes the other once what it sent has gone on.
        QObject::connect(client, &QTcpSocket::disconnected, server, [this, pair] {
            pass(pair);
            if (!m_holding && pair.server) {
                pair.server->disconnectFromHost();
            }
        });
        QObject::connect(server, &QTcpSocket::disconnected, client, [this, pair] {
            pass(pair);
            if (!m_holding && pair.client) {
                pair.client->disconnectFromHost();
            }
        });
    }
}

} // namespace corvida::test
