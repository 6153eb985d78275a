#pragma once

// Scripted audio players for tests of code that plays clips through the
// AudioPlayer interface. A FakeAudioBackend hands out players through
// factory() and keeps each of them (in creation order) with what they were
// asked to do. Events follow a call on the event loop, as with a real
// player: setSource() is Loading at once and Ready (or failed) a turn later;
// play() reports playing, then, as its script says, a position past 20 ms
// and the end of the clip.
//
//   test::FakeAudioBackend audio;
//   audio.setScriptForAudio("clip-2", {.playback = test::FakePlayback::Hold});
//   TtsService service(..., {.playerFactory = audio.factory()});
//   ...
//   audio.player(0)->finish();             // the held clip ends
//   EXPECT_EQ(audio.completedAudio(), QList<QByteArray>{"clip-1", "clip-2"});

#include "platform/audio_player.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <optional>

namespace corvida::test {

enum class FakePlayback {
    Complete,      // starts and plays to its end
    Hold,          // starts and plays until finish(), fallIdle() or stop()
    NeverStart,    // reports playing, but its position never passes 20 ms
    StartThenIdle, // starts, then falls idle without completing
};

struct FakePlayerScript {
    bool loadFails = false;
    std::optional<std::chrono::milliseconds> duration = std::chrono::milliseconds(1500);
    FakePlayback playback = FakePlayback::Complete;
};

class FakeAudioBackend;

class FakeAudioPlayer final : public AudioPlayer {
public:
    FakeAudioPlayer(FakeAudioBackend &backend, int index);

    void setVolume(double volume) override;
    void setSource(const QString &filePath) override;
    void play() override;
    void pause() override;
    void stop() override;
    bool isPlaying() const override { return m_playing; }
    AudioProcessingState processingState() const override { return m_state; }
    std::optional<std::chrono::milliseconds> duration() const override { return m_duration; }

    int index() const { return m_index; }
    double volume() const { return m_volume; }
    // The bytes of the file last loaded (read when it was set as source).
    QByteArray audio() const { return m_audio; }
    // A held clip plays to its end / falls idle.
    void finish();
    void fallIdle();

private:
    void setState(bool playing, AudioProcessingState state);
    void later(std::function<void()> step);

    FakeAudioBackend &m_backend;
    int m_index;
    FakePlayerScript m_script;
    QByteArray m_audio;
    double m_volume = 0.0;
    bool m_playing = false;
    AudioProcessingState m_state = AudioProcessingState::Idle;
    std::optional<std::chrono::milliseconds> m_duration;
    // Bumped by setSource() and stop(): steps queued before are dropped.
    int m_epoch = 0;
};

class FakeAudioBackend {
public:
    AudioPlayerFactory factory();

    void setDefaultScript(FakePlayerScript script) { m_defaultScript = script; }
    // By the order in which the factory made the player (0 = first).
    void setScriptForPlayer(int index, FakePlayerScript script) { m_playerScripts.insert(index, script); }
    // For whichever player loads a file holding exactly these bytes; wins
    // over the two above.
    void setScriptForAudio(const QByteArray &audio, FakePlayerScript script) { m_audioScripts.insert(audio, script); }

    int playerCount() const { return static_cast<int>(m_players.size()); }
    // Null once the player was deleted.
    FakeAudioPlayer *player(int index) const { return m_players.value(index).data(); }
    // "<player> <call>" for every call, e.g. "0 setSource", "2 play", "0 stop".
    QStringList calls() const { return m_calls; }
    // The bytes of every clip played to its end, in that order.
    QList<QByteArray> completedAudio() const { return m_completed; }

private:
    friend class FakeAudioPlayer;
    FakePlayerScript scriptFor(int index, const QByteArray &audio) const;

    FakePlayerScript m_defaultScript;
    QHash<int, FakePlayerScript> m_playerScripts;
    QHash<QByteArray, FakePlayerScript> m_audioScripts;
    QList<QPointer<FakeAudioPlayer>> m_players;
    QStringList m_calls;
    QList<QByteArray> m_completed;
};

} // namespace corvida::test
