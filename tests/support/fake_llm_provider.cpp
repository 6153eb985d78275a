/*
 * Answers HTTP requests on loopback with scripted responses and records what arrived. A client
 * reaches a front port, where a relay thread notes the raw header lines and passes the bytes to an
 * httplib server on a second port; its handler records the request, picks a script and plays it.
 * The relay's local port links the two sides, being the remote port httplib reports. One mutex
 * guards the queues, records and connection maps, and one condition variable ends waits early on
 * shutdown. Scripts should be queued before the request they are meant for, or the default answers
 * it.
 */
#include "support/fake_llm_provider.h"

#include "support/test_env.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace corvida::test {

namespace {

// Compares without regard to ASCII case, as HTTP header names require. The four-iterator form of
// equal also rejects names of different length, so "Host" does not match "Hosts". The casts matter
// because tolower is undefined for negative char values.
bool sameName(std::string_view left, std::string_view right)
{
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a))
                                                  == std::tolower(static_cast<unsigned char>(b)); });
}

// Turns off Nagle's algorithm, which could hold back a small piece and blur the gaps between
// streamed pieces.
void setNoDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Loops because send() may take just part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a false return; without it SIGPIPE would end the test process.
bool sendAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname(). Returns -1 on failure and leaves *port untouched; otherwise the caller owns the
// descriptor.
int listenOnLoopback(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// Also reports the local port the kernel gave this end. httplib sees that number as the request's
// remote_port, which is how a request is matched to its relay. Returns -1 on failure, with
// *localPort unset.
int connectToLoopback(quint16 port, int *localPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    *localPort = ntohs(local.sin_port);
    return fd;
}

struct RequestHead {
    std::string method;
    std::string target;
    std::vector<Header> headers;
};

// Splits a request head into its first line and its headers, keeping the order, spelling and
// repeats of the header lines. The block comes without its closing blank line, so the last line
// has no line break of its own.
RequestHead parseHead(const std::string &block)
{
    RequestHead head;
    std::size_t start = 0;
    bool first = true;
    while (start < block.size()) {
        std::size_t end = block.find("\r\n", start);
        if (end == std::string::npos) {
            // For that last line, start then lands past the end of the block and the loop stops.
            end = block.size();
        }
        const std::string line = block.substr(start, end - start);
        start = end + 2;
        if (line.empty()) {
            continue;
        }
        if (first) {
            first = false;
            const std::size_t space = line.find(' ');
            head.method = line.substr(0, space);
            const std::size_t second = line.find(' ', space + 1);
            // In "POST /v1/chat HTTP/1.1" the spaces are at 4 and 13, so the target is the 13 - 4
            // - 1 = 8 characters from position 5.
            head.target = line.substr(space + 1, second - space - 1);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        // A value of nothing but blanks gives npos here, which erases it all and leaves an empty
        // string.
        value.erase(0, value.find_first_not_of(" \t"));
        head.headers.emplace_back(line.substr(0, colon), value);
    }
    return head;
}

} // namespace

// Returns the first match when a header was sent more than once; nullopt means absent, which
// differs from present but empty.
std::optional<std::string> FakeHttpRequest::header(std::string_view name) const
{
    for (const Header &header : headers) {
        if (sameName(header.first, name)) {
            return header.second;
        }
    }
    return std::nullopt;
}

std::vector<std::string> FakeHttpRequest::headerNames() const
{
    std::vector<std::string> names;
    for (const Header &header : headers) {
        names.push_back(header.first);
    }
    return names;
}

// Part names are compared exactly, case included, and the first of several equal names wins.
std::optional<FakeFormPart> FakeHttpRequest::formPart(std::string_view name) const
{
    for (const FakeFormPart &part : formParts) {
        if (part.name == name) {
            return part;
        }
    }
    return std::nullopt;
}

Json FakeHttpRequest::json() const
{
    return parseJson(QByteArray::fromStdString(body));
}

// Leaves out headers an HTTP client commonly adds by itself. The choice goes by name alone, so a
// User-Agent set by the caller is left out too; repeats and order of the rest are kept.
std::vector<Header> FakeHttpRequest::headersSetByCaller() const
{
    static const char *const added[] = {"Host", "Content-Length", "Connection", "Accept-Encoding",
                                        "Accept-Language", "User-Agent"};
    std::vector<Header> kept;
    for (const Header &header : headers) {
        const bool clientOwn = std::any_of(std::begin(added), std::end(added),
                                           [&](const char *name) { return sameName(header.first, name); });
        if (!clientOwn) {
            kept.push_back(header);
        }
    }
    return kept;
}

// --- responses -------------------------------------------------------------

FakeHttpResponse FakeHttpResponse::json(int status, const Json &body)
{
    return text(status, body.dump(), "application/json");
}

// One piece without delay and not streamed, so handle() sends it as an ordinary body of known
// length.
FakeHttpResponse FakeHttpResponse::text(int status, std::string body, std::string contentType)
{
    FakeHttpResponse response;
    response.status = status;
    response.contentType = std::move(contentType);
    response.pieces.push_back({std::move(body), std::chrono::milliseconds{0}});
    return response;
}

// The gap comes before each piece but the first: three pieces with a gap of 20 ms get delays of 0,
// 20 and 20. Pieces are sent as given, so a test can split an event across two of them.
FakeHttpResponse FakeHttpResponse::eventStream(std::vector<std::string> pieces, std::chrono::milliseconds gap)
{
    FakeHttpResponse response;
    response.contentType = "text/event-stream";
    response.streamed = true;
    bool first = true;
    for (std::string &piece : pieces) {
        response.pieces.push_back({std::move(piece), first ? std::chrono::milliseconds{0} : gap});
        first = false;
    }
    return response;
}

// One server-sent event; the blank line at its end is what tells a reader that the event is
// complete.
std::string FakeHttpResponse::openAiDataLine(const std::string &delta)
{
    const Json chunk = {{"id", "chatcmpl-fake"},
                        {"object", "chat.completion.chunk"},
                        {"choices", Json::array({{{"index", 0}, {"delta", {{"content", delta}}}}})}};
    return "data: " + chunk.dump() + "\n\n";
}

// One event per delta, then the [DONE] marker that ends such a stream. An empty list still sends
// the marker.
FakeHttpResponse FakeHttpResponse::openAiStream(const std::vector<std::string> &deltas, std::chrono::milliseconds gap)
{
    std::vector<std::string> pieces;
    for (const std::string &delta : deltas) {
        pieces.push_back(openAiDataLine(delta));
    }
    pieces.emplace_back("data: [DONE]\n\n");
    return eventStream(std::move(pieces), gap);
}

// Three opening events, one event per delta, and three closing events.
// anthropicStreamEndedByError() cuts off exactly the last three, so a change to the closing events
// must be matched there.
FakeHttpResponse FakeHttpResponse::anthropicStream(const std::vector<std::string> &deltas,
                                                   std::chrono::milliseconds gap)
{
    auto event = [](const char *name, const Json &data) {
        return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
    };
    std::vector<std::string> pieces;
    pieces.push_back(event("message_start",
                           {{"type", "message_start"},
                            {"message", {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
                                         {"content", Json::array()}}}}));
    pieces.push_back(event("content_block_start", {{"type", "content_block_start"},
                                                   {"index", 0},
                                                   {"content_block", {{"type", "text"}, {"text", ""}}}}));
    pieces.push_back(event("ping", {{"type", "ping"}}));
    for (const std::string &delta : deltas) {
        pieces.push_back(event("content_block_delta", {{"type", "content_block_delta"},
                                                       {"index", 0},
                                                       {"delta", {{"type", "text_delta"}, {"text", delta}}}}));
    }
    pieces.push_back(event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
    pieces.push_back(event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}));
    pieces.push_back(event("message_stop", {{"type", "message_stop"}}));
    return eventStream(std::move(pieces), gap);
}

FakeHttpResponse FakeHttpResponse::openAiAnswer(const std::string &text)
{
    return json(200, {{"id", "chatcmpl-fake"},
                      {"object", "chat.completion"},
                      {"choices", Json::array({{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", text}}},
                                                {"finish_reason", "stop"}}})}});
}

FakeHttpResponse FakeHttpResponse::anthropicStreamEndedByError(const std::vector<std::string> &deltas,
                                                               const std::string &errorType, const std::string &message)
{
    // Two deltas give 3 + 2 + 3 = 8 pieces; five stay, and the error event becomes the sixth.
    FakeHttpResponse response = anthropicStream(deltas);
    // In place of content_block_stop, message_delta and message_stop.
    response.pieces.resize(response.pieces.size() - 3);
    const Json error{{"type", "error"}, {"error", {{"type", errorType}, {"message", message}}}};
    response.pieces.push_back({"event: error\ndata: " + error.dump() + "\n\n"});
    return response;
}

FakeHttpResponse FakeHttpResponse::anthropicAnswer(const std::string &text)
{
    return json(200, {{"id", "msg_fake"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                      {"stop_reason", "end_turn"}});
}

// The kind alone decides here: handle() acts on it before it looks at status, delay or body. The
// client sees its connection close without a byte of answer.
FakeHttpResponse FakeHttpResponse::closeWithoutAnswer()
{
    FakeHttpResponse response;
    response.kind = Kind::CloseWithoutAnswer;
    return response;
}

// Holds the request open until releaseSilent() or stop(); until then the client gets neither
// headers nor a close.
FakeHttpResponse FakeHttpResponse::silence()
{
    FakeHttpResponse response;
    response.kind = Kind::Silence;
    return response;
}

// Changes this object and returns it, so the with... calls can be chained. The delay runs before
// the status line is sent.
FakeHttpResponse &FakeHttpResponse::withHeaderDelay(std::chrono::milliseconds delay)
{
    headerDelay = delay;
    return *this;
}

FakeHttpResponse &FakeHttpResponse::withHeader(std::string name, std::string value)
{
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Ends the connection after the last piece instead of finishing the answer: a streamed body lacks
// its final chunk, any other falls short of its announced length.
FakeHttpResponse &FakeHttpResponse::withCutAfterBody()
{
    cutAfterBody = true;
    return *this;
}

// --- the peer --------------------------------------------------------------

struct FakeLlmProvider::Impl {
    // One relayed connection: the client's socket and ours to httplib.
    struct Connection {
        // The relay thread owns both descriptors and is the one to close them once the connection
        // is registered; other threads may just shut them down, under the mutex and while closed
        // is false.
        int clientFd = -1;
        int backendFd = -1;
        bool closed = false;
    };

    httplib::Server server;
    std::thread serverThread;
    quint16 backendPort = 0;

    int listenFd = -1;
    quint16 frontPort = 0;
    std::thread acceptThread;
    // Finished relays stay here until stop() joins them.
    std::vector<std::thread> connectionThreads;

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Atomic because loops read it without the mutex. stop() still sets it under the mutex, so a
    // waiter between its check and its sleep cannot miss the change.
    std::atomic<bool> stopping{false};
    // Stays set once released: a silent answer taken later gets its 503 at once.
    bool silenceReleased = false;
    bool stopped = false;
    // Both maps are keyed by the local port of the relay's connection to httplib.
    std::map<int, std::shared_ptr<Connection>> connectionsByBackendPort;
    std::map<int, RequestHead> headsByBackendPort;
    std::deque<FakeHttpResponse> common;
    std::map<std::string, std::deque<FakeHttpResponse>> byPath;
    FakeHttpResponse fallback = FakeHttpResponse::json(404, {{"error", {{"message", "no scripted answer"}}}});
    std::vector<FakeHttpRequest> requests;
    PieceObserver pieceObserver;
    Responder responder;

    void start();
    void acceptLoop();
    void relay(int clientFd);
    void drop(int backendPort);
    void handle(const httplib::Request &request, httplib::Response &response);
    FakeHttpResponse take(const FakeHttpRequest &request);
    // Waits for `delay` unless the peer stops first; false when it stopped.
    bool pause(std::chrono::milliseconds delay);
    void stop();
};

// Brings up the httplib server first and the front port second, so that a relay always finds a
// backend to connect to. Throws when either port cannot be opened.
void FakeLlmProvider::Impl::start()
{
    // One request per connection by default, so each request comes through a fresh relay that has
    // noted its header lines.
    server.set_keep_alive_max_count(1);
    server.set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request &request, httplib::Response &response) { handle(request, response); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    const int bound = server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        throw std::runtime_error("fake provider: cannot bind");
    }
    backendPort = static_cast<quint16>(bound);
    serverThread = std::thread([this] { server.listen_after_bind(); });
    // httplib's stop() does nothing before its loop runs, and a stop that
    // comes too early would leave that loop running for ever.
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    listenFd = listenOnLoopback(&frontPort);
    if (listenFd < 0) {
        throw std::runtime_error("fake provider: cannot listen");
    }
    acceptThread = std::thread([this] { acceptLoop(); });
}

void FakeLlmProvider::Impl::acceptLoop()
{
    while (!stopping) {
        pollfd waiting{listenFd, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping without another thread having to close the
        // socket it polls.
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        const int clientFd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (clientFd < 0) {
            continue;
        }
        setNoDelay(clientFd);
        std::lock_guard lock(mutex);
        // Looked at again under the mutex, because stop() may have begun while accept4() ran.
        if (stopping) {
            ::close(clientFd);
            break;
        }
        connectionThreads.emplace_back([this, clientFd] { relay(clientFd); });
    }
}

// Carries one client connection from start to end on its own thread. It reads up to the end of the
// first request head, stores that head, and then copies bytes both ways until either side closes
// or the sockets are shut down.
void FakeLlmProvider::Impl::relay(int clientFd)
{
    int localPort = 0;
    const int backendFd = connectToLoopback(backendPort, &localPort);
    if (backendFd < 0) {
        ::close(clientFd);
        return;
    }
    setNoDelay(backendFd);
    auto connection = std::make_shared<Connection>();
    connection->clientFd = clientFd;
    connection->backendFd = backendFd;
    {
        std::lock_guard lock(mutex);
        // Check and registration share one lock with stop(). A connection registered after stop()
        // had gone through the map would not be shut down, and joining this thread could then
        // hang.
        if (stopping) {
            ::close(clientFd);
            ::close(backendFd);
            return;
        }
        connectionsByBackendPort[localPort] = connection;
    }

    // Record the header lines in arrival order before httplib sees them.
    std::string received;
    char buffer[16384];
    bool open = true;
    std::size_t headEnd = std::string::npos;
    while (open && headEnd == std::string::npos) {
        const ssize_t count = ::recv(clientFd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            open = false;
            break;
        }
        received.append(buffer, static_cast<std::size_t>(count));
        // Searches everything received so far, since the blank line may be split between two
        // reads.
        headEnd = received.find("\r\n\r\n");
    }
    if (open) {
        std::lock_guard lock(mutex);
        // Stored before any byte goes on to httplib, whose handler may look for the head as soon
        // as the request is complete.
        headsByBackendPort[localPort] = parseHead(received.substr(0, headEnd));
    }
    // Sends all that was read, including any part of the body that came along with the head.
    open = open && sendAll(backendFd, received.data(), received.size());

    while (open) {
        pollfd fds[2] = {{clientFd, POLLIN, 0}, {backendFd, POLLIN, 0}};
        // Waits without a limit; drop() and stop() wake it by shutting the sockets down.
        if (::poll(fds, 2, -1) < 0) {
            break;
        }
        for (int i = 0; i < 2 && open; ++i) {
            // Hang-ups and errors count as well: recv() then returns 0 or less and ends the relay.
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t count = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // 1 - i is the opposite side: what arrives from the client (0) goes to httplib (1),
            // and the reverse.
            open = count > 0 && sendAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(count));
        }
    }

    // Closing, marking and erasing happen under one lock, so that no other thread shuts down a
    // descriptor number the kernel has already given to something else.
    std::lock_guard lock(mutex);
    connection->closed = true;
    ::close(clientFd);
    ::close(backendFd);
    connectionsByBackendPort.erase(localPort);
}

// Shuts down without closing: that wakes the relay's poll(), and the relay then closes the
// descriptors itself. Does nothing if the connection is already gone.
void FakeLlmProvider::Impl::drop(int port)
{
    std::lock_guard lock(mutex);
    const auto it = connectionsByBackendPort.find(port);
    if (it != connectionsByBackendPort.end() && !it->second->closed) {
        ::shutdown(it->second->clientFd, SHUT_RDWR);
        ::shutdown(it->second->backendFd, SHUT_RDWR);
    }
}

// Chooses the answer in a fixed order: the responder, the queue for the path, the common queue,
// the default. Queued answers are used up one by one; the default is copied and serves again.
FakeHttpResponse FakeLlmProvider::Impl::take(const FakeHttpRequest &request)
{
    Responder answering;
    {
        std::lock_guard lock(mutex);
        // Copied so that the responder runs without the mutex. It may then call enqueue() or
        // requests(), which would deadlock if the lock were held.
        answering = responder;
    }
    if (answering) {
        // An empty optional means the responder passes, and the queues decide.
        if (std::optional<FakeHttpResponse> answer = answering(request)) {
            return std::move(*answer);
        }
    }
    const std::string &path = request.path;
    std::lock_guard lock(mutex);
    // The path excludes the query string, so enqueueFor() must be given the path alone.
    if (auto it = byPath.find(path); it != byPath.end() && !it->second.empty()) {
        FakeHttpResponse response = std::move(it->second.front());
        it->second.pop_front();
        return response;
    }
    if (!common.empty()) {
        FakeHttpResponse response = std::move(common.front());
        common.pop_front();
        return response;
    }
    return fallback;
}

bool FakeLlmProvider::Impl::pause(std::chrono::milliseconds delay)
{
    if (delay.count() <= 0) {
        return !stopping;
    }
    std::unique_lock lock(mutex);
    // wait_for() returns the predicate's value: false after the full delay, which makes this true,
    // and true on a stop, which makes this false.
    return !wake.wait_for(lock, delay, [this] { return stopping.load(); });
}

// Runs on an httplib thread for each request. The request is recorded before an answer is chosen,
// so a test can see it even while the answer is delayed or silent.
void FakeLlmProvider::Impl::handle(const httplib::Request &request, httplib::Response &response)
{
    FakeHttpRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    recorded.target = request.target;
    recorded.body = request.body;
    for (const auto &[name, part] : request.files) {
        recorded.formParts.push_back({name, part.filename, part.content_type, part.content});
    }
    recorded.receivedAt = std::chrono::steady_clock::now();
    recorded.connection = request.remote_port; // the relay's own connection, one per client connection
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex);
        // The relay notes the head of just the first request on a connection. Later ones on a
        // kept-alive connection take httplib's own header map, which does not keep the order of
        // arrival.
        if (auto it = headsByBackendPort.find(request.remote_port); it != headsByBackendPort.end()) {
            recorded.headers = std::move(it->second.headers);
            headsByBackendPort.erase(it);
        } else {
            for (const auto &[name, value] : request.headers) {
                recorded.headers.emplace_back(name, value);
            }
        }
        // Taken under the same lock as the append, so it is this request's position in requests()
        // even when several arrive together.
        index = requests.size();
        requests.push_back(recorded);
    }

    const FakeHttpResponse script = take(recorded);
    if (script.kind == FakeHttpResponse::Kind::CloseWithoutAnswer) {
        drop(request.remote_port);
        // Not seen by the client, whose socket has just been shut down.
        response.status = 500;
        return;
    }
    if (script.kind == FakeHttpResponse::Kind::Silence) {
        std::unique_lock lock(mutex);
        // Waiting releases the mutex, so other requests and the test's own calls go on meanwhile.
        wake.wait(lock, [this] { return stopping.load() || silenceReleased; });
        response.status = 503;
        return;
    }
    if (!pause(script.headerDelay)) {
        return;
    }
    response.status = script.status;
    for (const auto &[name, value] : script.headers) {
        response.set_header(name, value);
    }
    // An ordinary answer: the pieces are joined and sent at once, and their delays play no part.
    if (!script.streamed && !script.cutAfterBody) {
        std::string body;
        for (const auto &piece : script.pieces) {
            body += piece.bytes;
        }
        response.set_content(body, script.contentType);
        return;
    }
    // Captures the script by value, because httplib calls this after handle() has returned and its
    // local copy is gone.
    auto provider = [this, script, index](std::size_t, httplib::DataSink &sink) {
        for (std::size_t i = 0; i < script.pieces.size(); ++i) {
            const auto &piece = script.pieces[i];
            if (!pause(piece.delay) || !sink.write(piece.bytes.data(), piece.bytes.size())) {
                return false;
            }
            PieceObserver observer;
            {
                std::lock_guard lock(mutex);
                // Copied under the lock and called outside it, so the observer may use the
                // provider. It hears of a piece once httplib has accepted it for writing, which
                // can be before the client has read it.
                observer = pieceObserver;
            }
            if (observer) {
                observer(index, i);
            }
        }
        if (script.cutAfterBody) {
            // Returning false without done() makes httplib give up the answer and close the
            // connection.
            return false;
        }
        sink.done();
        return true;
    };
    if (script.streamed) {
        response.set_chunked_content_provider(script.contentType, provider);
    } else {
        // A length the body never reaches, so the cut shows as a short body.
        std::size_t length = 1;
        // Pieces of 4 and 6 bytes announce 1 + 4 + 6 = 11 bytes, of which 10 are sent.
        for (const auto &piece : script.pieces) {
            length += piece.bytes.size();
        }
        response.set_content_provider(length, script.contentType,
                                      [provider](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                          // The provider writes all pieces in one call, so a call
                                          // at a later offset must not start them again.
                                          return offset == 0 && provider(offset, sink);
                                      });
    }
}

// Order matters here: waits are woken and sockets shut down first, since the threads joined below
// may be blocked on them. A later call returns at once, so the destructor may follow an explicit
// stop().
void FakeLlmProvider::Impl::stop()
{
    {
        std::lock_guard lock(mutex);
        if (stopped) {
            return;
        }
        stopped = true;
        stopping = true;
        for (const auto &[port, connection] : connectionsByBackendPort) {
            if (!connection->closed) {
                ::shutdown(connection->clientFd, SHUT_RDWR);
                ::shutdown(connection->backendFd, SHUT_RDWR);
            }
        }
    }
    wake.notify_all();
    if (acceptThread.joinable()) {
        // Joined before the listening socket is closed, because the thread polls that socket; from
        // here on no new relay thread can appear.
        acceptThread.join();
    }
    ::close(listenFd);
    server.stop();
    if (serverThread.joinable()) {
        serverThread.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex);
        // Moved out so the joins run without the mutex, which each relay needs for its own
        // cleanup.
        threads.swap(connectionThreads);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
}

// Returns with both ports already listening, so a client may connect right away. The front port no
// longer changes after this, which lets port() and baseUrl() read it without the lock.
FakeLlmProvider::FakeLlmProvider() : m_impl(std::make_unique<Impl>())
{
    m_impl->start();
}

FakeLlmProvider::~FakeLlmProvider()
{
    stop();
}

quint16 FakeLlmProvider::port() const
{
    return m_impl->frontPort;
}

QString FakeLlmProvider::baseUrl(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_impl->frontPort) + path;
}

void FakeLlmProvider::enqueue(FakeHttpResponse response)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->common.push_back(std::move(response));
}

void FakeLlmProvider::enqueueFor(const std::string &path, FakeHttpResponse response)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->byPath[path].push_back(std::move(response));
}

void FakeLlmProvider::setDefault(FakeHttpResponse response)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->fallback = std::move(response);
}

void FakeLlmProvider::setResponder(Responder responder)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->responder = std::move(responder);
}

// Returns a copy, so the result stays fixed while further requests arrive.
std::vector<FakeHttpRequest> FakeLlmProvider::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::size_t FakeLlmProvider::requestCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests.size();
}

// Counts all requests since the start, not those since the last wait: after two earlier ones, pass
// 3 to wait for the next.
bool FakeLlmProvider::waitForRequests(std::size_t count, int timeoutMs) const
{
    return waitUntil([this, count] { return requestCount() >= count; }, timeoutMs);
}

void FakeLlmProvider::releaseSilent()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->silenceReleased = true;
    }
    m_impl->wake.notify_all();
}

void FakeLlmProvider::setKeepAlive(bool keepAlive)
{
    // With 1, httplib closes the connection after an answer; with 1000, a client can send further
    // requests on it.
    m_impl->server.set_keep_alive_max_count(keepAlive ? 1000 : 1);
}

void FakeLlmProvider::setPieceObserver(PieceObserver observer)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->pieceObserver = std::move(observer);
}

void FakeLlmProvider::stop()
{
    m_impl->stop();
}

// Lets the kernel pick a free port and closes it again, so a connection to the URL is refused as
// long as nothing else takes that port.
QString FakeLlmProvider::closedPortUrl(const QString &path)
{
    quint16 port = 0;
    const int fd = listenOnLoopback(&port);
    ::close(fd);
    return QStringLiteral("http://127.0.0.1:%1").arg(port) + path;
}

} // namespace corvida::test
