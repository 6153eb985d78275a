/*
 * Plays no sound, but walks through the states and signals of a player as a script dictates. The
 * backend makes the players, picks the script when a source is set and gathers the call log and
 * completed clips of all of them. Each delayed reaction is queued through later(), which ties it
 * to the epoch current at that moment, so the test's event loop must run for a clip to load or
 * progress.
 */
#include "support/fake_audio_player.h"

#include <QFile>
#include <QTimer>

namespace corvida::test {

using std::chrono::milliseconds;

FakeAudioPlayer::FakeAudioPlayer(FakeAudioBackend &backend, int index) : m_backend(backend), m_index(index) {}

void FakeAudioPlayer::setVolume(double volume)
{
    m_volume = volume;
}

void FakeAudioPlayer::setSource(const QString &filePath)
{
    m_backend.m_calls.append(QStringLiteral("%1 setSource").arg(m_index));
    // Steps still queued for the previous clip now hold an older epoch and will not run.
    ++m_epoch;
    m_duration.reset();
    QFile file(filePath);
    const bool readable = file.open(QIODevice::ReadOnly);
    // Read before the script is chosen, since a script may be bound to these exact bytes.
    m_audio = readable ? file.readAll() : QByteArray();
    m_script = m_backend.scriptFor(m_index, m_audio);
    setState(false, AudioProcessingState::Loading);
    later([this, readable] {
        if (!readable || m_script.loadFails) {
            // The error goes out while the state is still Loading; Idle follows it.
            emit errorOccurred(QStringLiteral("Cannot open the clip."));
            setState(false, AudioProcessingState::Idle);
            return;
        }
        m_duration = m_script.duration;
        emit durationChanged(m_duration);
        setState(false, AudioProcessingState::Ready);
    });
}

void FakeAudioPlayer::play()
{
    m_backend.m_calls.append(QStringLiteral("%1 play").arg(m_index));
    // Without a loaded clip the call is logged but changes nothing, and no signal follows.
    if (m_state == AudioProcessingState::Idle || m_state == AudioProcessingState::Loading) {
        return;
    }
    setState(true, m_state);
    if (m_script.playback == FakePlayback::NeverStart) {
        later([this] { emit positionChanged(milliseconds(10)); });
        return;
    }
    later([this] {
        emit positionChanged(milliseconds(30));
        if (m_script.playback == FakePlayback::Complete) {
            later([this] { finish(); });
        } else if (m_script.playback == FakePlayback::StartThenIdle) {
            later([this] { fallIdle(); });
        }
    });
}

void FakeAudioPlayer::pause()
{
    m_backend.m_calls.append(QStringLiteral("%1 pause").arg(m_index));
    setState(false, m_state);
}

void FakeAudioPlayer::stop()
{
    m_backend.m_calls.append(QStringLiteral("%1 stop").arg(m_index));
    ++m_epoch;
    setState(false, AudioProcessingState::Idle);
}

void FakeAudioPlayer::finish()
{
    if (m_duration) {
        emit positionChanged(*m_duration);
    }
    // Logged before Completed is reported, so a listener reacting to that state already finds the
    // clip in completedAudio().
    m_backend.m_completed.append(m_audio);
    setState(false, AudioProcessingState::Completed);
}

void FakeAudioPlayer::fallIdle()
{
    setState(false, AudioProcessingState::Idle);
}

void FakeAudioPlayer::setState(bool playing, AudioProcessingState state)
{
    m_playing = playing;
    m_state = state;
    reportState(playing, state);
}

void FakeAudioPlayer::later(std::function<void()> step)
{
    // A step queued at epoch 1 is skipped if setSource() has raised it to 2 by the next turn.
    // Passing this as context also cancels the timer when the player is deleted.
    QTimer::singleShot(0, this, [this, epoch = m_epoch, step = std::move(step)] {
        if (epoch == m_epoch) {
            step();
        }
    });
}

AudioPlayerFactory FakeAudioBackend::factory()
{
    return [this]() -> std::unique_ptr<AudioPlayer> {
        // The size before the append is the new index: 0 for the first player, 1 for the second.
        auto player = std::make_unique<FakeAudioPlayer>(*this, static_cast<int>(m_players.size()));
        m_players.append(player.get());
        return player;
    };
}

FakePlayerScript FakeAudioBackend::scriptFor(int index, const QByteArray &audio) const
{
    if (const auto byAudio = m_audioScripts.constFind(audio); byAudio != m_audioScripts.constEnd()) {
        return *byAudio;
    }
    // Reached when no script is bound to the bytes: the player's own script comes next, then the
    // default.
    return m_playerScripts.value(index, m_defaultScript);
}

} // namespace corvida::test
