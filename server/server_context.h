#pragma once

#include "server/attempt_limiter.h"
#include "server/bounded_pool.h"
#include "server/http_error.h"
#include "server/server_options.h"
#include "server/student_artifact_states.h"

#include <QString>

#include <optional>
#include <string>

namespace corvida::server {

class ServerDatabase;

// What every handler reaches through its request: the database, the
// options, the clock, the data folder and the log.
class ServerContext {
public:
    ServerContext(ServerOptions options, ServerDatabase &database);

    ServerDatabase &database() const { return *m_database; }
    const ServerOptions &options() const { return m_options; }
    // Whole Unix seconds from the injected clock.
    qint64 now() const;
    // Milliseconds since the epoch: the injected clock's seconds when there
    // is one (so tests stay exact), else the system clock's.
    qint64 nowMilliseconds() const;
    QString dataDir() const { return m_options.dataDir; }
    void log(const QString &line) const;
    // Sign-in and recovery attempts, limited per account and per address.
    AttemptLimiter &attempts() const { return m_attempts; }
    // What the artifact writes keep of each student's stored artifacts.
    StudentArtifactStates &artifactStates() const { return m_artifactStates; }

    // Password hashing with the options' iterations, slow by design, runs on
    // threads of its own (a quarter of the cores), so that it leaves the rest
    // of the machine to everyone else; the HTTP worker waits for it.
    // Registrations, which anyone may send from many addresses, hash on a
    // pool of their own (an eighth of the cores), so that a flood of them
    // never keeps a sign-in, a reset or a PIN check waiting. Each queue is
    // shared fairly between clients (`client`: countedAddress) of a rank,
    // bounded by the time each caller's turn takes to come (20 s) and by the
    // threads its callers may hold: the shared queue those the server keeps
    // for callers waiting for a password check (passwordCheckThreadCount)
    // and all the HTTP workers but a sixteenth and the registrations' eighth.
    // Sign-ins queue by the rank SignInDoor gives them; every other check is in front.
    // A class signing in together queues; past the bounds a caller is
    // answered 503 with the time the callers of its rank and ahead take to
    // drain as Retry-After (hashingBusy).
    QString hashPassword(const QString &password, const std::string &client) const;
    bool verifyPassword(const QString &password, const QString &storedHash, const std::string &client) const;
    // None when the queue had no room for the check (answer hashingBusy).
    std::optional<bool> tryVerifyPassword(const QString &password, const QString &storedHash,
                                          const std::string &client,
                                          BoundedPool::Rank rank = BoundedPool::kFront) const;
    QString hashNewAccountPassword(const QString &password, const std::string &client) const;
    enum class Hashing { Shared, Registrations };
    // The 503 for a caller of `rank` that cannot wait its turn in that queue now.
    HttpError hashingBusy(Hashing queue, BoundedPool::Rank rank = BoundedPool::kFront) const;
    // The stop's grace is over: every caller still waiting for a password
    // check, and every later one, is refused (their answers go nowhere).
    void refuseWaitingPasswordChecks() const;

private:
    ServerOptions m_options;
    ServerDatabase *m_database;
    mutable AttemptLimiter m_attempts;
    mutable StudentArtifactStates m_artifactStates;
    mutable BoundedPool m_hashing;
    mutable BoundedPool m_registrationHashing;
};

} // namespace corvida::server
