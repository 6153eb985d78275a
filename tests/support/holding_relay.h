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

#include <QPointer>
#include <QString>
#include <QTcpServer>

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
    void release();
    bool holding() const { return m_holding; }

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
    };

    void accept();
    // Passes on what waits on both sides of each connection.
    void pass(const Pair &pair);

    quint16 m_serverPort;
    QTcpServer m_listener;
    std::vector<Pair> m_pairs;
    bool m_holding = false;
};

} // namespace corvida::test
