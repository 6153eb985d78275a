#include "platform/qt_audio_player.h"

#include <QAudioOutput>
#include <QUrl>

namespace corvida {

namespace {

std::optional<std::chrono::milliseconds> knownDuration(qint64 millis)
{
    if (millis <= 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(millis);
}

} // namespace

QtAudioPlayer::QtAudioPlayer(QObject *parent)
    : AudioPlayer(parent)
    , m_player(new QMediaPlayer(this))
    , m_output(new QAudioOutput(this))
{
    m_player->setAudioOutput(m_output);
    connect(m_player, &QMediaPlayer::positionChanged, this,
            [this](qint64 millis) { emit positionChanged(std::chrono::milliseconds(millis)); });
    connect(m_player, &QMediaPlayer::durationChanged, this,
            [this](qint64 millis) { emit durationChanged(knownDuration(millis)); });
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this] { publishState(); });
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this] { publishState(); });
    connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString &message) {
        emit errorOccurred(message);
        publishState();
    });
}

QtAudioPlayer::~QtAudioPlayer()
{
    // Quietly: nobody listens to a player being torn down.
    blockSignals(true);
    m_player->stop();
}

void QtAudioPlayer::setVolume(double volume)
{
    m_output->setVolume(static_cast<float>(volume));
}

void QtAudioPlayer::setSource(const QString &filePath)
{
    const QUrl url = QUrl::fromLocalFile(filePath);
    m_stopped = false;
    if (m_player->source() == url) {
        // The same file again (a replay): open it afresh.
        m_player->setSource(QUrl());
    }
    m_player->setSource(url);
    publishState();
}

void QtAudioPlayer::play()
{
    m_stopped = false;
    m_player->play();
    publishState();
}

void QtAudioPlayer::pause()
{
    m_player->pause();
    publishState();
}

void QtAudioPlayer::stop()
{
    m_player->stop();
    m_stopped = true;
    publishState();
}

bool QtAudioPlayer::isPlaying() const
{
    return m_player->playbackState() == QMediaPlayer::PlayingState;
}

AudioProcessingState QtAudioPlayer::processingState() const
{
    if (m_stopped) {
        return AudioProcessingState::Idle;
    }
    switch (m_player->mediaStatus()) {
    case QMediaPlayer::LoadingMedia:
        return AudioProcessingState::Loading;
    case QMediaPlayer::LoadedMedia:
    case QMediaPlayer::BufferedMedia:
        return AudioProcessingState::Ready;
    case QMediaPlayer::StalledMedia:
    case QMediaPlayer::BufferingMedia:
        return AudioProcessingState::Buffering;
    case QMediaPlayer::EndOfMedia:
        return AudioProcessingState::Completed;
    case QMediaPlayer::NoMedia:
    case QMediaPlayer::InvalidMedia:
        break;
    }
    // A source that is set but not yet looked at is still loading.
    if (m_player->mediaStatus() == QMediaPlayer::NoMedia && !m_player->source().isEmpty()
        && m_player->error() == QMediaPlayer::NoError) {
        return AudioProcessingState::Loading;
    }
    return AudioProcessingState::Idle;
}

std::optional<std::chrono::milliseconds> QtAudioPlayer::duration() const
{
    return knownDuration(m_player->duration());
}

void QtAudioPlayer::publishState()
{
    reportState(isPlaying(), processingState());
}

AudioPlayerFactory qtAudioPlayerFactory()
{
    return [] { return std::make_unique<QtAudioPlayer>(); };
}

} // namespace corvida
