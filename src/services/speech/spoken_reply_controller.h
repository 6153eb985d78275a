#pragma once

// One spoken tutor reply, from the first piece of streamed text to the final
// commit, without a widget. Streamed text waits behind a gate (the initial
// delay, or the end of the reply), is cut into chunks, sanitised and spoken
// one chunk after another; each chunk's words are revealed with its audio
// (WordRevealer) into the display text, which is written into the reply's
// message at most every 80 ms. The next chunk's audio is fetched ahead while
// a clip plays: at once when that chunk is already cut, else from half of the
// clip on (half of the reveal's estimate when the player has no length). When the reply has ended and nothing is left to
// speak, the whole reply is written once and one "stream_display" /
// "ui_commit" row goes to the LLM log.
//
// Everything the chunker gives goes through one queue in reply order: the
// chunks to speak (one whose speech is longer than a speech request may
// carry as several, cut at sentence ends), and what is shown unspoken
// (fenced code, blank cuts), which is revealed when its turn comes. The audio fetched ahead is always
// that of the first chunk in the queue still to be spoken, so chunks are
// fetched, saved to the reply's clip, played and revealed in reply order.
// Callbacks of an earlier reply (a chunk still finishing after the next turn
// began), or of text the engine replaced (a reply asked for again), are
// ignored.
//
// While the words are revealed the reply's row holds only those, and before
// the first chunk plays none of them; whatever ends the reply before its
// final commit (another turn, leave(), the controller's destruction) writes
// back everything received, whether or not any of it was spoken.

#include "db/tables_prompts_settings.h"
#include "services/speech/speech_timers.h"
#include "services/speech/tts_chunker.h"
#include "services/speech/tts_service.h"
#include "services/speech/tts_text_sanitizer.h"
#include "services/speech/word_revealer.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace corvida {

class AppDatabase;
class LiveSpeech;
class LlmLogRepository;

// Where the reply belongs, for the log row of the final commit.
struct SpokenReplyScope {
    qint64 sessionId = 0;
    qint64 courseVersionId = 0;
    QString kpKey;
    qint64 teacherId = 0;
};

struct SpokenReplyServices {
    std::shared_ptr<LiveSpeech> speech;
    std::shared_ptr<AppDatabase> database;
    std::shared_ptr<LlmLogRepository> llmLog;
    // The settings row of the moment (none: defaults).
    std::function<std::optional<AppSetting>()> settings;
    std::shared_ptr<const SpeechTimers> timers;
};

class SpokenReplyController : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype kFirstChunkMinChars = 3000;
    static constexpr qsizetype kNextChunkMinChars = 5000;
    static constexpr int kMaxTailWords = 10;
    static constexpr std::chrono::milliseconds kDisplayFlushInterval{80};
    static constexpr std::chrono::milliseconds kDefaultInitialDelay{60000};
    static constexpr std::chrono::milliseconds kDefaultTextLead{1000};

    struct QueuedChunk {
        QString displayText;
        QString speechText;
    };

    SpokenReplyController(SpokenReplyScope scope, SpokenReplyServices services, QObject *parent = nullptr);
    ~SpokenReplyController() override;

    // The speech switch; turning it off stops live speech and writes what
    // was received so far at once.
    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }

    // Before every turn: forgets the last reply and reads the settings
    // (initial delay, text lead, audio folder). `action` ("learn" or
    // "review") goes into the log row of the final commit.
    void prepare(const QString &action);
    // The engine's callbacks while speech is on.
    void handleAssistantMessageCreated(qint64 messageId);
    void handleChunk(const QString &text);
    // What was received so far is replaced by the text that follows (a reply
    // asked for again): what was spoken of it stays spoken, the rest of it is
    // not spoken, and the row ends with the new text alone.
    void handleTextReplaced();
    // The engine's result has arrived.
    void flushTts();
    // Writes the revealed text into the reply's message now.
    void flushDisplay();

    void pause();
    void resume();
    // Stops speaking for the rest of this reply: everything received so far
    // is shown, later text shows as it arrives.
    void stop();
    // The reply is being left (the app quits): speech stops and the row
    // holds everything received, now rather than at the next flush.
    void leave();

    bool isPreparing() const { return m_preparing; }
    bool isPlaying() const { return m_playing; }
    bool isPaused() const { return m_paused; }
    bool isBusy() const { return m_busy; }
    bool isStopped() const { return m_stopped; }
    bool canPause() const { return m_enabled && (m_playing || m_paused); }
    bool canStop() const { return m_enabled && (m_playing || m_paused || m_busy); }
    bool isCommitted() const { return m_committed; }
    int pendingChunkCount() const { return m_pendingChunks; }
    QString displayText() const { return m_display; }
    QString fullText() const { return m_full; }
    const WordRevealer &revealer() const { return m_revealer; }

signals:
    // Anything the speech controls show may have changed.
    void changed();
    // A chunk's speech failed (its request or its playback); once per reply.
    void speechFailed();

private:
    // A piece of the reply waiting its turn. A chunk with nothing to say is
    // shown when its turn comes; the first one to speak may have its audio
    // fetched ahead.
    struct Waiting {
        QueuedChunk chunk;
        quint64 id = 0;
        bool fetching = false;
        // Fetched ahead once; with no audio then, it is fetched in its turn.
        bool fetchedAhead = false;
        std::optional<TtsPrefetchedAudio> audio;

        bool speaks() const { return !chunk.speechText.trimmed().isEmpty(); }
    };

    void openGate();
    void startGateIfNeeded();
    void processPendingBuffer();
    void feedPendingToChunker();
    void emitChunks(const QList<TtsChunkPiece> &pieces);
    void queuePieces(const QList<TtsChunkPiece> &pieces);
    // Queues the reply's rest (everything after the last cut) at its end.
    void queueLastWords(const QString &rest);
    void drainQueue();
    void handOver(const QueuedChunk &chunk, std::optional<TtsPrefetchedAudio> prefetched);
    void handlePlaybackStart(const QueuedChunk &chunk, std::optional<std::chrono::milliseconds> duration);
    void handlePlaybackComplete(const QueuedChunk &chunk, bool playedToEnd);
    Waiting *firstToSpeak();
    void schedulePrefetchWindow(std::optional<std::chrono::milliseconds> duration);
    static QCoro::Task<void> attemptPrefetch(QPointer<SpokenReplyController> self, bool final);
    void appendDisplayChunk(const QString &text);
    void scheduleDisplayFlush();
    void maybeFinalizeDisplay();
    // Writes everything received into a row that may hold less.
    void settleRow();
    // The reply's text received so far, its chunks and its playback are
    // dropped; what it still receives from a stale turn is ignored.
    void dropReceivedText();
    // Nothing queued, fetched ahead or playing any more.
    void dropPlayback();
    void clearQueue();
    void clearPrefetchState();
    void writeContent(const QString &content);

    SpokenReplyScope m_scope;
    SpokenReplyServices m_services;
    TtsChunker m_chunker;
    TtsTextSanitizer m_sanitizer;
    WordRevealer m_revealer;
    SpeechTimer m_gateTimer;
    SpeechTimer m_flushTimer;
    SpeechTimer m_prefetchTimer;

    bool m_enabled = false;
    QString m_action;
    // Bumped by prepare() and handleTextReplaced(): callbacks of an earlier
    // reply, or of replaced text, carry an older one.
    quint64 m_generation = 0;
    QString m_waiting;
    QString m_display;
    QString m_full;
    std::deque<Waiting> m_queue;
    quint64 m_nextChunkId = 0;
    bool m_gateOpen = false;
    bool m_gateStarted = false;
    std::chrono::milliseconds m_initialDelay = kDefaultInitialDelay;
    std::optional<QString> m_audioFolder;
    std::optional<qint64> m_messageId;
    int m_pendingChunks = 0;
    bool m_streamDone = false;
    bool m_finalFlushPending = false;
    bool m_committed = false;
    // The row may hold less than everything received: revealed words only,
    // or nothing yet of text that came before the first write.
    bool m_rowBehind = false;
    bool m_failureReported = false;
    bool m_playing = false;
    bool m_busy = false;
    bool m_paused = false;
    bool m_preparing = false;
    bool m_stopped = false;
    bool m_prefetchWindowOpen = false;
    bool m_prefetchInFlight = false;
};

} // namespace corvida
