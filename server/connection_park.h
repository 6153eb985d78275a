#pragma once

// Where the server's connections wait for their clients. A worker thread is
// only given a connection once a whole request head has arrived (and, for a
// route that reads its body whole, once the body has arrived too), so idle
// keep-alive connections and clients that send slowly cost a socket and a
// small buffer each, never a worker. One thread watches every waiting
// connection (epoll) and enforces the deadlines of RequestLimits on them.

#include "server/connection_stream.h"
#include "server/server_options.h"
#include "server/worker_pool.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvida::server {

class ParkedConnection;

class ConnectionPark {
public:
    struct Settings {
        RequestLimits limits;
        // How long a connection may wait for its next request.
        std::chrono::milliseconds keepAlive{5000};
        // A worker's read and write time-outs; without a minimum body rate,
        // also the longest pause in a body.
        std::chrono::microseconds readTimeout{5000000};
        std::chrono::microseconds writeTimeout{5000000};
        // Requests one connection may carry.
        std::size_t maxRequests = 5;
        // The memory of the bodies the park holds at once, together; a body
        // that would grow past it is refused (503, with Retry-After). Once
        // more than three quarters of it are taken, the bodies that keep
        // below the minimum rate (RequestLimits) are cut off (408); until
        // then a body may arrive as slowly as its line carries it, so long as
        // it keeps growing (RequestLimits::bodySilence).
        std::size_t maxBufferedBodyBytes = std::size_t(256) * 1024 * 1024;
        // Of that memory, the bodies of requests without a signed-in account
        // from one address, together; past it such a body is refused (503).
        // Such bodies from every address together take at most a quarter of
        // the memory, so they alone never hold the
        // signed-in students' bodies to the minimum rate; once more than
        // three quarters of their part are taken, those of them that keep
        // below the minimum rate are cut off (408), so that a crowd trickling
        // its bodies cannot keep a school's sign-ins waiting.
        std::size_t maxBufferedBodyBytesWithoutAccount = std::size_t(2) * 1024 * 1024;
        unsigned int workers = 64;
        // Once stop() is asked, how long the requests under way may take to
        // finish; what is still under way then is cut off.
        std::chrono::milliseconds stopGrace{10000};
        // Once set, the grace is over at once, during a stop or before one
        // (it outlives the park); none when null.
        const std::atomic<bool> *stopCutShort = nullptr;
        // Receives the park's log lines (the stop's); none when empty.
        std::function<void(const std::string &line)> log;
        // Tests: told of the park's moments on its thread; none when empty.
        std::function<void(ServerMoment moment)> onMoment;
        // Cuts, with the connections, what else a request under way may
        // still wait for once the stop's grace is over (a password check's
        // turn); none when empty.
        std::function<void()> onCut;
    };
    // Answers the one request the stream holds; whether the connection may
    // carry on, and `closed` when the request asked it to close.
    using Serve = std::function<bool(ConnectionStream &stream, bool lastRequest, bool &closed)>;

    ConnectionPark(Settings settings, Serve serve);
    ~ConnectionPark();
    ConnectionPark(const ConnectionPark &) = delete;
    ConnectionPark &operator=(const ConnectionPark &) = delete;

    // A new connection, over TLS when `tls` is given (its handshake is still
    // to come); `onClose` runs once it is closed.
    void admit(socket_t socket, SSL *tls, std::function<void()> onClose);
    // A connection over its address's cap. A place may be coming free: a
    // client that closed its connection and reconnects at once can be
    // quicker than the server is to close its end (a worker that has sent
    // the last answer has yet to close it, or the park has yet to read the
    // close). So it waits up to kPlaceWait (no byte of it read) for
    // `place.take` to find it a place, and is then served as admit() would;
    // without one it is refused: `answer` goes out (over TLS once the
    // handshake is done, through the session, as a client reads nothing
    // but TLS) and the connection closes after a moment's linger.
    struct PlaceWait {
        std::function<bool()> take;    // takes a place that has come free, if any
        std::function<void()> refused; // the wait ended without one
    };
    static constexpr std::chrono::milliseconds kPlaceWait{250};
    void awaitPlace(socket_t socket, SSL *tls, std::string answer, PlaceWait place, std::function<void()> onClose);
    // A connection refused at once: `answer` goes out, what the client still
    // sends is read and dropped for `linger`, then it is closed.
    void refuse(socket_t socket, const std::string &answer, std::chrono::milliseconds linger);
    // Stops at once whatever has not begun a request (idle and new
    // connections), gives the requests under way up to the stop grace to
    // finish (answers then close their connections), then cuts what is left
    // (StopCut: reads and writes fail at once, a body arriving is not taken
    // whole) and joins every thread. Returns once the park's threads are gone.
    void stop();

private:
    void wait(std::unique_ptr<ParkedConnection> connection);
    void run();
    void take(std::unique_ptr<ParkedConnection> connection);
    void onReady(int fd, bool hangUp);
    void sweep();
    // A connection that waited for a place, admitted or refused now.
    void settlePlace(std::unique_ptr<ParkedConnection> connection, bool admitted);
    void dispatch(int fd);
    void toWorker(std::unique_ptr<ParkedConnection> connection);
    // Counts a parked body's memory now, against the park's budget and,
    // without an account, its address's share and the part of all such
    // bodies; whether it is past any of them.
    bool countBody(ParkedConnection &connection);
    // Stops counting a body that leaves the park.
    void uncountBody(ParkedConnection &connection);
    void serveOnWorker(std::unique_ptr<ParkedConnection> connection);
    // Whether the connection's next request has arrived whole within a
    // moment; it then begins on this worker.
    bool nextRequestHere(ConnectionStream &stream);
    void watch(ParkedConnection &connection, bool add);
    // The park's thread, stopping: closes the connections that have begun
    // no request. A request whose bytes had arrived when the stop came is
    // under way, as one begun: it is answered within the grace or cut off,
    // never dropped unanswered once read.
    void closeIdle();
    // Stopping: closes the connection that waits for a request unless bytes
    // of one have arrived.
    void closeUnlessArrived(int fd);
    // The park's thread, stopping: whether the stop may go on, every
    // request under way done or the grace over.
    bool stopDone();
    bool stopping() const { return m_stopping.load(std::memory_order_acquire); }

    Settings m_settings;
    Serve m_serve;
    std::unique_ptr<WorkerPool> m_workers;
    int m_epoll = -1;
    int m_wake = -1;
    std::mutex m_mutex;
    // Asked to stop (any thread reads it); the deadline, under m_mutex.
    std::atomic<bool> m_stopping{false};
    // The park's thread only: it has noticed the stop (StopNoticed) and
    // closed the connections that had begun no request. Its steps act on the
    // stop from that notice on, never on m_stopping, which may turn between
    // two of them: an idle connection taken in that gap would be closed
    // before the notice, which promises that none is closed yet.
    bool m_stopNoticed = false;
    std::chrono::steady_clock::time_point m_stopDeadline;
    // The park's thread is gone: whatever waits is closed (under m_mutex).
    bool m_stopped = false;
    StopCut m_stopCut;
    std::vector<std::unique_ptr<ParkedConnection>> m_arriving; // under m_mutex
    // Read by the park's thread only.
    std::unordered_map<int, std::unique_ptr<ParkedConnection>> m_waiting;
    // The park's thread only: the bodies' memory, in all and of those
    // without an account, in all and per address.
    std::size_t m_bodyBytes = 0;
    std::size_t m_bytesWithoutAccountInAll = 0;
    std::unordered_map<std::string, std::size_t> m_bytesWithoutAccount;
    std::thread m_thread;
};

} // namespace corvida::server
