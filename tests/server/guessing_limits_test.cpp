// Limits on guessing passwords and recovery codes, and on registrations,
// against the real server: exact under concurrency, and never a way for
// others to keep the rightful user out.

#include "raw_client.h"
#include "sign_in_client.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <thread>
#include <vector>

namespace corvida {
namespace {

using server::Role;
using test::HttpAnswer;
using test::RawClient;
using test::TestServer;

// A JSON POST from another local address (127.x.y.z): a peer of its own.
HttpAnswer postFrom(const TestServer &server, const char *address, const std::string &path, const Json &body)
{
    RawClient client(server.port(), address);
    const std::string text = body.dump();
    client.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                + "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
    const std::string received = client.readToEnd();
    HttpAnswer answer;
    if (received.rfind("HTTP/1.1 ", 0) != 0) {
        return answer;
    }
    answer.status = std::stoi(received.substr(9, 3));
    const std::size_t headersEnd = received.find("\r\n\r\n");
    const std::string headers = received.substr(0, headersEnd);
    static const QRegularExpression retryAfter(QStringLiteral("\r\nRetry-After: *(\\d+)"),
                                               QRegularExpression::CaseInsensitiveOption);
    answer.retryAfter = retryAfter.match(QString::fromStdString(headers)).captured(1).toStdString();
    answer.body = headersEnd == std::string::npos ? std::string() : received.substr(headersEnd + 4);
    answer.json = Json::parse(answer.body, nullptr, false);
    return answer;
}

Json adaSignIn(const char *password, const char *deviceKey = nullptr)
{
    Json body{{"username", "ada"}, {"password", password}};
    if (deviceKey) {
        body["device_key"] = deviceKey;
    }
    return body;
}

// Answers by status.
std::map<int, int> countStatuses(const std::vector<int> &statuses)
{
    std::map<int, int> counts;
    for (const int status : statuses) {
        ++counts[status];
    }
    return counts;
}

TEST(GuessingLimits, ConcurrentWrongPasswordsAreCheckedNoMoreThanTheLimit)
{
    // Hashing slow enough that the guesses overlap.
    TestServer server(TestServer::Options{.passwordIterations = 20000});
    server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("right password"));
    constexpr int kGuesses = 40;
    // Each guess waits out a busy answer, as the app would: a guess that
    // found the budget full of guesses still being checked learns its
    // verdict once they are.
    const std::vector<test::AppSignIn> guesses = test::atOneInstant<test::AppSignIn>(kGuesses, [&](int) {
        return test::signInAsTheApp(server.port(), {.username = "ada", .password = "wrong"});
    });
    std::vector<int> statuses;
    for (const test::AppSignIn &guess : guesses) {
        statuses.push_back(guess.last.status);
        if (guess.last.status == 429) {
            EXPECT_EQ(guess.last.retryAfter, 15 * 60);
        }
    }
    EXPECT_EQ(countStatuses(statuses), (std::map<int, int>{{401, 10}, {429, kGuesses - 10}}));
}

// Mistyped sign-ins that leave the school's address room in its budget lock
// nobody out, however many students sign in at one instant on devices the
// server has not seen: a budget full only of checks under way is no
// verdict. The students sign in as the app does; a busy answer asks for a
// short wait, never for minutes.
TEST(GuessingLimits, MistypedSignInsBelowTheLimitLockNobodyOut)
{
    struct Case {
        const char *name;
        int earlierFailures; // wrong passwords from the address before the class
        int students;        // signing in at one instant
        int mistyping;       // of them, with a wrong password
    };
    const std::vector<Case> cases = {
        {"30 failures, then a class of 60", 30, 60, 0},
        {"40 failures, then a class of 60", 40, 60, 0},
        {"a class of 120, 45 of them mistyping", 0, 120, 45},
    };
    for (const Case &c : cases) {
        // Hashing slow enough that the sign-ins overlap.
        TestServer server(TestServer::Options{.passwordIterations = 20000});
        for (int i = 0; i < c.students; ++i) {
            server.seedAccount(QStringLiteral("s%1").arg(i), Role::Student, QStringLiteral("password %1").arg(i));
        }
        for (int i = 0; i < c.earlierFailures; ++i) {
            ASSERT_EQ(postFrom(server, "127.0.6.1", "/api/auth/login",
                               {{"username", "nobody" + std::to_string(i)}, {"password", "wrong"}})
                          .status,
                      401)
                << c.name;
        }
        const std::vector<test::AppSignIn> signIns = test::atOneInstant<test::AppSignIn>(c.students, [&](int i) {
            const std::string n = std::to_string(i);
            return test::signInAsTheApp(server.port(), {.username = "s" + n,
                                                        .password = i < c.mistyping ? "mistyped" : "password " + n,
                                                        .from = "127.0.6.1"});
        });
        for (int i = 0; i < c.students; ++i) {
            const test::AppSignIn &signIn = signIns[std::size_t(i)];
            EXPECT_EQ(signIn.last.status, i < c.mistyping ? 401 : 200) << c.name << ": s" << i;
            for (const test::SignInAnswer &refusal : signIn.refusals) {
                EXPECT_EQ(refusal.status, 503) << c.name << ": s" << i;
                EXPECT_LE(refusal.retryAfter, 20) << c.name << ": s" << i;
            }
        }
    }
}

TEST(GuessingLimits, WrongPasswordsFromElsewhereNeverLockOutAKnownDevice)
{
    TestServer server;
    server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("right password"));
    const auto login = [&](const char *address, const char *password, const char *deviceKey = nullptr) {
        return postFrom(server, address, "/api/auth/login", adaSignIn(password, deviceKey));
    };
    // Ada's laptop has signed in before.
    ASSERT_EQ(login("127.0.0.3", "right password", "ada-laptop").status, 200);

    // Ten wrong passwords from one address stop that address only.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(login("127.0.0.2", "wrong").status, 401) << i;
    }
    const HttpAnswer stopped = login("127.0.0.2", "right password");
    EXPECT_EQ(stopped.status, 429);
    EXPECT_EQ(stopped.retryAfter, std::to_string(15 * 60));
    EXPECT_EQ(login("127.0.0.3", "right password").status, 200);

    // Twenty from anywhere stop the account for new devices and addresses,
    // for up to an hour ...
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(login("127.0.0.4", "wrong").status, 401) << i;
    }
    for (const char *address : {"127.0.0.5", "127.0.0.3"}) {
        const HttpAnswer slowed = login(address, "right password", "a-new-device");
        EXPECT_EQ(slowed.status, 429) << address;
        EXPECT_EQ(slowed.retryAfter, std::to_string(60 * 60)) << address;
    }
    // ... but never the laptop, from any address, which keeps its own ten.
    EXPECT_EQ(login("127.0.0.5", "right password", "ada-laptop").status, 200);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(login("127.0.0.6", "wrong", "ada-laptop").status, 401) << i;
    }
    EXPECT_EQ(login("127.0.0.3", "right password", "ada-laptop").status, 429);

    // A device counts as known only for the account that signed in from it.
    server.seedAccount(QStringLiteral("bob"), Role::Student, QStringLiteral("bob's password"));
    EXPECT_EQ(postFrom(server, "127.0.0.5", "/api/auth/login",
                       {{"username", "bob"}, {"password", "bob's password"}, {"device_key", "ada-laptop"}})
                  .status,
              200);

    server.advanceClock(60 * 60);
    EXPECT_EQ(login("127.0.0.7", "right password").status, 200);
}

TEST(GuessingLimits, RegistrationsArePerAddressAndNeverKeepASignInWaiting)
{
    // Few workers and hashing slow enough that registrations pile up.
    TestServer server(TestServer::Options{.passwordIterations = 100000, .configure = [](server::ServerOptions &options) {
                                              options.workerThreads = 16;
                                              options.maxRegistrationsPerAddress = 3;
                                          }});
    const auto registration = [](const std::string &name) {
        return Json{{"username", name}, {"email", name + "@example.org"}, {"password", "a password"}};
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(postFrom(server, "127.0.1.1", "/api/auth/register-student", registration("s" + std::to_string(i)))
                      .status,
                  200);
    }
    const HttpAnswer refused = postFrom(server, "127.0.1.1", "/api/auth/register-student", registration("s4"));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.retryAfter, std::to_string(60 * 60));
    EXPECT_EQ(postFrom(server, "127.0.1.2", "/api/auth/register-student", registration("s5")).status, 200);

    // A flood from many addresses, each within its limit.
    server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("right password"));
    std::atomic<bool> stop = false;
    std::atomic<int> sent = 0;
    std::vector<std::thread> flood;
    for (int t = 0; t < 12; ++t) {
        flood.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const std::string address =
                    "127." + std::to_string(10 + t) + "." + std::to_string(i / 3 / 250) + "." + std::to_string(i / 3 % 250 + 1);
                postFrom(server, address.c_str(), "/api/auth/register-student",
                         registration("f" + std::to_string(t) + "_" + std::to_string(i)));
                ++sent;
            }
        });
    }
    ASSERT_TRUE(test::waitUntil([&] { return sent > 0; }, 10000));
    std::vector<int> signIns;
    for (int i = 0; i < 8; ++i) {
        signIns.push_back(server.post("/api/auth/login", adaSignIn("right password")).status);
    }
    stop = true;
    for (std::thread &thread : flood) {
        thread.join();
    }
    EXPECT_EQ(countStatuses(signIns), (std::map<int, int>{{200, 8}}));
}

TEST(GuessingLimits, ARegistrationTheServerWasTooBusyToHashCountsNothing)
{
    // Two callers may wait for registration hashing (16 workers), and the
    // hashing is slow enough that a burst finds them taken.
    TestServer server(TestServer::Options{.passwordIterations = 100000, .configure = [](server::ServerOptions &options) {
                                              options.workerThreads = 16;
                                              options.maxRegistrationsPerAddress = 6;
                                          }});
    const auto registerFromSchool = [&](const std::string &name) {
        return postFrom(server, "127.0.3.1", "/api/auth/register-student",
                        {{"username", name}, {"email", name + "@example.org"}, {"password", "a password"}})
            .status;
    };
    constexpr int kClass = 12;
    std::vector<int> burst(kClass);
    std::latch start(kClass);
    std::vector<std::thread> students;
    for (int i = 0; i < kClass; ++i) {
        students.emplace_back([&, i] {
            start.arrive_and_wait();
            burst[std::size_t(i)] = registerFromSchool("b" + std::to_string(i));
        });
    }
    for (std::thread &student : students) {
        student.join();
    }
    const std::map<int, int> counts = countStatuses(burst);
    ASSERT_GT(counts.count(503), 0u) << "no registration found the hashing busy";
    // Those told to try again can, until the address has made its six.
    int created = counts.count(200) ? counts.at(200) : 0;
    for (int i = 0; i < kClass && created < 6; ++i) {
        const int status = registerFromSchool("r" + std::to_string(i));
        ASSERT_EQ(status, 200) << "after " << created << " accounts";
        ++created;
    }
    EXPECT_EQ(registerFromSchool("one-too-many"), 429);
}

QString mailedCode(const QString &message)
{
    return QRegularExpression(QStringLiteral("code is (\\d{6})")).match(message).captured(1);
}

// The code of the one message in the outbox that `before` does not hold
// (messages of one second are in no particular order).
QString codeMailedSince(const TestServer &server, const QStringList &before)
{
    QStringList added;
    for (const QString &message : server.outboxMessages()) {
        if (!before.contains(message)) {
            added << message;
        }
    }
    return added.size() == 1 ? mailedCode(added.constFirst()) : QString();
}

TEST(GuessingLimits, RecoveryRequestsAreLimitedAndTheTryBudgetSpansNewCodes)
{
    TestServer server;
    server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("old password"),
                       QStringLiteral("ada@example.org"));
    const auto requestCode = [&] { return server.post("/api/auth/request-recovery", {{"email", "ada@example.org"}}); };
    const auto reset = [&](const QString &code) {
        return server.post("/api/auth/reset-password", {{"email", "ada@example.org"},
                                                        {"recovery_token", code.toStdString()},
                                                        {"new_password", "new password"}});
    };
    ASSERT_EQ(requestCode().status, 200);
    // Guessing: five wrong codes, spread over fresh codes, spend the budget.
    for (int i = 0; i < 5; ++i) {
        if (i == 2) {
            ASSERT_EQ(requestCode().status, 200);
        }
        EXPECT_EQ(reset(QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'))).status, 400);
    }
    ASSERT_EQ(requestCode().status, 200);
    const QString code = mailedCode(server.outboxMessages().constLast());
    ASSERT_EQ(code.size(), 6);
    EXPECT_EQ(reset(code).status, 400); // the right code, but no tries left
    // A fourth request within the hour is refused, with no message written.
    const HttpAnswer throttled = requestCode();
    EXPECT_EQ(throttled.status, 429);
    EXPECT_FALSE(throttled.retryAfter.empty());
    EXPECT_EQ(server.outboxMessages().size(), 3);
    // An hour on, a new code comes with a fresh budget.
    server.advanceClock(60 * 60 + 1);
    ASSERT_EQ(requestCode().status, 200);
    EXPECT_EQ(reset(mailedCode(server.outboxMessages().constLast())).status, 200);
}

TEST(GuessingLimits, OthersCanNeitherUseUpNorSpendTheRightfulUsersRecovery)
{
    TestServer server;
    server.seedAccount(QStringLiteral("ada"), Role::Student, QStringLiteral("old password"),
                       QStringLiteral("ada@example.org"));
    const auto requestCode = [&](const char *address) {
        return postFrom(server, address, "/api/auth/request-recovery", {{"email", "ada@example.org"}});
    };
    const auto reset = [&](const char *address, const QString &code, const char *password = "new password") {
        return postFrom(server, address, "/api/auth/reset-password",
                        {{"email", "ada@example.org"}, {"recovery_token", code.toStdString()}, {"new_password", password}});
    };
    const auto guessFrom = [&](const char *address) {
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(reset(address, QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'))).status, 400);
        }
    };
    // Someone uses up the requests of their address and guesses.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(requestCode("127.0.0.2").status, 200);
    }
    EXPECT_EQ(requestCode("127.0.0.2").status, 429);
    guessFrom("127.0.0.2");

    // Ada still gets a code ...
    QStringList sent = server.outboxMessages();
    ASSERT_EQ(requestCode("127.0.0.3").status, 200);
    const QString code = codeMailedSince(server, sent);
    ASSERT_EQ(code.size(), 6);
    // ... that later requests and guesses from elsewhere neither void nor spend,
    sent = server.outboxMessages();
    ASSERT_EQ(requestCode("127.0.0.4").status, 200);
    const QString other = codeMailedSince(server, sent);
    guessFrom("127.0.0.4");
    guessFrom("127.0.0.2");
    // that works only from where she asked for it,
    EXPECT_EQ(reset("127.0.0.5", code, "someone else's").status, 400);
    EXPECT_EQ(reset("127.0.0.3", code).status, 200);
    EXPECT_EQ(server.post("/api/auth/login", {{"username", "ada"}, {"password", "new password"}}).status, 200);
    // and that leaves no other code alive once used.
    EXPECT_EQ(reset("127.0.0.4", other, "someone else's").status, 400);
    EXPECT_EQ(server.post("/api/auth/login", {{"username", "ada"}, {"password", "new password"}}).status, 200);
}

} // namespace
} // namespace corvida
