#pragma once

#include "server/attempt_limiter.h"
#include "server/bounded_pool.h"
#include "server/server_options.h"
#include "server/student_artifact_states.h"

#include <QString>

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
    // never keeps a sign-in, a reset or a PIN check waiting. A class signing
    // in together queues: the shared pool takes callers while they leave a
    // sixteenth of the HTTP workers to everything else, the registrations'
    // pool an eighth of the workers, and either only as many as it serves
    // within 20 s. Past that it is a 503 whose Retry-After is the time the
    // queue needs to drain.
    QString hashPassword(const QString &password) const;
    bool verifyPassword(const QString &password, const QString &storedHash) const;
    QString hashNewAccountPassword(const QString &password) const;

private:
    ServerOptions m_options;
    ServerDatabase *m_database;
    mutable AttemptLimiter m_attempts;
    mutable StudentArtifactStates m_artifactStates;
    mutable BoundedPool m_hashing;
    mutable BoundedPool m_registrationHashing;
};

} // namespace corvida::server
