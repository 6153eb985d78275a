#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#ifndef CORVIDA_SERVER_DEFAULT_PORT
#define CORVIDA_SERVER_DEFAULT_PORT 8765
#endif

namespace corvida::server {

// One answered request, as the log line shows it.
struct RequestRecord {
    std::string method;
    std::string path; // without the query
    int status = 0;
    qint64 durationMs = 0;
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    // 0 picks a free port; Server::port() tells which.
    int port = CORVIDA_SERVER_DEFAULT_PORT;
    // Holds the database file and the outbox; created when missing.
    QString dataDir;
    std::chrono::seconds accessTokenLifetime{3600};
    std::chrono::seconds refreshTokenLifetime{30 * 24 * 3600};
    // For new password hashes; stored hashes keep their own count.
    unsigned int passwordIterations = 600000;
    // Whole Unix seconds now; the system clock when empty.
    std::function<qint64()> clock;
    // Both or neither: HTTPS with this certificate chain and private key.
    QString tlsCertFile;
    QString tlsKeyFile;
    // Request bodies above this many bytes are refused with 413.
    std::size_t maxBodyBytes = 1024 * 1024;
    // Bodies of streamed routes (bundle uploads): the file they carry may
    // have this many bytes; above it, 413.
    std::size_t maxUploadBytes = std::size_t(512) * 1024 * 1024;
    // Receives each log line; standard error when empty. Lines never hold
    // bodies, tokens, passwords or codes.
    std::function<void(const QString &line)> logSink;
    // Sees every answered request (tests count requests through it).
    std::function<void(const RequestRecord &record)> onRequest;
};

} // namespace corvida::server
