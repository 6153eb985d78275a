#pragma once

#include "platform/audio_engine.h"
#include "platform/audio_player.h"

#include <memory>

namespace corvida {

// AudioPlayer over the audio module's player (a QMediaPlayer with its own
// QAudioOutput), which it loads when made. Without the module every source
// fails with the module's error and the player stays Idle.
class QtAudioPlayer final : public AudioPlayer {
    Q_OBJECT

public:
    explicit QtAudioPlayer(QObject *parent = nullptr);
    ~QtAudioPlayer() override;

    void setVolume(double volume) override;
    void setSource(const QString &filePath) override;
    void play() override;
    void pause() override;
    void stop() override;

    bool isPlaying() const override;
    AudioProcessingState processingState() const override;
    std::optional<std::chrono::milliseconds> duration() const override;

private:
    void publishState();

    std::unique_ptr<AudioPlaybackEngine> m_engine;
    // Why there is no engine.
    QString m_unavailable;
};

} // namespace corvida
