#include "server/server_cli.h"

#include "server/accounts.h"
#include "server/credentials.h"
#include "server/http_error.h"
#include "server/server.h"
#include "server/server_context.h"
#include "server/server_database.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

#include <csignal>
#include <iostream>
#include <string>

namespace corvida::server {

namespace {

const char *const kUsage =
    "usage: corvida-server [--listen ADDR] [--port N] [--data-dir DIR] [--tls-cert FILE --tls-key FILE]\n"
    "       corvida-server [--data-dir DIR] create-admin NAME   (reads the password from standard input)\n";

void say(std::FILE *stream, const QString &text)
{
    std::fprintf(stream, "corvida-server: %s\n", text.toUtf8().constData());
}

int usage(const QString &problem)
{
    say(stderr, problem);
    std::fputs(kUsage, stderr);
    return 2;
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
        server.context().log(QStringLiteral("stopping"));
        server.stop();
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
            std::fputs(kUsage, stdout);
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
        } else if (argument == "create-admin" && value(adminName)) {
            creatingAdmin = true;
        } else {
            return usage(QStringLiteral("unexpected argument \"%1\".").arg(QString::fromLocal8Bit(argv[i])));
        }
    }
    if (creatingAdmin) {
        std::string line;
        std::getline(std::cin, line);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return createAdmin(options.dataDir, adminName, QString::fromStdString(line), options.passwordIterations,
                           stderr);
    }
    return serve(std::move(options));
}

} // namespace corvida::server
