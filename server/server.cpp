#include "server/server.h"

#include "common/errors.h"
#include "server/artifact_store.h"
#include "server/client_address.h"
#include "server/connection_park.h"
#include "server/connection_stream.h"
#include "server/http_error.h"
#include "server/routes.h"
#include "server/server_context.h"
#include "server/server_database.h"

#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <vector>

namespace corvida::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

// When the request on this worker thread began; set before routing.
thread_local SteadyClock::time_point t_requestStarted = SteadyClock::now();

const char *const kJsonContentType = "application/json; charset=utf-8";

QString statusText(int code)
{
    switch (code) {
    case status::BadRequest:
        return QStringLiteral("Bad request.");
    case status::NotFound:
        return QStringLiteral("Not found.");
    case status::MethodNotAllowed:
        return QStringLiteral("Method not allowed.");
    case status::PayloadTooLarge:
        return QStringLiteral("The request body is too large.");
    case status::RequestTimeout:
        return QStringLiteral("The request took too long to arrive.");
    case status::HeadersTooLarge:
        return QStringLiteral("The request headers are too large.");
    case status::ServiceUnavailable:
        return QStringLiteral("The server is busy. Try again shortly.");
    default:
        return code >= 500 ? QStringLiteral("Internal server error.") : QStringLiteral("The request was refused.");
    }
}

// A request's method as the log shows it: one the server knows, else "-".
// The request line of a malformed request may hold anything, a header
// shifted into it (with its token) included.
std::string loggedMethod(const std::string &method)
{
    static constexpr std::array<std::string_view, 9> kKnown{"GET",     "HEAD",  "POST",  "PUT",  "DELETE",
                                                            "OPTIONS", "PATCH", "TRACE", "CONNECT"};
    return std::find(kKnown.begin(), kKnown.end(), method) != kKnown.end() ? method : std::string("-");
}

// "2027-01-15T08:00:00Z 192.0.2.7 GET /api/account/profile 200 3ms", put
// together by hand: every request writes one.
QString logLine(const RequestRecord &record)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::array<char, 32> stamp{};
    const std::size_t stampLength = std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line;
    line.reserve(stampLength + record.address.size() + record.method.size() + record.path.size() + 32);
    line.append(stamp.data(), stampLength).append(1, ' ').append(record.address);
    line.append(1, ' ').append(record.method).append(1, ' ').append(record.path);
    line.append(1, ' ').append(std::to_string(record.status)).append(1, ' ');
    line.append(std::to_string(record.durationMs)).append("ms");
    return QString::fromStdString(line);
}

// The client a request is counted as, for its log line; a request too
// malformed for the library to note its peer is the connection's.
std::string loggedAddress(const httplib::Request &request, const std::vector<std::string> &trustedProxies)
{
    if (!request.remote_addr.empty()) {
        return clientAddress(request, trustedProxies);
    }
    std::string peer;
    int port = 0;
    if (const ConnectionStream *connection = currentConnection()) {
        connection->get_remote_ip_and_port(peer, port);
    }
    return canonicalAddress(peer).value_or("-");
}

// The library listens with a backlog of 5, so a burst of clients (a class
// signing in at once) overflows it and loses connections; listen() again on
// the bound socket widens the queue.
template <typename Base>
class WideBacklog : public Base {
public:
    using Base::Base;
    void widenBacklog() { ::listen(this->svr_sock_, SOMAXCONN); }

    // The library's own stop() marks its listening socket closed first, and
    // its loop that writes an answer in pieces (a file, a batch, any content
    // provider) ends as soon as it sees that mark, the answer short of its
    // Content-Length: a stop would cut every download at once, grace or
    // not. So the socket is shut down instead: accept fails, the accept loop
    // closes the socket and hands over to the connection park's stop, which
    // gives the answers under way their grace, and only the stop's cut ends
    // them. The socket keeps its (closed) number until the loop has ended.
    void stopAccepting() { ::shutdown(this->svr_sock_, SHUT_RDWR); }
    // Once the accept loop has ended: the closed socket's number, by then
    // perhaps another file's, is forgotten so that nothing closes it again.
    void forgetListener() { this->svr_sock_ = INVALID_SOCKET; }
};

// Connections held by each peer address, capped so that one peer never
// takes every worker. A connection over the cap waits a moment for a place
// before it is refused (ConnectionPark::awaitPlace), and over TLS a refusal
// can only be read after a handshake: refused connections are held too, as
// many again as the cap, past which a connection is refused at once (plain)
// or closed unanswered (TLS).
class PeerConnections {
public:
    explicit PeerConnections(unsigned int limit) : m_limit(limit) {}

    // Uncapped: a connection of a trusted proxy, never counted.
    enum class Place { Admitted, Refused, Dropped, Uncapped };

    Place acquire(const std::string &peer)
    {
        const std::lock_guard lock(m_mutex);
        unsigned int &held = m_held[peer];
        if (held < m_limit) {
            ++held;
            return Place::Admitted;
        }
        unsigned int &refused = m_refused[peer];
        if (refused < m_limit) {
            ++refused;
            return Place::Refused;
        }
        if (refused == 0) {
            m_refused.erase(peer);
        }
        if (held == 0) {
            m_held.erase(peer);
        }
        return Place::Dropped;
    }
    // A refused connection takes a place that has come free; whether it could.
    bool promote(const std::string &peer)
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_held.find(peer);
        const unsigned int held = found == m_held.end() ? 0 : found->second;
        if (held >= m_limit) {
            return false;
        }
        ++m_held[peer];
        const auto refused = m_refused.find(peer);
        if (refused != m_refused.end() && --refused->second == 0) {
            m_refused.erase(refused);
        }
        return true;
    }
    void release(const std::string &peer, Place place)
    {
        if (place == Place::Uncapped || place == Place::Dropped) {
            return;
        }
        const std::lock_guard lock(m_mutex);
        auto &counts = place == Place::Admitted ? m_held : m_refused;
        const auto found = counts.find(peer);
        if (found != counts.end() && --found->second == 0) {
            counts.erase(found);
        }
    }

private:
    unsigned int m_limit;
    std::mutex m_mutex;
    std::unordered_map<std::string, unsigned int> m_held;
    std::unordered_map<std::string, unsigned int> m_refused;
};

// Refused connections leave a line in the log, one per address and
// minute at most, however many are refused: a flood cannot flood the log.
class RefusalLog {
public:
    RefusalLog(unsigned int cap, std::function<void(const QString &)> log) : m_cap(cap), m_log(std::move(log)) {}

    void note(const std::string &peer)
    {
        const auto now = SteadyClock::now();
        unsigned int earlier = 0;
        {
            const std::lock_guard lock(m_mutex);
            if (m_last.size() >= kMaxAddresses) {
                std::erase_if(m_last, [&](const auto &entry) { return now - entry.second.logged >= kInterval; });
            }
            const auto found = m_last.find(peer);
            if (found != m_last.end() && now - found->second.logged < kInterval) {
                ++found->second.unlogged;
                return;
            }
            if (found != m_last.end()) {
                earlier = found->second.unlogged;
            }
            if (found == m_last.end() && m_last.size() >= kMaxAddresses) {
                return; // a flood from many addresses: their first lines wait for room
            }
            m_last[peer] = {now, 0};
        }
        QString line = QStringLiteral("refused a connection from %1: it holds the most connections an address may (%2)")
                           .arg(QString::fromStdString(peer))
                           .arg(m_cap);
        if (earlier > 0) {
            line += QStringLiteral("; %1 more refused since the last such line").arg(earlier);
        }
        m_log(line);
    }

private:
    static constexpr std::chrono::seconds kInterval{60};
    static constexpr std::size_t kMaxAddresses = 4096;
    struct Logged {
        SteadyClock::time_point logged;
        unsigned int unlogged = 0;
    };

    unsigned int m_cap;
    std::function<void(const QString &)> m_log;
    std::mutex m_mutex;
    std::unordered_map<std::string, Logged> m_last;
};

std::string peerAddress(socket_t socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getpeername(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return {};
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void *raw = address.ss_family == AF_INET6
                          ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr)
                          : static_cast<const void *>(&reinterpret_cast<const sockaddr_in &>(address).sin_addr);
    return ::inet_ntop(address.ss_family, raw, text.data(), socklen_t(text.size())) ? std::string(text.data())
                                                                                    : std::string();
}

// A peer over its connection cap gets this answer before any request is read.
std::string refusalAnswer()
{
    const std::string body = errorBody(QStringLiteral("Too many connections from your address.")).dump();
    return "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nConnection: close\r\n"
           "Content-Type: application/json; charset=utf-8\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request whose body the library would read on a worker thread however
// slowly it comes, and which no route could take: it is refused before a
// byte of that body is read, and the connection closes after the answer
// (what follows the head is no request). A status and its message, or none.
std::optional<std::pair<int, QString>> unframedBodyRefusal(const httplib::Request &request)
{
    // The library reads any coding other than chunked until the connection closes.
    const std::size_t codings = request.get_header_value_count("Transfer-Encoding");
    if (codings > 1
        || (codings == 1 && strcasecmp(request.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0)) {
        return std::pair(status::NotImplemented, QStringLiteral("The request's transfer coding is not supported."));
    }
    // No route takes this method, yet the library would read its body before answering.
    if (request.method == "PRI") {
        return std::pair(status::NotImplemented, QStringLiteral("The request method is not supported."));
    }
    // Without a length or chunks the library reads a body until the connection closes.
    const bool takesBody = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (takesBody && codings == 0 && !request.has_header("Content-Length")) {
        return std::pair(status::LengthRequired, QStringLiteral("The request body needs a Content-Length."));
    }
    return std::nullopt;
}

// The TLS settings of the server: its certificate chain and key.
struct TlsContextFree {
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
using TlsContext = std::unique_ptr<SSL_CTX, TlsContextFree>;

TlsContext tlsContext(const QString &certificateFile, const QString &keyFile)
{
    TlsContext context(SSL_CTX_new(TLS_server_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1
        || SSL_CTX_use_certificate_chain_file(context.get(), certificateFile.toLocal8Bit().constData()) != 1
        || SSL_CTX_use_PrivateKey_file(context.get(), keyFile.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(context.get()) != 1) {
        return nullptr;
    }
    // Written in pieces by the stream as the socket takes them.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

// The library's accept loop hands each connection to its task queue; this
// one passes it on at once, on the accepting thread, to the connection park,
// which gives it a worker only once a request has arrived.
class ParkQueue : public httplib::TaskQueue {
public:
    explicit ParkQueue(ConnectionPark &park) : m_park(park) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { m_park.stop(); }

private:
    ConnectionPark &m_park;
};

// The server reads its connections, plain or over TLS, through
// ConnectionStream, which bounds each request's headers and body rate, lets
// them wait for their clients in the connection park, and caps connections
// per peer.
class BoundedServer : public WideBacklog<httplib::Server> {
public:
    // What the connection park takes besides the limits (its Settings): the
    // stop's grace, its cut and the flag that cuts the grace short, and the
    // moments tests wait for.
    struct Park {
        std::chrono::milliseconds grace;
        std::function<void()> onCut;
        const std::atomic<bool> *cutShort = nullptr;
        std::function<void(ServerMoment)> onMoment;
    };

    BoundedServer(RequestLimits limits, unsigned int connectionsPerPeer, unsigned int workers,
                  std::size_t maxBufferedBodyBytes, std::size_t maxBufferedBodyBytesWithoutAccount, Park park,
                  std::vector<std::string> trustedProxies, const std::function<void(const QString &)> &log,
                  TlsContext tls = nullptr)
        : m_limits(limits), m_peers(connectionsPerPeer), m_trustedProxies(std::move(trustedProxies)),
          m_refusals(connectionsPerPeer, log), m_tls(std::move(tls))
    {
        // The park starts with the accept loop, once every setting is made.
        new_task_queue = [this, workers, maxBufferedBodyBytes, maxBufferedBodyBytesWithoutAccount,
                          park = std::move(park), log]() {
            using std::chrono::microseconds;
            using std::chrono::seconds;
            m_park = std::make_unique<ConnectionPark>(
                ConnectionPark::Settings{
                    .limits = m_limits,
                    .keepAlive = seconds(keep_alive_timeout_sec_),
                    .readTimeout = seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                    .writeTimeout = seconds(write_timeout_sec_) + microseconds(write_timeout_usec_),
                    .maxRequests = keep_alive_max_count_,
                    .maxBufferedBodyBytes = maxBufferedBodyBytes,
                    .maxBufferedBodyBytesWithoutAccount = maxBufferedBodyBytesWithoutAccount,
                    .workers = workers,
                    .stopGrace = park.grace,
                    .stopCutShort = park.cutShort,
                    .log = [log](const std::string &line) { log(QString::fromStdString(line)); },
                    .onMoment = park.onMoment,
                    .onCut = park.onCut},
                [this](ConnectionStream &stream, bool lastRequest, bool &closed) {
                    return process_request(stream, lastRequest, closed, nullptr);
                });
            return new ParkQueue(*m_park);
        };
    }

private:
    bool process_and_close_socket(socket_t socket) override
    {
        using Place = PeerConnections::Place;
        // Canonical, as every limit counts addresses.
        const std::string peer = canonicalAddress(peerAddress(socket)).value_or(std::string());
        // The operator's proxy carries a whole school's connections; it has
        // no cap of its own.
        const Place place = isTrustedProxy(peer, m_trustedProxies) ? Place::Uncapped : m_peers.acquire(peer);
        if (place == Place::Dropped) {
            m_refusals.note(peer);
            if (m_tls) {
                ::shutdown(socket, SHUT_RDWR);
                ::close(socket);
            } else {
                m_park->refuse(socket, refusalAnswer(), std::chrono::milliseconds(100));
            }
            return false;
        }
        SSL *tls = m_tls ? SSL_new(m_tls.get()) : nullptr;
        if (m_tls && !tls) {
            ::shutdown(socket, SHUT_RDWR);
            ::close(socket);
            m_peers.release(peer, place);
            return false;
        }
        if (place == Place::Refused) {
            // Admitted if one of the address's places comes free in a moment
            // (the connection its client has just closed), else refused.
            auto admitted = std::make_shared<bool>(false);
            m_park->awaitPlace(
                socket, tls, refusalAnswer(),
                {.take = [this, peer, admitted] { return *admitted = m_peers.promote(peer); },
                 .refused = [this, peer] { m_refusals.note(peer); }},
                [this, peer, admitted] { m_peers.release(peer, *admitted ? Place::Admitted : Place::Refused); });
            return false;
        }
        std::function<void()> release = [this, peer, place]() { m_peers.release(peer, place); };
        m_park->admit(socket, tls, std::move(release));
        return true;
    }


    RequestLimits m_limits;
    PeerConnections m_peers;
    std::vector<std::string> m_trustedProxies;
    RefusalLog m_refusals;
    TlsContext m_tls;
    std::unique_ptr<ConnectionPark> m_park;
};

const std::size_t kMultipartAllowance = 1024 * 1024;
const std::size_t kFileChunkBytes = 256 * 1024;

// The one byte range a "Range" header asks of a body of `size` bytes
// ("bytes=first-", "bytes=first-last", "bytes=-suffix"), as its first
// byte and length; none for any other form, several ranges, or a range the
// body cannot satisfy: the whole body answers those, as HTTP allows.
std::optional<std::pair<qint64, qint64>> askedByteRange(const std::string &header, qint64 size)
{
    constexpr std::string_view kUnit = "bytes=";
    const std::string_view text(header);
    if (size <= 0 || !text.starts_with(kUnit)) {
        return std::nullopt;
    }
    const std::string_view spec = text.substr(kUnit.size());
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) {
        return std::nullopt;
    }
    const auto number = [](std::string_view digits) -> std::optional<qint64> {
        qint64 value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0) {
            return std::nullopt;
        }
        return value;
    };
    const std::string_view head = spec.substr(0, dash);
    const std::string_view tail = spec.substr(dash + 1);
    if (head.empty()) {
        const std::optional<qint64> suffix = number(tail);
        if (!suffix || *suffix == 0) {
            return std::nullopt;
        }
        const qint64 length = std::min(*suffix, size);
        return std::pair{size - length, length};
    }
    const std::optional<qint64> first = number(head);
    const std::optional<qint64> last = tail.empty() ? std::optional<qint64>(size - 1) : number(tail);
    if (!first || !last || *first > *last || *first >= size) {
        return std::nullopt;
    }
    return std::pair{*first, std::min(*last, size - 1) - *first + 1};
}

// Streams the file as the answer's body with its Content-Length; the
// answer's status (200, or 206 for a part), or none when it cannot be
// opened. A temporary file leaves its folder once open: the open file is all
// the answer needs, and nothing is left behind however the sending ends.
// With an entity tag, a range the request asks for (under an "If-Range"
// that names the same tag, or none) is sent alone.
std::optional<int> sendFile(const QString &path, bool temporary, const std::optional<std::string> &entityTag,
                            const httplib::Request &request, httplib::Response &response)
{
    auto file = std::make_shared<QFile>(path);
    const bool opened = file->open(QIODevice::ReadOnly);
    if (temporary) {
        QFile::remove(path);
    }
    if (!opened) {
        return std::nullopt;
    }
    const qint64 size = file->size();
    qint64 first = 0;
    qint64 length = size;
    int status = 200;
    if (entityTag) {
        response.set_header("ETag", *entityTag);
        response.set_header("Accept-Ranges", "bytes");
        // A tag names the bytes for good; a date or a weak tag in If-Range
        // cannot, so the whole file answers it.
        const bool sameFile = !request.has_header("If-Range") || request.get_header_value("If-Range") == *entityTag;
        const std::optional<std::pair<qint64, qint64>> range =
            request.has_header("Range") && sameFile ? askedByteRange(request.get_header_value("Range"), size)
                                                    : std::nullopt;
        if (range) {
            std::tie(first, length) = *range;
            status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(first) + '-' +
                                                     std::to_string(first + length - 1) + '/' + std::to_string(size));
        }
    }
    response.set_content_provider(
        std::size_t(length), "application/octet-stream",
        [file, first, buffer = std::make_shared<QByteArray>()](std::size_t offset, std::size_t length,
                                                               httplib::DataSink &sink) {
            const qint64 at = first + qint64(offset);
            if (at != file->pos() && !file->seek(at)) {
                return false;
            }
            buffer->resize(qsizetype(std::min(length, kFileChunkBytes)));
            const qint64 read = file->read(buffer->data(), buffer->size());
            if (read <= 0) {
                return false; // the file shrank: the client sees a cut body
            }
            return sink.write(buffer->constData(), std::size_t(read));
        });
    return status;
}

// Sends bytes held in memory as they lie; the answer keeps them alive
// until it is done with them.
const std::size_t kHeldChunkBytes = 1024 * 1024;

void sendHeld(const Response::Held &held, const std::string &contentType, httplib::Response &response)
{
    if (held.size == 0) {
        response.set_content(std::string(), contentType);
        return;
    }
    response.set_content_provider(held.size, contentType,
                                  [held](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                      return sink.write(held.data + offset, std::min(length, kHeldChunkBytes));
                                  });
}

// Each connection holds a file, parked or served, and so does each file an
// answer sends: the usual soft limit of 1,024 is reached by a few schools'
// idle connections, and every new one is then refused. The hard limit is
// the one the administrator set; the soft one is only a default. Returns
// the limit in force.
rlim_t raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            // An unlimited hard limit still stops at the kernel's nr_open.
            QFile nrOpen(QStringLiteral("/proc/sys/fs/nr_open"));
            bool ok = false;
            const qulonglong most = nrOpen.open(QIODevice::ReadOnly) ? nrOpen.readAll().trimmed().toULongLong(&ok) : 0;
            if (ok && most > limit.rlim_cur) {
                raised.rlim_cur = rlim_t(most);
                ::setrlimit(RLIMIT_NOFILE, &raised);
            }
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

} // namespace

unsigned int workerThreadCount(const ServerOptions &options)
{
    if (options.workerThreads > 0) {
        return options.workerThreads;
    }
    return std::max(64u, 8 * std::max(1u, std::thread::hardware_concurrency()));
}

unsigned int passwordCheckThreadCount(const ServerOptions &options)
{
    return 4 * workerThreadCount(options);
}

bool isLoopbackAddress(const std::string &address)
{
    if (address == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Server::Server(ServerOptions options) : m_options(std::move(options))
{
    if (m_options.dataDir.isEmpty()) {
        throw CorvidaError(QStringLiteral("The server needs a data folder."));
    }
    m_database = std::make_unique<ServerDatabase>(QDir(m_options.dataDir).filePath(QStringLiteral("corvida-server.sqlite")));
    m_context = std::make_unique<ServerContext>(m_options, *m_database);
    registerRoutes(m_router, m_options);
}

Server::~Server()
{
    stop();
}

int Server::start()
{
    if (m_http) {
        throw StateError(QStringLiteral("The server is already running."));
    }
    const bool tls = !m_options.tlsCertFile.isEmpty() || !m_options.tlsKeyFile.isEmpty();
    if (tls && (m_options.tlsCertFile.isEmpty() || m_options.tlsKeyFile.isEmpty())) {
        throw CorvidaError(QStringLiteral("TLS needs both a certificate file and a key file."));
    }
    if (!tls && !isLoopbackAddress(m_options.address)) {
        throw CorvidaError(QStringLiteral("Refusing to listen on %1 without TLS: passwords would travel in clear. "
                                          "Give --tls-cert and --tls-key, or listen on 127.0.0.1.")
                               .arg(QString::fromStdString(m_options.address)));
    }
    if (!QDir().mkpath(m_options.dataDir)) {
        throw CorvidaError(QStringLiteral("Cannot create the data folder %1.").arg(m_options.dataDir));
    }
    QFile::setPermissions(m_options.dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Uploads a stopped server was still receiving and batch downloads it was
    // still building: no request is running now, so none of them is in use.
    for (const char *folder : {"artifacts/incoming", "artifacts/outgoing", "bundles/incoming"}) {
        QDir(QDir(m_options.dataDir).filePath(QLatin1String(folder))).removeRecursively();
    }
    // Opens the file and brings its schema up to date now, not on the first request.
    m_database->openNow();
    if (const int removed = removeUnnamedArtifactFiles(*m_database, m_options.dataDir); removed > 0) {
        m_context->log(QStringLiteral("removed %1 artifact files of writes that never finished").arg(removed));
    }
    const rlim_t openFiles = raiseOpenFileLimit();
    m_context->log(openFiles == RLIM_INFINITY ? QStringLiteral("open files: no limit")
                                              : QStringLiteral("open files: at most %1 at once").arg(openFiles));

    const RequestLimits limits{.maxHeaderBytes = m_options.maxHeaderBytes,
                               .headerTimeout = m_options.headerTimeout,
                               .minBodyBytesPerSecond = m_options.minBodyBytesPerSecond,
                               .bodyGrace = m_options.bodyGrace,
                               .bodySilence = m_options.bodySilence};
    TlsContext tlsSettings;
    if (tls) {
        tlsSettings = tlsContext(m_options.tlsCertFile, m_options.tlsKeyFile);
        if (!tlsSettings) {
            throw CorvidaError(QStringLiteral("Cannot load the TLS certificate %1 or key %2.")
                                   .arg(m_options.tlsCertFile, m_options.tlsKeyFile));
        }
    }
    const unsigned int workers = workerThreadCount(m_options);
    m_router.limitStreamedRoutes(m_options.maxUploads > 0 ? m_options.maxUploads : std::max(1u, workers / 4),
                                 m_options.maxUploadsPerAccount);
    // Connections wait for their clients without a worker, so workers are
    // only taken by requests that have arrived. Requests waiting for a
    // password check hold threads of their own.
    auto bounded = std::make_unique<BoundedServer>(
        limits, m_options.maxConnectionsPerPeer, workers + passwordCheckThreadCount(m_options),
        m_options.maxBufferedBodyBytes,
        m_options.maxBufferedBodyBytesWithoutAccount,
        BoundedServer::Park{.grace = m_options.stopGrace,
                            .onCut = [context = m_context.get()] { context->refuseWaitingPasswordChecks(); },
                            .cutShort = &m_stopCutShort,
                            .onMoment = m_options.onMoment},
        m_options.trustedProxies,
        [context = m_context.get()](const QString &line) { context->log(line); }, std::move(tlsSettings));
    const std::function<void()> widenBacklog = [server = bounded.get()]() { server->widenBacklog(); };
    std::unique_ptr<httplib::Server> http = std::move(bounded);
    // Bodies reach the router unread and it enforces each route's limit; the
    // library only refuses what no route could take (a multipart upload
    // carries some headers around its file).
    http->set_payload_max_length(std::max(m_options.maxBodyBytes, m_options.maxUploadBytes + kMultipartAllowance));
    // An answer goes out as its headers and then its body; without this the
    // body waits for the client's delayed acknowledgement of the headers
    // (tens of milliseconds on every small request).
    http->set_tcp_nodelay(true);
    http->set_keep_alive_timeout(std::max<time_t>(1, m_options.keepAliveTimeout.count()));

    // Requests are logged before their answer goes out, so whoever reads
    // the answer finds the request already counted.
    const auto record = [this](const httplib::Request &request, int code, qint64 durationMs) {
        const RequestRecord entry{loggedMethod(request.method), loggedPath(request.path), code, durationMs,
                                  loggedAddress(request, m_options.trustedProxies)};
        m_context->log(logLine(entry));
        if (m_options.onRequest) {
            m_options.onRequest(entry);
        }
    };
    const auto answerWith = [this, record](const httplib::Request &request, httplib::Response &response,
                                           const httplib::ContentReader *reader) {
        Response answer = m_router.dispatch(request, *m_context, reader);
        if (const ConnectionStream *connection = currentConnection(); connection && connection->bodyDeferred()) {
            return; // answered once its body has arrived
        }
        if (answer.file) {
            const std::optional<int> sent =
                sendFile(*answer.file, answer.temporaryFile, answer.entityTag, request, response);
            if (!sent) {
                answer =
                    Response::json(errorBody(QStringLiteral("The file is missing on the server.")), status::NotFound);
            } else {
                answer.status = *sent;
            }
        }
        response.status = answer.status;
        for (const auto &[name, value] : answer.headers) {
            response.set_header(name, value);
        }
        // A stopping server ends each connection with its answer.
        const ConnectionStream *connection = currentConnection();
        if (connectionClosesAfterAnswer() || (connection && connection->serverStopping())) {
            response.set_header("Connection", "close");
        }
        if (answer.held) {
            sendHeld(*answer.held, answer.contentType, response);
        } else if (answer.bytes) {
            response.set_content(answer.bytes->constData(), std::size_t(answer.bytes->size()), answer.contentType);
        } else if (!answer.file) {
            response.set_content(answer.body.dump(-1, ' ', false, Json::error_handler_t::replace), kJsonContentType);
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t_requestStarted);
        record(request, answer.status, qint64(elapsed.count()));
    };
    const auto handle = [answerWith](const httplib::Request &request, httplib::Response &response) {
        answerWith(request, response, nullptr);
    };
    const auto handleWithBody = httplib::Server::HandlerWithContentReader(
        [answerWith](const httplib::Request &request, httplib::Response &response,
                     const httplib::ContentReader &reader) { answerWith(request, response, &reader); });
    // Every path of every method goes to the router, which alone tells an
    // unknown path (404) from a known one asked with another method (405).
    const std::string everyPath = ".*";
    http->Get(everyPath, handle);
    // A request with a body takes the reader path (the router reads it);
    // one without takes the plain path.
    http->Post(everyPath, httplib::Server::Handler(handle));
    http->Put(everyPath, httplib::Server::Handler(handle));
    http->Patch(everyPath, httplib::Server::Handler(handle));
    http->Delete(everyPath, httplib::Server::Handler(handle));
    http->Post(everyPath, handleWithBody);
    http->Put(everyPath, handleWithBody);
    http->Patch(everyPath, handleWithBody);
    http->Delete(everyPath, handleWithBody);
    http->Options(everyPath, handle);
    http->set_pre_routing_handler([record](const httplib::Request &request, httplib::Response &response) {
        t_requestStarted = SteadyClock::now();
        // The library would cut any answer to the Range header it parsed (an
        // error's JSON as well) and still call it 200; sendFile alone takes a
        // range, for an answer that says which bytes it holds. The request is
        // the library's own, handed to handlers as const.
        const_cast<httplib::Request &>(request).ranges.clear();
        if (const auto refusal = unframedBodyRefusal(request)) {
            closeConnectionAfterAnswer();
            response.status = refusal->first;
            response.set_header("Connection", "close");
            response.set_content(errorBody(refusal->second).dump(), kJsonContentType);
            record(request, response.status, 0);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Refusals that the library answers itself (an oversized body, a
    // malformed request line) get the same JSON error body.
    http->set_error_handler(
        httplib::Server::HandlerWithResponse([record](const httplib::Request &request, httplib::Response &response) {
            if (!response.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled; // the router's own answer
            }
            // A request the connection cut off is answered for what it was.
            switch (currentRequestCut()) {
            case RequestCut::HeaderTooLarge:
                response.status = status::HeadersTooLarge;
                break;
            case RequestCut::HeaderTooSlow:
            case RequestCut::BodyTooSlow:
                response.status = status::RequestTimeout;
                break;
            case RequestCut::NoRoomForBody:
            case RequestCut::ServerStopping:
                response.status = status::ServiceUnavailable;
                response.set_header("Retry-After", "5");
                break;
            case RequestCut::BodyMalformed:
            case RequestCut::BodyTooLarge:
            case RequestCut::None:
                break;
            }
            response.set_content(errorBody(statusText(response.status)).dump(), kJsonContentType);
            record(request, response.status, 0);
            return httplib::Server::HandlerResponse::Handled;
        }));
    const std::string address = m_options.address;
    const int port = m_options.port == 0 ? http->bind_to_any_port(address) : (http->bind_to_port(address, m_options.port) ? m_options.port : -1);
    if (port <= 0) {
        throw CorvidaError(QStringLiteral("Cannot listen on %1 port %2.")
                               .arg(QString::fromStdString(address))
                               .arg(m_options.port));
    }
    widenBacklog();
    m_port = port;
    m_http = std::move(http);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    m_thread = std::thread([server = m_http.get(), ended]() {
        server->listen_after_bind();
        *ended = true;
    });
    // stop() only takes effect once the loop runs; wait for it so that an
    // early stop() cannot miss it.
    while (!m_http->is_running() && !*ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_context->log(QStringLiteral("listening on %1 port %2 (%3), data in %4")
                       .arg(QString::fromStdString(address))
                       .arg(port)
                       .arg(tls ? QStringLiteral("https") : QStringLiteral("http"), m_options.dataDir));
    return port;
}

void Server::stop()
{
    if (!m_http) {
        return;
    }
    auto &http = static_cast<BoundedServer &>(*m_http);
    http.stopAccepting();
    m_context->log(QStringLiteral("stopping: no new connection or request is taken; the requests under way get "
                                  "up to %1 ms")
                       .arg(m_options.stopGrace.count()));
    if (m_thread.joinable()) {
        m_thread.join();
    }
    http.forgetListener();
    m_http.reset();
}

void Server::cutStopShort()
{
    m_stopCutShort.store(true, std::memory_order_release);
}

} // namespace corvida::server
