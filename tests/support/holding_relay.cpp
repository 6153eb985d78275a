#include "support/holding_relay.h"

#include <QTcpSocket>

#include <algorithm>
#include <memory>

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

bool HoldingRelay::holdsARequest() const
{
    return m_holding && std::any_of(m_pairs.begin(), m_pairs.end(), [](const Pair &pair) {
               return pair.client && pair.client->bytesAvailable() > 0;
           });
}

void HoldingRelay::release()
{
    m_holding = false;
    m_refusals = 0;
    m_closings = 0;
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
        if (m_closings > 0) {
            --m_closings;
            client->disconnectFromHost();
            continue;
        }
        if (m_refusals > 0) {
            --m_refusals;
            ++m_refused;
            refuse(client);
            continue;
        }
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

void HoldingRelay::closeOpenConnections()
{
    for (const Pair &pair : m_pairs) {
        for (QTcpSocket *socket : {pair.client.data(), pair.server.data()}) {
            if (socket) {
                socket->abort();
            }
        }
    }
}

void HoldingRelay::refuse(QTcpSocket *client)
{
    struct Request {
        QByteArray head;
        bool answered = false;
    };
    auto request = std::make_shared<Request>();
    const QByteArray retryAfter =
        m_refusalRetryAfter ? "Retry-After: " + QByteArray::number(*m_refusalRetryAfter) + "\r\n" : QByteArray();
    QObject::connect(client, &QTcpSocket::readyRead, client, [client, request, retryAfter] {
        const QByteArray arrived = client->readAll();
        if (request->answered) {
            return; // the rest of the request is dropped
        }
        request->head += arrived;
        if (!request->head.contains("\r\n\r\n")) {
            return;
        }
        request->answered = true;
        const QByteArray page = "<html>\r\n<head><title>503 Service Temporarily Unavailable</title></head>\r\n"
                                "<body>\r\n<center><h1>503 Service Temporarily Unavailable</h1></center>\r\n"
                                "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
        client->write("HTTP/1.1 503 Service Temporarily Unavailable\r\nServer: nginx\r\nContent-Type: text/html\r\n"
                      + retryAfter + "Content-Length: "
                      + QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
        client->disconnectFromHost();
    });
}

} // namespace corvida::test
