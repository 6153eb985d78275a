#pragma once

// A relay on 127.0.0.1 in front of a server, for clients that must meet a
// network that stops answering: it passes bytes both ways until hold(),
// then accepts and reads nothing more and passes no answer on, as a
// school's proxy that holds every answer; release() lets everything held
// through. Runs on the thread that made it, by its event loop.
//
//   test::HoldingRelay relay(server.port());
//   client.baseUrl = relay.baseUrl();
//   relay.hold();    // requests from here on get no answer
//   relay.release(); // they are answered now
//   relay.refuseConnections(2); // the next two are refused, as a gateway
//                               // over its per-client cap refuses them
//   relay.closeConnections(2);  // the next two are closed at once, as a
//                               // proxy whose server is gone closes them

#include <QPointer>
#include <QString>
#include <QTcpServer>

#include <optional>

#include <vector>

class QTcpSocket;

namespace corvida::test {

class HoldingRelay {
public:
    explicit HoldingRelay(quint16 serverPort);
    ~HoldingRelay();
    HoldingRelay(const HoldingRelay &) = delete;
    HoldingRelay &operator=(const HoldingRelay &) = delete;

    QString baseUrl() const;
    void hold();
    // Passes on what it held, and refuses and closes no more connections.
    void release();
    bool holding() const { return m_holding; }
    // Whether, while holding, a request has come in that waits unanswered.
    bool holdsARequest() const;
    // The next `count` connections are answered as nginx answers those over
    // its per-client cap (limit_conn): once the request's head is in, 503
    // with its own page and no Retry-After, and closed; nothing is passed on.
    // Connections open now are closed, so the next request opens one.
    // With `retryAfterSeconds`, the 503 asks for that pause (a gateway that
    // names it).
    void refuseConnections(int count, std::optional<int> retryAfterSeconds = std::nullopt)
    {
        m_refusals += count;
        m_refusalRetryAfter = retryAfterSeconds;
        closeOpenConnections();
    }
    // How many connections were refused so.
    int refused() const { return m_refused; }
    // The next `count` connections are accepted and closed before anything
    // is read from them; connections open now are closed too.
    void closeConnections(int count)
    {
        m_closings += count;
        closeOpenConnections();
    }

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
    };

    void accept();
    void refuse(QTcpSocket *client);
    void closeOpenConnections();
    // Passes on what waits on both sides of each connection.
    void pass(const Pair &pair);

    quint16 m_serverPort;
    QTcpServer m_listener;
    std::vector<Pair> m_pairs;
    bool m_holding = false;
    int m_refusals = 0;
    int m_refused = 0;
    std::optional<int> m_refusalRetryAfter;
    int m_closings = 0;
};

} // namespace corvida::test
