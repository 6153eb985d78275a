/*
 * Runs a server inside the test process and lets a test drive it through HTTP calls, rows written
 * straight into its database, and the clock. The constructor builds the options, ties this object
 * to the server through callbacks, adds the test's routes and starts it. The callbacks add to the
 * log, request and moment records under one mutex and wake the waiting methods through one
 * condition variable. Seeding bypasses HTTP, so it adds nothing to the request record.
 */
#include "support/test_server.h"

#include "server/accounts.h"
#include "server/credentials.h"
#include "server/marketplace_tables.h"
#include "server/outbox.h"
#include "server/server.h"
#include "server/server_context.h"
#include "server/server_database.h"

#include <httplib.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <stdexcept>

namespace corvida::test {

namespace {

// Without a result only the error text is set and status stays 0, which tells a failed connection
// from an HTTP error status.
HttpAnswer toAnswer(const httplib::Result &result)
{
    HttpAnswer answer;
    if (!result) {
        answer.error = httplib::to_string(result.error());
        return answer;
    }
    answer.status = result->status;
    answer.body = result->body;
    answer.retryAfter = result->get_header_value("Retry-After");
    // With exceptions off, a body that is not JSON, an empty one included, parses to a discarded
    // value, which is then replaced by null.
    answer.json = Json::parse(answer.body, nullptr, false);
    if (answer.json.is_discarded()) {
        answer.json = nullptr;
    }
    return answer;
}

// An empty token adds no header at all, so leaving the token out sends an anonymous request.
httplib::Headers bearer(const QString &token)
{
    httplib::Headers headers;
    if (!token.isEmpty()) {
        headers.emplace("Authorization", "Bearer " + token.toStdString());
    }
    return headers;
}

} // namespace

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options)
{
    if (!m_dataDir.isValid()) {
        throw std::runtime_error("cannot create the test server's data folder");
    }
    server::ServerOptions serverOptions;
    serverOptions.port = 0;
    serverOptions.dataDir = m_dataDir.path();
    serverOptions.passwordIterations = options.passwordIterations;
    serverOptions.maxBodyBytes = options.maxBodyBytes;
    serverOptions.maxUploadBytes = options.maxUploadBytes;
    // Runs after the values above, so it can override them, and before the hooks below, so a
    // clock, log sink or request hook set here is replaced. Its onMoment is kept and wrapped.
    if (options.configure) {
        options.configure(serverOptions);
    }
    // Read after configure, which may have set the certificate; baseUrl() picks its scheme by
    // this.
    m_tls = !serverOptions.tlsCertFile.isEmpty();
    serverOptions.clock = [this]() { return m_now.load(); };
    serverOptions.logSink = [this](const QString &line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logLines << line;
        m_changed.notify_all();
    };
    serverOptions.onRequest = [this](const server::RequestRecord &record) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(record);
        m_changed.notify_all();
    };
    // The capture moves the test's own hook out before the assignment overwrites that member. The
    // hook is called after the lock is released, so it can call momentCount() without deadlocking
    // on m_mutex.
    serverOptions.onMoment = [this, own = std::move(serverOptions.onMoment)](server::ServerMoment moment) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_moments[moment];
            m_changed.notify_all();
        }
        if (own) {
            own(moment);
        }
    };
    m_server = std::make_unique<server::Server>(std::move(serverOptions));
    if (options.routes) {
        options.routes(m_server->router());
    }
    m_port = m_server->start();
}

TestServer::~TestServer()
{
    // Stops while the clock, mutex and records are still alive, because the server's callbacks
    // reach them through this object.
    m_server->stop();
}

QString TestServer::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(m_port);
}

QString TestServer::databaseFile() const
{
    return QDir(dataDir()).filePath(QStringLiteral("corvida-server.sqlite"));
}

QString TestServer::outboxDir() const
{
    return server::Outbox(dataDir()).folder();
}

QStringList TestServer::outboxMessages() const
{
    QStringList messages;
    const QDir folder(outboxDir());
    for (const QString &name : folder.entryList(QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        // A file that cannot be opened is left out, so the list can be shorter than the folder.
        if (file.open(QIODevice::ReadOnly)) {
            messages << QString::fromUtf8(file.readAll());
        }
    }
    return messages;
}

server::ServerDatabase &TestServer::database()
{
    return m_server->database();
}

// The returned username is the normalised one, as stored, while the password is the plain text
// that a test can sign in with.
SeededAccount TestServer::seedAccount(const QString &username, server::Role role, const QString &password,
                                      const std::optional<QString> &email)
{
    SeededAccount account;
    account.username = server::normaliseUsername(username);
    account.password = password;
    account.role = role;
    // Hashed before the transaction, so that this work does not hold it open, and with the
    // server's own iteration count, which configure may have changed.
    const QString passwordHash = server::hashPassword(password, m_server->context().options().passwordIterations);
    const server::IssuedTokens tokens = database().transact([&](server::ServerDatabase &db) {
        account.userId = server::insertUser(db, account.username, email, passwordHash, role, now());
        return server::issueTokens(db, m_server->context(), account.userId, std::nullopt);
    });
    account.accessToken = tokens.accessToken;
    account.refreshToken = tokens.refreshToken;
    return account;
}

qint64 TestServer::seedSubjectLabel(const QString &slug, const QString &name, bool active)
{
    return database().transact([&](server::ServerDatabase &db) {
        auto labels = db.table<server::SubjectLabels>();
        // A fresh server already holds "others": seeding it again sets it.
        const std::vector<server::SubjectLabel> existing = labels.select(labels.col.slug == slug);
        if (!existing.empty()) {
            // Updating in place keeps the id, so courses that already point at the label stay
            // linked.
            labels.update({.name = name, .isActive = active}, labels.col.id == existing.front().id);
            return existing.front().id;
        }
        return labels.insert({.slug = slug, .name = name, .isActive = active, .createdAt = now()});
    });
}

qint64 TestServer::seedCourse(qint64 teacherId, const CourseSeed &seed)
{
    return database().transact([&](server::ServerDatabase &db) {
        // The publication time follows visibility alone: a public course gets one even when its
        // approvalStatus is something other than approved.
        const bool published = seed.visibility == QStringLiteral("public");
        const qint64 courseId = db.table<server::ServerCourses>().insert(
            {.teacherId = teacherId,
             .subject = seed.subject,
             .grade = seed.grade,
             .description = seed.description,
             .visibility = seed.visibility,
             .approvalStatus = seed.approvalStatus,
             .publishedAt = published ? std::optional<qint64>(now()) : std::nullopt,
             .status = seed.status,
             .createdAt = now()});
        for (std::size_t i = 0; i < seed.subjectLabelIds.size(); ++i) {
            // The position is the index in the seed: ids {7, 3} are stored as 7 at position 0 and
            // 3 at position 1.
            db.table<server::CourseSubjectLabels>().insert(
                {.courseId = courseId, .subjectLabelId = seed.subjectLabelIds[i], .position = qint64(i)});
        }
        return courseId;
    });
}

qint64 TestServer::seedEnrollment(qint64 courseId, qint64 studentId)
{
    return database().transact([&](server::ServerDatabase &db) {
        return db.table<server::Enrollments>().insert(
            {.courseId = courseId, .studentId = studentId, .assignedAt = now()});
    });
}

HttpAnswer TestServer::get(const std::string &path, const QString &token) const
{
    // The this-> is needed because the new variable hides the method of the same name in its own
    // initialiser. Each call has its own client, so concurrent calls share no connection.
    httplib::Client client = this->client();
    return toAnswer(client.Get(path, bearer(token)));
}

HttpAnswer TestServer::post(const std::string &path, const Json &body, const QString &token) const
{
    httplib::Client client = this->client();
    return toAnswer(client.Post(path, bearer(token), body.dump(), "application/json"));
}

// Sends the bytes unchanged and without a token, so a test can post broken JSON or an unexpected
// content type.
HttpAnswer TestServer::postRaw(const std::string &path, const std::string &body, const std::string &contentType) const
{
    httplib::Client client = this->client();
    return toAnswer(client.Post(path, body, contentType));
}

HttpAnswer TestServer::postForm(const std::string &path, const std::vector<FormPart> &parts, const QString &token) const
{
    httplib::Client client = this->client();
    httplib::MultipartFormDataItems items;
    for (const FormPart &part : parts) {
        // A part without a file name gets no content type either and goes out as a plain form
        // field.
        items.push_back({part.name, part.content, part.fileName,
                         part.fileName.empty() ? std::string() : std::string("application/octet-stream")});
    }
    return toAnswer(client.Post(path, bearer(token), items));
}

HttpAnswer TestServer::postFile(const std::string &path, const std::string &bytes, const QString &token,
                                const std::string &partName, const std::string &fileName) const
{
    httplib::Client client = this->client();
    const httplib::MultipartFormDataItems items = {{partName, bytes, fileName, "application/octet-stream"}};
    return toAnswer(client.Post(path, bearer(token), items));
}

httplib::Client TestServer::client() const
{
    // The test's own certificate is not one a client could check.
    httplib::Client client(baseUrl().toStdString());
    client.enable_server_certificate_verification(false);
    return client;
}

// Returns a copy made under the lock, so a test can walk it while the server keeps logging.
QStringList TestServer::logLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logLines;
}

std::vector<server::RequestRecord> TestServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int TestServer::requestCount(std::string_view method, std::string_view path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int count = 0;
    for (const server::RequestRecord &record : m_requests) {
        count += record.method == method && record.path == path ? 1 : 0;
    }
    return count;
}

bool TestServer::waitForLogLine(const QString &text, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before sleeping and after each wake-up, with the lock held, so no
    // line is missed in between. The search covers the lines since the start: an earlier match
    // ends the wait at once.
    return m_changed.wait_for(lock, timeout, [&] {
        return std::any_of(m_logLines.cbegin(), m_logLines.cend(),
                           [&](const QString &line) { return line.contains(text); });
    });
}

bool TestServer::waitForRequests(std::string_view method, std::string_view path, int count,
                                 std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts what is already recorded, not just new arrivals: with two matches present, waiting
    // for one more takes a count of 3, or clearRequests() first and a count of 1.
    return m_changed.wait_for(lock, timeout, [&] {
        return std::count_if(m_requests.cbegin(), m_requests.cend(), [&](const server::RequestRecord &record) {
                   return record.method == method && record.path == path;
               }) >= count;
    });
}

int TestServer::momentCount(server::ServerMoment moment) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_moments.find(moment);
    return found == m_moments.end() ? 0 : found->second;
}

// Moment counts are never reset, so to wait for a further one, take momentCount() before the
// action and pass that value plus one.
bool TestServer::waitForMoments(server::ServerMoment moment, int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        const auto found = m_moments.find(moment);
        return found != m_moments.end() && found->second >= count;
    });
}

// Log lines and moments stay. Nobody is woken, since removing requests cannot make a wait come
// true.
void TestServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

} // namespace corvida::test
