// Clients the limits count one by one: behind a chain of the school's
// proxies, in whichever spelling a proxy writes their address, and a whole
// class signing in from one address at the same instant.

#include "raw_client.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace corvida {
namespace {

using server::Role;
using test::TestServer;

// A sign-in over a connection from `from` (a proxy, when it is named),
// with X-Forwarded-For when `forwardedFor` is given; the answer's status.
int signIn(int port, const char *from, const std::string &forwardedFor, const std::string &username,
           const std::string &password)
{
    const std::string body = Json{{"username", username}, {"password", password}}.dump();
    test::RawClient client(port, from, 10);
    client.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                + (forwardedFor.empty() ? std::string() : "X-Forwarded-For: " + forwardedFor + "\r\n")
                + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                + body);
    const std::string answer = client.readToEnd();
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

int wrongPassword(int port, const std::string &forwardedFor)
{
    return signIn(port, "127.0.0.2", forwardedFor, "nobody", "wrong");
}

// Two proxies in a chain, both named: the outer one (127.0.0.2) reaches
// the server, the inner one (10.9.9.9) adds the student's address and the
// outer one its own. One student's wrong passwords lock out that student
// alone, whatever the student wrote into the header, and the log names
// the address each limit counted.
TEST(ProxiedClients, AChainOfNamedProxiesCountsEachClientOnItsOwn)
{
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.trustedProxies = {"127.0.0.2", "10.9.9.9"};
        options.maxSignInFailuresPerAddress = 3;
    }});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(wrongPassword(server.port(), "10.0.0.1, 10.9.9.9"), 401) << i;
    }
    EXPECT_EQ(wrongPassword(server.port(), "10.0.0.1, 10.9.9.9"), 429);
    // A student who writes another's address before their own is still themselves.
    EXPECT_EQ(wrongPassword(server.port(), "10.0.0.2, 10.0.0.1, 10.9.9.9"), 429);
    // The rest of the class signs in as before.
    server.seedAccount(QStringLiteral("bea"), Role::Student, QStringLiteral("bea's password"));
    EXPECT_EQ(wrongPassword(server.port(), "10.0.0.2, 10.9.9.9"), 401);
    EXPECT_EQ(signIn(server.port(), "127.0.0.2", "10.0.0.3, 10.9.9.9", "bea", "bea's password"), 200);

    const QStringList log = server.logLines();
    const auto logged = [&](const QString &text) { return log.filter(text).size(); };
    const std::string shown = log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(logged(QStringLiteral(" 10.0.0.1 POST /api/auth/login 401 ")), 3) << shown;
    EXPECT_EQ(logged(QStringLiteral(" 10.0.0.1 POST /api/auth/login 429 ")), 2) << shown;
    EXPECT_EQ(logged(QStringLiteral(" 10.0.0.3 POST /api/auth/login 200 ")), 1) << shown;
    EXPECT_EQ(logged(QStringLiteral("locked out sign-ins from 10.0.0.1 ")), 2) << shown;
    EXPECT_EQ(logged(QStringLiteral("locked out sign-ins from 10.0.0.2 ")), 0) << shown;
}

// One address in the spellings proxies write: each row's entries are one
// client, which the limits count once; the proxy itself is named in a
// spelling of its own.
TEST(ProxiedClients, EverySpellingOfAnAddressCountsAsOne)
{
    const std::vector<std::vector<std::string>> spellings = {
        {"2001:db8::1", "2001:DB8:0:0:0:0:0:1", "2001:0db8::0001", "[2001:db8::1]", "[2001:db8::1]:443"},
        {"6.6.6.6", "::ffff:6.6.6.6", "::FFFF:6.6.6.6", "[::ffff:6.6.6.6]:8080"},
        {"7.7.7.7", "7.7.7.7:1234", " 7.7.7.7 ", "[::ffff:7.7.7.7]"},
    };
    for (const std::vector<std::string> &row : spellings) {
        const int limit = int(row.size());
        TestServer server(TestServer::Options{.configure = [limit](server::ServerOptions &options) {
            options.trustedProxies = {"::ffff:127.0.0.2"};
            options.maxSignInFailuresPerAddress = limit;
        }});
        for (const std::string &spelling : row) {
            EXPECT_EQ(wrongPassword(server.port(), spelling), 401) << spelling;
        }
        for (const std::string &spelling : row) {
            EXPECT_EQ(wrongPassword(server.port(), spelling), 429) << spelling;
        }
        // Neither another client nor the proxy itself was counted.
        EXPECT_EQ(wrongPassword(server.port(), "10.0.0.9"), 401) << row.front();
        EXPECT_EQ(wrongPassword(server.port(), ""), 401) << row.front();
    }
}

// A class of sixty signs in at the start of a lesson, all from the
// school's one address and on devices the server has not seen: the
// password checks queue, and every student is signed in.
TEST(ProxiedClients, AClassSigningInAtOneInstantIsSignedInWhole)
{
    // Hashing slow enough that the sign-ins pile up.
    TestServer server(TestServer::Options{.passwordIterations = 100000});
    constexpr int kClass = 60;
    for (int i = 0; i < kClass; ++i) {
        server.seedAccount(QStringLiteral("s%1").arg(i), Role::Student, QStringLiteral("password %1").arg(i));
    }
    std::vector<int> statuses(kClass);
    std::latch start(kClass);
    std::vector<std::thread> students;
    for (int i = 0; i < kClass; ++i) {
        students.emplace_back([&, i] {
            start.arrive_and_wait();
            statuses[std::size_t(i)] = signIn(server.port(), "127.0.4.1", {}, "s" + std::to_string(i),
                                              "password " + std::to_string(i));
        });
    }
    for (std::thread &student : students) {
        student.join();
    }
    std::map<int, int> counts;
    for (const int status : statuses) {
        ++counts[status];
    }
    EXPECT_EQ(counts, (std::map<int, int>{{200, kClass}}));
}

} // namespace
} // namespace corvida
