#pragma once

#include "common/async.h"
#include "llm/llm_http.h"
#include "platform/audio_player.h"

#include <QByteArray>
#include <QCoroTask>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvida {

class SecureStorageService;
class SettingsRepository;
class TtsLogRepository;

// One snapshot of the replay player's state.
struct TtsPlaybackState {
    std::optional<qint64> messageId;
    std::chrono::microseconds position{0};
    std::optional<std::chrono::milliseconds> duration;
    bool playing = false;
    bool paused = false;
};

// A chunk whose audio was fetched ahead of playback. Whoever holds it owns
// the file until playPrefetched() takes it (and deletes the file).
struct TtsPrefetchedAudio {
    QString file;
    QString text;
    qsizetype textLength = 0;
    qint64 sessionId = 0;
};

// The waits of the service; tests shorten them.
struct TtsServiceTimings {
    // The whole speech request, answer body included.
    std::chrono::milliseconds requestTimeout{30000};
    // Loading a clip into a player.
    std::chrono::milliseconds loadTimeout{8000};
    // A live clip must pass its first 20 ms this long after play.
    std::chrono::milliseconds startWatchdog{3000};
    // A replay must be playing this long after play.
    std::chrono::milliseconds replayStartTimeout{20000};
};

// Speaks tutor replies through the configured provider's speech endpoint:
// live chunks one after another on one job chain (with prefetch and one retry
// on a fallback player), every chunk appended to its reply's clip, and the
// replay of a saved clip on a second player whose state is published through
// playbackStateChanged().
class TtsService : public QObject {
    Q_OBJECT

public:
    // The most characters of input a speech request may carry: the speech
    // endpoint refuses longer input.
    static constexpr qsizetype kMaxInputChars = 4096;

    using CompletionCallback = std::function<void(bool playedToEnd)>;
    using StartCallback = std::function<void(std::optional<std::chrono::milliseconds> duration)>;

    struct Options {
        AudioPlayerFactory playerFactory; // default: Qt Multimedia players
        TtsServiceTimings timings;
    };

    TtsService(std::shared_ptr<SecureStorageService> secureStorage, std::shared_ptr<SettingsRepository> settings,
               std::shared_ptr<TtsLogRepository> log,
               QObject *parent = nullptr);
    TtsService(std::shared_ptr<SecureStorageService> secureStorage, std::shared_ptr<SettingsRepository> settings,
               std::shared_ptr<TtsLogRepository> log,
               Options options, QObject *parent = nullptr);
    ~TtsService() override;

    // Queues one chunk and returns at once. A blank text is ignored (no
    // callback). onComplete gets true when the chunk played to its end;
    // onPlaybackStart fires at most once, when playback has really started.
    struct Chunk {
        QString text;
        std::optional<QString> audioDir;
        std::optional<qint64> messageId;
        CompletionCallback onComplete;
        StartCallback onPlaybackStart;
        qint64 sessionId = 0;
    };
    void enqueue(Chunk chunk);

    // Fetches a chunk's audio without playing it; nullopt for a blank text,
    // no audio, or a stop() meanwhile. Settings, key-store and file failures
    // reach the caller.
    QCoro::Task<std::optional<TtsPrefetchedAudio>> prefetchAudio(QString text, std::optional<QString> audioDir,
                                                                 std::optional<qint64> messageId, qint64 sessionId);

    // Queues the playback of a prefetched chunk on the same chain; completes
    // with the value handed to onComplete, after it.
    QCoro::Task<bool> playPrefetched(TtsPrefetchedAudio audio, CompletionCallback onComplete,
                                     StartCallback onPlaybackStart);

    // Drops every queued and running live chunk and stops the live player.
    void stop();
    void pause();
    void resume();

    // The clip of one reply inside the audio folder.
    static QString buildMessageAudioPath(const QString &folder, qint64 messageId);

    // Replays a saved clip on the replay player.
    QCoro::Task<void> playSavedAudio(qint64 messageId, QString filePath);
    void pauseReplay();
    void resumeReplay();
    void stopReplay();

    TtsPlaybackState replayState() const { return m_replay; }

signals:
    // Every change of the replay state, as a full snapshot.
    void playbackStateChanged(const corvida::TtsPlaybackState &state);

private:
    static QCoro::Task<void> runQueuedChunk(QPointer<TtsService> self, quint64 queueGeneration, Chunk chunk);
    static QCoro::Task<bool> runPrefetchedChunk(QPointer<TtsService> self, quint64 queueGeneration,
                                                TtsPrefetchedAudio audio, CompletionCallback onComplete,
                                                StartCallback onPlaybackStart);
    static QCoro::Task<std::optional<TtsPrefetchedAudio>> fetchAhead(QPointer<TtsService> self, QString text,
                                                                     std::optional<QString> audioDir,
                                                                     std::optional<qint64> messageId, qint64 sessionId);
    static QCoro::Task<std::optional<QByteArray>> requestAudio(QPointer<TtsService> self, QString text,
                                                               qint64 sessionId);
    static QCoro::Task<bool> playFile(QPointer<TtsService> self, QString file, StartCallback onStart,
                                      quint64 playbackGeneration);
    static QCoro::Task<void> replay(QPointer<TtsService> self, qint64 messageId, QString filePath);

    // The players are made on first use: Qt Multimedia players are slow to
    // build, and start-up should not wait for them. Both at once, live first,
    // so their order never depends on which is used first.
    void ensurePlayers();
    AudioPlayer &livePlayer();
    AudioPlayer &replayPlayer();
    void attachReplayListeners();
    void clearReplayState();
    void emitReplayState();

    // Held, not borrowed: a call under way holds this service past the
    // window's end or a restart, and still logs and reads settings.
    std::shared_ptr<SecureStorageService> m_secureStorage;
    std::shared_ptr<SettingsRepository> m_settings;
    std::shared_ptr<TtsLogRepository> m_log;
    AudioPlayerFactory m_playerFactory;
    TtsServiceTimings m_timings;
    std::unique_ptr<AudioPlayer> m_livePlayer;
    std::unique_ptr<AudioPlayer> m_replayPlayer;
    SerialChain m_jobChain;
    quint64 m_queueGeneration = 0;
    quint64 m_playbackGeneration = 0;
    // Bumped by every replay and stopReplay(): a replay that fails to start
    // clears the state only while it is still the latest.
    quint64 m_replayGeneration = 0;
    TtsPlaybackState m_replay;
    LlmCallsInFlight m_requests;
};

} // namespace corvida

Q_DECLARE_METATYPE(corvida::TtsPlaybackState)
