/*
 * Runs a pulseaudio child process with null devices for tests and points PULSE_SERVER at its
 * socket; a separate helper makes tone files with ffmpeg. The constructor adopts the server held
 * in the static pointer if its process still runs, otherwise it clears that pointer and starts a
 * new one, polling until a client gets an answer. The destructor puts the environment variable
 * back but leaves the server running. The process and its folder go in stopServer, which runs as a
 * Qt post routine when the application object is destroyed, or earlier when a dead server is
 * replaced.
 */
#include "support/private_pulse_audio.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

namespace corvida::test {

namespace {

// True once `pactl info` reaches the server.
bool answers(const QString &address)
{
    const QString pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    if (pactl.isEmpty()) {
        // Dropping the first five characters removes "unix:", so "unix:/tmp/x/native" is looked up
        // as the file "/tmp/x/native". This shows that the socket exists, not that the server
        // replies on it.
        return QFileInfo::exists(address.mid(5)); // the socket is all we can see
    }
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set for the probe alone: the test process gets its own PULSE_SERVER later, in the
    // constructor, once the server has answered.
    environment.insert(QStringLiteral("PULSE_SERVER"), address);
    probe.setProcessEnvironment(environment);
    probe.start(pactl, {QStringLiteral("info")});
    // A pactl that cannot be launched, hangs for three seconds, crashes or reports an error counts
    // as no answer, and the caller's loop tries again.
    return probe.waitForFinished(3000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

} // namespace

// The one server of the process. Qt keeps its first connection to a sound
// server for the life of the process, so a second server (the next test of
// the run, or the same test again under --gtest_repeat) would be one Qt never
// reaches: its recorders would fail to start. The server therefore lives, in
// a folder of its own, until the application object goes.
struct PrivatePulseAudio::Server {
    // Declared before the process, so it is destroyed after it: the folder is removed once the
    // QProcess that works in it is gone.
    QTemporaryDir runtime{QDir::tempPath() + QStringLiteral("/corvida-pulse-XXXXXX")};
    std::unique_ptr<QProcess> process;
    QString address;
};

PrivatePulseAudio::Server *PrivatePulseAudio::s_server = nullptr;

PrivatePulseAudio::PrivatePulseAudio(int startTimeoutMs)
{
    if (s_server && s_server->process->state() == QProcess::Running) {
        m_address = s_server->address;
    } else {
        // Clears away a server whose process has ended, and does nothing when there is none.
        // start() relies on this, as it overwrites the static pointer without freeing what it
        // held.
        stopServer();
        start(startTimeoutMs);
        // Leaves before PULSE_SERVER is touched. The destructor tests the same message, so a
        // failed object neither sets nor restores the variable.
        if (!m_failure.isEmpty()) {
            return;
        }
    }
    // qgetenv gives an empty value both for an unset variable and for one set to nothing, so the
    // flag keeps the two apart for the destructor.
    m_hadPreviousServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    m_previousServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", m_address.toUtf8());
}

void PrivatePulseAudio::start(int startTimeoutMs)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty()) {
        m_failure = QStringLiteral("pulseaudio is not installed; the real-audio test needs it.");
        return;
    }
    // Owned locally until the server has answered, so each early return below also destroys the
    // process object and removes the folder.
    auto server = std::make_unique<Server>();
    if (!server->runtime.isValid()) {
        m_failure = QStringLiteral("no folder for pulseaudio: %1").arg(server->runtime.errorString());
        return;
    }
    const QString runtime = server->runtime.path();
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString socket = QDir(runtime).filePath(QStringLiteral("native"));
    server->address = QStringLiteral("unix:") + socket;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With home, runtime, configuration and state all inside the temporary folder, the user's own
    // PulseAudio settings and files stay out of the test.
    environment.insert(QStringLiteral("HOME"), runtime);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), runtime);
    environment.insert(QStringLiteral("XDG_STATE_HOME"), runtime);
    environment.remove(QStringLiteral("PULSE_SERVER"));
    // The tests of a run share one session bus, where a second sound server
    // cannot take the name the first holds and stops. Ours is reached through
    // its socket alone, so it is kept off the bus.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + QDir(runtime).filePath(QStringLiteral("no-bus")));
    server->process = std::make_unique<QProcess>();
    QProcess &process = *server->process;
    process.setProcessEnvironment(environment);
    // Error output is merged in so that readAll() can quote it in the failure message below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Staying in the foreground keeps the server a direct child, so state() and terminate() act on
    // the server itself. The negative idle time stops it from exiting while no client is
    // connected. With -n and an empty script file no default modules are loaded, which leaves just
    // the socket and the two null devices.
    process.start(program, {
                               QStringLiteral("--daemonize=no"),
                               QStringLiteral("--system=false"),
                               QStringLiteral("--exit-idle-time=-1"),
                               QStringLiteral("--use-pid-file=no"),
                               QStringLiteral("--disable-shm=yes"),
                               QStringLiteral("-n"),
                               QStringLiteral("-F"),
                               QStringLiteral("/dev/null"),
                               QStringLiteral("--load=module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket),
                               QStringLiteral("--load=module-null-sink sink_name=%1").arg(QLatin1String(kSinkName)),
                               QStringLiteral("--load=module-null-source source_name=%1").arg(QLatin1String(kSourceName)),
                           });
    // This confirms that the program was launched; the socket appears some time later, hence the
    // polling that follows.
    if (!process.waitForStarted(5000)) {
        m_failure = QStringLiteral("pulseaudio did not start: %1").arg(process.errorString());
        return;
    }
    QDeadlineTimer deadline(startTimeoutMs);
    while (!answers(server->address)) {
        // Checked after a failed probe, so even a timeout of 0 allows one attempt. A probe may
        // itself take three seconds, so the total wait can run past the deadline by about that
        // much.
        if (process.state() == QProcess::NotRunning || deadline.hasExpired()) {
            process.kill();
            process.waitForFinished(2000);
            m_failure = QStringLiteral("pulseaudio did not come up: %1")
                            .arg(QString::fromLocal8Bit(process.readAll()).trimmed().right(600));
            return;
        }
        QThread::msleep(50);
    }
    m_address = server->address;
    const bool first = s_server == nullptr;
    // Ownership passes to the static pointer here; from now on stopServer() is what deletes the
    // server.
    s_server = server.release();
    if (first) {
        qAddPostRoutine(&PrivatePulseAudio::stopServer);
    }
}

void PrivatePulseAudio::stopServer()
{
    if (!s_server) {
        return;
    }
    QProcess &process = *s_server->process;
    if (process.state() != QProcess::NotRunning) {
        // Asks the server to exit and gives it three seconds before killing it. The waits let the
        // child finish before its QProcess and folder are deleted.
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
    delete s_server;
    s_server = nullptr;
}

PrivatePulseAudio::~PrivatePulseAudio()
{
    if (!m_failure.isEmpty()) {
        return;
    }
    // Objects that overlap must be destroyed in reverse order. If the variable was "x", the outer
    // object saves "x" and the inner one saves the server's address; undoing inner then outer ends
    // at "x" again.
    if (m_hadPreviousServer) {
        qputenv("PULSE_SERVER", m_previousServer);
    } else {
        qunsetenv("PULSE_SERVER");
    }
}

bool PrivatePulseAudio::isRunning() const
{
    // Reads the process state at each call, so the result can turn false after a good start if the
    // server exits.
    return m_failure.isEmpty() && s_server && s_server->process->state() == QProcess::Running;
}

QString writeToneWithFfmpeg(const QString &path, double seconds)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        return QStringLiteral("ffmpeg is not installed.");
    }
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                          QStringLiteral("-y"),           QStringLiteral("-f"),        QStringLiteral("lavfi"),
                          QStringLiteral("-i"),
                          QStringLiteral("sine=frequency=440:sample_rate=44100:duration=%1").arg(seconds)};
    // For other extensions ffmpeg chooses the codec itself from the output name.
    if (path.endsWith(QLatin1String(".mp3"), Qt::CaseInsensitive)) {
        arguments << QStringLiteral("-codec:a") << QStringLiteral("libmp3lame") << QStringLiteral("-b:a")
                  << QStringLiteral("128k");
    }
    arguments << path;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(ffmpeg, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return QStringLiteral("ffmpeg failed: %1").arg(QString::fromLocal8Bit(process.readAll()).trimmed());
    }
    return QString();
}

} // namespace corvida::test
