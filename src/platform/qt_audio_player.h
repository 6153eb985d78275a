#pragma once

#include "platform/audio_player.h"

#include <QMediaPlayer>

class QAudioOutput;

namespace corvida {

// AudioPlayer over a QMediaPlayer with its own QAudioOutput. Media states map
// as: loaded or buffered media is Ready, the end of the media Completed, no
// media, invalid media and a stopped player Idle.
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

    QMediaPlayer *m_player;
    QAudioOutput *m_output;
    // stop() makes the player Idle until it is given a source or played again.
    bool m_stopped = false;
};

} // namespace corvida
