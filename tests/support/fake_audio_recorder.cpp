/*
 * Stands in for a microphone: public fields set by the test decide each answer, and others record
 * what was asked. The coroutines never suspend, so their effects are in place when the call
 * returns, while a scripted error surfaces when the task is awaited.
 */
#include "support/fake_audio_recorder.h"

#include "support/wav_files.h"

namespace corvida::test {

void FakeAudioRecorder::emitLevel(double currentDb, double maximumDb)
{
    for (const auto &listener : m_listeners) {
        listener(currentDb, maximumDb);
    }
}

QCoro::Task<bool> FakeAudioRecorder::hasPermission()
{
    if (permissionError) {
        throw AudioRecorderError(*permissionError);
    }
    co_return permission;
}

bool FakeAudioRecorder::isEncoderSupported(AudioEncoder)
{
    return encoderSupported;
}

QString FakeAudioRecorder::encoderName(AudioEncoder) const
{
    return QStringLiteral("wav");
}

QCoro::Task<void> FakeAudioRecorder::start(QString path)
{
    // A scripted failure leaves no trace: no path is added, no file written, and recording keeps
    // its value.
    if (startError) {
        throw AudioRecorderError(*startError);
    }
    startedPaths.append(path);
    if (recordedBytes) {
        writeTestFile(path, *recordedBytes);
    }
    recording = true;
    co_return;
}

QCoro::Task<std::optional<QString>> FakeAudioRecorder::stop()
{
    ++stopCalls;
    const bool wasRecording = recording;
    // Counted and cleared before the error check, so a failing stop still ends the recording.
    recording = false;
    if (stopError) {
        throw AudioRecorderError(*stopError);
    }
    if (!wasRecording || stopGivesNoPath || startedPaths.isEmpty()) {
        co_return std::nullopt;
    }
    co_return QString(startedPaths.constLast());
}

void FakeAudioRecorder::addLevelListener(LevelListener listener)
{
    m_listeners.push_back(std::move(listener));
}

} // namespace corvida::test
