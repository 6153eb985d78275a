#pragma once

// The send path of requests that carry large bodies one way or the other.
// Qt's network manager hands an upload body to its HTTP thread 16 KiB at a
// time, each piece a round trip between two threads, and it reads an answer
// into a fresh buffer for every read of the socket, handing each across
// threads once more; a bundle of hundreds of MiB then spends most of its time
// in those hand-overs and in faulting in new memory. This path uses a
// connection of its own: the body goes out 1 MiB per file read with at most
// a few MiB queued on the socket, and a streamed answer is read from the
// socket into one buffer that is used again for every chunk.

#include "services/client/api_http_client.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QTcpSocket;

namespace corvida {

// Connections of sendOnOwnConnection kept open between requests, by scheme,
// host and port: a sync sends hundreds of upload batches one after another,
// and a new connection for each costs a round trip and the server's set-up
// of it. A connection comes here only after an answer that ended by its
// framing with nothing after it and no side asking to close. Used on one thread.
class OwnConnectionPool {
public:
    OwnConnectionPool() = default;
    ~OwnConnectionPool();
    OwnConnectionPool(const OwnConnectionPool &) = delete;
    OwnConnectionPool &operator=(const OwnConnectionPool &) = delete;

    // A kept connection to the URL's server, still open, idle for less than
    // kMaxIdle, with nothing unread and no close on its way; or null.
    std::shared_ptr<QTcpSocket> take(const QUrl &url);
    // Keeps the connection; the oldest beyond kPerOrigin are closed.
    void put(const QUrl &url, std::shared_ptr<QTcpSocket> socket);
    // Closes every kept connection.
    void clear();

private:
    // Well inside the time a server keeps an idle connection (5 s for ours),
    // so that it does not close one just as a request goes out on it.
    static constexpr qint64 kMaxIdleMs = 2000;
    static constexpr std::size_t kPerOrigin = 4;
    struct Entry {
        QString origin;
        std::shared_ptr<QTcpSocket> socket;
        QElapsedTimer idle;
    };
    std::vector<Entry> m_entries;
};

// Whether `request` goes through sendOnOwnConnection: a multipart body (parts
// in memory too: the network manager would send its head and body in
// separate small writes, the second held back by Nagle until the server's
// delayed acknowledgement, ~40 ms a request), or a streamed answer.
bool travelsOnOwnConnection(const ApiHttpRequest &request);

// Sends `request` on a connection kept in `idle`, else on a new one whose
// socket is a child of `sockets`; aborting that socket fails the send, or
// the body stream of a streamed answer, as Cancelled when `closed()` says
// the client was closed. A connection whose answer leaves it open goes back
// to `idle` (a streamed answer's never does); without `idle` every
// connection is closed after its answer.
//
// A kept connection that the server closed before any answer came is
// replaced by a new one that sends the request again, but only when none of
// the request had gone out or its method is idempotent; otherwise the send
// fails with FirstPartyTransportError of kind Other, so that no caller sends
// it a second time either.
//
// The time-out runs from the start until the first bytes are written to the
// open connection. After that, a connection that reports nothing (no byte
// written or read) for `quietLimit` fails as TimedOut, and so does a
// streamed answer's body stream. A file part that cannot be opened fails with CorvidaError
// before anything is sent; failures below HTTP throw
// FirstPartyTransportError. A streamed answer's body stream keeps
// `keepAlive` (what `closed` needs) until it is dropped.
QCoro::Task<ApiHttpResponse> sendOnOwnConnection(ApiHttpRequest request, QObject *sockets,
                                                 std::shared_ptr<OwnConnectionPool> idle,
                                                 std::chrono::milliseconds connectionTimeout,
                                                 std::chrono::milliseconds quietLimit, std::function<bool()> closed,
                                                 std::shared_ptr<void> keepAlive);

} // namespace corvida
