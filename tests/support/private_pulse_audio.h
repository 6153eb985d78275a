#pragma once

// A private PulseAudio server for tests that play or record real audio on a
// machine without a sound card (Qt Multimedia reaches audio through
// PulseAudio). It runs as a child process with one null sink and one null
// source, listening on a native socket in a folder of its own; PULSE_SERVER
// points at it while the object lives. The first object of the process
// starts it, and it serves every later one until the application object
// goes. Works as root.
//
//   test::PrivatePulseAudio pulse;
//   if (!pulse.isRunning()) {
//       GTEST_SKIP() << pulse.failure();
//   }
//   ... create players or recorders after this point ...
//
// Create it before the first Qt Multimedia object of the process: Qt keeps
// its first connection to the sound server (hence one server for the whole
// process).

#include <QProcess>
#include <QString>

#include <memory>

namespace corvida::test {

class PrivatePulseAudio {
public:
    static constexpr const char *kSinkName = "corvida_null_sink";
    static constexpr const char *kSourceName = "corvida_null_source";

    // Starts the server, unless the process has one already, and waits (at
    // most `startTimeoutMs`) until it answers.
    explicit PrivatePulseAudio(int startTimeoutMs = 10000);
    ~PrivatePulseAudio();
    PrivatePulseAudio(const PrivatePulseAudio &) = delete;
    PrivatePulseAudio &operator=(const PrivatePulseAudio &) = delete;

    bool isRunning() const;
    // Why the server is not running, as a message for GTEST_SKIP.
    QString failure() const { return m_failure; }
    // "unix:<socket>", the value of PULSE_SERVER.
    QString serverAddress() const { return m_address; }

private:
    struct Server;
    static Server *s_server;
    void start(int startTimeoutMs);
    static void stopServer();

    QString m_failure;
    QString m_address;
    QByteArray m_previousServer;
    bool m_hadPreviousServer = false;
};

// Writes `seconds` of a 440 Hz tone to `path` with the ffmpeg command; the
// file's extension picks the format (".mp3" through libmp3lame at 128 kb/s,
// ".wav" as PCM). Returns an empty text on success, else what went wrong.
QString writeToneWithFfmpeg(const QString &path, double seconds);

} // namespace corvida::test
