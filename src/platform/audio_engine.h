#pragma once

// The audio module's side of playback and recording. Qt Multimedia (and the
// dozen sound libraries under it) stays out of the application's start: the
// module holding these implementations is loaded the first time a player or
// a recording needs it (audioModule()). Only plain interfaces cross into the
// module; no QObject of ours and no exception does.

#include <QString>

#include <functional>
#include <memory>

class QIODevice;

namespace corvida {

// What a player is doing with its media, as the speech service reads it.
enum class AudioProcessingState {
    Idle,      // nothing loaded, the media failed, or the player was stopped
    Loading,   // a source is being opened
    Buffering, // playback waits for data
    Ready,     // loaded (or buffered) and able to play
    Completed, // played to its end
};

// One media player with its own output on the default device. Its listener
// hears of every change, always from the event loop or from inside a call.
class AudioPlaybackEngine {
public:
    struct Listener {
        std::function<void(qint64 millis)> positionChanged;
        std::function<void(qint64 millis)> durationChanged;
        // The playing flag or the media status may have changed.
        std::function<void()> stateChanged;
        std::function<void(const QString &message)> errorOccurred;
    };

    virtual ~AudioPlaybackEngine() = default;

    virtual void setVolume(double volume) = 0;
    virtual void setSource(const QString &filePath) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    // Idle for a stopped player too.
    virtual AudioProcessingState processingState() const = 0;
    // 0 or less while unknown.
    virtual qint64 durationMillis() const = 0;
};

// A running recording of the default input device; stops when destroyed.
class AudioCaptureEngine {
public:
    virtual ~AudioCaptureEngine() = default;
    virtual void stop() = 0;
};

struct AudioCaptureStart {
    std::unique_ptr<AudioCaptureEngine> capture; // none when it did not start
    QString error;                               // why, when it did not
};

class AudioModule {
public:
    virtual std::unique_ptr<AudioPlaybackEngine> createPlayer(AudioPlaybackEngine::Listener listener) = 0;
    virtual bool hasDefaultInput() = 0;
    // Records the default input as 16-bit integer samples into `sink`, which
    // must stay open while the capture runs.
    virtual AudioCaptureStart startCapture(QIODevice &sink, int sampleRate, int channelCount) = 0;

protected:
    ~AudioModule() = default;
};

// The audio module, loaded on the first call. Throws SharedModuleUnavailable
// (platform/shared_module.h) when it cannot be loaded.
AudioModule &audioModule();

} // namespace corvida

// The module's one entry point.
#define CORVIDA_AUDIO_MODULE_ENTRY "corvidaAudioModule"
