/*
 * Turns the engine supplied by the shared audio module into the program's AudioPlayer. The
 * constructor obtains m_engine through audioModule() and gives it callbacks that pass engine
 * events on as signals, with milliseconds wrapped in chrono types. Setting a source, playing,
 * pausing and stopping go the other way, and each then publishes the state read back from the
 * engine. When the module cannot be loaded, m_engine stays null and m_unavailable keeps the
 * reason, so commands and getters test the pointer first.
 */
#include "platform/qt_audio_player.h"

#include "common/process_threads.h"
#include "platform/shared_module.h"

#include <QLoggingCategory>

#include <utility>

namespace corvida {

namespace {

Q_LOGGING_CATEGORY(lcAudio, "corvida.audio")

std::optional<std::chrono::milliseconds> knownDuration(qint64 millis)
{
    // Zero and negative lengths count as unknown, both in the durationChanged signal and in
    // duration(), so the two agree.
    if (millis <= 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(millis);
}

} // namespace

QtAudioPlayer::QtAudioPlayer(QObject *parent)
    : AudioPlayer(parent)
{
    AudioPlaybackEngine::Listener listener;
    listener.positionChanged = [this](qint64 millis) { emit positionChanged(std::chrono::milliseconds(millis)); };
    listener.durationChanged = [this](qint64 millis) { emit durationChanged(knownDuration(millis)); };
    listener.stateChanged = [this] { publishState(); };
    listener.errorOccurred = [this](const QString &message) { emit errorOccurred(message); };
    try {
        // The first player starts Qt Multimedia's GStreamer integration,
        // whose device monitor watches for video devices on a thread GStreamer
        // leaves unnamed; named, the end of main knows it for GStreamer's.
        nameLibraryThreadsStartedBy(kUnnamedGStreamerThread,
                                    [&] { m_engine = audioModule().createPlayer(std::move(listener)); });
    } catch (const SharedModuleUnavailable &error) {
        m_unavailable = error.message();
        // Shared by all players, so the warning is logged once per process while each player still
        // keeps its own message.
        static bool warned = false;
        if (!std::exchange(warned, true)) {
            qCWarning(lcAudio).noquote() << "Audio playback unavailable:" << m_unavailable;
        }
    }
}

QtAudioPlayer::~QtAudioPlayer()
{
    // Quietly: nobody listens to a player being torn down.
    blockSignals(true);
    // reset() empties the pointer before it deletes the engine, so a state callback fired during
    // the deletion reads not playing and Idle.
    m_engine.reset();
}

void QtAudioPlayer::setVolume(double volume)
{
    if (m_engine) {
        m_engine->setVolume(volume);
    }
}

void QtAudioPlayer::setSource(const QString &filePath)
{
    if (!m_engine) {
        emit errorOccurred(m_unavailable);
        publishState();
        return;
    }
    m_engine->setSource(filePath);
    publishState();
}

void QtAudioPlayer::play()
{
    if (m_engine) {
        m_engine->play();
    }
    publishState();
}

void QtAudioPlayer::pause()
{
    if (m_engine) {
        m_engine->pause();
    }
    publishState();
}

void QtAudioPlayer::stop()
{
    if (m_engine) {
        m_engine->stop();
    }
    publishState();
}

bool QtAudioPlayer::isPlaying() const
{
    return m_engine && m_engine->isPlaying();
}

AudioProcessingState QtAudioPlayer::processingState() const
{
    return m_engine ? m_engine->processingState() : AudioProcessingState::Idle;
}

std::optional<std::chrono::milliseconds> QtAudioPlayer::duration() const
{
    return m_engine ? knownDuration(m_engine->durationMillis()) : std::nullopt;
}

void QtAudioPlayer::publishState()
{
    reportState(isPlaying(), processingState());
}

AudioPlayerFactory qtAudioPlayerFactory()
{
    return [] { return std::make_unique<QtAudioPlayer>(); };
}

AudioModule &audioModule()
{
    using Entry = AudioModule *(*)();
    // Set by the first call that succeeds. When sharedModuleEntry throws, the static stays
    // uninitialised and the next player made tries again. The cast relies on the entry taking no
    // arguments and returning an AudioModule pointer.
    static AudioModule *const module =
        reinterpret_cast<Entry>(sharedModuleEntry(QStringLiteral("corvida_audio"), CORVIDA_AUDIO_MODULE_ENTRY))();
    return *module;
}

} // namespace corvida
