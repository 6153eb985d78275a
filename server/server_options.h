#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#ifndef CORVIDA_SERVER_DEFAULT_PORT
#define CORVIDA_SERVER_DEFAULT_PORT 8765
#endif

namespace corvida::server {

// One answered request, as the log line shows it.
struct RequestRecord {
    std::string method; // "-" for one the server does not know
    std::string path;   // without the query; bounded, printable, "-" when malformed
    int status = 0;
    qint64 durationMs = 0;
    // The client the limits count (behind named proxies, the forwarded
    // one), canonical; "-" when unknown.
    std::string address = "-";
};

// Moments inside the server that tests wait for instead of a time
// (ServerOptions::onMoment).
enum class ServerMoment {
    // The connections' thread has seen the stop and is about to close the
    // connections that have begun no request. It has closed none of them
    // yet: bytes that have arrived on one when the moment's handler returns
    // make it a request under way.
    StopNoticed,
    // A request's body has come to the connection park, which holds it
    // while it arrives or, short of room, refuses it at once.
    BodyParked,
    // A large upload has taken its slot and is read on its worker as it
    // arrives.
    UploadReadOnWorker,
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
    // Every input is bounded before it is read. Request line and headers
    // together: above this, 431 and the connection closes.
    std::size_t maxHeaderBytes = 64 * 1024;
    // From a request's first byte to the end of its headers; a slower client
    // is cut off (408).
    std::chrono::milliseconds headerTimeout{10000};
    // A body that arrives slower than this, once `bodyGrace` has passed, is
    // cut off; 0 lets any rate through.
    // Bodies held in memory while they arrive (see maxBufferedBodyBytes)
    // are held to it only once that memory runs short: until then a body on
    // a crowded line may arrive as slowly as the line carries it, so long as
    // it never pauses for `bodySilence` (cut off, 408).
    std::size_t minBodyBytesPerSecond = 4096;
    std::chrono::milliseconds bodyGrace{5000};
    // A body held in memory that stops growing for this long is cut off
    // (408), whatever its average rate: it frees its room in seconds.
    std::chrono::milliseconds bodySilence{10000};
    // How long a connection may wait idle for its next request before the
    // server closes it. A proxy that keeps connections to the server open
    // must close its idle ones sooner, or it may send a request on one the
    // server is closing (and answer 502).
    std::chrono::seconds keepAliveTimeout{5};
    // Once the server is asked to stop (SIGTERM, SIGINT, Server::stop()) it
    // takes no new request and closes its idle connections; the requests
    // under way get this long to finish (their answers close their
    // connections). What is still under way then, an upload still arriving
    // above all, is cut off: it is not stored, and its client sees the
    // connection close and sends it again later. 0 cuts at once.
    std::chrono::milliseconds stopGrace{10000};
    // Threads that answer requests; 0 sizes the pool for the machine
    // (eight per core, at least 64). Connections wait for their clients'
    // bytes without one. Requests waiting for a password check have four
    // times as many threads of their own (passwordCheckThreadCount).
    unsigned int workerThreads = 0;
    // Addresses of the operator's reverse proxies (--trusted-proxy), every
    // one of a chain. A request that comes through them is counted against
    // the client address X-Forwarded-For names before the named proxies
    // (sign-in failures, registrations, recovery), and a named proxy's own
    // connections have no cap. The header of anyone else is ignored: a
    // client could write any address into it. Addresses compare in
    // canonical form (client_address.h).
    std::vector<std::string> trustedProxies;
    // Connections one address may hold at once; the next is answered 429.
    // A school's class shares one address: sixty devices, each with two
    // connections for its reads and three for its uploads, stay under it,
    // with room for the keep-alive connections that idle a few seconds
    // before the server closes them.
    unsigned int maxConnectionsPerPeer = 384;
    // Request bodies are held in memory while they arrive, before a worker
    // answers them; all connections' together may take this much, and a
    // body that would grow past it is refused (503, try again shortly).
    std::size_t maxBufferedBodyBytes = std::size_t(128) * 1024 * 1024;
    // Requests without a signed-in account (sign-in, registration, recovery)
    // carry a few fields: their bodies may have this many bytes (413 above),
    // and those of one address may take this much of that memory together
    // (503 past it), so that nobody without an account holds the room a
    // school's signed-in students need.
    std::size_t maxBodyBytesWithoutAccount = 64 * 1024;
    std::size_t maxBufferedBodyBytesWithoutAccount = std::size_t(2) * 1024 * 1024;
    // Uploads (artifacts, bundles) of up to 4 MiB arrive in the connection
    // park before a worker reads them. Larger ones are read on a worker
    // thread as slowly as their clients send them, so they run a few at a
    // time (and must keep up with 64 KiB/s once the slots run short): this many at
    // once for one account, and in all (0: a quarter of the worker threads).
    // More are refused before their bodies are read (429 for the account,
    // 503 for the server, both with Retry-After). A device's session sync
    // keeps three upload batches on their way, so an account gets room for
    // those and one more.
    unsigned int maxUploadsPerAccount = 4;
    unsigned int maxUploads = 0;
    // Multipart uploads: parts in one form, and the bytes of their names and
    // file names together; above either, 400.
    std::size_t maxFormParts = 256;
    std::size_t maxFormNameBytes = 64 * 1024;
    // One stored student artifact, and all of one student's together (413
    // above either).
    std::size_t maxArtifactBytes = std::size_t(64) * 1024 * 1024;
    std::size_t studentArtifactQuotaBytes = std::size_t(1024) * 1024 * 1024;
    // The artifact files of one batch download together; later ones are
    // reported as deferred, to be fetched on their own.
    std::size_t maxBatchDownloadBytes = std::size_t(256) * 1024 * 1024;
    // Sign-in failures: wrong passwords that were checked, each counted
    // before its password is checked, so that concurrent guesses never pass
    // a limit; once they fill a budget, 429 with Retry-After until the
    // failure that filled it leaves its window. A device the account has
    // signed in from before (known by its device key) has a budget of its
    // own: `maxSignInFailuresPerAccount` within the window, and nothing else
    // counts against it. Any other attempt counts against the account from
    // its address (`maxSignInFailuresPerAccount`), its address for all
    // accounts (`maxSignInFailuresPerAddress`), both within
    // `signInFailureWindow`, and the account from everywhere
    // (`maxAccountSignInFailures` within the longer
    // `accountSignInFailureWindow`). An address is an IPv6 address's /64. A
    // right password counts nothing, nor does a sign-in the server was too
    // busy to check, and a budget full only of sign-ins still being checked
    // is no lock-out: the next wait for them or are answered 503 with the
    // check queue's drain time. (SignInDoor says who is checked first.)
    int maxSignInFailuresPerAccount = 10;
    int maxSignInFailuresPerAddress = 50;
    std::chrono::seconds signInFailureWindow{15 * 60};
    int maxAccountSignInFailures = 20;
    std::chrono::seconds accountSignInFailureWindow{60 * 60};
    // Right passwords of one device the account knows, and of one account
    // from anywhere, within `rightSignInWindow`: a person signs in a few
    // times a minute at most. Past either, a sign-in is checked after every
    // other (or answered busy), never locked out.
    int maxRightSignInsPerDevice = 3;
    int maxRightSignInsPerAccount = 6;
    std::chrono::seconds rightSignInWindow{60};
    // Registrations from one address within the window (counted before the
    // password is hashed; 429 above; one the server was too busy to hash
    // counts nothing). A school's classes register from its one address: a
    // class is some thirty students, and several may register in one hour.
    int maxRegistrationsPerAddress = 150;
    std::chrono::seconds registrationWindow{60 * 60};
    // Recovery. A code is sent to the account's address on request and can
    // be used only from the address that asked for it, so that requests and
    // wrong codes from elsewhere never void or spend it. Requests per
    // account from one address and per address within the window (429
    // above); wrong codes per account from one address, across every code it
    // was sent in the window.
    int maxRecoveryRequestsPerAccount = 3;
    int maxRecoveryRequestsPerAddress = 20;
    int maxRecoveryCodeFailures = 5;
    std::chrono::seconds recoveryWindow{60 * 60};
    // Receives each log line; standard error when empty. Lines never hold
    // bodies, tokens, passwords or codes.
    std::function<void(const QString &line)> logSink;
    // Sees every answered request (tests count requests through it).
    std::function<void(const RequestRecord &record)> onRequest;
    // Tests: told of each ServerMoment on the thread that reaches it, which
    // goes on once this returns.
    std::function<void(ServerMoment moment)> onMoment;
};

} // namespace corvida::server
