#pragma once

// WAV to MP3 (libmp3lame, 128 kbit/s) in two stages: the FFmpeg library
// binding, which this platform does not have, then the system's ffmpeg
// command. The command is always started with an argument list, never
// through a shell and never from a joined command line, so no path can change
// what runs.

#include "common/errors.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

namespace corvida {

// The library binding does not exist on this platform.
class Mp3BindingMissingError : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

class Mp3Encoder {
public:
    // Where the system ffmpeg is looked for, in this order: "ffmpeg" in the
    // running executable's folder, "ffmpeg" in the working folder, then
    // "ffmpeg" on the search path. Empty values mean the real ones.
    struct Locations {
        QString executableFolder;
        QString workingFolder;
        std::optional<QStringList> searchPath; // none: the PATH variable
    };

    // The outcome of one run of the library binding.
    struct BindingRun {
        int returnCode = 0;
        QString log; // the binding's whole log of the run
    };

    // The outcome of one system ffmpeg run.
    struct ProcessRun {
        bool started = false;     // false: the process could not be run (see error)
        bool missing = false;     // there is no such program: nothing was run
        int exitCode = -1;
        QString standardError;
        QString error;            // why it could not be run or did not end normally
        bool succeeded = false;   // exit code 0 and a target of more than 0 bytes
    };

    Mp3Encoder() = default;
    explicit Mp3Encoder(Locations locations);

    // Runs the library binding. Throws Mp3BindingMissingError on this platform.
    QCoro::Task<BindingRun> runBinding(QString sourcePath, QString targetPath);

    // The system executables to try, in order. A program not found on the
    // search path is listed by its bare name (starting it then fails).
    QStringList systemCandidates() const;

    // Runs one system ffmpeg with "-y -i <source> -codec:a libmp3lame -b:a 128k <target>".
    QCoro::Task<ProcessRun> runSystem(QString executable, QString sourcePath, QString targetPath) const;

    // The argument list given to ffmpeg. Paths are made absolute, so a file
    // name starting with "-" is never read as an option.
    static QStringList arguments(const QString &sourcePath, const QString &targetPath);

private:
    Locations m_locations;
};

} // namespace corvida
