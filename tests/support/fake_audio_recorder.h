#pragma once

// A scripted microphone: answers the permission and encoder questions as
// told, fails start or stop on cue, writes the bytes a test gives into the
// recording's file, and sends level reports when the test says so.

#include "platform/audio_recorder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace corvida::test {

class FakeAudioRecorder : public AudioRecorder {
public:
    // Script.
    bool permission = true;
    std::optional<QString> permissionError; // set: the question throws
    bool encoderSupported = true;
    std::optional<QString> startError;      // set: start throws AudioRecorderError
    std::optional<QString> stopError;       // set: stop throws AudioRecorderError
    bool stopGivesNoPath = false;           // stop answers without a path
    // Written to the recording's file at start (none: no file is written).
    std::optional<QByteArray> recordedBytes = QByteArray();

    // What happened.
    QStringList startedPaths;
    int stopCalls = 0;
    bool recording = false;

    // Sends one level report to every listener.
    void emitLevel(double currentDb, double maximumDb);
    std::size_t listenerCount() const { return m_listeners.size(); }

    QCoro::Task<bool> hasPermission() override;
    bool isEncoderSupported(AudioEncoder encoder) override;
    QString encoderName(AudioEncoder encoder) const override;
    QCoro::Task<void> start(QString path) override;
    QCoro::Task<std::optional<QString>> stop() override;
    void addLevelListener(LevelListener listener) override;

private:
    std::vector<LevelListener> m_listeners;
};

} // namespace corvida::test
