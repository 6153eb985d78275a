// The audio module: playback and recording over Qt Multimedia, loaded by the
// platform layer on first use (platform/audio_engine.h).
#include "platform/audio_engine.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioOutput>
#include <QAudioSource>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>

namespace corvida {

namespace {

// Media states map as: loaded or buffered media is Ready, the end of the
// media Completed, no media, invalid media and a stopped player Idle.
class MediaPlayerEngine final : public AudioPlaybackEngine {
public:
    // Routes the player's signals to the listener. The lambdas capture this engine, and with the
    // player as context object their connections end when the player is destroyed.
    explicit MediaPlayerEngine(Listener listener) : m_listener(std::move(listener))
    {
        m_player.setAudioOutput(&m_output);
        QObject::connect(&m_player, &QMediaPlayer::positionChanged, &m_player, [this](qint64 millis) {
            // Each callback is optional, so it is tested before it is called.
            if (m_listener.positionChanged) {
                m_listener.positionChanged(millis);
            }
        });
        QObject::connect(&m_player, &QMediaPlayer::durationChanged, &m_player, [this](qint64 millis) {
            if (m_listener.durationChanged) {
                m_listener.durationChanged(millis);
            }
        });
        // Media status and playback state both end in the same callback without arguments. The
        // listener is expected to ask processingState() and isPlaying() for the new values.
        QObject::connect(&m_player, &QMediaPlayer::mediaStatusChanged, &m_player, [this] { changed(); });
        QObject::connect(&m_player, &QMediaPlayer::playbackStateChanged, &m_player, [this] { changed(); });
        QObject::connect(&m_player, &QMediaPlayer::errorOccurred, &m_player,
                         [this](QMediaPlayer::Error, const QString &message) {
                             if (m_listener.errorOccurred) {
                                 // The message goes out before the state change, so the listener
                                 // already knows the error when it reads the state again.
                                 m_listener.errorOccurred(message);
                             }
                             changed();
                         });
    }

    ~MediaPlayerEngine() override
    {
        // Quietly: nobody listens to a player being torn down.
        m_player.blockSignals(true);
        // Stopping changes the playback state, which would call the listener from inside this
        // destructor if signals were still on.
        m_player.stop();
    }

    void setVolume(double volume) override { m_output.setVolume(static_cast<float>(volume)); }

    void setSource(const QString &filePath) override
    {
        const QUrl url = QUrl::fromLocalFile(filePath);
        // Cleared before the player is touched, because setting a source can emit signals and a
        // listener may read processingState() from within them.
        m_stopped = false;
        // QMediaPlayer ignores a source equal to its current one, so without the empty source in
        // between a replay would not reload the file.
        if (m_player.source() == url) {
            // The same file again (a replay): open it afresh.
            m_player.setSource(QUrl());
        }
        m_player.setSource(url);
    }

    void play() override
    {
        m_stopped = false;
        m_player.play();
    }

    void pause() override { m_player.pause(); }

    void stop() override
    {
        m_player.stop();
        m_stopped = true;
    }

    // False for a paused player as well as a stopped one.
    bool isPlaying() const override { return m_player.playbackState() == QMediaPlayer::PlayingState; }

    AudioProcessingState processingState() const override
    {
        // The flag is checked first because a stopped player keeps its source and media status, so
        // a loaded file would otherwise still read as Ready.
        if (m_stopped) {
            return AudioProcessingState::Idle;
        }
        switch (m_player.mediaStatus()) {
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
            // Leaves the switch instead of returning Idle, as NoMedia needs the closer look below.
            // InvalidMedia fails that test and ends as Idle.
            break;
        }
        // A source that is set but not yet looked at is still loading.
        if (m_player.mediaStatus() == QMediaPlayer::NoMedia && !m_player.source().isEmpty()
            && m_player.error() == QMediaPlayer::NoError) {
            return AudioProcessingState::Loading;
        }
        return AudioProcessingState::Idle;
    }

    qint64 durationMillis() const override { return m_player.duration(); }

private:
    void changed()
    {
        if (m_listener.stateChanged) {
            m_listener.stateChanged();
        }
    }

    // Declared before the player and so destroyed after it, which keeps the callbacks in place for
    // as long as signals can arrive.
    Listener m_listener;
    // The output outlives the player that plays into it.
    QAudioOutput m_output;
    QMediaPlayer m_player;
    // stop() makes the player Idle until it is given a source or played again.
    bool m_stopped = false;
};

// Owns a running recording: destroying the object ends it. The sink is not owned and has to
// outlive the capture that writes to it.
class SourceCapture final : public AudioCaptureEngine {
public:
    explicit SourceCapture(std::unique_ptr<QAudioSource> source) : m_source(std::move(source)) {}
    ~SourceCapture() override { stop(); }

    void stop() override { m_source->stop(); }

private:
    std::unique_ptr<QAudioSource> m_source;
};

class MultimediaModule final : public AudioModule {
public:
    std::unique_ptr<AudioPlaybackEngine> createPlayer(AudioPlaybackEngine::Listener listener) override
    {
        return std::make_unique<MediaPlayerEngine>(std::move(listener));
    }

    bool hasDefaultInput() override { return !QMediaDevices::defaultAudioInput().isNull(); }

    AudioCaptureStart startCapture(QIODevice &sink, int sampleRate, int channelCount) override
    {
        const QAudioDevice input = QMediaDevices::defaultAudioInput();
        // Checked again even if hasDefaultInput() said yes, since a device can be unplugged
        // between the two calls.
        if (input.isNull()) {
            return {nullptr, QStringLiteral("No audio input device.")};
        }
        QAudioFormat format;
        format.setSampleRate(sampleRate);
        format.setChannelCount(channelCount);
        // The sink receives raw 16-bit samples without a file header. At 16000 Hz and one channel
        // that is 16000 x 2 = 32000 bytes per second.
        format.setSampleFormat(QAudioFormat::Int16);
        auto source = std::make_unique<QAudioSource>(input, format);
        source->start(&sink);
        // start() with a sink returns nothing, so a failure shows only in error(). On this path
        // the source is destroyed on return and the caller gets a null capture with a message.
        if (source->error() != QAudio::NoError) {
            return {nullptr, QStringLiteral("Audio input device %1 failed to start (error %2).")
                                 .arg(input.description())
                                 .arg(int(source->error()))};
        }
        // Success is a non-null capture together with an empty message.
        return {std::make_unique<SourceCapture>(std::move(source)), {}};
    }
};

} // namespace

} // namespace corvida

// C linkage keeps the exported name unmangled, so the function can be looked up in the loaded
// library by its plain name.
extern "C" Q_DECL_EXPORT corvida::AudioModule *corvidaAudioModule()
{
    // One module is created on the first call and shared by all later ones. The library keeps
    // ownership, so the caller must not delete the pointer.
    static corvida::MultimediaModule module;
    return &module;
}
