#pragma once

// The microphone as the speech-to-text service sees it: a permission
// question, an encoder question, a recording into a file, and level reports
// (dBFS) every 120 ms while it runs.

#include "common/errors.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvida {

// A failure of the recording device (no input device, the device refused to
// start, the file could not be written).
class AudioRecorderError : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

// The one container the speech service records into.
enum class AudioEncoder { wav };

class AudioRecorder {
public:
    // How often a running recording reports its level.
    static constexpr std::chrono::milliseconds kLevelInterval{120};
    // The format every recording is made in.
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannelCount = 1;
    static constexpr int kBitRate = 96000;

    // current: the loudest sample since the previous report; maximum: the
    // loudest since the recording started. Both in dBFS, never infinite.
    using LevelListener = std::function<void(double currentDb, double maximumDb)>;

    virtual ~AudioRecorder() = default;

    // Whether the microphone may be used; throws when the question itself fails.
    virtual QCoro::Task<bool> hasPermission() = 0;
    virtual bool isEncoderSupported(AudioEncoder encoder) = 0;
    // The recorder's own name of an encoder, for messages.
    virtual QString encoderName(AudioEncoder encoder) const = 0;
    // Starts recording into `path` (replaced when it exists). Throws
    // AudioRecorderError when the recording cannot start.
    virtual QCoro::Task<void> start(QString path) = 0;
    // Ends the recording and completes its file; gives the file's path, or
    // none when nothing was recording. Throws AudioRecorderError.
    virtual QCoro::Task<std::optional<QString>> stop() = 0;
    // Level reports of every later recording go to `listener` as well.
    virtual void addLevelListener(LevelListener listener) = 0;
};

// The recorder of this platform.
std::unique_ptr<AudioRecorder> createPlatformAudioRecorder();

} // namespace corvida
