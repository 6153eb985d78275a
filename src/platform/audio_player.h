#pragma once

#include "platform/audio_engine.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvida {

// One player of local audio files. Several can exist at once, each with its
// own output. Every call returns at once; what follows is reported through
// the signals. setSource() moves the player to Loading before it returns.
class AudioPlayer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~AudioPlayer() override = default;

    virtual void setVolume(double volume) = 0;
    // Opens a local file (absolute path); Ready once it can play, Idle with
    // an error when it cannot.
    virtual void setSource(const QString &filePath) = 0;
    // Starts, or resumes after a pause.
    virtual void play() = 0;
    virtual void pause() = 0;
    // Stops playback and rewinds; the processing state becomes Idle.
    virtual void stop() = 0;

    virtual bool isPlaying() const = 0;
    virtual AudioProcessingState processingState() const = 0;
    // Known once the media is loaded; may stay unknown.
    virtual std::optional<std::chrono::milliseconds> duration() const = 0;

protected:
    // Emits processingStateChanged (when the state changed) and
    // playerStateChanged, unless neither value changed since the last report.
    void reportState(bool playing, AudioProcessingState state);

signals:
    void positionChanged(std::chrono::microseconds position);
    void durationChanged(std::optional<std::chrono::milliseconds> duration);
    void processingStateChanged(corvida::AudioProcessingState state);
    // The playing flag and the processing state together, on every change of either.
    void playerStateChanged(bool playing, corvida::AudioProcessingState state);
    void errorOccurred(const QString &message);

private:
    bool m_reportedPlaying = false;
    AudioProcessingState m_reportedState = AudioProcessingState::Idle;
};

// Makes a new player: the speech service builds its long-lived players and
// every fallback player with it.
using AudioPlayerFactory = std::function<std::unique_ptr<AudioPlayer>()>;

// Players over Qt Multimedia (one QMediaPlayer and one QAudioOutput each, on
// the default output device), which the audio module brings on first use.
AudioPlayerFactory qtAudioPlayerFactory();

} // namespace corvida
