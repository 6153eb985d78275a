#include "support/private_pulse_audio.h"

#include "support/test_env.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

namespace corvida::test {

namespace {

// True once `pactl info` reaches the server.
bool answers(const QString &address)
{
    const QString pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    if (pactl.isEmpty()) {
        return QFileInfo::exists(address.mid(5)); // the socket is all we can see
    }
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), address);
    probe.setProcessEnvironment(environment);
    probe.start(pactl, {QStringLiteral("info")});
    return probe.waitForFinished(3000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

} // namespace

PrivatePulseAudio::PrivatePulseAudio(int startTimeoutMs)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty()) {
        m_failure = QStringLiteral("pulseaudio is not installed; the real-audio test needs it.");
        return;
    }
    const QDir root(testRoot().isEmpty() ? QDir::tempPath() : testRoot());
    const QString runtime = root.filePath(QStringLiteral("pulse"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString socket = QDir(runtime).filePath(QStringLiteral("native"));
    m_address = QStringLiteral("unix:") + socket;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), runtime);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), runtime);
    environment.insert(QStringLiteral("XDG_STATE_HOME"), runtime);
    environment.remove(QStringLiteral("PULSE_SERVER"));
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(program, {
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
    if (!m_process->waitForStarted(5000)) {
        m_failure = QStringLiteral("pulseaudio did not start: %1").arg(m_process->errorString());
        m_process.reset();
        return;
    }
    QDeadlineTimer deadline(startTimeoutMs);
    while (!answers(m_address)) {
        if (m_process->state() == QProcess::NotRunning || deadline.hasExpired()) {
            m_process->kill();
            m_process->waitForFinished(2000);
            m_failure = QStringLiteral("pulseaudio did not come up: %1")
                            .arg(QString::fromLocal8Bit(m_process->readAll()).trimmed().right(600));
            m_process.reset();
            return;
        }
        QThread::msleep(50);
    }
    m_hadPreviousServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    m_previousServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", m_address.toUtf8());
}

PrivatePulseAudio::~PrivatePulseAudio()
{
    if (!m_process) {
        return;
    }
    if (m_hadPreviousServer) {
        qputenv("PULSE_SERVER", m_previousServer);
    } else {
        qunsetenv("PULSE_SERVER");
    }
    m_process->terminate();
    if (!m_process->waitForFinished(3000)) {
        m_process->kill();
        m_process->waitForFinished(2000);
    }
}

bool PrivatePulseAudio::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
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
