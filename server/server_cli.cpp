#include "server/server_cli.h"

#include "server/accounts.h"
#include "server/client_address.h"
#include "server/credentials.h"
#include "server/http_error.h"
#include "server/server.h"
#include "server/server_context.h"
#include "server/server_database.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace corvida::server {

namespace {

const char *const kUsage =
    "usage: corvida-server [--listen ADDR] [--port N] [--data-dir DIR] [--tls-cert FILE --tls-key FILE]\n"
    "                      [--trusted-proxy ADDR]... [LIMIT N]...\n"
    "       corvida-server [--data-dir DIR] create-admin NAME   (asks for the password, or reads it from a pipe)\n"
    "  --trusted-proxy ADDR\n"
    "      a reverse proxy whose X-Forwarded-For is believed; name each proxy of a chain. Every process on\n"
    "      that address is trusted, and its connections have no per-address cap.\n";

// The limits a command line may set, each from one whole number.
struct LimitFlag {
    const char *flag;
    void (*set)(ServerOptions &options, qint64 value);
    // For --help: what the number is, what it limits, and its default.
    const char *value = "N";
    const char *meaning = nullptr;
    qint64 (*get)(const ServerOptions &options) = nullptr;
};

const LimitFlag kLimitFlags[] = {
    {"--workers", [](ServerOptions &o, qint64 v) { o.workerThreads = unsigned(std::min<qint64>(v, 4096)); },
     "N", "threads that answer requests (0: eight per core, at least 64); requests waiting for a password check\n"
          "      have four times as many of their own",
     [](const ServerOptions &o) { return qint64(o.workerThreads); }},
    {"--max-connections-per-peer", [](ServerOptions &o, qint64 v) { o.maxConnectionsPerPeer = unsigned(std::min<qint64>(v, 1 << 20)); },
     "N", "connections one address may hold at once; the next is answered 429 (a named proxy has no cap)",
     [](const ServerOptions &o) { return qint64(o.maxConnectionsPerPeer); }},
    {"--keep-alive-timeout", [](ServerOptions &o, qint64 v) { o.keepAliveTimeout = std::chrono::seconds(std::clamp<qint64>(v, 1, 3600)); },
     "SECONDS", "how long an idle connection waits for its next request before it is closed (at least 1);\n"
                "      a proxy's upstream idle time must be shorter",
     [](const ServerOptions &o) { return qint64(o.keepAliveTimeout.count()); }},
    {"--stop-grace-ms",
     [](ServerOptions &o, qint64 v) { o.stopGrace = std::chrono::milliseconds(std::min<qint64>(v, 24 * 3600 * 1000)); },
     "MS", "on SIGTERM or SIGINT the server takes no new request; the requests under way (uploads arriving,\n"
           "      downloads being sent) get this long to finish, then what is left is cut off (an upload is not\n"
           "      stored) and the server exits. A second SIGTERM or SIGINT cuts them off at once. At most\n"
           "      86400000 (24 h); a larger value counts as that",
     [](const ServerOptions &o) { return qint64(o.stopGrace.count()); }},
    {"--max-header-bytes", [](ServerOptions &o, qint64 v) { o.maxHeaderBytes = std::size_t(v); },
     "BYTES", "a request's line and headers together; above, 431",
     [](const ServerOptions &o) { return qint64(o.maxHeaderBytes); }},
    {"--header-timeout-ms", [](ServerOptions &o, qint64 v) { o.headerTimeout = std::chrono::milliseconds(v); },
     "MS", "from a request's first byte to the end of its headers; slower, 408",
     [](const ServerOptions &o) { return qint64(o.headerTimeout.count()); }},
    {"--min-body-rate", [](ServerOptions &o, qint64 v) { o.minBodyBytesPerSecond = std::size_t(v); },
     "BYTES", "bytes per second a large upload, or any body once body memory runs short, must keep up with after its first seconds; slower, 408 (0: any)",
     [](const ServerOptions &o) { return qint64(o.minBodyBytesPerSecond); }},
    {"--max-body-bytes", [](ServerOptions &o, qint64 v) { o.maxBodyBytes = std::size_t(v); },
     "BYTES", "a request body on the routes that read it whole (JSON); above, 413",
     [](const ServerOptions &o) { return qint64(o.maxBodyBytes); }},
    {"--max-buffered-body-bytes", [](ServerOptions &o, qint64 v) { o.maxBufferedBodyBytes = std::size_t(v); },
     "BYTES", "request bodies held in memory while they arrive, all connections together; past it, 503",
     [](const ServerOptions &o) { return qint64(o.maxBufferedBodyBytes); }},
    {"--max-upload-bytes", [](ServerOptions &o, qint64 v) { o.maxUploadBytes = std::size_t(v); },
     "BYTES", "the file of a course bundle upload; above, 413",
     [](const ServerOptions &o) { return qint64(o.maxUploadBytes); }},
    {"--max-form-parts", [](ServerOptions &o, qint64 v) { o.maxFormParts = std::size_t(v); },
     "N", "parts of one multipart upload; above, 400",
     [](const ServerOptions &o) { return qint64(o.maxFormParts); }},
    {"--max-artifact-bytes", [](ServerOptions &o, qint64 v) { o.maxArtifactBytes = std::size_t(v); },
     "BYTES", "one stored student artifact; above, 413",
     [](const ServerOptions &o) { return qint64(o.maxArtifactBytes); }},
    {"--artifact-quota-bytes", [](ServerOptions &o, qint64 v) { o.studentArtifactQuotaBytes = std::size_t(v); },
     "BYTES", "all of one student's stored artifacts; above, 413",
     [](const ServerOptions &o) { return qint64(o.studentArtifactQuotaBytes); }},
    {"--max-batch-bytes", [](ServerOptions &o, qint64 v) { o.maxBatchDownloadBytes = std::size_t(v); },
     "BYTES", "artifact files one batch download carries; the rest are fetched on their own",
     [](const ServerOptions &o) { return qint64(o.maxBatchDownloadBytes); }},
    {"--max-sign-in-failures", [](ServerOptions &o, qint64 v) { o.maxSignInFailuresPerAccount = int(std::min<qint64>(v, std::numeric_limits<int>::max())); },
     "N", "failed sign-ins of one account from one address, or from a device it used before, within\n"
          "      15 minutes; past it, 429",
     [](const ServerOptions &o) { return qint64(o.maxSignInFailuresPerAccount); }},
    {"--max-sign-in-failures-per-address", [](ServerOptions &o, qint64 v) { o.maxSignInFailuresPerAddress = int(std::min<qint64>(v, std::numeric_limits<int>::max())); },
     "N", "failed sign-ins from one address (an IPv6 address by its /64), to any accounts, within 15 minutes;\n"
          "      past it, 429",
     [](const ServerOptions &o) { return qint64(o.maxSignInFailuresPerAddress); }},
    {"--max-account-sign-in-failures", [](ServerOptions &o, qint64 v) { o.maxAccountSignInFailures = int(std::min<qint64>(v, std::numeric_limits<int>::max())); },
     "N", "failed sign-ins of one account from anywhere within an hour; past it, 429 except on known devices",
     [](const ServerOptions &o) { return qint64(o.maxAccountSignInFailures); }},
    {"--max-right-sign-ins-per-account", [](ServerOptions &o, qint64 v) { o.maxRightSignInsPerAccount = int(std::min<qint64>(v, std::numeric_limits<int>::max())); },
     "N", "right-password sign-ins of one account within a minute; past it, its sign-ins are checked after\n"
          "      everyone else's (never refused for it)",
     [](const ServerOptions &o) { return qint64(o.maxRightSignInsPerAccount); }},
    {"--max-right-sign-ins-per-device", [](ServerOptions &o, qint64 v) { o.maxRightSignInsPerDevice = int(std::min<qint64>(v, std::numeric_limits<int>::max())); },
     "N", "the same for one device the account knows",
     [](const ServerOptions &o) { return qint64(o.maxRightSignInsPerDevice); }},
    {"--max-registrations-per-address", [](ServerOptions &o, qint64 v) { o.maxRegistrationsPerAddress = int(std::min<qint64>(v, std::numeric_limits<int>::max())); },
     "N", "registrations from one address (an IPv6 address by its /64) within an hour; past it, 429",
     [](const ServerOptions &o) { return qint64(o.maxRegistrationsPerAddress); }},
    {"--max-uploads", [](ServerOptions &o, qint64 v) { o.maxUploads = unsigned(std::min<qint64>(v, 1 << 20)); },
     "N", "large uploads read at once, in all (0: a quarter of the workers); past it, 503",
     [](const ServerOptions &o) { return qint64(o.maxUploads); }},
    {"--max-uploads-per-account", [](ServerOptions &o, qint64 v) { o.maxUploadsPerAccount = unsigned(std::min<qint64>(v, 1 << 20)); },
     "N", "large uploads read at once for one account; past it, 429",
     [](const ServerOptions &o) { return qint64(o.maxUploadsPerAccount); }},
    {"--max-recovery-requests", [](ServerOptions &o, qint64 v) { o.maxRecoveryRequestsPerAccount = int(std::min<qint64>(v, std::numeric_limits<int>::max())); },
     "N", "password recovery requests for one account from one address within an hour; past it, 429",
     [](const ServerOptions &o) { return qint64(o.maxRecoveryRequestsPerAccount); }},
    {"--max-recovery-requests-per-address",
     [](ServerOptions &o, qint64 v) { o.maxRecoveryRequestsPerAddress = int(std::min<qint64>(v, std::numeric_limits<int>::max())); },
     "N", "password recovery requests from one address (an IPv6 address by its /64) within an hour;\n"
          "      past it, 429",
     [](const ServerOptions &o) { return qint64(o.maxRecoveryRequestsPerAddress); }},
    {"--max-recovery-code-failures", [](ServerOptions &o, qint64 v) { o.maxRecoveryCodeFailures = int(std::min<qint64>(v, std::numeric_limits<int>::max())); },
     "N", "wrong recovery codes for one account from one address within an hour; past it, every code is refused",
     [](const ServerOptions &o) { return qint64(o.maxRecoveryCodeFailures); }},
};

// A default as --help shows it: bytes also in MiB when they are whole ones.
std::string defaultText(const LimitFlag &flag, qint64 value)
{
    std::string text = std::to_string(value);
    constexpr qint64 kMiB = 1024 * 1024;
    if (std::string_view(flag.value) == "BYTES" && value >= kMiB && value % kMiB == 0) {
        text += " (" + std::to_string(value / kMiB) + " MiB)";
    }
    return text;
}

void printUsage(std::FILE *stream)
{
    std::fputs(kUsage, stream);
    std::fputs("limits (each a whole number; the defaults suit most servers):\n", stream);
    const ServerOptions defaults;
    for (const LimitFlag &flag : kLimitFlags) {
        std::fprintf(stream, "  %s %s\n", flag.flag, flag.value);
        if (flag.meaning) {
            std::fprintf(stream, "      %s", flag.meaning);
            if (flag.get) {
                std::fprintf(stream, " (default %s)", defaultText(flag, flag.get(defaults)).c_str());
            }
            std::fputs("\n", stream);
        }
    }
}

const LimitFlag *limitFlag(const std::string &argument)
{
    for (const LimitFlag &flag : kLimitFlags) {
        if (argument == flag.flag) {
            return &flag;
        }
    }
    return nullptr;
}

void say(std::FILE *stream, const QString &text)
{
    std::fprintf(stream, "corvida-server: %s\n", text.toUtf8().constData());
}

int usage(const QString &problem)
{
    say(stderr, problem);
    printUsage(stderr);
    return 2;
}

// The terminal's settings while the password is read with echo off; a
// signal that ends the command puts them back first, or the shell would go
// on without echo.
termios g_terminalBeforePassword{};
volatile std::sig_atomic_t g_echoIsOff = 0;

void restoreEchoAndEnd(int signal)
{
    if (g_echoIsOff) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminalBeforePassword);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// One line of standard input, without its line end.
std::string readLine()
{
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// The first administrator's password, one line of standard input. From a
// terminal it is asked for twice and not echoed, so that it never stays in
// the scrollback and a typing slip cannot go unseen (none when the two
// differ); a pipe is read as it is.
std::optional<QString> readAdminPassword()
{
    const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &g_terminalBeforePassword) == 0;
    if (!terminal) {
        return QString::fromStdString(readLine());
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        std::signal(signal, restoreEchoAndEnd);
    }
    termios quiet = g_terminalBeforePassword;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL; // the Enter still ends the prompt's line
    g_echoIsOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    std::fputs("Password for the new administrator: ", stderr);
    std::fflush(stderr);
    const std::string first = readLine();
    std::fputs("The same password again: ", stderr);
    std::fflush(stderr);
    const std::string second = readLine();
    if (g_echoIsOff) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminalBeforePassword);
        g_echoIsOff = 0;
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        std::signal(signal, SIG_DFL);
    }
    if (first != second) {
        return std::nullopt;
    }
    return QString::fromStdString(first);
}

// Runs until SIGINT or SIGTERM. The signals are blocked in every thread and
// taken here with sigwait, so stopping happens on an ordinary thread.
int serve(ServerOptions options)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that hangs up mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        Server server(std::move(options));
        server.start();
        int received = 0;
        sigwait(&stopSignals, &received);
        // A second signal during the grace (the operator's second Ctrl-C)
        // cuts what is still under way at once. The stop, once over, wakes
        // the wait with a signal of its own, told apart by `stopped`.
        std::atomic<bool> stopped = false;
        std::thread secondSignal([&server, &stopSignals, &stopped] {
            int again = 0;
            sigwait(&stopSignals, &again);
            if (!stopped.load()) {
                server.context().log(
                    QStringLiteral("stopping at once: a second stop signal (%1), what is still under way is cut off")
                        .arg(QLatin1String(again == SIGINT ? "SIGINT" : "SIGTERM")));
                server.cutStopShort();
            }
        });
        server.stop();
        stopped = true;
        pthread_kill(secondSignal.native_handle(), SIGTERM);
        secondSignal.join();
    } catch (const std::exception &error) {
        say(stderr, errorText(error));
        return 2;
    }
    return 0;
}

} // namespace

QString defaultDataDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("corvida-server"));
}

int createAdmin(const QString &dataDir, const QString &name, const QString &password, unsigned int iterations,
                std::FILE *messages)
{
    const QString username = normaliseUsername(name);
    try {
        checkUsername(username);
        if (password.trimmed().isEmpty()) {
            say(messages, QStringLiteral("the password must not be blank."));
            return 2;
        }
        if (!QDir().mkpath(dataDir)) {
            say(messages, QStringLiteral("cannot create the data folder %1.").arg(dataDir));
            return 2;
        }
        ServerDatabase database(QDir(dataDir).filePath(QStringLiteral("corvida-server.sqlite")));
        database.openNow();
        if (database.transact([&](ServerDatabase &db) { return findUserByName(db, username).has_value(); })) {
            say(messages, QStringLiteral("the user name \"%1\" is already taken; nothing was changed.").arg(username));
            return 1;
        }
        const QString passwordHash = hashPassword(password, iterations);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const bool created = database.transact([&](ServerDatabase &db) {
            if (findUserByName(db, username)) {
                return false;
            }
            insertUser(db, username, std::nullopt, passwordHash, Role::Admin, now);
            return true;
        });
        if (!created) {
            say(messages, QStringLiteral("the user name \"%1\" is already taken; nothing was changed.").arg(username));
            return 1;
        }
        say(messages, QStringLiteral("created the administrator \"%1\".").arg(username));
        return 0;
    } catch (const HttpError &error) {
        say(messages, error.message());
        return 2;
    } catch (const std::exception &error) {
        say(messages, errorText(error));
        return 2;
    }
}

int runServerCommand(int argc, char **argv)
{
    ServerOptions options;
    options.dataDir = defaultDataDir();
    QString adminName;
    bool creatingAdmin = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&](QString &target) {
            if (i + 1 >= argc) {
                return false;
            }
            target = QString::fromLocal8Bit(argv[++i]);
            return true;
        };
        QString text;
        if (argument == "--help" || argument == "-h") {
            printUsage(stdout);
            return 0;
        } else if (argument == "--listen" && value(text)) {
            options.address = text.toStdString();
        } else if (argument == "--port" && value(text)) {
            bool ok = false;
            options.port = text.toInt(&ok);
            if (!ok || options.port < 0 || options.port > 65535) {
                return usage(QStringLiteral("--port takes a number from 0 to 65535."));
            }
        } else if (argument == "--data-dir" && value(text)) {
            options.dataDir = QDir(text).absolutePath();
        } else if (argument == "--tls-cert" && value(text)) {
            options.tlsCertFile = text;
        } else if (argument == "--tls-key" && value(text)) {
            options.tlsKeyFile = text;
        } else if (argument == "--trusted-proxy" && value(text)) {
            const std::optional<std::string> proxy = isIpAddress(text.toStdString())
                                                          ? canonicalAddress(text.toStdString())
                                                          : std::nullopt;
            if (!proxy) {
                return usage(QStringLiteral("--trusted-proxy takes an IP address."));
            }
            options.trustedProxies.push_back(*proxy);
        } else if (const LimitFlag *limit = limitFlag(argument); limit && value(text)) {
            bool ok = false;
            const qint64 number = text.toLongLong(&ok);
            if (!ok || number < 0) {
                return usage(QStringLiteral("%1 takes a whole number.").arg(QLatin1String(limit->flag)));
            }
            limit->set(options, number);
        } else if (argument == "create-admin" && value(adminName)) {
            creatingAdmin = true;
        } else {
            return usage(QStringLiteral("unexpected argument \"%1\".").arg(QString::fromLocal8Bit(argv[i])));
        }
    }
    if (creatingAdmin) {
        const std::optional<QString> password = readAdminPassword();
        if (!password) {
            say(stderr, QStringLiteral("The passwords do not match; no administrator was created."));
            return 1;
        }
        return createAdmin(options.dataDir, adminName, *password, options.passwordIterations, stderr);
    }
    return serve(std::move(options));
}

} // namespace corvida::server
