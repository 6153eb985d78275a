// The corvida-server executable's commands and the server's start-up rules.

#include "raw_client.h"
#include "server/accounts.h"
#include "server/credentials.h"
#include "server/server.h"
#include "server/server_database.h"
#include "support/test_env.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvida {
namespace {

struct CommandRun {
    int exitCode = -1;
    QString output;
};

CommandRun runServer(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(CORVIDA_SERVER_EXECUTABLE), arguments);
    if (!process.waitForStarted()) {
        return {};
    }
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

// Starts the server on a free port with its data in `dataDir` and
// `arguments` besides; its port once it says it listens (0 if it does not
// within a minute, which only a fault takes on the busiest machine), with
// what it has written so far in `output`.
int startServerProcess(QProcess &process, const QString &dataDir, const QStringList &arguments, QString &output)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(CORVIDA_SERVER_EXECUTABLE),
                  QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"), dataDir}
                      + arguments);
    if (!process.waitForStarted()) {
        return 0;
    }
    static const QRegularExpression listening(QStringLiteral("listening on 127.0.0.1 port (\\d+)"));
    int port = 0;
    const QDeadlineTimer deadline(std::chrono::minutes(1));
    while (port == 0 && process.waitForReadyRead(int(deadline.remainingTime()))) {
        output += QString::fromUtf8(process.readAll());
        port = listening.match(output).captured(1).toInt();
    }
    return port;
}

QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                          : QByteArray();
}

TEST(ServerCommand, CreateAdminThenSignInGivesAdminAndASecondCreateChangesNothing)
{
    const QString dataDir = test::testRoot() + QStringLiteral("/server-data");
    const CommandRun created = runServer({QStringLiteral("--data-dir"), dataDir, QStringLiteral("create-admin"),
                                   QStringLiteral(" Root ")},
                                  "admin password\n");
    ASSERT_EQ(created.exitCode, 0) << created.output.toStdString();
    EXPECT_FALSE(created.output.contains(QStringLiteral("admin password")));

    const QString databaseFile = QDir(dataDir).filePath(QStringLiteral("corvida-server.sqlite"));
    const QByteArray before = fileDigest(databaseFile);
    const CommandRun again = runServer({QStringLiteral("--data-dir"), dataDir, QStringLiteral("create-admin"),
                                 QStringLiteral("root")},
                                "another password\n");
    EXPECT_EQ(again.exitCode, 1) << again.output.toStdString();
    EXPECT_EQ(fileDigest(databaseFile), before);

    server::ServerOptions options;
    options.port = 0;
    options.dataDir = dataDir;
    options.logSink = [](const QString &) {};
    server::Server server(options);
    const int port = server.start();
    httplib::Client client("127.0.0.1", port);
    for (const auto &[password, status] : std::vector<std::pair<std::string, int>>{{"admin password", 200},
                                                                                     {"another password", 401}}) {
        const auto answer = client.Post("/api/auth/login",
                                        Json({{"username", "root"}, {"password", password}}).dump(),
                                        "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status);
        if (status == 200) {
            EXPECT_EQ(Json::parse(answer->body)["role"], "admin");
        }
    }
}

// What a person types once the terminal shows a prompt.
struct TypedAnswer {
    std::string prompt;
    std::string typed;
};

// The command run with a pseudo-terminal as its standard input, output and
// error, as a person runs it: waits for each prompt in turn, types its
// answer, and returns everything the terminal showed (the exit code when
// the command ends).
CommandRun runServerOnTerminal(const QStringList &arguments, const std::vector<TypedAnswer> &answers)
{
    int terminal = -1;
    int commandSide = -1;
    if (::openpty(&terminal, &commandSide, nullptr, nullptr, nullptr) != 0) {
        return {};
    }
    std::vector<std::string> words{CORVIDA_SERVER_EXECUTABLE};
    for (const QString &argument : arguments) {
        words.push_back(argument.toStdString());
    }
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_adddup2(&actions, commandSide, fd);
    }
    posix_spawn_file_actions_addclose(&actions, terminal);
    posix_spawn_file_actions_addclose(&actions, commandSide);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(commandSide);
    CommandRun run;
    std::string shown;
    // Reads what the terminal shows until `until` holds, or the command
    // has ended and closed it, or a minute passes (on a starved machine the
    // password's slow hash alone takes seconds).
    const auto readUntil = [&](const std::function<bool()> &until) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!until() && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{terminal, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) {
                continue;
            }
            char buffer[1024];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            if (n <= 0) {
                return; // every end of the command's side is closed
            }
            shown.append(buffer, std::size_t(n));
        }
    };
    if (spawned == 0) {
        std::size_t from = 0;
        for (const TypedAnswer &answer : answers) {
            readUntil([&] { return shown.find(answer.prompt, from) != std::string::npos; });
            const std::size_t at = shown.find(answer.prompt, from);
            if (at == std::string::npos) {
                break;
            }
            from = at + answer.prompt.size();
            [[maybe_unused]] const ssize_t written = ::write(terminal, answer.typed.data(), answer.typed.size());
        }
        readUntil([] { return false; });
        ::kill(pid, SIGKILL); // ends a command that still waits (the test has failed then)
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(terminal);
    run.output = QString::fromStdString(shown);
    return run;
}

TEST(ServerCommand, CreateAdminAsksForThePasswordWithoutEchoOnATerminal)
{
    const QString dataDir = test::testRoot() + QStringLiteral("/server-data");
    const QStringList createRoot{QStringLiteral("--data-dir"), dataDir, QStringLiteral("create-admin"),
                                 QStringLiteral("root")};
    // A typing slip: the second answer differs, and nothing is created.
    const CommandRun mismatched =
        runServerOnTerminal(createRoot, {{"Password for the new administrator: ", "typed on a terminal\n"},
                                         {"The same password again: ", "typed on a termina\n"}});
    EXPECT_EQ(mismatched.exitCode, 1) << mismatched.output.toStdString();
    EXPECT_TRUE(mismatched.output.contains(QStringLiteral("do not match"))) << mismatched.output.toStdString();
    const CommandRun created =
        runServerOnTerminal(createRoot, {{"Password for the new administrator: ", "typed on a terminal\n"},
                                         {"The same password again: ", "typed on a terminal\n"}});
    EXPECT_TRUE(created.output.contains(QStringLiteral("Password for the new administrator: ")))
        << created.output.toStdString();
    EXPECT_FALSE(created.output.contains(QStringLiteral("typed on a terminal"))) << created.output.toStdString();
    ASSERT_EQ(created.exitCode, 0) << created.output.toStdString();

    server::ServerOptions options;
    options.port = 0;
    options.dataDir = dataDir;
    options.logSink = [](const QString &) {};
    server::Server server(options);
    httplib::Client client("127.0.0.1", server.start());
    const auto answer = client.Post("/api/auth/login",
                                    Json({{"username", "root"}, {"password", "typed on a terminal"}}).dump(),
                                    "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST(ServerCommand, RefusesBadArgumentsAndPlainHttpBeyondLoopback)
{
    const QString dataDir = test::testRoot() + QStringLiteral("/server-data");
    struct Case {
        QStringList arguments;
        QByteArray input;
    };
    const std::vector<Case> cases = {
        {{QStringLiteral("--listen"), QStringLiteral("0.0.0.0"), QStringLiteral("--port"), QStringLiteral("0"),
          QStringLiteral("--data-dir"), dataDir},
         {}},
        {{QStringLiteral("--port"), QStringLiteral("http")}, {}},
        {{QStringLiteral("--tls-cert"), QStringLiteral("only-a-cert.pem"), QStringLiteral("--port"),
          QStringLiteral("0"), QStringLiteral("--data-dir"), dataDir},
         {}},
        {{QStringLiteral("--unknown")}, {}},
        {{QStringLiteral("--max-form-parts"), QStringLiteral("many")}, {}},
        {{QStringLiteral("--max-artifact-bytes"), QStringLiteral("-1")}, {}},
        {{QStringLiteral("--trusted-proxy"), QStringLiteral("proxy.example.org")}, {}},
        {{QStringLiteral("--data-dir"), dataDir, QStringLiteral("create-admin"), QStringLiteral("root")}, "  \n"},
        {{QStringLiteral("--data-dir"), dataDir, QStringLiteral("create-admin"), QStringLiteral("   ")}, "pw\n"},
    };
    for (const Case &c : cases) {
        const CommandRun run = runServer(c.arguments, c.input);
        EXPECT_EQ(run.exitCode, 2) << c.arguments.join(QLatin1Char(' ')).toStdString() << ": "
                                   << run.output.toStdString();
    }
    EXPECT_FALSE(QFile::exists(QDir(dataDir).filePath(QStringLiteral("corvida-server.sqlite"))));
}

TEST(ServerCommand, LoopbackAddressesAreTheOnlyPlainHttpOnes)
{
    for (const char *address : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
        EXPECT_TRUE(server::isLoopbackAddress(address)) << address;
    }
    for (const char *address : {"0.0.0.0", "192.168.1.10", "::", "example.org", ""}) {
        EXPECT_FALSE(server::isLoopbackAddress(address)) << address;
    }
}

// An operator sets each limit from --help alone: every limit says what it
// limits and its default.
TEST(ServerCommand, HelpGivesEachLimitItsMeaningAndDefault)
{
    const CommandRun help = runServer({QStringLiteral("--help")});
    ASSERT_EQ(help.exitCode, 0) << help.output.toStdString();
    const QStringList lines = help.output.split(QLatin1Char('\n'));
    int limits = 0;
    const qsizetype limitsBegin = lines.indexOf(QRegularExpression(QStringLiteral("limits .*")));
    ASSERT_GT(limitsBegin, 0) << help.output.toStdString();
    for (qsizetype i = limitsBegin; i < lines.size(); ++i) {
        if (!lines[i].startsWith(QStringLiteral("  --"))) {
            continue;
        }
        ++limits;
        // The meaning follows on the next lines, the default at its end.
        QString meaning;
        for (qsizetype j = i + 1; j < lines.size() && lines[j].startsWith(QStringLiteral("      ")); ++j) {
            meaning += lines[j];
        }
        EXPECT_TRUE(meaning.contains(QRegularExpression(QStringLiteral("\\(default \\d+.*\\)$"))))
            << lines[i].toStdString() << ": " << meaning.toStdString();
    }
    EXPECT_GE(limits, 15) << help.output.toStdString();
    EXPECT_TRUE(help.output.contains(QStringLiteral("  --keep-alive-timeout SECONDS\n")));
    EXPECT_TRUE(help.output.contains(QStringLiteral("(default 5)"))) << help.output.toStdString();
    EXPECT_TRUE(help.output.contains(QStringLiteral("(default 134217728 (128 MiB))"))) << help.output.toStdString();
    EXPECT_TRUE(help.output.contains(QStringLiteral("  --stop-grace-ms MS\n"))) << help.output.toStdString();
    EXPECT_TRUE(help.output.contains(QStringLiteral("(default 10000)"))) << help.output.toStdString();
    // The stop: what a second signal does, and the grace's upper limit.
    EXPECT_TRUE(help.output.contains(QStringLiteral("A second SIGTERM or SIGINT cuts them off at once")))
        << help.output.toStdString();
    EXPECT_TRUE(help.output.contains(QStringLiteral("At most\n      86400000 (24 h)"))) << help.output.toStdString();
}

// A server process with its data in the test's folder `name`, a student,
// "sam", and a large upload of the student's (read on a worker, over 4 MiB)
// under way on `client`, which sends the rest on its own at 64 KiB/s: it
// would take two minutes.
class UploadUnderWay {
public:
    UploadUnderWay(const QString &name, const QStringList &arguments)
    {
        const QString dataDir = test::testRoot() + QLatin1Char('/') + name;
        {
            server::ServerDatabase database(QDir(dataDir).filePath(QStringLiteral("corvida-server.sqlite")));
            EXPECT_TRUE(QDir().mkpath(dataDir));
            database.openNow();
            database.transact([](server::ServerDatabase &db) {
                // Two iterations: the sign-in below costs nothing.
                return server::insertUser(db, QStringLiteral("sam"), std::nullopt,
                                          server::hashPassword(QStringLiteral("student password"), 2),
                                          server::Role::Student, QDateTime::currentSecsSinceEpoch());
            });
        }
        m_dataDir = dataDir;
        port = startServerProcess(process, dataDir, arguments, output);
        if (port == 0) {
            output += QStringLiteral("\n(the server never said it listens)");
            return;
        }
        httplib::Client signIn("127.0.0.1", port);
        signIn.set_read_timeout(60);
        const auto signedIn = signIn.Post("/api/auth/login",
                                          Json({{"username", "sam"}, {"password", "student password"}}).dump(),
                                          "application/json");
        if (!signedIn || signedIn->status != 200) {
            output += QStringLiteral("\n(the sign-in failed: %1)")
                          .arg(QString::fromStdString(signedIn ? signedIn->body : httplib::to_string(signedIn.error())));
            return;
        }
        const std::string token = Json::parse(signedIn->body).at("access_token").get<std::string>();
        const std::string file(8 * 1024 * 1024, 'a');
        const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"artifact_id\"\r\n\r\n"
                                 "student_kp:1:1:kp1\r\n--b0undary\r\nContent-Disposition: form-data; "
                                 "name=\"artifact\"; filename=\"a.zip\"\r\n\r\n"
                                 + file + "\r\n--b0undary--\r\n";
        const std::string request = "POST /api/artifacts/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token
                                    + "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: "
                                    + std::to_string(body.size()) + "\r\n\r\n" + body;
        client.emplace(port, "127.0.0.1", 60);
        // Served once, the connection is the server's; the upload's first
        // bytes then arrive, and it is under way.
        if (!client->send("GET /api/subject-labels HTTP/1.1\r\nHost: x\r\n\r\n")
            || client->readAnswer().rfind("HTTP/1.1 200", 0) != 0 || !client->sendArrived(request.substr(0, 64 * 1024))) {
            output += QStringLiteral("\n(the connection was not served)");
            return;
        }
        underWay = true;
        m_trickle = std::thread([this, request] {
            for (std::size_t at = 64 * 1024; at < request.size() && !m_done; at += 16 * 1024) {
                if (!client->send(request.substr(at, 16 * 1024))) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    }
    ~UploadUnderWay()
    {
        m_done = true;
        if (m_trickle.joinable()) {
            m_trickle.join();
        }
    }
    UploadUnderWay(const UploadUnderWay &) = delete;
    UploadUnderWay &operator=(const UploadUnderWay &) = delete;

    void signal(int number) { ::kill(pid_t(process.processId()), number); }
    // Waits for the process to say `text`; false if it never does.
    bool waitForOutput(const QString &text)
    {
        while (!output.contains(text) && process.waitForReadyRead(30000)) {
            output += QString::fromUtf8(process.readAll());
        }
        return output.contains(text);
    }
    // Whether the process exited within `most`; `output` then holds all it said.
    bool finishes(std::chrono::milliseconds most)
    {
        const bool finished = process.waitForFinished(int(most.count()));
        output += QString::fromUtf8(process.readAll());
        return finished;
    }
    // The artifact files left in the data folder.
    QStringList artifactFiles() const
    {
        QStringList files;
        QDirIterator it(QDir(m_dataDir).filePath(QStringLiteral("artifacts")), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files << it.next();
        }
        return files;
    }

    QProcess process;
    QString output;
    int port = 0;
    std::optional<test::RawClient> client;
    bool underWay = false;

private:
    QString m_dataDir;
    std::atomic<bool> m_done = false;
    std::thread m_trickle;
};

// SIGTERM during a large upload that would take two minutes: the server
// gives it the stop's grace, cuts it off, stores nothing of it and exits
// with 0.
TEST(ServerCommand, SigtermDuringASlowLargeUploadExitsWithinTheGrace)
{
    constexpr std::chrono::milliseconds kGrace{1000};
    UploadUnderWay run(QStringLiteral("server-data"), {QStringLiteral("--stop-grace-ms"), QString::number(kGrace.count()),
                                                    QStringLiteral("--keep-alive-timeout"), QStringLiteral("120")});
    ASSERT_TRUE(run.underWay) << run.output.toStdString();
    const auto stopped = std::chrono::steady_clock::now();
    run.signal(SIGTERM);
    ASSERT_TRUE(run.finishes(kGrace + std::chrono::seconds(60))) << run.output.toStdString();
    const auto took = std::chrono::steady_clock::now() - stopped;
    EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.process.exitCode(), 0) << run.output.toStdString();
    // The exit ends some three hundred threads: on a starved machine that
    // takes seconds, against the two minutes the upload would need.
    EXPECT_GE(took, kGrace) << run.output.toStdString();
    EXPECT_LT(took, kGrace + std::chrono::seconds(30)) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("stopping"))) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("cut off"))) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains(QStringLiteral("/api/artifacts/upload 200"))) << run.output.toStdString();
    EXPECT_EQ(run.artifactFiles(), QStringList());
}

// A second SIGTERM or SIGINT during the grace (an operator's second Ctrl-C)
// cuts what is still under way at once, as the grace's end would: the
// server says so and exits with 0, nothing of the upload stored.
TEST(ServerCommand, ASecondStopSignalCutsTheGraceShort)
{
    for (const int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stopSignal == SIGTERM ? "SIGTERM twice" : "SIGINT twice");
        UploadUnderWay run(QStringLiteral("server-data-%1").arg(stopSignal),
                           {QStringLiteral("--stop-grace-ms"), QStringLiteral("600000"), QStringLiteral("--keep-alive-timeout"),
                            QStringLiteral("120")});
        ASSERT_TRUE(run.underWay) << run.output.toStdString();
        run.signal(stopSignal);
        ASSERT_TRUE(run.waitForOutput(QStringLiteral("stopping"))) << run.output.toStdString();
        const auto again = std::chrono::steady_clock::now();
        run.signal(stopSignal);
        ASSERT_TRUE(run.finishes(std::chrono::seconds(90))) << run.output.toStdString();
        EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(60)) << run.output.toStdString();
        EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.process.exitCode(), 0) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QStringLiteral("stopping at once"))) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QStringLiteral("cut off"))) << run.output.toStdString();
        EXPECT_EQ(run.artifactFiles(), QStringList());
    }
}

// The idle time of a connection is the operator's (a proxy that keeps its
// upstream connections open needs the server's to be the longer one).
TEST(ServerCommand, TheKeepAliveTimeoutClosesAnIdleConnectionWhenItSays)
{
    const QString dataDir = test::testRoot() + QStringLiteral("/server-data");
    QProcess process;
    QString output;
    const int port =
        startServerProcess(process, dataDir, {QStringLiteral("--keep-alive-timeout"), QStringLiteral("1")}, output);
    ASSERT_GT(port, 0) << output.toStdString();

    // Answered, then idle: closed after a second, well before the quiet four.
    test::RawClient client(port, "127.0.0.1", 4);
    ASSERT_TRUE(client.send("GET /api/subject-labels HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client.readToEnd().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_FALSE(client.unanswered()) << "the idle connection is still open";

    process.terminate();
    EXPECT_TRUE(process.waitForFinished(60000));
}

TEST(ServerDatabase, NewFileRunsEveryStepAndReopensAtTheLastVersion)
{
    const std::vector<server::ServerSchemaStep> &steps = server::serverSchemaSteps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].version, int(i) + 1);
    }
    const QString file = test::testRoot() + QStringLiteral("/data/server.sqlite");
    for (int open = 0; open < 2; ++open) {
        server::ServerDatabase database(file);
        database.openNow();
        const qint64 version = database.transact([](server::ServerDatabase &db) {
            return db.select({QStringLiteral("PRAGMA user_version"), {}, {}}).front().integer(QStringLiteral("user_version"));
        });
        EXPECT_EQ(version, steps.back().version);
    }
}

} // namespace
} // namespace corvida
