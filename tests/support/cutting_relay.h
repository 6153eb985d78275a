#pragma once

// Stands between a client and our server as a school's proxy does, and
// closes a connection once `cutAfter` bytes of its answers have passed, for
// the first `cuts` connections whose answers run that long. Runs on the
// thread that made it, by its event loop.
//
//   test::CuttingRelay relay(server.port(), {.cutAfter = size / 3, .cuts = 1});
//   client.baseUrl = relay.baseUrl();

#include <QString>
#include <QTcpServer>

#include <functional>

namespace corvida::test {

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

    CuttingRelay(quint16 serverPort, Options options);
    CuttingRelay(const CuttingRelay &) = delete;
    CuttingRelay &operator=(const CuttingRelay &) = delete;

    QString baseUrl() const;
    // Answer bytes passed toward the client, in all.
    qint64 answerBytes() const { return m_answerBytes; }
    int cutsMade() const { return m_cutsMade; }

private:
    void accept();

    quint16 m_serverPort;
    Options m_options;
    QTcpServer m_listener;
    qint64 m_answerBytes = 0;
    int m_cutsMade = 0;
};

} // namespace corvida::test
