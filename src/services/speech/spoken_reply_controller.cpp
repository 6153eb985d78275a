#include "services/speech/spoken_reply_controller.h"

#include "common/async.h"
#include "common/errors.h"
#include "db/app_database.h"
#include "services/logs/llm_log_repository.h"
#include "services/speech/live_speech.h"

#include <QFile>
#include <QLoggingCategory>

#include <algorithm>

namespace corvida {

namespace {

Q_LOGGING_CATEGORY(lcSpokenReply, "corvida.speech.reply")

void removeAudioFile(const std::optional<TtsPrefetchedAudio> &audio)
{
    if (audio && !audio->file.isEmpty() && QFile::exists(audio->file)) {
        QFile::remove(audio->file);
    }
}

} // namespace

SpokenReplyController::SpokenReplyController(SpokenReplyScope scope, SpokenReplyServices services, QObject *parent)
    : QObject(parent)
    , m_scope(std::move(scope))
    , m_services(std::move(services))
    , m_chunker(kFirstChunkMinChars, kNextChunkMinChars, kMaxTailWords)
    , m_revealer(m_services.timers, [this](const QString &text) { appendDisplayChunk(text); })
    , m_gateTimer(m_services.timers)
    , m_flushTimer(m_services.timers)
    , m_prefetchTimer(m_services.timers)
{
}

SpokenReplyController::~SpokenReplyController()
{
    if (m_enabled) {
        m_services.speech->stop();
    }
    settleRow();
    clearQueue();
}

void SpokenReplyController::setEnabled(bool enabled)
{
    if (enabled == m_enabled) {
        return;
    }
    if (!enabled) {
        stop();
        // Written now: the engine's own write of the finished reply must come
        // after this one, not be overwritten by a flush still pending.
        m_flushTimer.cancel();
        flushDisplay();
    }
    m_enabled = enabled;
    emit changed();
}

// --- A. Preparing a turn ------------------------------------------------------

void SpokenReplyController::prepare(const QString &action)
{
    // The last reply ends here, whether or not it was spoken to its end.
    settleRow();
    dropReceivedText();
    m_action = action;
    m_messageId.reset();
    m_gateOpen = false;
    m_gateStarted = false;
    m_gateTimer.cancel();
    const std::optional<AppSetting> settings = m_services.settings ? m_services.settings() : std::nullopt;
    m_initialDelay = settings ? std::chrono::milliseconds(settings->ttsInitialDelayMs) : kDefaultInitialDelay;
    m_revealer.setTextLead(settings ? std::chrono::milliseconds(settings->ttsTextLeadMs) : kDefaultTextLead);
    const QString folder = settings ? settings->ttsAudioPath.value_or(QString()).trimmed() : QString();
    m_audioFolder = folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
    m_streamDone = false;
    m_committed = false;
    m_rowBehind = false;
    m_failureReported = false;
    m_stopped = false;
    if (m_enabled) {
        m_services.speech->stop();
    }
    emit changed();
}

void SpokenReplyController::dropReceivedText()
{
    ++m_generation;
    m_chunker.reset();
    m_waiting.clear();
    m_display.clear();
    m_full.clear();
    clearQueue();
    m_flushTimer.cancel();
    m_revealer.reset();
    dropPlayback();
}

void SpokenReplyController::dropPlayback()
{
    m_pendingChunks = 0;
    m_finalFlushPending = false;
    m_playing = false;
    m_busy = false;
    m_paused = false;
    m_preparing = false;
    m_prefetchTimer.cancel();
    clearPrefetchState();
}

void SpokenReplyController::clearPrefetchState()
{
    m_prefetchWindowOpen = false;
    m_prefetchInFlight = false;
}

void SpokenReplyController::clearQueue()
{
    // Audio fetched ahead and never played is ours to remove.
    for (const Waiting &waiting : m_queue) {
        removeAudioFile(waiting.audio);
    }
    m_queue.clear();
}

// --- B, C. The engine's callbacks --------------------------------------------------

void SpokenReplyController::handleAssistantMessageCreated(qint64 messageId)
{
    m_messageId = messageId;
    if (!m_display.isEmpty()) {
        scheduleDisplayFlush();
    }
}

void SpokenReplyController::handleChunk(const QString &text)
{
    if (!m_enabled || text.isEmpty()) {
        return;
    }
    // The row holds nothing of this text until a write of ours: the engine
    // leaves a spoken reply's row to us while it streams.
    m_rowBehind = true;
    if (m_stopped) {
        m_full += text;
        appendDisplayChunk(text);
        return;
    }
    if (!m_preparing && !m_playing && !m_busy) {
        m_preparing = true;
        emit changed();
    }
    m_full += text;
    m_waiting += text;
    startGateIfNeeded();
    if (m_gateOpen && !m_busy && !m_paused) {
        processPendingBuffer();
    }
}

void SpokenReplyController::handleTextReplaced()
{
    if (!m_enabled) {
        return;
    }
    // The reply goes on from its start: the gate, the row's message and a
    // stop stay as they are; the chunks of the replaced text are dropped
    // and a clip of it still playing ends.
    const bool speaking = m_busy || m_playing || m_paused;
    dropReceivedText();
    if (speaking) {
        m_services.speech->stop();
    }
    emit changed();
}

void SpokenReplyController::startGateIfNeeded()
{
    if (m_gateStarted) {
        return;
    }
    m_gateStarted = true;
    if (m_initialDelay.count() > 0) {
        m_gateTimer.start(m_initialDelay, false, [this] { openGate(); });
    } else {
        openGate();
    }
}

void SpokenReplyController::openGate()
{
    if (m_gateOpen) {
        return;
    }
    m_gateOpen = true;
    processPendingBuffer();
}

// --- D. From waiting text to chunks ----------------------------------------------

void SpokenReplyController::processPendingBuffer()
{
    if (!m_gateOpen || m_busy || m_paused || m_waiting.isEmpty()) {
        return;
    }
    const QString text = std::exchange(m_waiting, QString());
    QList<TtsChunkPiece> pieces = m_chunker.addTextPieces(text, true);
    if (!m_streamDone) {
        emitChunks(pieces);
        return;
    }
    // Nothing more comes: the words after the last sentence end are queued
    // with the rest before anything is handed over, so they can still join
    // the piece before them.
    m_finalFlushPending = false;
    queuePieces(pieces);
    if (const std::optional<QString> rest = m_chunker.flushComplete()) {
        queueLastWords(*rest);
    }
    drainQueue();
}

void SpokenReplyController::feedPendingToChunker()
{
    if (!m_waiting.isEmpty()) {
        m_chunker.addText(std::exchange(m_waiting, QString()), false);
    }
}

void SpokenReplyController::emitChunks(const QList<TtsChunkPiece> &pieces)
{
    if (pieces.isEmpty()) {
        return;
    }
    queuePieces(pieces);
    drainQueue();
}

void SpokenReplyController::queuePieces(const QList<TtsChunkPiece> &pieces)
{
    const auto queue = [this](QueuedChunk chunk) {
        ++m_pendingChunks;
        m_queue.push_back({.chunk = std::move(chunk), .id = ++m_nextChunkId, .audio = std::nullopt});
    };
    for (const TtsChunkPiece &piece : pieces) {
        // A piece with nothing to say waits its turn all the same, so that
        // it shows between the words around it.
        if (!piece.spoken) {
            queue({piece.text, QString()});
            continue;
        }
        // A chunk too long for one speech request goes as several, each
        // spoken and revealed in its turn.
        for (TtsSpeechPart &part : m_sanitizer.sanitizeWithinLimit(piece.text, TtsService::kMaxInputChars)) {
            queue({std::move(part.text), std::move(part.speech)});
        }
    }
}

void SpokenReplyController::queueLastWords(const QString &rest)
{
    // A reply's last few words (no more than the chunker leaves after a
    // sentence end) would be a speech request of their own, and often one
    // heard after a pause: they go with the piece before them while that
    // piece waits unfetched and one request carries both.
    if (!m_queue.empty() && countWordsUpTo(rest, kMaxTailWords) <= kMaxTailWords) {
        Waiting &last = m_queue.back();
        if (last.speaks() && !last.fetching && !last.fetchedAhead && !last.audio) {
            QList<TtsSpeechPart> joined =
                m_sanitizer.sanitizeWithinLimit(last.chunk.displayText + rest, TtsService::kMaxInputChars);
            if (joined.size() == 1) {
                last.chunk = {std::move(joined.front().text), std::move(joined.front().speech)};
                return;
            }
        }
    }
    queuePieces({{rest, true}});
}

SpokenReplyController::Waiting *SpokenReplyController::firstToSpeak()
{
    const auto found = std::find_if(m_queue.begin(), m_queue.end(), [](const Waiting &w) { return w.speaks(); });
    return found == m_queue.end() ? nullptr : &*found;
}

// --- E. Playing chunks --------------------------------------------------------

void SpokenReplyController::drainQueue()
{
    if (!m_enabled || m_busy || m_paused || m_stopped) {
        return;
    }
    while (!m_queue.empty() && !m_queue.front().speaks()) {
        const QString text = m_queue.front().chunk.displayText;
        m_queue.pop_front();
        m_pendingChunks = std::max(0, m_pendingChunks - 1);
        appendDisplayChunk(text);
    }
    if (m_queue.empty()) {
        maybeFinalizeDisplay();
        return;
    }
    if (m_queue.front().fetching) {
        return; // drained again when its audio is in
    }
    Waiting next = std::move(m_queue.front());
    m_queue.pop_front();
    handOver(next.chunk, std::move(next.audio));
}

void SpokenReplyController::handOver(const QueuedChunk &chunk, std::optional<TtsPrefetchedAudio> prefetched)
{
    m_busy = true;
    m_revealer.setChunkShown(false);
    QPointer<SpokenReplyController> self(this);
    const quint64 generation = m_generation;
    auto onStart = [self, generation, chunk](std::optional<std::chrono::milliseconds> duration) {
        if (self && self->m_generation == generation) {
            self->handlePlaybackStart(chunk, duration);
        }
    };
    auto onComplete = [self, generation, chunk](bool playedToEnd) {
        // A failed chunk ends here too: its text is still shown.
        if (self && self->m_generation == generation) {
            self->handlePlaybackComplete(chunk, playedToEnd);
        }
    };
    if (prefetched) {
        m_services.speech->playPrefetched(std::move(*prefetched), std::move(onComplete), std::move(onStart));
    } else {
        m_services.speech->enqueue({.text = chunk.speechText,
                                    .audioDir = m_audioFolder,
                                    .messageId = m_messageId,
                                    .onComplete = std::move(onComplete),
                                    .onPlaybackStart = std::move(onStart),
                                    .sessionId = m_scope.sessionId});
    }
}

void SpokenReplyController::handlePlaybackStart(const QueuedChunk &chunk,
                                                std::optional<std::chrono::milliseconds> duration)
{
    m_playing = true;
    m_paused = false;
    m_preparing = false;
    m_revealer.start(duration, chunk.displayText, chunk.speechText);
    // A player may not know the clip's length yet: half of the reveal's
    // estimate stands in for half of the clip.
    schedulePrefetchWindow(duration ? duration : std::optional(std::chrono::milliseconds(m_revealer.durationMs())));
    // A piece already cut has nothing more to wait for: its audio is fetched
    // while this one plays, as synthesis may take as long as the clip itself.
    if (firstToSpeak()) {
        runDetached(attemptPrefetch(this, m_streamDone), QStringLiteral("Fetching the next speech chunk"));
    }
    emit changed();
}

void SpokenReplyController::handlePlaybackComplete(const QueuedChunk &chunk, bool playedToEnd)
{
    if (m_revealer.isRevealing()) {
        m_revealer.finish();
    } else if (!m_revealer.chunkShown()) {
        appendDisplayChunk(chunk.displayText);
        m_revealer.setChunkShown(true);
    }
    m_playing = false;
    m_busy = false;
    m_paused = false;
    m_prefetchTimer.cancel();
    m_prefetchWindowOpen = false;
    if (m_stopped) {
        clearPrefetchState();
        clearQueue();
        maybeFinalizeDisplay();
        emit changed();
        return;
    }
    m_pendingChunks = std::max(0, m_pendingChunks - 1);
    if (!playedToEnd) {
        // Over, not under way: the indicator goes and the failure shows.
        m_preparing = false;
        if (!std::exchange(m_failureReported, true)) {
            emit speechFailed();
        }
    }
    processPendingBuffer();
    if (m_finalFlushPending) {
        // Queued behind everything cut before it, whatever is fetched ahead.
        m_finalFlushPending = false;
        feedPendingToChunker();
        if (const std::optional<QString> rest = m_chunker.flushComplete()) {
            queueLastWords(*rest);
        }
        scheduleDisplayFlush();
    }
    maybeFinalizeDisplay();
    drainQueue();
    emit changed();
}

// --- F. Prefetch --------------------------------------------------------------

void SpokenReplyController::schedulePrefetchWindow(std::optional<std::chrono::milliseconds> duration)
{
    m_prefetchTimer.cancel();
    m_prefetchWindowOpen = false;
    if (!duration) {
        return;
    }
    const std::chrono::milliseconds half(duration->count() / 2);
    if (half.count() <= 0) {
        return;
    }
    m_prefetchTimer.start(half, false, [this] {
        m_prefetchWindowOpen = true;
        if (m_busy) {
            runDetached(attemptPrefetch(this, m_streamDone), QStringLiteral("Fetching the next speech chunk"));
        }
    });
}

QCoro::Task<void> SpokenReplyController::attemptPrefetch(QPointer<SpokenReplyController> self, bool final)
{
    if (!self || self->m_stopped || self->m_prefetchInFlight) {
        co_return;
    }
    // The next chunk to speak is the first one queued; only with none queued
    // is it taken from the chunker.
    const Waiting *queued = self->firstToSpeak();
    if (queued && queued->fetchedAhead) {
        co_return;
    }
    self->feedPendingToChunker();
    if (final) {
        self->m_finalFlushPending = false;
        if (const std::optional<QString> rest = self->m_chunker.flushComplete()) {
            self->queueLastWords(*rest);
        }
    } else if (!queued) {
        self->queuePieces(self->m_chunker.prefetchPieces());
    }
    Waiting *next = self->firstToSpeak();
    if (!next) {
        co_return; // what was queued has nothing to say: shown in its turn
    }
    next->fetching = true;
    next->fetchedAhead = true;
    const quint64 id = next->id;
    const QString speechText = next->chunk.speechText;
    self->m_prefetchInFlight = true;
    const quint64 generation = self->m_generation;
    const std::shared_ptr<LiveSpeech> speech = self->m_services.speech;
    std::optional<TtsPrefetchedAudio> audio;
    try {
        QCoro::Task<std::optional<TtsPrefetchedAudio>> fetching =
            speech->prefetchAudio(speechText, self->m_audioFolder, self->m_messageId, self->m_scope.sessionId);
        audio = co_await std::move(fetching);
    } catch (const std::exception &error) {
        // Fetched again the ordinary way in its turn, which logs its own failure.
        qCWarning(lcSpokenReply).noquote() << "Fetching a chunk ahead failed:" << errorText(error);
    }
    if (!self || self->m_generation != generation) {
        removeAudioFile(audio);
        co_return;
    }
    self->m_prefetchInFlight = false;
    const auto waiting =
        std::find_if(self->m_queue.begin(), self->m_queue.end(), [id](const Waiting &w) { return w.id == id; });
    if (self->m_stopped || waiting == self->m_queue.end()) {
        removeAudioFile(audio);
        co_return;
    }
    // No audio: the chunk keeps its place and is fetched in its turn.
    waiting->fetching = false;
    waiting->audio = std::move(audio);
    // The chunk playing may have ended meanwhile.
    self->drainQueue();
}

// --- G. Revealing text and writing the reply row ---------------------------------

void SpokenReplyController::appendDisplayChunk(const QString &text)
{
    m_display += text;
    scheduleDisplayFlush();
}

void SpokenReplyController::scheduleDisplayFlush()
{
    if (!m_messageId || m_flushTimer.isActive()) {
        return;
    }
    m_flushTimer.start(kDisplayFlushInterval, false, [this] { flushDisplay(); });
}

void SpokenReplyController::flushDisplay()
{
    if (m_messageId && !m_display.isEmpty()) {
        writeContent(m_display);
        m_rowBehind = m_display.size() < m_full.size();
    }
}

void SpokenReplyController::settleRow()
{
    const bool flushPending = m_flushTimer.isActive();
    m_flushTimer.cancel();
    if (m_committed || !m_messageId || m_full.isEmpty() || !(m_rowBehind || flushPending)) {
        return;
    }
    m_display = m_full;
    writeContent(m_full);
    m_rowBehind = false;
}

void SpokenReplyController::writeContent(const QString &content)
{
    try {
        m_services.database->updateChatMessageContent(*m_messageId, content);
    } catch (const std::exception &error) {
        // Runs from timers: a failed write is logged, the next one tries again.
        qCWarning(lcSpokenReply).noquote() << "Writing the spoken reply failed:" << errorText(error);
    }
}

// --- H. End of the reply ------------------------------------------------------------

void SpokenReplyController::flushTts()
{
    if (!m_enabled) {
        return;
    }
    m_streamDone = true;
    if (m_stopped) {
        scheduleDisplayFlush();
        maybeFinalizeDisplay();
        return;
    }
    openGate();
    if (m_busy || m_paused) {
        m_finalFlushPending = true;
        if (m_prefetchWindowOpen) {
            runDetached(attemptPrefetch(this, true), QStringLiteral("Fetching the last speech chunk"));
        }
        return;
    }
    processPendingBuffer();
    if (const std::optional<QString> rest = m_chunker.flushComplete()) {
        queueLastWords(*rest);
        drainQueue();
    }
    scheduleDisplayFlush();
    maybeFinalizeDisplay();
}

void SpokenReplyController::maybeFinalizeDisplay()
{
    // Once per reply, and never while a chunk fetched ahead may still come
    // back and be revealed after the commit.
    if (m_committed || !m_streamDone || m_pendingChunks >= 1 || !m_messageId || m_prefetchInFlight) {
        return;
    }
    m_committed = true;
    m_flushTimer.cancel();
    m_display = m_full;
    writeContent(m_full);
    m_rowBehind = false;
    const std::optional<AppSetting> settings = m_services.settings ? m_services.settings() : std::nullopt;
    LlmLogAppend entry;
    entry.action = m_action == u"review" ? QStringLiteral("review") : QStringLiteral("learn");
    entry.baseUrl = settings ? settings->baseUrl : QString();
    entry.model = settings ? settings->model : QString();
    entry.courseVersionId = m_scope.courseVersionId;
    entry.kpKey = m_scope.kpKey;
    entry.sessionId = m_scope.sessionId;
    entry.teacherId = m_scope.teacherId;
    entry.mode = QStringLiteral("APP");
    entry.promptName = QStringLiteral("stream_display");
    entry.status = QStringLiteral("ui_commit");
    entry.uiCommitOk = true;
    entry.responseChars = m_full.size();
    if (m_services.llmLog) {
        runDetached(m_services.llmLog->appendEntry(std::move(entry)), QStringLiteral("Logging a spoken reply"));
    }
    // A reply with nothing to say never starts playing: it is done all the same.
    m_preparing = false;
    emit changed();
}

// --- I. Pause, resume and stop ---------------------------------------------------------

void SpokenReplyController::pause()
{
    if (!m_playing || m_paused) {
        return;
    }
    m_paused = true;
    m_revealer.pause();
    m_services.speech->pause();
    emit changed();
}

void SpokenReplyController::resume()
{
    if (!m_paused) {
        return;
    }
    m_paused = false;
    m_revealer.resume();
    m_services.speech->resume();
    emit changed();
}

void SpokenReplyController::stop()
{
    if (m_revealer.isRevealing()) {
        m_revealer.finish();
    }
    m_display = m_full;
    m_revealer.setChunkShown(true);
    scheduleDisplayFlush();
    clearQueue();
    m_waiting.clear();
    m_chunker.reset();
    m_stopped = true;
    dropPlayback();
    m_services.speech->stop();
    emit changed();
}

void SpokenReplyController::leave()
{
    if (m_enabled && !m_stopped) {
        stop();
    }
    settleRow();
}

} // namespace corvida
