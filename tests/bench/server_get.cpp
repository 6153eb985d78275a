// An authenticated GET (the account profile) served by our server against a
// bare cpp-httplib server answering the same bytes, both in this process,
// built alike, with the same worker count and socket options:
// 1. 1, 8 and 32 keep-alive clients each send a fixed number of requests;
//    the ratio is our wall time over the bare server's (goal 2), the
//    median of eleven rounds' ratios, each round timing both back to back
//    (which goes first alternating).
// 2. The GET's p99 from one client while eight clients sign in over and over
//    (the real password hashing), over its p99 without them (goal 3).
#include "server/server.h"
#include "support/test_env.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

using namespace corvida;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kPath = "/api/account/profile";
// Per round, shared among the clients: enough for a round of the bare
// server to last a few hundred milliseconds even at 32 clients.
constexpr int kRequests = 24000;
constexpr int kRounds = 3;
// A round of GETs takes a fraction of a second, so one burst of load beside
// it moves its ratio: more rounds keep the median still.
constexpr int kGetRounds = 11;
constexpr int kSigningIn = 8;

const Json kDevice = {{"device_key", "bench-device"}, {"device_name", "Bench"}, {"platform", "linux"}};

struct Round {
    double seconds = 0;
    double p99Ms = 0;
};

// `clients` keep-alive connections, each sending its share of kRequests once
// all are connected; every answer must be a 200 with `body`.
Round runClients(int port, int clients, const httplib::Headers &headers, const std::string &body,
                 int requests = kRequests)
{
    std::latch connected(clients + 1);
    std::latch go(1);
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            const auto check = [&](const httplib::Result &result) {
                if (!result || result->status != 200 || result->body != body) {
                    ++wrong;
                }
            };
            check(client.Get(kPath, headers)); // opens the connection
            connected.count_down();
            go.wait();
            std::vector<double> &mine = latencies[std::size_t(c)];
            const int share = requests / clients;
            mine.reserve(std::size_t(share));
            for (int i = 0; i < share; ++i) {
                const auto started = Clock::now();
                check(client.Get(kPath, headers));
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            }
        });
    }
    connected.arrive_and_wait();
    const auto started = Clock::now();
    go.count_down();
    for (std::thread &thread : threads) {
        thread.join();
    }
    Round round;
    round.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto &mine : latencies) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    round.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    EXPECT_EQ(wrong.load(), 0) << "requests answered wrongly";
    return round;
}

// The bare server, with the listening queue ours widens (the library's
// backlog of 5 would drop the connections of a burst of clients).
class WideServer : public httplib::Server {
public:
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

class BareServer {
public:
    BareServer(std::string body, unsigned int workers) : m_body(std::move(body))
    {
        m_server.set_tcp_nodelay(true);
        m_server.new_task_queue = [workers]() { return new httplib::ThreadPool(workers); };
        m_server.Get(kPath, [this](const httplib::Request &, httplib::Response &response) {
            response.set_content(m_body, "application/json; charset=utf-8");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_server.widenBacklog();
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::yield();
        }
    }
    ~BareServer()
    {
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    std::string m_body;
    WideServer m_server;
    std::thread m_thread;
    int m_port = 0;
};

// Our server as it runs in production (system clock, full password
// iterations, a line logged per request), the log going to /dev/null.
struct OurServer {
    OurServer()
    {
        server::ServerOptions options;
        options.port = 0;
        options.dataDir = dataDir.path();
        // Every client here comes from one address; in use they come from many.
        options.maxConnectionsPerPeer = 256;
        options.logSink = [this](const QString &line) {
            const QByteArray utf8 = line.toUtf8();
            std::fprintf(log, "%s\n", utf8.constData());
            std::fflush(log);
        };
        workers = server::workerThreadCount(options);
        instance = std::make_unique<server::Server>(std::move(options));
        port = instance->start();
        httplib::Client client("127.0.0.1", port);
        Json account = kDevice;
        account["username"] = "reader";
        account["password"] = "correct horse battery";
        const auto registered = client.Post("/api/auth/register-student", account.dump(), "application/json");
        EXPECT_TRUE(registered && registered->status == 200);
        token = Json::parse(registered->body).at("access_token").get<std::string>();
        Json signer = kDevice;
        signer["username"] = "signer";
        signer["password"] = "another horse battery";
        const auto second = client.Post("/api/auth/register-student", signer.dump(), "application/json");
        EXPECT_TRUE(second && second->status == 200);
        signIn = signer.dump();
    }
    ~OurServer()
    {
        instance->stop();
        std::fclose(log);
    }

    QTemporaryDir dataDir;
    std::FILE *log = std::fopen("/dev/null", "w");
    unsigned int workers = 0;
    std::unique_ptr<server::Server> instance;
    int port = 0;
    std::string token;
    std::string signIn;
};

TEST(ServerGetBenchmark, AuthenticatedGetAgainstABareServerAndUnderSignIns)
{
    OurServer ours;
    const httplib::Headers headers{{"Authorization", "Bearer " + ours.token}};
    const auto profile = httplib::Client("127.0.0.1", ours.port).Get(kPath, headers);
    ASSERT_TRUE(profile && profile->status == 200);
    BareServer bare(profile->body, ours.workers);

    for (const int clients : {1, 8, 32}) {
        std::vector<double> ourSeconds, bareSeconds, ourP99, bareP99;
        for (int round = 0; round < kGetRounds; ++round) {
            // Each goes first in every other round: a load that rises or
            // falls through a round then favours neither.
            Round theirs, mine;
            if (round % 2 == 0) {
                theirs = runClients(bare.port(), clients, {}, profile->body);
                mine = runClients(ours.port, clients, headers, profile->body);
            } else {
                mine = runClients(ours.port, clients, headers, profile->body);
                theirs = runClients(bare.port(), clients, {}, profile->body);
            }
            bareSeconds.push_back(theirs.seconds);
            bareP99.push_back(theirs.p99Ms);
            ourSeconds.push_back(mine.seconds);
            ourP99.push_back(mine.p99Ms);
        }
        const double ratio = test::benchmarkMedianRatio(ourSeconds, bareSeconds);
        std::cout << clients << " client(s), round ratios";
        for (std::size_t round = 0; round < ourSeconds.size(); ++round) {
            std::cout << ' ' << ourSeconds[round] / bareSeconds[round];
        }
        std::cout << '\n' << clients << " client(s), " << kRequests << " GETs: ours " << test::benchmarkMedian(ourSeconds) * 1000
                  << " ms (p99 " << test::benchmarkMedian(ourP99) << " ms), bare " << test::benchmarkMedian(bareSeconds) * 1000 << " ms (p99 "
                  << test::benchmarkMedian(bareP99) << " ms)\n";
        const std::string name = "server_get_" + std::to_string(clients);
        test::reportBenchmarkRatio(name.c_str(), ratio, 2.0);
    }

    // One client's GETs alone, then with eight clients signing in throughout.
    constexpr int kProbes = 2000;
    std::vector<double> alone, during;
    int signIns = 0;
    for (int round = 0; round < kRounds; ++round) {
        alone.push_back(runClients(ours.port, 1, headers, profile->body, kProbes).p99Ms);
        std::atomic<bool> stop = false;
        std::atomic<int> done = 0;
        std::atomic<int> refused = 0;
        std::vector<std::thread> signers;
        for (int s = 0; s < kSigningIn; ++s) {
            signers.emplace_back([&] {
                httplib::Client client("127.0.0.1", ours.port);
                client.set_keep_alive(true);
                client.set_read_timeout(std::chrono::seconds(60));
                while (!stop) {
                    const auto answer = client.Post("/api/auth/login", ours.signIn, "application/json");
                    (answer && answer->status == 200 ? done : refused) += 1;
                }
            });
        }
        // Every signer's first hashing is under way once one has finished.
        while (done + refused == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        during.push_back(runClients(ours.port, 1, headers, profile->body, kProbes).p99Ms);
        stop = true;
        for (std::thread &signer : signers) {
            signer.join();
        }
        EXPECT_EQ(refused.load(), 0);
        signIns += done;
    }
    std::cout << "GET p99 alone " << test::benchmarkMedian(alone) << " ms, during " << kSigningIn << " signing in " << test::benchmarkMedian(during)
              << " ms (" << signIns << " sign-ins)\n";
    test::reportBenchmarkRatio("server_signin_p99", test::benchmarkMedian(during) / test::benchmarkMedian(alone), 3.0);
}

} // namespace
