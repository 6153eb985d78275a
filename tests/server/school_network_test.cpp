// A class behind one school address: many devices share one address (a NAT
// or the school's proxy), send over a slow shared uplink, and must be told
// "busy, try again" in a way their client can read, never a broken
// connection.

#include "raw_client.h"
#include "tls_client.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <vector>

#include <chrono>
#include <string>
#include <thread>

namespace corvida {
namespace {

using std::chrono::milliseconds;
using test::TestServer;

class SchoolNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        // In the test's own folder, which goes with the test.
        m_tls = test::selfSignedCertificate();
        ASSERT_TRUE(m_tls.error.isEmpty()) << m_tls.error.toStdString();
        // A write to a connection the server has reset must fail, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }

    TestServer::Options overTls(std::function<void(server::ServerOptions &)> more = {}) const
    {
        return {.configure = [tls = m_tls, more = std::move(more)](server::ServerOptions &options) {
            options.tlsCertFile = tls.certificate;
            options.tlsKeyFile = tls.key;
            if (more) {
                more(options);
            }
        }};
    }

private:
    test::TlsFiles m_tls;
};

// A client on a slow uplink is still sending its body when the server
// refuses it from the head; like most clients it reads the answer only once
// its body is out. The server reads and drops the rest meanwhile, so the
// answer is still there to read, well past the old one-second linger.
TEST_F(SchoolNetwork, ASlowSenderReadsTheRefusalGivenBeforeItsBody)
{
    // The server drops a refused body's rest only while its bytes keep
    // coming, with no pause of a second. A client that a loaded machine held
    // back that long did pause, and the server was right to stop reading:
    // such a run shows nothing, and the client tries again. A run without
    // such a pause is judged.
    // A handshake's time limits (the server's 10 s, the client's quiet)
    // guard here only against a hang, and a loaded machine spends seconds
    // on one: both are generous.
    const auto longestAllowedPause = milliseconds(750);
    TestServer server(overTls([](server::ServerOptions &options) { options.headerTimeout = std::chrono::seconds(60); }));
    for (int attempt = 1;; ++attempt) {
        test::TlsRawClient client(server.port(), 60);
        ASSERT_TRUE(client.connected());
        const std::size_t declared = 1536 * 1024; // over the 1 MiB a JSON route takes: refused at once
        ASSERT_TRUE(client.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: "
                                + std::to_string(declared) + "\r\n\r\n"));
        auto lastSent = std::chrono::steady_clock::now();
        auto longestPause = milliseconds(0);
        bool sent = true;
        // 32 KiB every 100 ms for 1.6 s, as a share of a school's uplink would carry it.
        for (int piece = 0; piece < 16 && sent; ++piece) {
            std::this_thread::sleep_for(milliseconds(100));
            longestPause = std::max(longestPause, std::chrono::duration_cast<milliseconds>(
                                                      std::chrono::steady_clock::now() - lastSent));
            sent = client.send(std::string(32 * 1024, ' '));
            lastSent = std::chrono::steady_clock::now();
        }
        if (longestPause > longestAllowedPause && attempt < 5) {
            continue;
        }
        ASSERT_LE(longestPause, longestAllowedPause) << "the client paused in every attempt";
        ASSERT_TRUE(sent) << "attempt " << attempt;
        const std::string answer = client.readAnswer();
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
        break;
    }
}

// An address over its connection cap is told so over TLS, as an answer its
// client can read (429 with Retry-After), never as plain text in place of
// a handshake, which a client reports as a broken or intercepted connection.
TEST_F(SchoolNetwork, AnAddressOverItsCapIsRefusedWithAnAnswerOverTls)
{
    TestServer server(overTls([](server::ServerOptions &options) { options.maxConnectionsPerPeer = 2; }));
    test::TlsRawClient first(server.port());
    test::TlsRawClient second(server.port());
    ASSERT_TRUE(first.connected() && second.connected());
    test::TlsRawClient third(server.port());
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.send("GET /api/subject-labels HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string refused = third.readAnswer();
    EXPECT_EQ(refused.rfind("HTTP/1.1 429", 0), 0u) << refused.substr(0, 200);
    EXPECT_NE(refused.find("Retry-After: "), std::string::npos) << refused;
    // The two admitted connections are served as before.
    ASSERT_TRUE(first.send("GET /api/subject-labels HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(first.readAnswer().rfind("HTTP/1.1 200", 0), 0u);
}

// An upload's head, with the first bytes of its multipart body.
std::string uploadHead(const test::SeededAccount &account, std::size_t length)
{
    return "POST /api/artifacts/upload-batch HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
           + account.accessToken.toStdString()
           + "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " + std::to_string(length)
           + "\r\n\r\n--b0undary\r\n";
}

// Four accounts trickle large uploads just above the minimum rate and so
// take every upload slot. Another student's batch of a few hundred KiB is
// still answered at once (it waits for its bytes in the connection park,
// not in a slot), and once the slots run short the trickled ones must keep
// up with a higher rate, so another large upload gets a slot soon after.
TEST_F(SchoolNetwork, TrickledUploadsShutNobodyOut)
{
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.workerThreads = 8;
        options.maxUploads = 4;
        options.maxUploadsPerAccount = 1;
        options.bodyGrace = milliseconds(300);
    }});
    std::vector<std::unique_ptr<test::RawClient>> trickling;
    for (int i = 0; i < 4; ++i) {
        const auto account = server.seedAccount(QStringLiteral("trickler%1").arg(i), server::Role::Student);
        trickling.push_back(std::make_unique<test::RawClient>(server.port(), "127.0.0.1", 10));
        ASSERT_TRUE(trickling.back()->send(uploadHead(account, 60 * 1024 * 1024)));
    }
    // 6 KiB/s each, above the 4 KiB/s minimum, for as long as the test runs.
    std::atomic<bool> done = false;
    std::thread trickle([&] {
        while (!done) {
            for (auto &client : trickling) {
                client->send(std::string(1200, 'x'));
            }
            std::this_thread::sleep_for(milliseconds(200));
        }
    });
    ASSERT_TRUE(server.waitForMoments(server::ServerMoment::UploadReadOnWorker, 4)); // all four hold their slots
    const auto answerTo = [&](const test::SeededAccount &account, std::size_t length) {
        test::RawClient client(server.port(), "127.0.0.1", 10);
        client.send(uploadHead(account, length) + std::string(length - 12, 'x'));
        return client.readToEnd();
    };
    const auto student = server.seedAccount(QStringLiteral("student"), server::Role::Student);
    // A malformed form, answered 400 by the route: what matters is that it runs.
    const std::string small = answerTo(student, 300 * 1024);
    EXPECT_EQ(small.rfind("HTTP/1.1 400", 0), 0u) << small.substr(0, 300);

    const auto teacher = server.seedAccount(QStringLiteral("other"), server::Role::Student);
    std::string large;
    for (int attempt = 0; attempt < 30; ++attempt) {
        large = answerTo(teacher, 6 * 1024 * 1024);
        if (large.rfind("HTTP/1.1 503", 0) != 0) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(large.rfind("HTTP/1.1 400", 0), 0u) << large.substr(0, 300);
    done = true;
    trickle.join();
}

// A sign-in with a wrong password, from `from`, with a forwarding header
// naming `forwardedFor`; its status.
int failedSignIn(int port, const char *from, const std::string &forwardedFor)
{
    const std::string body = R"({"username": "nobody", "password": "wrong"})";
    test::RawClient client(port, from, 5);
    client.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Forwarded-For: " + forwardedFor
                + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
                + "\r\n\r\n" + body);
    const std::string answer = client.readToEnd();
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// Behind the school's reverse proxy every connection has the proxy's
// address: the limits per address count the client the proxy forwarded,
// and the proxy's own connections have no cap. Anyone else's forwarding
// header is ignored, so no client escapes its limits by writing one.
TEST_F(SchoolNetwork, PerAddressLimitsCountTheClientANamedProxyForwarded)
{
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.trustedProxies = {"127.0.0.2"};
        options.maxConnectionsPerPeer = 2;
        options.maxSignInFailuresPerAddress = 2;
    }});
    // Through the proxy: each device has its own budget.
    EXPECT_EQ(failedSignIn(server.port(), "127.0.0.2", "10.0.0.1"), 401);
    EXPECT_EQ(failedSignIn(server.port(), "127.0.0.2", "192.0.2.7, 10.0.0.1"), 401);
    EXPECT_EQ(failedSignIn(server.port(), "127.0.0.2", "10.0.0.1"), 429);
    EXPECT_EQ(failedSignIn(server.port(), "127.0.0.2", "10.0.0.2"), 401);
    // Not from the proxy: the header is no one's word, the connection's address counts.
    EXPECT_EQ(failedSignIn(server.port(), "127.0.0.3", "10.0.0.3"), 401);
    EXPECT_EQ(failedSignIn(server.port(), "127.0.0.3", "10.0.0.4"), 401);
    EXPECT_EQ(failedSignIn(server.port(), "127.0.0.3", "10.0.0.5"), 429);

    // The proxy holds more connections than one address may.
    std::vector<std::unique_ptr<test::RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<test::RawClient>(server.port(), "127.0.0.2", 5));
    }
    test::RawClient proxied(server.port(), "127.0.0.2", 5);
    proxied.send("GET /api/subject-labels HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = proxied.readToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
}

// A refused connection leaves a line in the log, bounded: one per address
// and minute however many are refused.
TEST_F(SchoolNetwork, RefusedConnectionsAreLoggedOncePerAddressAndMinute)
{
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.maxConnectionsPerPeer = 1;
    }});
    test::RawClient holder(server.port(), "127.0.0.2", 5);
    ASSERT_TRUE(holder.connected());
    for (int i = 0; i < 5; ++i) {
        test::RawClient refused(server.port(), "127.0.0.2", 5);
        EXPECT_EQ(refused.readToEnd().rfind("HTTP/1.1 429", 0), 0u);
    }
    int lines = 0;
    for (const QString &line : server.logLines()) {
        if (line.contains(QStringLiteral("refused a connection from 127.0.0.2"))) {
            ++lines;
        }
    }
    EXPECT_EQ(lines, 1);
}

} // namespace
} // namespace corvida
