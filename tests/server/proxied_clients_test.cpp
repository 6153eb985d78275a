// Clients the limits count one by one: behind a chain of the school's
// proxies, in whichever spelling a proxy writes their address, a whole
// class signing in from one address at the same instant, and many
// addresses guessing passwords at once.

#include "sign_in_client.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvida {
namespace {

using server::Role;
using test::AppSignIn;
using test::SignIn;
using test::SignInAnswer;
using test::TestServer;

// A sign-in over a connection from `from` (a proxy, when it is named),
// with X-Forwarded-For when `forwardedFor` is given; the answer's status.
int signIn(int port, const char *from, const std::string &forwardedFor, const std::string &username,
           const std::string &password)
{
    return test::sendSignIn(port, {.username = username, .password = password, .from = from, .forwardedFor = forwardedFor})
        .status;
}

int wrongPassword(int port, const std::string &forwardedFor)
{
    return signIn(port, "127.0.0.2", forwardedFor, "nobody", "wrong");
}

// A signed-in request's status, waited for as long as the app waits for
// an answer.
int profileStatus(int port, const QString &token)
{
    test::RawClient client(port, "127.0.0.1", 90);
    client.send("GET /api/account/profile HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer "
                + token.toStdString() + "\r\n\r\n");
    const std::string answer = client.readToEnd();
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

// Addresses behind the school's proxy (127.0.0.2) signing in as fast as
// they can, each over a few connections and never waiting, until stopped
// or locked out (after which a guess would only wear out the machine's
// ports). By default each guesses a wrong password for an account of its
// own, so that only the address's budget fills.
class GuessFlood {
public:
    using Clock = std::chrono::steady_clock;
    // The sign-in that address `g` sends as its `i`-th over connection `c`.
    using SignInOf = std::function<SignIn(const std::string &address, int c, int i)>;

    // Addresses `network` followed by 1, 2, ... `addresses`.
    GuessFlood(int port, std::string network, int addresses, int connections, SignInOf signInOf = guess)
        : m_port(port), m_network(std::move(network)), m_signInOf(std::move(signInOf)),
          m_statuses(std::size_t(addresses))
    {
        for (int g = 0; g < addresses; ++g) {
            for (int c = 0; c < connections; ++c) {
                m_threads.emplace_back([this, g, c] { flood(g, c); });
            }
        }
    }
    ~GuessFlood() { stop(); }
    GuessFlood(const GuessFlood &) = delete;
    GuessFlood &operator=(const GuessFlood &) = delete;

    static SignIn guess(const std::string &address, int c, int i)
    {
        return {.username = "guess " + address + " " + std::to_string(c) + " " + std::to_string(i),
                .password = "wrong",
                .from = "127.0.0.2",
                .forwardedFor = address};
    }
    std::string address(int g) const { return m_network + std::to_string(g + 1); }
    // Whether every address had an answer of `status` within `timeoutMs`.
    bool waitUntilEachHad(int status, int timeoutMs)
    {
        return test::waitUntil(
            [&] {
                const std::lock_guard lock(m_mutex);
                return std::all_of(m_statuses.begin(), m_statuses.end(),
                                   [&](const std::map<int, int> &statuses) { return statuses.count(status) > 0; });
            },
            timeoutMs);
    }
    // The sign-ins checked (answered 401 or 200) that were sent after `sent`
    // and answered before `answered`: those that overtook a request.
    int checkedBetween(Clock::time_point sent, Clock::time_point answered) const
    {
        const std::lock_guard lock(m_mutex);
        return int(std::count_if(m_checked.begin(), m_checked.end(),
                                 [&](const auto &signIn) { return signIn.first > sent && signIn.second < answered; }));
    }
    // How many answers of `status` the addresses had together.
    int answered(int status) const
    {
        const std::lock_guard lock(m_mutex);
        int count = 0;
        for (const std::map<int, int> &statuses : m_statuses) {
            count += statuses.count(status) ? statuses.at(status) : 0;
        }
        return count;
    }
    void stop()
    {
        m_stop = true;
        for (std::thread &thread : m_threads) {
            thread.join();
        }
        m_threads.clear();
    }
    // Once stopped: every address had no more than `limit` wrong passwords
    // checked and is locked out, every guess had an answer, and a busy one
    // said when to come back.
    void expectEachLockedOut(int limit) const
    {
        for (std::size_t g = 0; g < m_statuses.size(); ++g) {
            const std::string guesser = address(int(g));
            const std::map<int, int> &statuses = m_statuses[g];
            EXPECT_LE(statuses.count(401) ? statuses.at(401) : 0, limit) << guesser;
            for (const auto &[status, count] : statuses) {
                EXPECT_TRUE(status == 401 || status == 429 || status == 503) << guesser << ": " << status;
            }
            const SignInAnswer last = test::sendSignIn(
                m_port, {.username = "one more", .password = "wrong", .from = "127.0.0.2", .forwardedFor = guesser});
            EXPECT_EQ(last.status, 429) << guesser;
            EXPECT_GT(last.retryAfter, 60) << guesser;
        }
        EXPECT_EQ(m_unpaced, 0) << "busy answers without a Retry-After";
    }

private:
    void flood(int g, int c)
    {
        const std::string from = address(g);
        for (int i = 0; !m_stop; ++i) {
            const Clock::time_point sent = Clock::now();
            const SignInAnswer answer = test::sendSignIn(m_port, m_signInOf(from, c, i));
            const Clock::time_point answered = Clock::now();
            const std::lock_guard lock(m_mutex);
            ++m_statuses[std::size_t(g)][answer.status];
            if (answer.status == 401 || answer.status == 200) {
                m_checked.emplace_back(sent, answered);
            }
            if ((answer.status == 429 || answer.status == 503) && answer.retryAfter <= 0) {
                ++m_unpaced;
            }
            if (answer.status == 429) {
                return;
            }
        }
    }

    int m_port;
    std::string m_network;
    SignInOf m_signInOf;
    std::atomic<bool> m_stop = false;
    mutable std::mutex m_mutex;
    std::vector<std::map<int, int>> m_statuses;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> m_checked; // sent, answered
    int m_unpaced = 0;
    std::vector<std::thread> m_threads;
};

// A sign-in of the class and when it was sent and answered.
struct Timed {
    AppSignIn signIn;
    GuessFlood::Clock::time_point sent;
    GuessFlood::Clock::time_point answered;
};

std::vector<Timed> signInAtOneInstant(int port, const std::vector<SignIn> &signIns)
{
    return test::atOneInstant<Timed>(int(signIns.size()), [&](int i) {
        Timed timed;
        timed.sent = GuessFlood::Clock::now();
        timed.signIn = test::signInAsTheApp(port, signIns[std::size_t(i)]);
        timed.answered = GuessFlood::Clock::now();
        return timed;
    });
}

// The checks of `flood` that overtook a sign-in of `timed`, all together.
int overtaken(const GuessFlood &flood, const std::vector<Timed> &timed)
{
    int count = 0;
    for (const Timed &signIn : timed) {
        count += flood.checkedBetween(signIn.sent, signIn.answered);
    }
    return count;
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

// Addresses of one IPv6 network (/64) are one client for the limits: its
// hosts may take any of them. Another network is another client.
TEST(ProxiedClients, AddressesOfOneIpv6NetworkShareABudget)
{
    TestServer server(TestServer::Options{.configure = [](server::ServerOptions &options) {
        options.trustedProxies = {"127.0.0.2"};
        options.maxSignInFailuresPerAddress = 3;
    }});
    for (const char *address : {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", "[2001:db8:1:2:a::b]:443"}) {
        EXPECT_EQ(wrongPassword(server.port(), address), 401) << address;
    }
    EXPECT_EQ(wrongPassword(server.port(), "2001:db8:1:2::99"), 429);
    EXPECT_EQ(wrongPassword(server.port(), "2001:db8:1:3::1"), 401);
    EXPECT_EQ(wrongPassword(server.port(), "2001:db8:1:2::1"), 429);
    // The log still names each address as it was.
    EXPECT_EQ(server.logLines().filter(QStringLiteral("locked out sign-ins from 2001:db8:1:2::99 ")).size(), 1);
}

// A class of sixty signs in at the start of a lesson, all from the
// school's one address and on devices the server has not seen: the
// password checks queue, and every student is signed in, the way the app
// does it (a busy answer is waited out), however slow the machine.
TEST(ProxiedClients, AClassSigningInAtOneInstantIsSignedInWhole)
{
    // Hashing slow enough that the sign-ins pile up.
    TestServer server(TestServer::Options{.passwordIterations = 100000});
    constexpr int kClass = 60;
    for (int i = 0; i < kClass; ++i) {
        server.seedAccount(QStringLiteral("s%1").arg(i), Role::Student, QStringLiteral("password %1").arg(i));
    }
    const std::vector<AppSignIn> signIns = test::atOneInstant<AppSignIn>(kClass, [&](int i) {
        return test::signInAsTheApp(server.port(), {.username = "s" + std::to_string(i),
                                                    .password = "password " + std::to_string(i),
                                                    .from = "127.0.4.1"});
    });
    for (int i = 0; i < kClass; ++i) {
        const AppSignIn &signIn = signIns[std::size_t(i)];
        EXPECT_EQ(signIn.last.status, 200) << "s" << i << " after " << signIn.refusals.size() << " refusals";
        for (const SignInAnswer &refusal : signIn.refusals) {
            EXPECT_EQ(refusal.status, 503) << "s" << i;
        }
    }
}

// Two classes on devices they signed in from before, all at one instant:
// the checks drain in seconds, far within the queue's time, so nobody is
// turned away.
TEST(ProxiedClients, TwoClassesOnKnownDevicesAtOneInstantAreNotRefused)
{
    TestServer server(TestServer::Options{.passwordIterations = 20000});
    constexpr int kStudents = 120;
    const auto student = [](int i) {
        const std::string n = std::to_string(i);
        return SignIn{.username = "s" + n, .password = "password " + n, .deviceKey = "device " + n, .from = "127.0.4.2"};
    };
    for (int i = 0; i < kStudents; ++i) {
        server.seedAccount(QStringLiteral("s%1").arg(i), Role::Student, QStringLiteral("password %1").arg(i));
        ASSERT_EQ(test::sendSignIn(server.port(), student(i)).status, 200) << i;
    }
    const std::vector<SignInAnswer> answers =
        test::atOneInstant<SignInAnswer>(kStudents, [&](int i) { return test::sendSignIn(server.port(), student(i)); });
    std::map<int, int> counts;
    for (const SignInAnswer &answer : answers) {
        ++counts[answer.status];
    }
    EXPECT_EQ(counts, (std::map<int, int>{{200, kStudents}}));
}

// Sixty addresses behind the school's proxy guess passwords as fast as
// they can, each over four connections, never waiting. Meanwhile a right
// password from another address is signed in at once and students who
// sign in as the app does get in within its bound; signed-in requests go
// on; and every guessing address ends up locked out, having had no more
// wrong passwords checked than its limit.
TEST(ProxiedClients, AFloodOfGuessesFromManyAddressesKeepsNobodyElseOut)
{
    // Few workers, so that the guesses fill the password checks' queue.
    constexpr int kLimit = 20;
    TestServer server(TestServer::Options{.passwordIterations = 50000, .configure = [](server::ServerOptions &options) {
                                              options.trustedProxies = {"127.0.0.2"};
                                              options.workerThreads = 16;
                                              options.maxSignInFailuresPerAddress = kLimit;
                                          }});
    const test::SeededAccount ada =
        server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("ada's password"));
    constexpr int kStudents = 5;
    for (int i = 0; i < kStudents; ++i) {
        server.seedAccount(QStringLiteral("s%1").arg(i), Role::Student, QStringLiteral("password %1").arg(i));
    }

    GuessFlood flood(server.port(), "10.1.0.", 60, 4);
    // Until an address has failures its guesses look like anyone's sign-ins
    // and share their turns: a loaded machine may take longer over one turn
    // of sixty addresses than a caller may wait.
    ASSERT_TRUE(flood.waitUntilEachHad(401, 60000));

    const auto started = std::chrono::steady_clock::now();
    const SignInAnswer right = test::sendSignIn(
        server.port(), {.username = "ada", .password = "ada's password", .from = "127.0.0.2", .forwardedFor = "10.2.0.1"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(right.status, 200);
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(profileStatus(server.port(), ada.accessToken), 200);

    const std::vector<AppSignIn> students = test::atOneInstant<AppSignIn>(kStudents, [&](int i) {
        return test::signInAsTheApp(server.port(), {.username = "s" + std::to_string(i),
                                                    .password = "password " + std::to_string(i),
                                                    .from = "127.0.0.2",
                                                    .forwardedFor = "10.3.0." + std::to_string(i + 1)});
    });
    for (int i = 0; i < kStudents; ++i) {
        EXPECT_EQ(students[std::size_t(i)].last.status, 200) << "s" << i;
    }
    EXPECT_EQ(profileStatus(server.port(), ada.accessToken), 200);

    // The guessers go on until each is locked out.
    EXPECT_TRUE(flood.waitUntilEachHad(429, 120000));
    flood.stop();
    flood.expectEachLockedOut(kLimit);
}

// Thirty addresses behind the school's proxy guess wrong passwords as fast
// as they can over two connections each, while a class of thirty behind
// the school's one address signs in, half on devices their accounts know
// and half on new ones. The class, a known device's sign-in from an address
// with failures and a right password from an address with none are
// checked before the guesses: hardly a guess sent after one of them is
// checked before it (where fair turns would check one of every guessing
// address before each student), none of them is turned away, and every
// guessing address still ends up locked out.
TEST(ProxiedClients, SignInsThatAreNoGuessesAreCheckedBeforeAFloodOfGuesses)
{
    constexpr int kLimit = 20;
    TestServer server(TestServer::Options{.passwordIterations = 50000, .configure = [](server::ServerOptions &options) {
                                              options.trustedProxies = {"127.0.0.2"};
                                              options.workerThreads = 16;
                                              options.maxSignInFailuresPerAddress = kLimit;
                                          }});
    constexpr int kClass = 30;
    const auto student = [](int i) {
        const std::string n = std::to_string(i);
        return SignIn{.username = "s" + n,
                      .password = "password " + n,
                      .deviceKey = i % 2 == 0 ? "device " + n : std::string(),
                      .from = "127.0.0.2",
                      .forwardedFor = "10.3.0.1"};
    };
    for (int i = 0; i < kClass; ++i) {
        server.seedAccount(QStringLiteral("s%1").arg(i), Role::Student, QStringLiteral("password %1").arg(i));
        if (i % 2 == 0) {
            ASSERT_EQ(test::sendSignIn(server.port(), student(i)).status, 200) << i;
        }
    }
    const test::SeededAccount ada =
        server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("ada's password"));
    server.seedAccount(QStringLiteral("bea"), Role::Student, QStringLiteral("bea's password"));
    // Ada signs in from home on her laptop, and then someone at home gets
    // passwords wrong.
    const SignIn adaAtHome{.username = "ada", .password = "ada's password", .deviceKey = "ada's laptop",
                           .from = "127.0.0.2", .forwardedFor = "10.4.0.1"};
    ASSERT_EQ(test::sendSignIn(server.port(), adaAtHome).status, 200);
    for (const char *name : {"nobody", "no one"}) {
        ASSERT_EQ(signIn(server.port(), "127.0.0.2", adaAtHome.forwardedFor, name, "wrong"), 401);
    }
    GuessFlood flood(server.port(), "10.1.0.", 30, 2);
    // Every guessing address has failures: its guesses are checked last from now on.
    ASSERT_TRUE(flood.waitUntilEachHad(401, 60000));

    const SignIn beaElsewhere{
        .username = "bea", .password = "bea's password", .from = "127.0.0.2", .forwardedFor = "10.2.0.1"};
    std::vector<SignIn> sent;
    for (int i = 0; i < kClass; ++i) {
        sent.push_back(student(i));
    }
    sent.push_back(adaAtHome);
    sent.push_back(beaElsewhere);
    const std::vector<Timed> signIns = signInAtOneInstant(server.port(), sent);
    for (int i = 0; i < kClass + 2; ++i) {
        const AppSignIn &signIn = signIns[std::size_t(i)].signIn;
        EXPECT_EQ(signIn.last.status, 200) << i;
        EXPECT_TRUE(signIn.refusals.empty()) << i << ": " << signIn.refusals.size() << " refusals";
    }
    // Guesses sent as the sign-ins were may reach the queue first, and be
    // checked while it holds none of them.
    EXPECT_LE(overtaken(flood, signIns), kClass);
    EXPECT_EQ(profileStatus(server.port(), ada.accessToken), 200);

    EXPECT_TRUE(flood.waitUntilEachHad(429, 120000));
    flood.stop();
    flood.expectEachLockedOut(kLimit);
}

// Sixty addresses start a flood of wrong passwords together, two
// connections each, and a class of thirty behind the school's one address
// signs in as the app does at the same moment: on devices their accounts
// know, or on new ones after one of them mistyped a password at the school
// a while before. Known devices are checked before any guess. Every student
// gets in and nobody is told to wait minutes: the school's one typo, and the
// sign-ins the server was too busy to check, bring it no nearer a lock-out.
// Every flooding address is still locked out once its checked guesses reach
// the limit, and not before.
TEST(ProxiedClients, AClassGetsInDuringAFloodWhoseFirstGuessesArriveTogether)
{
    struct Case {
        const char *name;
        bool knownDevices;
    };
    for (const Case &c : {Case{"new devices after a typo", false}, Case{"known devices", true}}) {
        constexpr int kLimit = 20;
        TestServer server(TestServer::Options{.passwordIterations = 50000,
                                              .configure = [](server::ServerOptions &options) {
                                                  options.trustedProxies = {"127.0.0.2"};
                                                  options.workerThreads = 16;
                                                  options.maxSignInFailuresPerAddress = kLimit;
                                              }});
        constexpr int kClass = 30;
        std::vector<SignIn> students;
        for (int i = 0; i < kClass; ++i) {
            const std::string n = std::to_string(i);
            server.seedAccount(QStringLiteral("s%1").arg(i), Role::Student, QStringLiteral("password %1").arg(i));
            students.push_back({.username = "s" + n,
                                .password = "password " + n,
                                .deviceKey = c.knownDevices ? "device " + n : std::string(),
                                .from = "127.0.0.2",
                                .forwardedFor = "10.3.0.1"});
            if (c.knownDevices) {
                ASSERT_EQ(test::sendSignIn(server.port(), students.back()).status, 200) << c.name << ": " << i;
            }
        }
        if (!c.knownDevices) {
            ASSERT_EQ(signIn(server.port(), "127.0.0.2", "10.3.0.1", "s0", "mistyped"), 401) << c.name;
        }

        GuessFlood flood(server.port(), "10.1.0.", 60, 2);
        const std::vector<Timed> signIns = signInAtOneInstant(server.port(), students);
        for (int i = 0; i < kClass; ++i) {
            const AppSignIn &signIn = signIns[std::size_t(i)].signIn;
            EXPECT_EQ(signIn.last.status, 200) << c.name << ": s" << i;
            for (const SignInAnswer &refusal : signIn.refusals) {
                EXPECT_EQ(refusal.status, 503) << c.name << ": s" << i;
                EXPECT_LE(refusal.retryAfter, 20) << c.name << ": s" << i;
            }
            if (c.knownDevices) {
                EXPECT_TRUE(signIn.refusals.empty()) << c.name << ": s" << i;
            }
        }
        if (c.knownDevices) {
            // Guesses sent as the sign-ins were may reach the queue first,
            // and be checked while it holds none of them.
            EXPECT_LE(overtaken(flood, signIns), kClass) << c.name;
        }
        EXPECT_TRUE(flood.waitUntilEachHad(429, 120000)) << c.name;
        flood.stop();
        flood.expectEachLockedOut(kLimit);
    }
}

// Someone signs in to their own account with its right password, on its
// own known device, from forty addresses as fast as they can, while a class
// on known devices signs in. Past a person's pace those sign-ins are checked
// after everyone else's: the class gets in at once, as if they were not
// there. None of them is ever locked out, and the account's owner signs in
// on another device.
TEST(ProxiedClients, OneAccountsRightPasswordsFromManyAddressesWaitBehindOthersPastAPersonsPace)
{
    TestServer server(TestServer::Options{.passwordIterations = 50000, .configure = [](server::ServerOptions &options) {
                                              options.trustedProxies = {"127.0.0.2"};
                                              options.workerThreads = 16;
                                          }});
    const auto ada = [](const std::string &device, const std::string &address) {
        return SignIn{.username = "ada", .password = "ada's password", .deviceKey = device, .from = "127.0.0.2",
                      .forwardedFor = address};
    };
    server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("ada's password"));
    for (const char *device : {"ada's laptop", "ada's phone"}) {
        ASSERT_EQ(test::sendSignIn(server.port(), ada(device, "10.4.0.1")).status, 200) << device;
    }
    constexpr int kClass = 30;
    std::vector<SignIn> students;
    for (int i = 0; i < kClass; ++i) {
        const std::string n = std::to_string(i);
        server.seedAccount(QStringLiteral("s%1").arg(i), Role::Student, QStringLiteral("password %1").arg(i));
        students.push_back({.username = "s" + n, .password = "password " + n, .deviceKey = "device " + n,
                            .from = "127.0.0.2", .forwardedFor = "10.3.0.1"});
        ASSERT_EQ(test::sendSignIn(server.port(), students.back()).status, 200) << i;
    }

    GuessFlood flood(server.port(), "10.1.0.", 40, 1,
                     [&](const std::string &address, int, int) { return ada("ada's laptop", address); });
    // The account's pace is spent (six a minute), and more than that.
    ASSERT_TRUE(test::waitUntil([&] { return flood.answered(200) > 12; }, 60000));
    const std::vector<Timed> signIns = signInAtOneInstant(server.port(), students);
    for (int i = 0; i < kClass; ++i) {
        const AppSignIn &signIn = signIns[std::size_t(i)].signIn;
        EXPECT_EQ(signIn.last.status, 200) << "s" << i;
        EXPECT_TRUE(signIn.refusals.empty()) << "s" << i << ": " << signIn.refusals.size() << " refusals";
    }
    EXPECT_LE(overtaken(flood, signIns), kClass);
    const AppSignIn phone = test::signInAsTheApp(server.port(), ada("ada's phone", "10.4.0.1"));
    EXPECT_EQ(phone.last.status, 200);
    flood.stop();
    EXPECT_EQ(flood.answered(429), 0);
    EXPECT_EQ(flood.answered(401), 0);
}

} // namespace
} // namespace corvida
