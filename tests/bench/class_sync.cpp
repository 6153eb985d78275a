// Classes of students behind one school address whose apps start within 3 s
// of each other at the beginning of a lesson, against the real server over
// TLS with its default limits. Each app runs its start-up sync with the
// app's own client code, all on this one Qt thread: the account profile, the
// enrollments, then the session sync's automatic run (its artifact state
// reads and its upload batches of 16, three on their way at once, over the
// app's own connections; nine requests in all). Each student has 48 changed knowledge points to upload
// (three batches), an artifact of 4 to 40 KiB each (about 1 MiB a student,
// 60 MiB for a class of 60).
//
// The apps share this one thread because the app's coroutines resume on the
// application's thread. One more student's sync runs alone on each uplink
// first, for comparison.
//
// Between the apps and the server lies the school's uplink: a TCP relay on
// loopback whose connections all share one token bucket in both directions,
// a segment per connection in turn, with 64 KiB held per direction, so
// every app comes from the one address 127.0.0.1. Cases: a class of 60 on a
// LAN (no pacing), on a shared 100, 20 and 5 Mbit/s uplink, and two classes
// (120 students) on a shared 20 Mbit/s uplink. On 5 Mbit/s the line alone
// needs about two minutes for the class, and some 180 uploads share it at
// once, each far slower than any one app would send.
//
// Goal, per case: no student's sync fails, and the slowest student finishes
// within the case's bound of its app's start (4 minutes; 10 on 5 Mbit/s). A
// case that overruns its bound has its connections cut, which ends every
// sync still running. One case alone: --gtest_filter='*uplink_5mbit*'.
#include "server/tls_client.h"
#include "support/protected_store_doubles.h"
#include "support/test_env.h"
#include "support/test_server.h"

#include "common/errors.h"
#include "server/server_options.h"
#include "services/client/artifact_sync_api_service.h"
#include "services/client/marketplace_api_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/student_kp_artifact_store_service.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace corvida;
using namespace corvida::test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartSpreadMs = 3000;
constexpr int kChangedPoints = 48;
constexpr int kMinArtifactKiB = 4;
constexpr int kMaxArtifactKiB = 40;

// The school's uplink: connections to port() are carried to the server,
// every byte either way paid from one token bucket; a rate of 0 is a LAN.
class SharedUplink {
public:
    SharedUplink(int serverPort, double bitsPerSecond)
        : m_serverPort(serverPort), m_bytesPerSecond(bitsPerSecond / 8)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address = loopback(0);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1024);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~SharedUplink()
    {
        m_stop = true;
        m_thread.join();
        for (Link &link : m_links) {
            closeLink(link, true);
        }
        ::close(m_listener);
    }
    SharedUplink(const SharedUplink &) = delete;
    SharedUplink &operator=(const SharedUplink &) = delete;

    int port() const { return m_port; }
    // Resets every connection, now and from now on.
    void cut() { m_cut = true; }

    // Connections carried so far; those the server would not take; those
    // reset by an app or by the server (a reset is passed on to the other).
    struct Counts {
        int carried = 0;
        int notTaken = 0;
        int resetByApp = 0;
        int resetByServer = 0;
    };
    Counts counts() const { return {m_carried, m_notTaken, m_resetByApp, m_resetByServer}; }

private:
    static constexpr std::size_t kBufferBytes = 64 * 1024;
    static constexpr std::size_t kQuantum = 1448; // a segment's payload
    static constexpr double kBurstBytes = 16 * 1024;

    struct Direction {
        int from = -1;
        int to = -1;
        std::vector<char> buffer = std::vector<char>(kBufferBytes);
        std::size_t begin = 0;
        std::size_t end = 0;
        bool ended = false;   // `from` has closed its side
        bool shut = false;    // and that end was passed on
        bool blocked = false; // `to` takes no more until it polls writable
        std::size_t pending() const { return end - begin; }
    };
    // A connection: `up` from the app to the server, `down` back. Once a
    // side resets it (or refuses bytes), what the other side sent before is
    // still delivered, in order, and then the reset is passed on to it.
    struct Link {
        Direction up;
        Direction down;
        int failed = -1; // the socket that reset

        void fail(int socket)
        {
            if (failed >= 0) {
                return;
            }
            failed = socket;
            for (Direction *direction : {&up, &down}) {
                direction->ended = true; // nothing more is read from either side
                if (direction->to == socket) {
                    direction->begin = direction->end = 0;
                }
            }
        }
        // Reset, and what was on its way delivered.
        bool finishedFailing() const { return failed >= 0 && up.pending() == 0 && down.pending() == 0; }
    };

    static sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    static void closeLink(Link &link, bool reset)
    {
        for (const int socket : {link.up.from, link.up.to}) {
            if (reset) {
                const linger abort{1, 0};
                ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            ::close(socket);
        }
    }

    void accept()
    {
        for (;;) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK);
            if (client < 0) {
                return;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = loopback(m_serverPort);
            if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                ++m_notTaken;
                ::close(server);
                ::close(client);
                continue;
            }
            ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL, 0) | O_NONBLOCK);
            const int yes = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            ++m_carried;
            Link link;
            link.up.from = link.down.to = client;
            link.up.to = link.down.from = server;
            m_links.push_back(std::move(link));
        }
    }

    static void receive(Link &link, Direction &direction)
    {
        if (direction.ended || direction.end == direction.buffer.size()) {
            return;
        }
        const ssize_t got =
            ::recv(direction.from, direction.buffer.data() + direction.end, direction.buffer.size() - direction.end, 0);
        if (got > 0) {
            direction.end += std::size_t(got);
        } else if (got == 0) {
            direction.ended = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            link.fail(direction.from);
        }
    }

    // What the bucket allows, shared out a segment at a time in turn.
    void forward(double &tokens)
    {
        std::vector<std::pair<Link *, Direction *>> ready;
        for (Link &link : m_links) {
            for (Direction *direction : {&link.up, &link.down}) {
                if (direction->pending() > 0 && !direction->blocked) {
                    ready.emplace_back(&link, direction);
                }
            }
        }
        if (ready.empty()) {
            return;
        }
        std::rotate(ready.begin(), ready.begin() + std::ptrdiff_t(m_turn++ % ready.size()), ready.end());
        bool moved = true;
        while (moved && tokens >= 1) {
            moved = false;
            for (auto &[link, direction] : ready) {
                const std::size_t allowed = std::min({kQuantum, direction->pending(), std::size_t(tokens)});
                if (allowed == 0 || direction->blocked) {
                    continue;
                }
                const ssize_t sent = ::send(direction->to, direction->buffer.data() + direction->begin, allowed,
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    direction->begin += std::size_t(sent);
                    if (direction->begin == direction->end) {
                        direction->begin = direction->end = 0;
                    }
                    tokens -= double(sent);
                    moved = true;
                } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    direction->blocked = true;
                } else {
                    link->fail(direction->to);
                }
                if (tokens < 1) {
                    break;
                }
            }
        }
    }

    void run()
    {
        double tokens = kBurstBytes;
        auto refilled = Clock::now();
        std::vector<pollfd> polled;
        while (!m_stop) {
            polled.assign(1, {m_listener, POLLIN, 0});
            bool waitingForTokens = false;
            for (const Link &link : m_links) {
                const auto events = [](const Direction &in, const Direction &out) {
                    return short((!in.ended && in.end < in.buffer.size() ? POLLIN : 0) | (out.blocked ? POLLOUT : 0));
                };
                polled.push_back({link.up.from, events(link.up, link.down), 0});
                polled.push_back({link.up.to, events(link.down, link.up), 0});
                waitingForTokens = waitingForTokens || (link.up.pending() > 0 && !link.up.blocked)
                                   || (link.down.pending() > 0 && !link.down.blocked);
            }
            ::poll(polled.data(), polled.size(), waitingForTokens ? 1 : 20);
            if (m_cut) {
                for (Link &link : m_links) {
                    closeLink(link, true);
                }
                m_links.clear();
            }
            for (std::size_t i = 0; i < m_links.size(); ++i) {
                Link &link = m_links[i];
                const short fromClient = polled[1 + 2 * i].revents;
                const short fromServer = polled[2 + 2 * i].revents;
                if ((fromClient & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    receive(link, link.up);
                }
                if ((fromServer & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    receive(link, link.down);
                }
                link.down.blocked = link.down.blocked && (fromClient & (POLLOUT | POLLERR)) == 0;
                link.up.blocked = link.up.blocked && (fromServer & (POLLOUT | POLLERR)) == 0;
            }
            accept();
            if (m_cut) {
                for (Link &link : m_links) {
                    closeLink(link, true);
                }
                m_links.clear();
            }
            const auto now = Clock::now();
            if (m_bytesPerSecond > 0) {
                tokens = std::min(kBurstBytes,
                                  tokens + m_bytesPerSecond * std::chrono::duration<double>(now - refilled).count());
            } else {
                tokens = 1e12;
            }
            refilled = now;
            forward(tokens);
            for (Link &link : m_links) {
                for (Direction *direction : {&link.up, &link.down}) {
                    if (link.failed < 0 && direction->ended && direction->pending() == 0 && !direction->shut) {
                        ::shutdown(direction->to, SHUT_WR);
                        direction->shut = true;
                    }
                }
            }
            std::erase_if(m_links, [this](Link &link) {
                const bool over = link.finishedFailing() || (link.up.shut && link.down.shut);
                if (over && link.failed >= 0) {
                    ++(link.failed == link.up.to ? m_resetByServer : m_resetByApp);
                }
                if (over) {
                    closeLink(link, link.failed >= 0);
                }
                return over;
            });
        }
    }

    int m_serverPort;
    double m_bytesPerSecond;
    int m_listener = -1;
    int m_port = 0;
    std::vector<Link> m_links;
    std::size_t m_turn = 0;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_cut = false;
    std::atomic<int> m_carried = 0;
    std::atomic<int> m_notTaken = 0;
    std::atomic<int> m_resetByApp = 0;
    std::atomic<int> m_resetByServer = 0;
    std::thread m_thread;
};

// A tutoring exchange's message of about 2 KiB.
QString messageText(int point, int message)
{
    return QStringLiteral("Point %1, message %2: ").arg(point).arg(message)
           + QStringLiteral("Why does a fraction with a larger denominator name a smaller part of the whole? ")
                 .repeated(25);
}

// One student's app: its own database, protected store, artifact store and
// the app's clients and session sync, at the class's server address.
class StudentApp {
public:
    StudentApp(const QString &baseUrl, const SeededAccount &account, const SeededAccount &teacher, qint64 course,
               std::mt19937 &random)
        : m_folder(testRoot() + QLatin1Char('/') + account.username)
        , m_db(AppDatabase::open({.locateFile = [folder = m_folder] { return folder + QStringLiteral("/corvida.db"); }}))
        , m_storage(makeOpenedSecureStorage())
        , m_store({.rootDirectory = m_folder + QStringLiteral("/store")})
    {
        QDir().mkpath(m_folder);
        m_storage.service->writeAuthTokens(account.accessToken, account.refreshToken);
        m_api = std::make_shared<ArtifactSyncApiService>(m_storage.service,
                                                         ArtifactSyncApiService::Options{.baseUrl = baseUrl});
        marketplace = std::make_shared<MarketplaceApiService>(m_storage.service,
                                                              MarketplaceApiService::Options{.baseUrl = baseUrl});
        sync = std::make_unique<SessionSyncService>(m_api, m_store, *m_db, nullptr, marketplace);
        const qint64 self = m_db->users().insert({.username = account.username,
                                                  .pinHash = QStringLiteral("h"),
                                                  .role = QStringLiteral("student"),
                                                  .remoteUserId = account.userId});
        const qint64 teacherId = m_db->users().insert({.username = teacher.username,
                                                       .pinHash = QStringLiteral("h"),
                                                       .role = QStringLiteral("teacher"),
                                                       .remoteUserId = teacher.userId});
        user = *m_db->getUserById(self);
        run(sync->ensureLocalCutoverInitialized());
        const qint64 version = m_db->createCourseVersion({.teacherId = teacherId,
                                                          .subject = QStringLiteral("Fractions"),
                                                          .granularity = 1,
                                                          .textbookText = QStringLiteral("1 Fractions\n")});
        m_db->upsertCourseRemoteLink({.courseVersionId = version, .remoteCourseId = course});
        m_db->assignStudent({.studentId = self, .courseVersionId = version});
        std::uniform_int_distribution<int> kib(kMinArtifactKiB, kMaxArtifactKiB);
        const QDateTime started(QDate(2026, 12, 16), QTime(9, 0), Qt::UTC);
        m_db->transaction([&] {
            for (int point = 0; point < kChangedPoints; ++point) {
                const qint64 session = m_db->chatSessions().insert(
                    {.studentId = self,
                     .courseVersionId = version,
                     .kpKey = QStringLiteral("1.%1").arg(point + 1),
                     .title = QStringLiteral("Point %1").arg(point + 1),
                     .startedAt = started,
                     .syncId = QStringLiteral("s%1").arg(point),
                     .syncUpdatedAt = started.addSecs(600)});
                const int messages = std::max(1, kib(random) / 2);
                for (int m = 0; m < messages; ++m) {
                    m_db->chatMessages().insert({.sessionId = session,
                                                 .role = m % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant"),
                                                 .content = messageText(point, m),
                                                 .createdAt = started.addSecs(m)});
                }
            }
        });
    }

    User user;
    std::shared_ptr<MarketplaceApiService> marketplace;
    std::unique_ptr<SessionSyncService> sync;

private:
    QString m_folder;
    std::unique_ptr<AppDatabase> m_db;
    OpenedSecureStorage m_storage;
    StudentKpArtifactStoreService m_store;
    std::shared_ptr<ArtifactSyncApiService> m_api;
};

struct Outcome {
    double seconds = -1; // below 0 while the sync runs
    QString error;       // empty: the sync ended well
};

// What the app does when it starts: profile, enrollments, the session sync.
QCoro::Task<void> startUpSync(StudentApp &app, Outcome &outcome)
{
    const auto started = Clock::now();
    try {
        QCoro::Task<AccountProfileSummary> profile = app.marketplace->getAccountProfile();
        co_await std::move(profile);
        QCoro::Task<std::vector<EnrollmentSummary>> enrollments = app.marketplace->listEnrollments();
        co_await std::move(enrollments);
        QCoro::Task<SyncRunStats> sessions = app.sync->syncIfReady(app.user);
        const SyncRunStats stats = co_await std::move(sessions);
        if (stats.uploadedCount() != kChangedPoints) {
            outcome.error = QStringLiteral("uploaded %1 of %2 artifacts").arg(stats.uploadedCount()).arg(kChangedPoints);
        }
    } catch (const std::exception &error) {
        outcome.error = errorText(error);
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
}

struct Case {
    const char *name;
    double bitsPerSecond; // 0: a LAN
    int students;
    double boundSeconds;
};

class ClassSyncBenchmark : public testing::TestWithParam<Case> {};

TEST_P(ClassSyncBenchmark, EveryStudentBehindOneAddressFinishesTheStartUpSyncInTime)
{
    const char *name = GetParam().name;
    const double bitsPerSecond = GetParam().bitsPerSecond;
    const int students = GetParam().students;
    const double boundSeconds = GetParam().boundSeconds;
    const TlsFiles tls = selfSignedCertificate();
    ASSERT_TRUE(tls.error.isEmpty()) << tls.error.toStdString();
    QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    ASSERT_TRUE(trusted.addCaCertificates(tls.certificate));
    QSslConfiguration::setDefaultConfiguration(trusted);

    {
        TestServer server(TestServer::Options{.configure = [&](server::ServerOptions &options) {
            options.tlsCertFile = tls.certificate;
            options.tlsKeyFile = tls.key;
        }});
        const SeededAccount teacher = server.seedAccount(QStringLiteral("teacher_%1").arg(name), server::Role::Teacher);
        const qint64 course = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Fractions")});
        SharedUplink uplink(server.port(), bitsPerSecond);
        const QString baseUrl = QStringLiteral("https://127.0.0.1:%1").arg(uplink.port());
        std::mt19937 random(20261217);
        // The class, and one more student whose sync runs alone first: what
        // one app's sync takes on this uplink with nobody else on it.
        std::vector<std::unique_ptr<StudentApp>> apps;
        for (int i = 0; i <= students; ++i) {
            const SeededAccount student =
                server.seedAccount(QStringLiteral("%1_student%2").arg(name).arg(i), server::Role::Student);
            server.seedEnrollment(course, student.userId);
            apps.push_back(std::make_unique<StudentApp>(baseUrl, student, teacher, course, random));
        }
        Outcome alone;
        run(startUpSync(*apps.back(), alone));
        apps.pop_back();
        server.clearRequests();

        // Each app starts at its moment within the spread.
        std::uniform_int_distribution<int> startAt(0, kStartSpreadMs - 1);
        std::vector<Outcome> outcomes(students);
        std::vector<QCoro::Task<void>> syncs;
        syncs.reserve(students);
        for (int i = 0; i < students; ++i) {
            QTimer::singleShot(startAt(random), [&, i] { syncs.push_back(startUpSync(*apps[i], outcomes[i])); });
        }
        const auto allEnded = [&] {
            return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) { return o.seconds >= 0; });
        };
        const bool inTime = waitUntil(allEnded, int(boundSeconds * 1000) + kStartSpreadMs);
        if (!inTime) {
            uplink.cut();
            if (!waitUntil(allEnded, 30000)) {
                std::cout << name << ": syncs still running after their connections were cut" << std::endl;
                std::_Exit(1);
            }
        }

        int failed = 0;
        double slowest = 0;
        std::map<QString, int> errors;
        for (const Outcome &outcome : outcomes) {
            slowest = std::max(slowest, outcome.seconds);
            if (!outcome.error.isEmpty()) {
                ++failed;
                ++errors[outcome.error.left(400)];
            }
        }
        int refused = 0;
        int otherErrors = 0;
        const std::vector<server::RequestRecord> requests = server.requests();
        for (const server::RequestRecord &record : requests) {
            refused += record.status == 429 || record.status == 503 ? 1 : 0;
            otherErrors += record.status >= 400 && record.status != 429 && record.status != 503 ? 1 : 0;
        }
        const SharedUplink::Counts carried = uplink.counts();
        const QStringList logLines = server.logLines();
        const bool capReached = std::any_of(logLines.begin(), logLines.end(), [](const QString &line) {
            return line.contains(QLatin1String("refused a connection from"));
        });
        std::cout << name << ": one student alone " << alone.seconds << " s"
                  << (alone.error.isEmpty() ? "" : " (failed: " + alone.error.toStdString() + ")") << "; " << students << " students within " << kStartSpreadMs / 1000 << " s: " << failed
                  << " failed, slowest " << slowest << " s (bound " << boundSeconds << " s"
                  << (inTime ? "" : ", overran: connections cut") << "); the server logged " << requests.size()
                  << " requests, " << refused << " answered 429/503, " << otherErrors << " other errors; the uplink carried "
                  << carried.carried << " connections (" << carried.resetByApp << " reset by an app, "
                  << carried.resetByServer << " by the server, " << carried.notTaken << " not taken)"
                  << (capReached ? "; the server refused connections over its address cap" : "") << std::endl;
        for (const auto &[text, count] : errors) {
            std::cout << "  " << count << " x " << text.toStdString() << "\n";
        }
        EXPECT_EQ(failed, 0) << name;
        EXPECT_LE(slowest, boundSeconds) << name;
        reportBenchmarkRatio((std::string("class_sync_") + name + "_failed_students").c_str(), failed, 0);
        reportBenchmarkRatio((std::string("class_sync_") + name + "_slowest_vs_bound").c_str(), slowest / boundSeconds,
                             1.0);
        // The apps' connections close before the server goes.
        syncs.clear();
        apps.clear();
        drainDetachedTasks(10000);
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, ClassSyncBenchmark,
                         testing::Values(Case{"lan", 0, 60, 240}, Case{"uplink_100mbit", 100e6, 60, 240},
                                         Case{"uplink_20mbit", 20e6, 60, 240}, Case{"uplink_5mbit", 5e6, 60, 600},
                                         Case{"double_class_uplink_20mbit", 20e6, 120, 240}),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
