#include "server/connection_park.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <array>
#include <cerrno>

namespace corvida::server {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connection between accept and close.
class ParkedConnection {
public:
    enum class Waiting { Place, Handshake, Request, Head, Body, Linger };

    ParkedConnection(socket_t socket, SSL *tls, const ConnectionPark::Settings &settings, const StopCut &stopCut,
                     std::function<void()> onClose)
        : stream(socket, settings.readTimeout, settings.writeTimeout, settings.limits, tls), socket(socket), tls(tls),
          requestsLeft(settings.maxRequests), m_onClose(std::move(onClose))
    {
        stream.followStopCut(&stopCut);
    }
    ~ParkedConnection()
    {
        if (tls) {
            if (SSL_is_init_finished(tls) && !lingering) {
                shutdownTls(); // one try: the close notice goes out, no reply is awaited
            }
            SSL_free(tls);
        }
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
        if (m_onClose) {
            m_onClose();
        }
    }
    ParkedConnection(const ParkedConnection &) = delete;
    ParkedConnection &operator=(const ParkedConnection &) = delete;

    // Stops sending and waits a moment, reading and dropping what the
    // client still sends, so that it reads the answer before the close.
    void startLinger(milliseconds linger, milliseconds most, std::size_t bytes)
    {
        if (tls && SSL_is_init_finished(tls)) {
            shutdownTls();
        }
        ::shutdown(socket, SHUT_WR);
        stream.discardBuffered();
        lingering = true;
        waiting = Waiting::Linger;
        lingerFor = linger;
        lingerMost = most;
        lingerBytesLeft = bytes;
        since = SteadyClock::now();
        lastByte = since;
    }

    ConnectionStream stream;
    socket_t socket;
    SSL *tls;
    std::size_t requestsLeft;
    Waiting waiting = Waiting::Request;
    bool wantsWrite = false;
    bool lingering = false;
    SteadyClock::time_point since = SteadyClock::now();
    SteadyClock::time_point lastByte = since;
    // A linger ends after a pause this long, at the latest after
    // `lingerMost`, or once the client sent more than `lingerBytesLeft`.
    milliseconds lingerFor{0};
    milliseconds lingerMost{0};
    std::size_t lingerBytesLeft = 0;
    // A deferred body: the buffered bytes its request needs, those buffered
    // when it began to wait, and those counted against the park's budget
    // (and, without an account, against its address's).
    std::size_t needed = 0;
    std::size_t bodyFrom = 0;
    std::size_t counted = 0;
    std::string withoutAccountFrom;
    // A chunked body's end, found as it arrives; the buffered bytes looked at.
    ChunkedBodyEnd chunkedEnd;
    std::size_t scanned = 0;
    // The answer a connection refused gets (over TLS, after its handshake).
    std::string refusal;
    // A connection over its address's cap, while it waits for a place.
    ConnectionPark::PlaceWait place;

private:
    // A peer already gone fails the close notice; what that leaves on this
    // thread's error queue must not reach the next connection's reads.
    void shutdownTls()
    {
        ERR_clear_error();
        SSL_shutdown(tls);
        ERR_clear_error();
    }

    std::function<void()> m_onClose;
};

namespace {

// Sweeps for deadlines this often; every deadline is met within it.
constexpr milliseconds kSweepEvery{20};
// The part of the body memory that bodies without an account may take
// together: well short of the three quarters past which bodies are held to
// the minimum rate.
constexpr std::size_t kWithoutAccountPartOf = 4;
// A memory counts as short of room once more than three quarters are taken.
bool shortOfRoom(std::size_t taken, std::size_t room)
{
    return taken > room / 4 * 3;
}
// A connection refused before its request was read: the pause after which
// its client, which has the answer, is taken to send nothing more.
constexpr milliseconds kRefusalLinger{100};

void setNonBlocking(socket_t socket)
{
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL, 0) | O_NONBLOCK);
}

} // namespace

ConnectionPark::ConnectionPark(Settings settings, Serve serve)
    : m_settings(settings), m_serve(std::move(serve)),
      m_workers(std::make_unique<WorkerPool>(settings.workers)), m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wake;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
    m_thread = std::thread([this] { run(); });
}

ConnectionPark::~ConnectionPark()
{
    stop();
    ::close(m_epoll);
    ::close(m_wake);
}

void ConnectionPark::admit(socket_t socket, SSL *tls, std::function<void()> onClose)
{
    auto connection = std::make_unique<ParkedConnection>(socket, tls, m_settings, m_stopCut, std::move(onClose));
    if (tls) {
        setNonBlocking(socket);
        SSL_set_fd(tls, socket);
        connection->waiting = ParkedConnection::Waiting::Handshake;
        wait(std::move(connection));
        return;
    }
    // A plain connection's first request mostly follows its connect at
    // once: a worker looks for it first (see nextRequestHere).
    toWorker(std::move(connection));
}

void ConnectionPark::awaitPlace(socket_t socket, SSL *tls, std::string answer, PlaceWait place,
                                std::function<void()> onClose)
{
    auto connection = std::make_unique<ParkedConnection>(socket, tls, m_settings, m_stopCut, std::move(onClose));
    if (tls) {
        setNonBlocking(socket);
        SSL_set_fd(tls, socket);
    }
    connection->refusal = std::move(answer);
    connection->place = std::move(place);
    connection->waiting = ParkedConnection::Waiting::Place;
    wait(std::move(connection));
}

void ConnectionPark::refuse(socket_t socket, const std::string &answer, milliseconds linger)
{
    [[maybe_unused]] const ssize_t sent = ::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    auto connection = std::make_unique<ParkedConnection>(socket, nullptr, m_settings, m_stopCut, nullptr);
    // No longer in all than `linger`: a connection refused here holds no
    // place of its address, so a client sending on must not keep it.
    connection->startLinger(linger, linger, m_settings.limits.lingerBytes);
    wait(std::move(connection));
}

void ConnectionPark::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_stopDeadline = SteadyClock::now() + m_settings.stopGrace;
        m_stopping = true;
    }
    // The answers of the requests under way close their connections.
    m_stopCut.beginStopping();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    // The park's thread ends once the requests under way are done, or at
    // the grace's end; it closes every connection it still holds.
    m_thread.join();
    // What a worker still serves is cut: its reads and writes fail at once,
    // so it ends in moments, and the connection then closes, as nothing
    // waits any more.
    m_stopCut.cut();
    if (m_settings.onCut) {
        m_settings.onCut();
    }
    m_workers->shutdown();
}

void ConnectionPark::closeIdle()
{
    using Waiting = ParkedConnection::Waiting;
    std::vector<int> idle;
    std::erase_if(m_waiting, [&idle](const auto &entry) {
        const Waiting waiting = entry.second->waiting;
        if (waiting == Waiting::Request) {
            idle.push_back(entry.first);
        }
        return waiting == Waiting::Place || waiting == Waiting::Handshake;
    });
    for (const int fd : idle) {
        closeUnlessArrived(fd);
    }
}

void ConnectionPark::closeUnlessArrived(int fd)
{
    // Reads what has arrived without waiting: the bytes of a request make it
    // one under way (a whole head goes to a worker), else nothing came.
    onReady(fd, false);
    const auto found = m_waiting.find(fd);
    if (found != m_waiting.end() && found->second->waiting == ParkedConnection::Waiting::Request) {
        m_waiting.erase(found);
    }
}

bool ConnectionPark::stopDone()
{
    // Workers idle first: from then on only this thread hands them work, and
    // what they handed the park before is in m_arriving or m_waiting.
    const bool workersIdle = m_workers->idle();
    SteadyClock::time_point deadline;
    bool arriving = false;
    {
        const std::lock_guard lock(m_mutex);
        deadline = m_stopDeadline;
        arriving = !m_arriving.empty();
    }
    if (workersIdle && !arriving && m_waiting.empty()) {
        return true;
    }
    const bool cutShort = m_settings.stopCutShort && m_settings.stopCutShort->load(std::memory_order_acquire);
    if (SteadyClock::now() < deadline && !cutShort) {
        return false;
    }
    if (m_settings.log) {
        m_settings.log(SteadyClock::now() < deadline
                           ? std::string("stopping: the requests still under way are cut off before the stop's grace is over")
                           : "stopping: the requests still under way after the stop's grace of "
                                 + std::to_string(m_settings.stopGrace.count()) + " ms are cut off");
    }
    return true;
}

void ConnectionPark::wait(std::unique_ptr<ParkedConnection> connection)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopped) {
            return; // closed here
        }
        m_arriving.push_back(std::move(connection));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

void ConnectionPark::watch(ParkedConnection &connection, bool add)
{
    epoll_event event{};
    event.events = connection.wantsWrite ? EPOLLOUT : EPOLLIN;
    event.data.fd = connection.socket;
    ::epoll_ctl(m_epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, connection.socket, &event);
}

void ConnectionPark::run()
{
    std::array<epoll_event, 256> events{};
    auto nextSweep = SteadyClock::now() + kSweepEvery;
    while (true) {
        const int ready = ::epoll_wait(m_epoll, events.data(), int(events.size()), int(kSweepEvery.count()));
        std::vector<std::unique_ptr<ParkedConnection>> arriving;
        {
            const std::lock_guard lock(m_mutex);
            arriving.swap(m_arriving);
        }
        if (stopping() && !m_stopNoticed) {
            // No new request from here on: only those under way go on.
            m_stopNoticed = true;
            if (m_settings.onMoment) {
                m_settings.onMoment(ServerMoment::StopNoticed);
            }
            closeIdle();
        }
        for (int i = 0; i < ready; ++i) {
            if (events[std::size_t(i)].data.fd == m_wake) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t read = ::read(m_wake, &count, sizeof count);
            } else {
                onReady(events[std::size_t(i)].data.fd, (events[std::size_t(i)].events & (EPOLLHUP | EPOLLERR)) != 0);
            }
        }
        for (auto &connection : arriving) {
            take(std::move(connection));
        }
        if (SteadyClock::now() >= nextSweep) {
            sweep();
            nextSweep = SteadyClock::now() + kSweepEvery;
        }
        if (m_stopNoticed && stopDone()) {
            break;
        }
    }
    // Closes every waiting connection, and from now on each one handed over.
    std::vector<std::unique_ptr<ParkedConnection>> arriving;
    {
        const std::lock_guard lock(m_mutex);
        m_stopped = true;
        arriving.swap(m_arriving);
    }
    m_waiting.clear();
    arriving.clear();
}

void ConnectionPark::take(std::unique_ptr<ParkedConnection> connection)
{
    using Waiting = ParkedConnection::Waiting;
    ParkedConnection &parked = *connection;
    const int fd = parked.socket;
    if (m_stopNoticed && (parked.waiting == Waiting::Place || parked.waiting == Waiting::Handshake)) {
        return; // closed: stopping, the server begins no request
    }
    // A handshake's deadline counts from the connection's start.
    if (parked.waiting != Waiting::Handshake) {
        parked.since = SteadyClock::now();
    }
    parked.lastByte = SteadyClock::now();
    if (parked.waiting == Waiting::Request) {
        parked.stream.releaseEmptyBuffer();
    } else if (parked.waiting == Waiting::Body) {
        parked.bodyFrom = parked.stream.buffered();
        parked.chunkedEnd = {};
        parked.scanned = parked.stream.deferredHead();
        parked.counted = 0;
        parked.withoutAccountFrom = parked.stream.deferredWithoutAccountFrom();
        // Counted by its memory, which never exceeds what the request needs.
        parked.stream.fitBufferToRequest(parked.needed);
        const bool noRoom = countBody(parked);
        if (m_settings.onMoment) {
            m_settings.onMoment(ServerMoment::BodyParked);
        }
        if (noRoom) {
            // No room: refused at once (503), before it holds any longer.
            uncountBody(parked);
            parked.stream.refuseDeferredBody(RequestCut::NoRoomForBody);
            toWorker(std::move(connection));
            return;
        }
    }
    m_waiting.emplace(fd, std::move(connection));
    if (parked.waiting == Waiting::Place) {
        return; // nothing of it is read while it waits (the sweep sees to it)
    }
    watch(parked, true);
    if (m_stopNoticed && parked.waiting == Waiting::Request) {
        closeUnlessArrived(fd);
        return;
    }
    // Bytes already here (a next request read ahead with the last one, or
    // held inside TLS) raise no event of their own.
    const bool pending = parked.stream.buffered() > 0 || (parked.tls && SSL_has_pending(parked.tls));
    if (pending && parked.waiting != Waiting::Linger && parked.waiting != Waiting::Handshake) {
        onReady(fd, false);
    }
}

void ConnectionPark::onReady(int fd, bool hangUp)
{
    using Waiting = ParkedConnection::Waiting;
    using Received = ConnectionStream::Received;
    const auto found = m_waiting.find(fd);
    if (found == m_waiting.end()) {
        return;
    }
    ParkedConnection &parked = *found->second;
    ConnectionStream &stream = parked.stream;
    switch (parked.waiting) {
    case Waiting::Place:
        return; // not watched
    case Waiting::Handshake:
        // Each step of a handshake is computing, not waiting: a worker does it.
        dispatch(fd);
        return;
    case Waiting::Linger: {
        std::array<char, 16 * 1024> sink{};
        ssize_t received = 0;
        bool tooMuch = false;
        while (!tooMuch && (received = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT)) > 0) {
            parked.lastByte = SteadyClock::now();
            tooMuch = std::size_t(received) > parked.lingerBytesLeft;
            parked.lingerBytesLeft -= tooMuch ? parked.lingerBytesLeft : std::size_t(received);
        }
        if (tooMuch || received == 0 || hangUp || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            m_waiting.erase(found);
        }
        return;
    }
    case Waiting::Request:
    case Waiting::Head:
    case Waiting::Body:
        break;
    }
    const std::size_t limit = parked.waiting == Waiting::Body ? parked.needed : m_settings.limits.maxHeaderBytes + 1;
    const std::size_t before = stream.buffered();
    const bool wantedWrite = parked.wantsWrite;
    const Received received = stream.receiveAvailable(limit, parked.wantsWrite);
    if (received == Received::Closed) {
        stream.markPeerClosed();
    }
    const auto now = SteadyClock::now();
    // Over TLS a record's bytes arrive before any of it can be read: every
    // byte the socket had counts as the client's sign of life.
    if (stream.buffered() > before || (parked.waiting == Waiting::Body && !wantedWrite)) {
        parked.lastByte = now;
    }
    if (parked.waiting == Waiting::Request && stream.buffered() > 0) {
        stream.beginRequest();
        parked.waiting = Waiting::Head;
        parked.since = now;
    }
    switch (parked.waiting) {
    case Waiting::Head:
        // A head too large is cut off by the worker as it reads it.
        if (stream.headBuffered() || stream.buffered() > m_settings.limits.maxHeaderBytes) {
            dispatch(fd);
            return;
        }
        break;
    case Waiting::Body: {
        const bool noRoom = countBody(parked);
        if (stream.deferredChunked() && stream.buffered() > parked.scanned) {
            const std::string_view text = stream.bufferedView();
            const ChunkedBodyEnd::Found found =
                parked.chunkedEnd.feed(text.data() + parked.scanned, text.size() - parked.scanned);
            parked.scanned = text.size();
            if (found == ChunkedBodyEnd::Found::End) {
                parked.needed = 0; // whole
            } else if (found == ChunkedBodyEnd::Found::Malformed) {
                // Handed over as it is, the library might read it on past
                // what is buffered, holding the worker: it is refused (400).
                stream.refuseDeferredBody(RequestCut::BodyMalformed);
                dispatch(fd);
                return;
            }
        }
        // Chunks so small that their framing fills the room left besides
        // their data: the body is refused (413) rather than read on a worker.
        if (stream.deferredChunked() && parked.needed > 0 && stream.buffered() >= parked.needed) {
            stream.refuseDeferredBody(RequestCut::BodyTooLarge);
            dispatch(fd);
            return;
        }
        // A body cut off by its client is answered as such by the worker.
        if (stream.buffered() >= parked.needed || received == Received::Closed) {
            dispatch(fd);
            return;
        }
        // Past the budget the body that grows is refused (503), so memory
        // stays bounded and no worker waits for a body.
        if (noRoom) {
            stream.refuseDeferredBody(RequestCut::NoRoomForBody);
            dispatch(fd);
            return;
        }
        break;
    }
    default:
        break;
    }
    if (received == Received::Closed || received == Received::Failed) {
        uncountBody(parked);
        m_waiting.erase(found);
        return;
    }
    watch(parked, false);
}

void ConnectionPark::sweep()
{
    using Waiting = ParkedConnection::Waiting;
    const RequestLimits &limits = m_settings.limits;
    const auto now = SteadyClock::now();
    // Short of room, the bodies that keep below the minimum rate make way:
    // all of them when the memory runs short, those without an account
    // when their part does.
    const bool roomShort = shortOfRoom(m_bodyBytes, m_settings.maxBufferedBodyBytes);
    const bool partShort =
        shortOfRoom(m_bytesWithoutAccountInAll, m_settings.maxBufferedBodyBytes / kWithoutAccountPartOf);
    std::vector<int> closing;
    std::vector<int> cut;
    std::vector<std::pair<int, bool>> placed; // and whether admitted
    for (auto &[fd, connection] : m_waiting) {
        const ParkedConnection &parked = *connection;
        switch (parked.waiting) {
        case Waiting::Place:
            if (parked.place.take && parked.place.take()) {
                placed.emplace_back(fd, true);
            } else if (now - parked.since > kPlaceWait) {
                placed.emplace_back(fd, false);
            }
            break;
        case Waiting::Handshake:
            if (now - parked.since > limits.headerTimeout) {
                closing.push_back(fd);
            }
            break;
        case Waiting::Request:
            if (now - parked.since > m_settings.keepAlive) {
                closing.push_back(fd);
            }
            break;
        case Waiting::Head:
            if (now - parked.since > limits.headerTimeout) {
                connection->stream.cutOffAfterBuffered(RequestCut::HeaderTooSlow);
                cut.push_back(fd);
            }
            break;
        case Waiting::Body: {
            const bool silent = now - parked.lastByte > limits.bodySilence;
            const bool held = roomShort || (partShort && !parked.withoutAccountFrom.empty());
            const bool behind = held && limits.minBodyBytesPerSecond > 0
                                && now > parked.since + limits.bodyGrace
                                             + std::chrono::microseconds(std::int64_t(
                                                 double(parked.stream.buffered() - parked.bodyFrom) * 1e6
                                                 / double(limits.minBodyBytesPerSecond)));
            if (silent || behind) {
                connection->stream.cutOffAfterBuffered(RequestCut::BodyTooSlow);
                cut.push_back(fd);
            }
            break;
        }
        case Waiting::Linger:
            if (now - parked.lastByte > parked.lingerFor || now - parked.since > parked.lingerMost) {
                closing.push_back(fd);
            }
            break;
        }
    }
    for (const int fd : closing) {
        m_waiting.erase(fd);
    }
    for (const auto &[fd, admitted] : placed) {
        const auto found = m_waiting.find(fd);
        std::unique_ptr<ParkedConnection> connection = std::move(found->second);
        m_waiting.erase(found);
        settlePlace(std::move(connection), admitted);
    }
    // The worker answers why (408) and closes.
    for (const int fd : cut) {
        dispatch(fd);
    }
}

void ConnectionPark::settlePlace(std::unique_ptr<ParkedConnection> connection, bool admitted)
{
    using Waiting = ParkedConnection::Waiting;
    ParkedConnection &parked = *connection;
    if (!admitted && parked.place.refused) {
        parked.place.refused();
    }
    parked.place = {};
    if (admitted) {
        parked.refusal.clear();
        parked.waiting = parked.tls ? Waiting::Handshake : Waiting::Request;
    } else if (parked.tls) {
        parked.waiting = Waiting::Handshake; // the refusal goes out once the handshake is done
    } else {
        [[maybe_unused]] const ssize_t sent =
            ::send(parked.socket, parked.refusal.data(), parked.refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        parked.startLinger(kRefusalLinger, kRefusalLinger, m_settings.limits.lingerBytes);
    }
    take(std::move(connection));
}

void ConnectionPark::dispatch(int fd)
{
    const auto found = m_waiting.find(fd);
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ParkedConnection *connection = found->second.release();
    m_waiting.erase(found);
    uncountBody(*connection);
    toWorker(std::unique_ptr<ParkedConnection>(connection));
}

bool ConnectionPark::countBody(ParkedConnection &connection)
{
    const std::size_t now = connection.stream.capacity();
    m_bodyBytes = m_bodyBytes - connection.counted + now;
    bool noRoom = m_bodyBytes > m_settings.maxBufferedBodyBytes;
    if (!connection.withoutAccountFrom.empty()) {
        std::size_t &held = m_bytesWithoutAccount[connection.withoutAccountFrom];
        held = held - connection.counted + now;
        m_bytesWithoutAccountInAll = m_bytesWithoutAccountInAll - connection.counted + now;
        noRoom = noRoom || held > m_settings.maxBufferedBodyBytesWithoutAccount
                 || m_bytesWithoutAccountInAll > m_settings.maxBufferedBodyBytes / kWithoutAccountPartOf;
    }
    connection.counted = now;
    return noRoom;
}

void ConnectionPark::uncountBody(ParkedConnection &connection)
{
    m_bodyBytes -= connection.counted;
    if (!connection.withoutAccountFrom.empty()) {
        const auto held = m_bytesWithoutAccount.find(connection.withoutAccountFrom);
        held->second -= connection.counted;
        m_bytesWithoutAccountInAll -= connection.counted;
        if (held->second == 0) {
            m_bytesWithoutAccount.erase(held);
        }
        connection.withoutAccountFrom.clear();
    }
    connection.counted = 0;
}

void ConnectionPark::toWorker(std::unique_ptr<ParkedConnection> connection)
{
    // The pool's queue holds copyable jobs; the job owns the connection.
    ParkedConnection *owned = connection.release();
    m_workers->enqueue([this, owned] { serveOnWorker(std::unique_ptr<ParkedConnection>(owned)); });
}

void ConnectionPark::serveOnWorker(std::unique_ptr<ParkedConnection> connection)
{
    using Waiting = ParkedConnection::Waiting;
    ParkedConnection &parked = *connection;
    if (stopping() && parked.waiting == Waiting::Handshake) {
        return; // closed: stopping, the server begins no request
    }
    if (parked.waiting == Waiting::Handshake) {
        // The error queue is this worker's, shared by every connection it serves.
        ERR_clear_error();
        const int accepted = SSL_accept(parked.tls);
        if (accepted == 1) {
            parked.waiting = Waiting::Request;
            parked.wantsWrite = false;
            if (!parked.refusal.empty()) {
                // Small enough for the socket's buffer; the stream waits its write time-out at most.
                for (std::size_t sent = 0; sent < parked.refusal.size();) {
                    const ssize_t n = parked.stream.write(parked.refusal.data() + sent, parked.refusal.size() - sent);
                    if (n <= 0) {
                        return; // closed
                    }
                    sent += std::size_t(n);
                }
                parked.startLinger(kRefusalLinger, kRefusalLinger, m_settings.limits.lingerBytes);
            }
            wait(std::move(connection));
            return;
        }
        const int error = SSL_get_error(parked.tls, accepted);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            parked.wantsWrite = error == SSL_ERROR_WANT_WRITE;
            wait(std::move(connection));
            return;
        }
        ERR_clear_error();
        return; // closed
    }
    ConnectionStream &stream = parked.stream;
    if (parked.waiting == Waiting::Request && !nextRequestHere(stream)) {
        wait(std::move(connection));
        return;
    }
    while (true) {
        setCurrentConnection(&stream);
        stream.allowDeferral(true);
        bool closed = false;
        // Stopping, the answer says that the connection closes after it.
        const bool carryOn = m_serve(stream, parked.requestsLeft <= 1 || stopping(), closed);
        if (stream.bodyDeferred()) {
            parked.needed = stream.rewindDeferred();
            parked.waiting = Waiting::Body;
            setCurrentConnection(nullptr);
            wait(std::move(connection));
            return;
        }
        if (stream.cut() != RequestCut::None && !stream.answered()) {
            // Cut off in its request line, which the library leaves unanswered.
            answerCut(stream);
        }
        stream.endRequest();
        // A request refused before its end leaves bytes that are no request.
        const bool linger = connectionClosesAfterAnswer() || stream.cut() == RequestCut::HeaderTooLarge;
        setCurrentConnection(nullptr);
        --parked.requestsLeft;
        if (linger) {
            parked.startLinger(m_settings.limits.linger, m_settings.limits.lingerMost, m_settings.limits.lingerBytes);
            wait(std::move(connection));
            return;
        }
        // Stopping, an answer that began before the stop did not say that
        // the connection closes: a next request that has arrived meanwhile
        // is under way (see take), and nothing else keeps the connection.
        if (!carryOn || closed || stream.cut() != RequestCut::None || parked.requestsLeft == 0) {
            return; // closed
        }
        parked.waiting = Waiting::Request;
        if (!nextRequestHere(stream)) {
            break;
        }
    }
    wait(std::move(connection));
}

bool ConnectionPark::nextRequestHere(ConnectionStream &stream)
{
    // A client that sends its next request as soon as it has the answer
    // (most keep-alive clients) gets it served on this worker: a trip
    // through the park for every request would double its cost. Only a
    // whole head is served here; anything less waits in the park.
    constexpr milliseconds kNextRequestWait{1};
    if (!stream.waitReadable(kNextRequestWait)) {
        return false;
    }
    bool wantsWrite = false;
    if (stream.receiveAvailable(m_settings.limits.maxHeaderBytes + 1, wantsWrite) == ConnectionStream::Received::Closed) {
        stream.markPeerClosed();
    }
    if (stream.buffered() == 0) {
        return false;
    }
    stream.beginRequest();
    return stream.headBuffered();
}

} // namespace corvida::server
