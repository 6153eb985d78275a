#include "server/server_context.h"

#include "server/credentials.h"
#include "server/http_error.h"
#include "server/server.h"

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace corvida::server {

namespace {

// The longest a password check waits for the hashing threads: a class
// signing in together is served within it, and a caller that would wait
// longer is told when the queue will have drained.
constexpr std::chrono::seconds kMaxHashingWait{20};

HttpError busyAnswer(const BoundedPool &pool, BoundedPool::Rank rank)
{
    const auto drained = std::chrono::ceil<std::chrono::seconds>(pool.drainTime(rank));
    return HttpError::serviceUnavailable(QStringLiteral("The server is busy. Try again in a moment."),
                                         std::clamp<qint64>(drained.count(), 1, kMaxHashingWait.count()));
}

// Only sign-ins are ranked (tryVerifyPassword): every other caller is in front.
template <typename Result>
Result hashed(const BoundedPool &pool, std::optional<Result> result)
{
    if (!result) {
        throw busyAnswer(pool, BoundedPool::kFront);
    }
    return *std::move(result);
}

QString newHashOn(BoundedPool &pool, const std::string &client, const QString &password, unsigned int iterations)
{
    return hashed(pool, pool.run(client, [&]() { return server::hashPassword(password, iterations); }));
}

} // namespace

ServerContext::ServerContext(ServerOptions options, ServerDatabase &database)
    : m_options(std::move(options)), m_database(&database),
      m_hashing(std::max(1u, std::thread::hardware_concurrency() / 4),
                passwordCheckThreadCount(m_options) + workerThreadCount(m_options)
                    - workerThreadCount(m_options) / 16 - workerThreadCount(m_options) / 8,
                kMaxHashingWait),
      m_registrationHashing(std::max(1u, std::thread::hardware_concurrency() / 8), workerThreadCount(m_options) / 8,
                            kMaxHashingWait)
{
}

qint64 ServerContext::now() const
{
    return m_options.clock ? m_options.clock() : QDateTime::currentSecsSinceEpoch();
}

qint64 ServerContext::nowMilliseconds() const
{
    return m_options.clock ? m_options.clock() * 1000 : QDateTime::currentMSecsSinceEpoch();
}

void ServerContext::log(const QString &line) const
{
    if (m_options.logSink) {
        m_options.logSink(line);
        return;
    }
    const QByteArray utf8 = line.toUtf8();
    std::fprintf(stderr, "%s\n", utf8.constData());
    std::fflush(stderr);
}

QString ServerContext::hashPassword(const QString &password, const std::string &client) const
{
    return newHashOn(m_hashing, client, password, m_options.passwordIterations);
}

QString ServerContext::hashNewAccountPassword(const QString &password, const std::string &client) const
{
    return newHashOn(m_registrationHashing, client, password, m_options.passwordIterations);
}

std::optional<bool> ServerContext::tryVerifyPassword(const QString &password, const QString &storedHash,
                                                     const std::string &client, BoundedPool::Rank rank) const
{
    return m_hashing.run(client, [&]() { return server::verifyPassword(password, storedHash); }, rank);
}

bool ServerContext::verifyPassword(const QString &password, const QString &storedHash, const std::string &client) const
{
    return hashed(m_hashing, tryVerifyPassword(password, storedHash, client));
}

void ServerContext::refuseWaitingPasswordChecks() const
{
    m_hashing.refuseWaiting();
    m_registrationHashing.refuseWaiting();
}

HttpError ServerContext::hashingBusy(Hashing queue, BoundedPool::Rank rank) const
{
    return busyAnswer(queue == Hashing::Registrations ? m_registrationHashing : m_hashing, rank);
}

} // namespace corvida::server
