// A class behind one school address: many devices share one address (a NAT
// or the school's proxy), send over a slow shared uplink, and must be told
// "busy, try again" in a way their client can read, never a broken
// connection.

#include "raw_client.h"
#include "tls_client.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <csignal>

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
    TestServer server(overTls());
    test::TlsRawClient client(server.port());
    ASSERT_TRUE(client.connected());
    const std::size_t declared = 1536 * 1024; // over the 1 MiB a JSON route takes: refused at once
    ASSERT_TRUE(client.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: "
                            + std::to_string(declared) + "\r\n\r\n"));
    // 32 KiB every 100 ms for 1.6 s, as a share of a school's uplink would carry it.
    for (int piece = 0; piece < 16; ++piece) {
        ASSERT_TRUE(client.send(std::string(32 * 1024, ' '))) << "piece " << piece;
        std::this_thread::sleep_for(milliseconds(100));
    }
    const std::string answer = client.readAnswer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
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

} // namespace
} // namespace corvida
