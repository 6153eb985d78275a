#pragma once

// The first-party server in-process for tests: 127.0.0.1 on a free port, a
// temporary data folder, a hand-driven clock, cheap password hashing, and a
// record of every answered request and log line.
//
//   test::TestServer server;                                 // started
//   auto ada = server.seedAccount("ada", server::Role::Student);
//   auto answer = server.get("/api/account/profile", ada.accessToken);
//   EXPECT_EQ(answer.status, 200);
//   server.advanceClock(3601);                               // tokens expire
//   EXPECT_EQ(server.requestCount("GET", "/api/account/profile"), 1);
//
// Routes of a family under test, or probes, go in through Options::routes,
// which sees the router after the server's own families and before start.
// Clients under test use baseUrl(); the blocking calls speak TLS when
// `configure` gave the server a certificate. Every accessor is thread-safe.

#include "common/json.h"
#include "server/roles.h"
#include "server/router.h"
#include "server/server_options.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Client;
}

namespace corvida::server {
class Server;
class ServerDatabase;
} // namespace corvida::server

namespace corvida::test {

// An answer as a test reads it; json is null when the body is not JSON.
struct HttpAnswer {
    int status = 0; // 0: no answer (the connection failed)
    std::string body;
    std::string error; // the client's error when there was no answer
    Json json;
    std::string retryAfter; // the Retry-After header, when sent
};

// An account made by seedAccount, signed in once.
struct SeededAccount {
    qint64 userId = 0;
    QString username;
    QString password;
    server::Role role = server::Role::Student;
    QString accessToken;
    QString refreshToken;
};

class TestServer {
public:
    struct Options {
        std::function<void(server::Router &router)> routes{};
        unsigned int passwordIterations = 2;
        std::size_t maxBodyBytes = 1024 * 1024;
        std::size_t maxUploadBytes = std::size_t(512) * 1024 * 1024;
        // Sets any other option (lowered limits) before the server starts.
        std::function<void(server::ServerOptions &options)> configure{};
    };

    // The clock starts here (2027-01-15T08:00:00Z).
    static constexpr qint64 kStartTime = 1'800'000'000;

    TestServer();
    explicit TestServer(Options options);
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" ("https://" when `configure` gave the
    // server a certificate), no trailing "/".
    QString baseUrl() const;
    QString dataDir() const { return m_dataDir.path(); }
    QString databaseFile() const;
    QString outboxDir() const;
    // The message files in the outbox, oldest name first, as text.
    QStringList outboxMessages() const;

    server::Server &server() { return *m_server; }
    server::ServerDatabase &database();

    qint64 now() const { return m_now.load(); }
    void advanceClock(qint64 seconds) { m_now += seconds; }

    // A stored account of any role with one token pair (no device).
    // The e-mail address is optional.
    SeededAccount seedAccount(const QString &username, server::Role role,
                              const QString &password = QStringLiteral("correct horse battery"),
                              const std::optional<QString> &email = std::nullopt);

    // An active subject label unless told otherwise; returns its id. A slug
    // that exists (the fresh server's "others") is given the name and state.
    qint64 seedSubjectLabel(const QString &slug, const QString &name, bool active = true);

    // A course as its teacher left it; the defaults put it in the catalog.
    struct CourseSeed {
        QString subject;
        QString grade{};
        QString description{};
        std::vector<qint64> subjectLabelIds{};
        QString visibility = QStringLiteral("public");
        QString approvalStatus = QStringLiteral("approved");
        QString status = QStringLiteral("active");
    };
    // Stored with the clock's time (as its publication time when public);
    // returns the course id.
    qint64 seedCourse(qint64 teacherId, const CourseSeed &seed);
    // An active enrollment of the student in the course; returns its id.
    qint64 seedEnrollment(qint64 courseId, qint64 studentId);

    // Blocking requests; a token goes in "Authorization: Bearer".
    HttpAnswer get(const std::string &path, const QString &token = {}) const;
    HttpAnswer post(const std::string &path, const Json &body, const QString &token = {}) const;
    HttpAnswer postRaw(const std::string &path, const std::string &body,
                       const std::string &contentType = "application/json") const;
    // One part of a multipart POST: a file part when it has a file name.
    struct FormPart {
        std::string name;
        std::string content;
        std::string fileName{};
    };
    HttpAnswer postForm(const std::string &path, const std::vector<FormPart> &parts, const QString &token = {}) const;
    // A multipart POST with one file part `partName` ("bundle" for uploads).
    HttpAnswer postFile(const std::string &path, const std::string &bytes, const QString &token = {},
                        const std::string &partName = "bundle", const std::string &fileName = "course.zip") const;

    // Every log line so far, in order.
    QStringList logLines() const;
    std::vector<server::RequestRecord> requests() const;
    int requestCount(std::string_view method, std::string_view path) const;
    void clearRequests();
    // Wait for the server's own state instead of a time: a log line that
    // contains `text`, or `count` requests of the method and path (recorded
    // before their answers go out). False when the wait ran out, which only
    // a fault lets happen.
    bool waitForLogLine(const QString &text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool waitForRequests(std::string_view method, std::string_view path, int count = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // The same for `count` of the server's moments since it started (a test's
    // own ServerOptions::onMoment still sees each one); momentCount() is how
    // many there were so far.
    int momentCount(server::ServerMoment moment) const;
    bool waitForMoments(server::ServerMoment moment, int count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    // A client of the server, over TLS when it serves TLS.
    httplib::Client client() const;

    QTemporaryDir m_dataDir;
    std::atomic<qint64> m_now{kStartTime};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed; // a log line, a request or a moment recorded
    QStringList m_logLines;
    std::vector<server::RequestRecord> m_requests;
    std::map<server::ServerMoment, int> m_moments;
    std::unique_ptr<server::Server> m_server;
    int m_port = 0;
    bool m_tls = false;
};

// "<prefix><id><suffix>": a request path with a row's id in it.
inline std::string idPath(const char *prefix, qint64 id, const char *suffix = "")
{
    return prefix + std::to_string(id) + suffix;
}

} // namespace corvida::test
