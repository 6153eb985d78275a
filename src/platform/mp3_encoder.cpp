#include "platform/mp3_encoder.h"

#include "common/async.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>


namespace corvida {

namespace {

const QString kProgram = QStringLiteral("ffmpeg");

} // namespace

Mp3Encoder::Mp3Encoder(Locations locations) : m_locations(std::move(locations)) {}

QCoro::Task<Mp3Encoder::BindingRun> Mp3Encoder::runBinding(QString, QString)
{
    throw Mp3BindingMissingError(QStringLiteral("The FFmpeg library binding is not available on Linux."));
    co_return BindingRun{};
}

QStringList Mp3Encoder::systemCandidates() const
{
    const QString executableFolder = m_locations.executableFolder.isEmpty() ? QCoreApplication::applicationDirPath()
                                                                            : m_locations.executableFolder;
    const QString workingFolder = m_locations.workingFolder.isEmpty() ? QDir::currentPath()
                                                                      : m_locations.workingFolder;
    QString onPath = m_locations.searchPath ? QStandardPaths::findExecutable(kProgram, *m_locations.searchPath)
                                            : QStandardPaths::findExecutable(kProgram);
    if (onPath.isEmpty()) {
        onPath = kProgram;
    }
    return {QDir(executableFolder).absoluteFilePath(kProgram), QDir(workingFolder).absoluteFilePath(kProgram), onPath};
}

QStringList Mp3Encoder::arguments(const QString &sourcePath, const QString &targetPath)
{
    return {QStringLiteral("-y"),
            QStringLiteral("-i"),
            QFileInfo(sourcePath).absoluteFilePath(),
            QStringLiteral("-codec:a"),
            QStringLiteral("libmp3lame"),
            QStringLiteral("-b:a"),
            QStringLiteral("128k"),
            QFileInfo(targetPath).absoluteFilePath()};
}

QCoro::Task<Mp3Encoder::ProcessRun> Mp3Encoder::runSystem(QString executable, QString sourcePath,
                                                          QString targetPath) const
{
    ProcessRun run;
    if (!QFileInfo(executable).isAbsolute()) {
        // Only reached for a program the search path did not hold; QProcess
        // would look it up again on its own.
        run.missing = true;
        run.error = QStringLiteral("%1 was not found on the search path.").arg(executable);
        co_return run;
    }
    if (!QFileInfo::exists(executable)) {
        run.missing = true;
        run.error = QStringLiteral("%1 does not exist.").arg(executable);
        co_return run;
    }
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments(sourcePath, targetPath));
    // ffmpeg reads keys from its standard input; it gets none.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    // Finished or failed to start, whichever comes; both may be reported
    // during start() itself.
    SharedResult<void> ended;
    QObject::connect(&process, &QProcess::finished, [ended]() mutable { ended.setFinished(); });
    QObject::connect(&process, &QProcess::errorOccurred, [ended, &process](QProcess::ProcessError error) mutable {
        if (error == QProcess::FailedToStart || process.state() == QProcess::NotRunning) {
            ended.setFinished();
        }
    });
    process.start();
    co_await ended;
    if (process.error() == QProcess::FailedToStart) {
        run.error = process.errorString();
        co_return run;
    }
    run.started = true;
    run.standardError = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (process.exitStatus() != QProcess::NormalExit) {
        run.started = false;
        run.error = process.errorString();
        co_return run;
    }
    run.exitCode = process.exitCode();
    const QFileInfo target(targetPath);
    run.succeeded = run.exitCode == 0 && target.exists() && target.size() > 0;
    co_return run;
}

} // namespace corvida
