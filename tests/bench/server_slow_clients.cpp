// A normal user's requests while sixteen other addresses (127.0.0.2 to
// 127.0.0.17) each hold as many connections as the server lets one address
// hold, none of them ever finishing a request:
// - idle: one request answered, then nothing, reconnecting whenever closed;
// - slow headers: one header byte every 200 ms;
// - slow bodies: a 1 MiB body sent at 10 KiB/s (above the minimum rate), a
//   third to the public sign-in with its length declared, a third chunked,
//   a third with a valid token to an authenticated write; in one round each sends 512 KiB at once first, so
//   that together they ask the server to hold twice its body budget (a body
//   without an account may declare 64 KiB at most, so the server refuses the
//   sign-in thirds at their headers and they keep reconnecting);
// - bodies the server cannot hold while they arrive, sent at the same rate:
//   chunked with a chunk size written "0x...", a POST with neither a length
//   nor chunks, a transfer coding other than chunked, and uploads that a
//   signed-in student (artifacts) and teacher (a bundle) stream slowly.
// A closed or refused connection is opened again within a second.
// Nine rounds: each kind alone at the full cap of every address, large
// bodies, then a mix. The server runs as in production (64 workers, 32
// connections per address, 128 MiB of bodies held). Each round's user
// requests (a fresh connection each, a GET and a small POST in turn) are
// timed against the same requests to the unloaded server; goal: every one
// answered within 1 s. The process's resident memory is read before and
// during each round: its growth must stay within the body budget and 64 MiB.
#include "support/test_env.h"
#include "support/test_server.h"

#include "server/server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace corvida;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kAddresses = 16;
constexpr unsigned int kWorkers = 64;
constexpr unsigned int kPerAddress = 32;
constexpr int kProbes = 40;
constexpr double kGoalMs = 1000;
constexpr double kMemoryGoalMiB = 128 + 64;
constexpr std::size_t kBodyPiece = 2048; // every 200 ms

enum class Kind { Idle, SlowHeader, SlowBody, HexChunkSize, Unframed, OtherCoding, SlowUpload };

// The tokens and targets the crowd's requests use.
struct CrowdAccounts {
    std::string student;
    std::string teacher;
    std::string bundleUpload; // the path of an upload to the teacher's bundle
};

// The resident memory of this process, in MiB.
double residentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

// Connections that never finish a request, kept at their number: one the
// server closes is opened again.
class SlowCrowd {
public:
    SlowCrowd(int port, CrowdAccounts accounts, std::vector<Kind> kinds, std::size_t upfront)
        : m_port(port), m_accounts(std::move(accounts)), m_upfront(upfront)
    {
        for (int a = 0; a < kAddresses; ++a) {
            for (std::size_t i = 0; i < kPerAddress; ++i) {
                m_connections.push_back(
                    {-1, kinds[i % kinds.size()], "127.0.0." + std::to_string(2 + a), 0, int(i % 3), {}, {}});
            }
        }
        for (Connection &connection : m_connections) {
            open(connection);
        }
        m_thread = std::thread([this] { run(); });
    }
    ~SlowCrowd()
    {
        m_stop = true;
        m_thread.join();
        for (Connection &connection : m_connections) {
            ::close(connection.socket);
        }
    }
    int reopened() const { return m_reopened; }

private:
    struct Connection {
        int socket;
        Kind kind;
        std::string from;
        std::size_t upfront; // body bytes still to send at once
        // A slow body: 0 to the sign-in, 1 the same chunked, 2 to an
        // authenticated write; a slow upload: 2 a bundle's, else an artifact's.
        int bodyVariant;
        Clock::time_point opened;
        Clock::time_point closed; // none while open
    };

    void open(Connection &connection)
    {
        connection.socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, connection.from.c_str(), &local.sin_addr);
        ::bind(connection.socket, reinterpret_cast<sockaddr *>(&local), sizeof(local));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(connection.socket, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::fcntl(connection.socket, F_SETFL, ::fcntl(connection.socket, F_GETFL, 0) | O_NONBLOCK);
        connection.upfront = connection.kind == Kind::SlowBody ? m_upfront : 0;
        connection.opened = Clock::now();
        connection.closed = {};
        switch (connection.kind) {
        case Kind::Idle:
            send(connection, "GET /api/subject-labels HTTP/1.1\r\nHost: x\r\n\r\n");
            break;
        case Kind::SlowHeader:
            send(connection, "GET /api/subject-labels HTTP/1.1\r\nHost: x\r\nX-Slow: ");
            break;
        case Kind::SlowBody:
            send(connection, std::string(connection.bodyVariant < 2 ? "POST /api/auth/login" : "POST /api/artifacts/delete")
                                 + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: Bearer "
                                 + m_accounts.student
                                 + (connection.bodyVariant == 1 ? "\r\nTransfer-Encoding: chunked\r\n\r\nff000\r\n"
                                                                : "\r\nContent-Length: 1048576\r\n\r\n")
                                 + "{\"artifact_id\": \"");
            break;
        case Kind::HexChunkSize:
        case Kind::Unframed:
        case Kind::OtherCoding: {
            const char *framing = connection.kind == Kind::HexChunkSize ? "Transfer-Encoding: chunked\r\n\r\n0xff000\r\n"
                                  : connection.kind == Kind::OtherCoding ? "Transfer-Encoding: gzip\r\n\r\n"
                                                                         : "\r\n";
            send(connection, std::string("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n")
                                 + framing + "{\"username\": \"");
            break;
        }
        case Kind::SlowUpload: {
            const bool bundle = connection.bodyVariant == 2;
            send(connection, "POST " + (bundle ? m_accounts.bundleUpload : std::string("/api/artifacts/upload"))
                                 + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                 + (bundle ? m_accounts.teacher : m_accounts.student)
                                 + "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
                                   "Content-Length: 1048576\r\n\r\n--b0undary\r\nContent-Disposition: form-data; name=\""
                                 + (bundle ? "bundle\"; filename=\"b.zip\"" : "artifact\"; filename=\"a.zip\"")
                                 + "\r\n\r\n");
            break;
        }
        }
    }

    static void send(const Connection &connection, const std::string &bytes)
    {
        [[maybe_unused]] const ssize_t sent = ::send(connection.socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    void run()
    {
        const std::string bodyPiece(64 * 1024, 'a');
        auto nextTrickle = Clock::now();
        std::vector<pollfd> polled(m_connections.size());
        char sink[16 * 1024];
        while (!m_stop) {
            for (std::size_t i = 0; i < m_connections.size(); ++i) {
                polled[i] = {m_connections[i].socket, short(m_connections[i].closed == Clock::time_point{} ? POLLIN : 0),
                             0};
            }
            ::poll(polled.data(), polled.size(), 20);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < m_connections.size(); ++i) {
                Connection &connection = m_connections[i];
                if (connection.closed != Clock::time_point{}) {
                    if (now - connection.closed >= milliseconds(1000)) {
                        ::close(connection.socket);
                        open(connection);
                        ++m_reopened;
                    }
                    continue;
                }
                if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    const ssize_t received = ::recv(connection.socket, sink, sizeof sink, 0);
                    if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        connection.closed = now;
                        continue;
                    }
                }
                while (connection.upfront > 0) {
                    const ssize_t sent = ::send(connection.socket, bodyPiece.data(),
                                                std::min(connection.upfront, bodyPiece.size()), MSG_NOSIGNAL);
                    if (sent <= 0) {
                        break;
                    }
                    connection.upfront -= std::size_t(sent);
                }
            }
            if (now >= nextTrickle) {
                nextTrickle += milliseconds(200);
                for (Connection &connection : m_connections) {
                    if (connection.closed != Clock::time_point{}) {
                        continue;
                    }
                    if (connection.kind == Kind::SlowHeader) {
                        send(connection, "a");
                    } else if (connection.kind != Kind::Idle && connection.upfront == 0) {
                        send(connection, bodyPiece.substr(0, kBodyPiece));
                    }
                }
            }
        }
    }

    int m_port;
    CrowdAccounts m_accounts;
    std::size_t m_upfront;
    std::vector<Connection> m_connections;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_reopened = 0;
    std::thread m_thread;
};

struct Probes {
    std::vector<double> ms;
    int unanswered = 0;
};

// A normal user's requests, each on a connection of its own, `gap` apart.
Probes probe(int port, const std::string &token, milliseconds gap)
{
    Probes probes;
    const httplib::Headers headers{{"Authorization", "Bearer " + token}};
    for (int i = 0; i < kProbes; ++i) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(std::chrono::seconds(10));
        client.set_read_timeout(std::chrono::seconds(10));
        const auto started = Clock::now();
        const httplib::Result answer =
            i % 2 == 0 ? client.Get("/api/account/profile", headers)
                       : client.Post("/api/artifacts/delete", headers, R"({"artifact_id": "student_kp:1:1:x"})",
                                     "application/json");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (!answer || answer->status == 429 || answer->status >= 500) {
            ++probes.unanswered;
        }
        probes.ms.push_back(ms);
        std::this_thread::sleep_for(gap);
    }
    std::sort(probes.ms.begin(), probes.ms.end());
    return probes;
}

TEST(ServerSlowClientsBenchmark, AUserIsAnsweredWhileSixteenAddressesHoldSlowConnections)
{
    test::TestServer server(test::TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.workerThreads = kWorkers;
        options.maxConnectionsPerPeer = kPerAddress;
    }});
    const auto user = server.seedAccount(QStringLiteral("user"), server::Role::Student);
    const auto attacker = server.seedAccount(QStringLiteral("crowd"), server::Role::Student);
    const auto attackingTeacher = server.seedAccount(QStringLiteral("crowd_teacher"), server::Role::Teacher);
    const qint64 course = server.seedCourse(attackingTeacher.userId, {.subject = QStringLiteral("Algebra")});
    const test::HttpAnswer slot = server.post(test::idPath("/api/teacher/courses/", course, "/bundles"), Json::object(),
                                              attackingTeacher.accessToken);
    ASSERT_EQ(slot.status, 200) << slot.body;
    const CrowdAccounts crowdAccounts{
        attacker.accessToken.toStdString(), attackingTeacher.accessToken.toStdString(),
        test::idPath("/api/bundles/upload?course_name=Algebra&bundle_id=", slot.json.at("bundle_id").get<qint64>())};

    const Probes baseline = probe(server.port(), user.accessToken.toStdString(), milliseconds(20));
    std::cout << "unloaded: median " << test::benchmarkMedian(baseline.ms) << " ms, worst " << baseline.ms.back()
              << " ms\n";

    struct RoundKinds {
        const char *name;
        std::vector<Kind> kinds;
        std::size_t upfront = 0;
    };
    const std::vector<RoundKinds> rounds = {
        {"idle", {Kind::Idle}},
        {"slow_header", {Kind::SlowHeader}},
        {"slow_body", {Kind::SlowBody}},
        {"large_body", {Kind::SlowBody}, 512 * 1024},
        {"mixed", {Kind::Idle, Kind::SlowHeader, Kind::SlowBody}},
        {"hex_chunk_size", {Kind::HexChunkSize}},
        {"unframed_body", {Kind::Unframed}},
        {"other_coding", {Kind::OtherCoding}},
        {"slow_upload", {Kind::SlowUpload}},
    };
    for (const auto &[name, kinds, upfront] : rounds) {
        const double memoryBefore = residentMiB();
        Probes loaded;
        double memoryPeak = memoryBefore;
        int reopened = 0;
        {
            SlowCrowd crowd(server.port(), crowdAccounts, kinds, upfront);
            // Long enough for every slow body to pass its grace and for idle
            // connections to meet their keep-alive limit.
            std::this_thread::sleep_for(milliseconds(6000));
            memoryPeak = std::max(memoryPeak, residentMiB());
            loaded = probe(server.port(), user.accessToken.toStdString(), milliseconds(100));
            memoryPeak = std::max(memoryPeak, residentMiB());
            reopened = crowd.reopened();
        }
        const double worst = loaded.ms.back();
        std::cout << name << ": median " << test::benchmarkMedian(loaded.ms) << " ms, worst " << worst << " ms ("
                  << worst / std::max(baseline.ms.back(), 0.001) << "x the unloaded worst), " << loaded.unanswered
                  << " refused or unanswered; memory " << memoryBefore << " -> " << memoryPeak
                  << " MiB; slow connections reopened " << reopened << "\n";
        EXPECT_EQ(loaded.unanswered, 0) << name;
        test::reportBenchmarkRatio((std::string("server_slow_clients_") + name).c_str(), worst / kGoalMs, 1.0);
        test::reportBenchmarkRatio((std::string("server_slow_clients_memory_") + name).c_str(),
                                   (memoryPeak - memoryBefore) / kMemoryGoalMiB, 1.0);
        // The server lets go of the crowd's connections (some linger for a
        // second after their answer) before the next round.
        std::this_thread::sleep_for(milliseconds(2000));
    }
}

} // namespace
