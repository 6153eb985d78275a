/*
 * Runs tutoring sessions: it creates and closes them, stores their control and evidence state, and
 * carries a turn from the student's message to the stored reply. SessionService mostly forwards to
 * a shared Engine, whose running coroutines can outlive it. A turn stores the message, prepares
 * its context, then joins a running turn with the same dedupe key or starts a streaming call whose
 * pieces pass through TurnStream to the screen and, throttled, to the database.
 * finishStreamingTurn then resolves the whole reply. The in-flight handles, the list of turns
 * under way and the cut counter let turns be cancelled and waited for.
 */
#include "services/tutoring/session_service_p.h"

#include "common/async.h"
#include "common/errors.h"
#include "llm/llm_http.h"

#include <QLoggingCategory>
#include <QTimer>
#include <QUuid>

namespace corvida {

namespace {

Q_LOGGING_CATEGORY(lcSessions, "corvida.sessions")

using namespace session_detail;

// A precise one-shot QTimer: a coarse one may fire up to 5% early.
class QtTurnFlushTimer final : public TurnFlushTimer {
public:
    QtTurnFlushTimer()
    {
        m_timer->setSingleShot(true);
        m_timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_timer.get(), &QTimer::timeout, [this] {
            // Runs a copy: the callback may call start, which replaces m_onTimeout, or drop this
            // object while it is still running.
            const std::function<void()> onTimeout = m_onTimeout;
            if (onTimeout) {
                onTimeout();
            }
        });
    }

    void start(std::chrono::milliseconds interval, std::function<void()> onTimeout) override
    {
        m_onTimeout = std::move(onTimeout);
        m_timer->start(interval);
    }
    void stop() override { m_timer->stop(); }
    bool isActive() const override { return m_timer->isActive(); }

private:
    // Deleted later: the timer may be dropped from inside its own emission.
    struct StopAndDeleteLater {
        // Disconnecting cuts the lambda that captured the owner, so a timeout cannot reach it once
        // the owner is gone; the QTimer itself is freed by the event loop.
        void operator()(QTimer *timer) const
        {
            timer->stop();
            timer->disconnect();
            timer->deleteLater();
        }
    };
    std::unique_ptr<QTimer, StopAndDeleteLater> m_timer{new QTimer};
    std::function<void()> m_onTimeout;
};

// The lambda holds its own copy of the shared result, so the timer can fire even if the waiting
// coroutine is gone.
QCoro::Task<void> precisePause(std::chrono::milliseconds delay)
{
    SharedResult<void> elapsed;
    QTimer::singleShot(delay, Qt::PreciseTimer, [elapsed]() mutable { elapsed.setFinished(); });
    co_await elapsed;
}

} // namespace

// Fills only the hooks left empty, so a caller can replace one and keep the others. The Engine
// stores the result, which is why the flush timer's maker is called without a check.
SessionServiceTimers SessionServiceTimers::withDefaults() const
{
    SessionServiceTimers timers = *this;
    if (!timers.makeFlushTimer) {
        timers.makeFlushTimer = [] { return std::make_unique<QtTurnFlushTimer>(); };
    }
    if (!timers.pause) {
        timers.pause = precisePause;
    }
    if (!timers.now) {
        timers.now = [] { return QDateTime::currentDateTime(); };
    }
    return timers;
}

namespace {

SessionGoneError courseGoneError(qint64 courseVersionId)
{
    return SessionGoneError(
        QStringLiteral("Course version %1 no longer exists on this device. No session was created.").arg(courseVersionId));
}

} // namespace

// --- SessionService ------------------------------------------------------

SessionService::SessionService(AppDatabase &database, std::shared_ptr<LlmService> llmService,
                               std::shared_ptr<PromptRepository> promptRepository,
                               std::shared_ptr<LlmSettingsSource> settings, std::shared_ptr<LlmLogSink> llmLog,
                               std::shared_ptr<const StoredCourseTextReader> storedCourseTexts,
                               std::shared_ptr<SessionUploadCapture> sessionUploadCache,
                               std::shared_ptr<StudentPromptContextSource> studentPromptContexts,
                               SessionServiceTimers timers)
    : m_engine(std::make_shared<Engine>(database, std::move(llmService), std::move(promptRepository),
                                        std::move(settings), std::move(llmLog), std::move(storedCourseTexts),
                                        std::move(sessionUploadCache), std::move(studentPromptContexts),
                                        std::move(timers)))
{
}

// Drops this reference to the engine without cancelling; a turn under way holds its own and runs
// to its end.
SessionService::~SessionService() = default;

QCoro::Task<RequestHandle<LlmCallResult>> SessionService::startTutorAction(TutorActionRequest request)
{
    return m_engine->startTutorAction(std::move(request));
}

void SessionService::cancelRunningTurns()
{
    m_engine->cancelRunningTurns();
}

QCoro::Task<void> SessionService::endRunningTurns()
{
    return m_engine->endRunningTurns();
}

QCoro::Task<qint64> SessionService::createSession(StudentKpKey key)
{
    if (!m_courseListing) {
        return m_engine->createSession(std::move(key));
    }
    return createListedSession(m_engine, m_courseListing, std::move(key));
}

// Takes engine and check as shared pointers by value, as the service may be destroyed while the
// check is awaited. The engine looks for the course again afterwards, since it may be removed
// during that wait.
QCoro::Task<qint64> SessionService::createListedSession(std::shared_ptr<Engine> engine,
                                                        std::shared_ptr<CourseListingCheck> check, StudentKpKey key)
{
    QCoro::Task<bool> asking = check->stillListed(key.course());
    const bool listed = co_await std::move(asking);
    if (!listed) {
        throw courseGoneError(key.courseVersionId);
    }
    QCoro::Task<qint64> creating = engine->createSession(std::move(key));
    const qint64 sessionId = co_await std::move(creating);
    co_return sessionId;
}

QCoro::Task<void> SessionService::closeSession(qint64 sessionId)
{
    return m_engine->closeSession(sessionId);
}

TutorControlState SessionService::resumeSessionControl(qint64 sessionId, TutorMode fallbackMode)
{
    return m_engine->resumeSessionControl(sessionId, fallbackMode);
}

QCoro::Task<void> SessionService::storeVisibleControl(qint64 sessionId, TutorVisibleControl visible)
{
    return m_engine->storeVisibleControl(sessionId, visible);
}

QCoro::Task<void> SessionService::storeControlState(qint64 sessionId, TutorControlState state)
{
    return m_engine->storeControlState(sessionId, std::move(state));
}

QCoro::Task<void> SessionService::deleteMessagesFrom(qint64 sessionId, qint64 messageId)
{
    return m_engine->deleteMessagesFrom(sessionId, messageId);
}

// --- Engine: sessions ----------------------------------------------------

SessionService::Engine::Engine(AppDatabase &database, std::shared_ptr<LlmService> llmService,
                               std::shared_ptr<PromptRepository> promptRepository,
                               std::shared_ptr<LlmSettingsSource> settings, std::shared_ptr<LlmLogSink> llmLog,
                               std::shared_ptr<const StoredCourseTextReader> storedCourseTexts,
                               std::shared_ptr<SessionUploadCapture> sessionUploadCache,
                               std::shared_ptr<StudentPromptContextSource> studentPromptContexts,
                               SessionServiceTimers timers)
    : m_db(&database)
    , m_llmService(std::move(llmService))
    , m_promptRepository(std::move(promptRepository))
    , m_settings(std::move(settings))
    , m_llmLog(std::move(llmLog))
    , m_storedCourseTexts(std::move(storedCourseTexts))
    , m_sessionUploadCache(std::move(sessionUploadCache))
    , m_studentPromptContexts(std::move(studentPromptContexts))
    , m_timers(timers.withDefaults())
{
}

// Asked again after a suspension: a coroutine that resumes once the database is gone gets a
// StateError instead of a dangling reference.
AppDatabase &SessionService::Engine::database() const
{
    if (!m_db) {
        throw StateError(QStringLiteral("The database was closed while a tutoring turn was running."));
    }
    return *m_db;
}

QCoro::Task<void> SessionService::Engine::touchSessionSync(qint64 sessionId)
{
    // Keeps the engine alive across the await below; a coroutine's frame does not hold the object
    // it was called on.
    const auto self = shared_from_this();
    auto &sessions = database().chatSessions();
    // The capture is given only the id, so the row must carry its new sync time first.
    sessions.update({.syncUpdatedAt = std::optional(now())}, sessions.col.id == sessionId);
    QCoro::Task<void> capturing = m_sessionUploadCache->captureSession(sessionId);
    co_await std::move(capturing);
}

// what says which work was not done and is appended to the message. The check is only good until
// the next suspension, as a sync can remove the course in between.
void SessionService::Engine::requireSession(qint64 sessionId, const QString &what) const
{
    if (!database().getSession(sessionId)) {
        throw SessionGoneError(QStringLiteral("Session %1 no longer exists on this device: its course was removed. %2")
                                   .arg(sessionId)
                                   .arg(what));
    }
}

QCoro::Task<qint64> SessionService::Engine::createSession(StudentKpKey key)
{
    const auto self = shared_from_this();
    AppDatabase &db = database();
    if (!db.getCourseVersionById(key.courseVersionId)) {
        throw courseGoneError(key.courseVersionId);
    }
    // One clock reading serves the title's date and the three timestamps, so they agree even
    // around midnight.
    const QDateTime time = now();
    const QString date = time.date().toString(QStringLiteral("yyyyMMdd"));
    const std::optional<CourseNode> node = db.getCourseNodeByKey(key.courseVersionId, key.kpKey);
    const QString nodeTitle = node ? node->title.trimmed() : QString();
    // Key 1.2 with a node titled Fractions gives "1.2: Fractions" and the date; with no node, or a
    // blank title, the key and the date.
    const QString title = nodeTitle.isEmpty() ? key.kpKey + u' ' + date
                                              : key.kpKey + QStringLiteral(": ") + nodeTitle + u' ' + date;

    // The first suspension comes after this insert, so the course found above is still there when
    // the row is written.
    const qint64 sessionId = db.chatSessions().insert({
        .studentId = key.studentId,
        .courseVersionId = key.courseVersionId,
        .kpKey = key.kpKey,
        .title = std::optional(title),
        .controlStateJson = std::optional(TutorControlState::defaultForMode(TutorMode::learn).toJsonText()),
        .controlStateUpdatedAt = std::optional(time),
        .evidenceStateJson = std::optional(TutorEvidenceState::defaultState().toJsonText()),
        .evidenceStateUpdatedAt = std::optional(time),
        .syncId = std::optional(QUuid::createUuid().toString(QUuid::WithoutBraces)),
        .syncUpdatedAt = std::optional(time),
    });
    QCoro::Task<void> capturing = m_sessionUploadCache->captureSession(sessionId);
    co_await std::move(capturing);
    co_return sessionId;
}

QCoro::Task<void> SessionService::Engine::closeSession(qint64 sessionId)
{
    const auto self = shared_from_this();
    const QDateTime time = now();
    auto &sessions = database().chatSessions();
    sessions.update({.endedAt = std::optional(time), .status = QStringLiteral("active"), .syncUpdatedAt = std::optional(time)},
                    sessions.col.id == sessionId);
    QCoro::Task<void> capturing = m_sessionUploadCache->captureSession(sessionId);
    co_await std::move(capturing);
}

// --- Engine: control and evidence state ----------------------------------

namespace {

// A missing row, an empty column and a text that does not read all end in the mode's default
// state.
TutorControlState controlStateOf(const std::optional<ChatSession> &row, TutorMode fallbackMode)
{
    std::optional<TutorControlState> stored =
        TutorControlState::fromJsonText(row ? row->controlStateJson : std::nullopt);
    return stored ? *stored : TutorControlState::defaultForMode(fallbackMode);
}

} // namespace

// Besides returning the control state it brings the evidence state in line with the assistant
// replies on record, so the next turn starts from what the messages show.
TutorControlState SessionService::Engine::resumeSessionControl(qint64 sessionId, TutorMode fallbackMode)
{
    AppDatabase &db = database();
    const std::optional<ChatSession> row = db.getSession(sessionId);
    if (row) {
        const std::optional<TutorEvidenceState> read = TutorEvidenceState::fromJsonText(row->evidenceStateJson);
        const TutorEvidenceState stored = read ? *read : TutorEvidenceState::defaultState();
        QList<TutorEvidenceAssistantTurn> turns;
        for (const ChatMessage &message : db.getMessagesForSession(sessionId)) {
            if (message.role == u"assistant") {
                turns.append({message.action.value_or(QString()), extractMessageJson(message)});
            }
        }
        const QString text = TutorEvidenceState::rebuildFromAssistantTurns(stored, turns).toJsonText();
        // Both sides are serialized the same way, so a column that differs only in formatting is
        // not rewritten, and resuming an unchanged session writes nothing.
        if (text != stored.toJsonText()) {
            // updateSessionContracts takes both states together; the control columns are passed
            // back as read, so only the evidence changes.
            db.updateSessionContracts(sessionId, {.controlStateJson = row->controlStateJson,
                                                  .controlStateUpdatedAt = row->controlStateUpdatedAt,
                                                  .evidenceStateJson = text,
                                                  .evidenceStateUpdatedAt = now()});
        }
    }
    return controlStateOf(row, fallbackMode);
}

QCoro::Task<void> SessionService::Engine::storeVisibleControl(qint64 sessionId, TutorVisibleControl visible)
{
    const auto self = shared_from_this();
    const TutorControlState stored = controlStateOf(database().getSession(sessionId), visible.mode);
    // The active question belongs to a review that goes on: review with continueTurn keeps the
    // stored one, while a new review turn or a switch to learn drops it. The passed-point event is
    // carried over in either case.
    const bool continuingReview = visible.mode == TutorMode::review && visible.step == TutorTurnStep::continueTurn;
    TutorControlState state(TutorControlState::kCurrentVersion, visible.mode, visible.step, false, visible.helpBias,
                            std::nullopt, continuingReview ? stored.activeReviewQuestion() : std::nullopt,
                            stored.justPassedKpEvent());
    QCoro::Task<void> storing = storeControlState(sessionId, std::move(state));
    co_await std::move(storing);
}

QCoro::Task<void> SessionService::Engine::storeControlState(qint64 sessionId, TutorControlState state)
{
    const auto self = shared_from_this();
    AppDatabase &db = database();
    const std::optional<ChatSession> row = db.getSession(sessionId);
    // The evidence columns are read and written back unchanged, with no suspension between, so a
    // turn cannot store newer evidence in the gap.
    db.updateSessionContracts(sessionId, {.controlStateJson = state.toJsonText(),
                                          .controlStateUpdatedAt = now(),
                                          .evidenceStateJson = row ? row->evidenceStateJson : std::nullopt,
                                          .evidenceStateUpdatedAt = row ? row->evidenceStateUpdatedAt : std::nullopt});
    if (m_sessionUploadCache) {
        QCoro::Task<void> capturing = m_sessionUploadCache->captureSession(sessionId);
        co_await std::move(capturing);
    }
}

namespace {

// Judged by the resolved mode, not the raw action, so an action that resolveActionMode maps to
// learn or review counts too.
bool isTutorTurnAction(const QString &action)
{
    const QString mode = resolveActionMode(action);
    return mode == u"learn" || mode == u"review";
}

// Counts per level what after has lost: 3 easy before and 1 after give 2. A level that grew gives
// 0, so a withdrawal cannot add passes.
PassedCounts withdrawnPasses(const TutorEvidenceState &before, const TutorEvidenceState &after)
{
    return {.easy = std::max<qint64>(0, before.easyPassedCount() - after.easyPassedCount()),
            .medium = std::max<qint64>(0, before.mediumPassedCount() - after.mediumPassedCount()),
            .hard = std::max<qint64>(0, before.hardPassedCount() - after.hardPassedCount())};
}

} // namespace

// Works out which passes the removed replies account for, takes them off the student's progress
// and restores evidence and control from what is left. The transaction's body has no suspension;
// the sync touch, which suspends, comes after it.
QCoro::Task<void> SessionService::Engine::deleteMessagesFrom(qint64 sessionId, qint64 messageId)
{
    const auto self = shared_from_this();
    AppDatabase &db = database();
    // The removal and what it withdraws are stored together: a pass left
    // counted without its reply would be counted again by the next grading.
    db.transaction([&] {
        requireSession(sessionId, QStringLiteral("No message was removed."));
        const std::optional<ChatSession> session = db.getSession(sessionId);
        QList<TutorEvidenceAssistantTurn> all;
        QList<TutorEvidenceAssistantTurn> kept;
        std::optional<ChatMessage> lastKeptReply;
        bool removesReply = false;
        for (const ChatMessage &message : db.getMessagesForSession(sessionId)) {
            if (message.role != u"assistant") {
                continue;
            }
            const QString action = message.action.value_or(QString());
            const TutorEvidenceAssistantTurn turn{action, extractMessageJson(message)};
            all.append(turn);
            // Ids order the messages, and the one named goes too: with replies 4, 6 and 8 and
            // messageId 6, only 4 is kept.
            if (message.id < messageId) {
                kept.append(turn);
                if (isTutorTurnAction(action)) {
                    // Overwritten on each kept tutor reply, so the last one in the order of the
                    // query stays.
                    lastKeptReply = message;
                }
            } else {
                removesReply = removesReply || isTutorTurnAction(action);
            }
        }
        db.deleteMessagesFrom({.sessionId = sessionId, .messageId = messageId});
        // Removed student messages or other replies leave the states alone. This returns from the
        // lambda only, so the sync touch below still runs.
        if (!removesReply) {
            return;
        }

        const TutorEvidenceState stored = loadSessionEvidenceState(session);
        const TutorEvidenceState remaining = TutorEvidenceState::rebuildFromAssistantTurns(stored, kept);
        // Both sides are rebuilt from replies, so the difference is what the removed replies
        // contributed and not a gap between the stored evidence and the messages.
        const PassedCounts withdrawn =
            withdrawnPasses(TutorEvidenceState::rebuildFromAssistantTurns(stored, all), remaining);
        if ((withdrawn.easy > 0 || withdrawn.medium > 0 || withdrawn.hard > 0) && session->studentId >= 1) {
            const StudentKpKey key{
                .studentId = session->studentId, .courseVersionId = session->courseVersionId, .kpKey = session->kpKey};
            if (const std::optional<ProgressEntry> progress = db.getProgress(key)) {
                auto &entries = db.progressEntries();
                // The progress row is keyed by student, course and point, not by session, so the
                // withdrawn passes are subtracted instead of the session's counts being copied: 5
                // easy with 2 withdrawn leaves 3.
                entries.update({.easyPassedCount = std::max<qint64>(0, progress->easyPassedCount - withdrawn.easy),
                                .mediumPassedCount = std::max<qint64>(0, progress->mediumPassedCount - withdrawn.medium),
                                .hardPassedCount = std::max<qint64>(0, progress->hardPassedCount - withdrawn.hard),
                                .updatedAt = now()},
                               entries.col.id == progress->id);
                // Progress is read again, after the update, so that the pass rule judges the
                // lowered counts; the session summary and the progress row then get the same
                // result.
                const ProgressPassSnapshot after =
                    resolveProgressPassSnapshot(db.resolveStudentPassRule(key.course()), db.getProgress(key));
                auto &sessions = db.chatSessions();
                sessions.update(
                    {.summaryLit = std::optional(after.lit), .summaryLitPercent = std::optional(after.litPercent)},
                    sessions.col.id == sessionId);
                db.setProgressLit(key, ProgressLit{.lit = after.lit, .litPercent = after.litPercent});
            }
        }

        // The state the last remaining reply left, with the help bias chosen
        // since; the removed replies' passed-point event goes with them.
        const TutorControlState control = loadSessionControlState(session, QStringLiteral("learn"));
        const TutorControlState base = control.copyWith({.recommendedAction = std::optional<TutorFinishedAction>(),
                                                         .activeReviewQuestion = std::optional<Json>(),
                                                         .justPassedKpEvent = std::optional<TutorJustPassedKpEvent>()});
        // Derives the next step from the last kept reply with the current help bias. With no reply
        // left the session stays in its mode and starts over at a new turn.
        const TutorControlState restored =
            lastKeptReply ? deriveNextControlState(resolveActionMode(lastKeptReply->action.value_or(QString())), base,
                                                   toWire(control.helpBias()), extractMessageJson(*lastKeptReply))
                          : base.copyWith({.step = TutorTurnStep::newTurn});
        const QDateTime time = now();
        db.updateSessionContracts(sessionId, SessionContracts{.controlStateJson = restored.toJsonText(),
                                                              .controlStateUpdatedAt = time,
                                                              .evidenceStateJson = remaining.toJsonText(),
                                                              .evidenceStateUpdatedAt = time});
    });
    QCoro::Task<void> touching = touchSessionSync(sessionId);
    co_await std::move(touching);
}

// --- Engine: the turn ----------------------------------------------------

QCoro::Task<RequestHandle<LlmCallResult>> SessionService::Engine::startTutorAction(TutorActionRequest request)
{
    const auto self = shared_from_this();
    // Checked with no suspension before the first write, as a sync removes
    // courses on this same event loop.
    requireSession(request.sessionId, QStringLiteral("The message was not stored or sent."));
    // Ended turns are cleared out here, on each new start, so the list does not grow with the
    // turns taken.
    std::erase_if(m_turnsUnderWay, [](const SharedResult<void> &turn) { return turn.isFinished(); });
    SharedResult<void> ended;
    // Listed before the first suspension, so endRunningTurns also waits for a turn that is still
    // storing its message or preparing its prompt.
    m_turnsUnderWay.push_back(ended);
    const quint64 cuts = m_turnCuts;
    try {
        const QString input = request.studentInput.trimmed();
        // A blank input stores no student message; the turn goes on without one.
        if (!input.isEmpty()) {
            const qint64 messageId = database().chatMessages().insert({
                .sessionId = request.sessionId,
                .role = QStringLiteral("user"),
                .content = input,
                .action = std::optional(resolveActionMode(request.promptName)),
            });
            QCoro::Task<void> touching = touchSessionSync(request.sessionId);
            co_await std::move(touching);
            if (request.onStudentMessageCreated) {
                request.onStudentMessageCreated(messageId);
            }
        }

        QCoro::Task<Context> preparing = prepareTutorRequestContext(request);
        const Context context = co_await std::move(preparing);

        // From this lookup to the registration below nothing suspends, so two turns with the same
        // key cannot both start a call.
        if (const auto running = m_inflightTutorHandles.constFind(context.dedupeKey);
            running != m_inflightTutorHandles.constEnd()) {
            RequestHandle<LlmCallResult> shared = *running;
            // This request has no work of its own left; the turn it joins has its own entry in the
            // list.
            ended.setFinished();
            co_return shared;
        }
        // Running turns were cancelled while this one was being prepared:
        // it ends with them, before its reply's row exists.
        if (m_turnCuts != cuts) {
            throw requestCancelledError();
        }
        RequestHandle<LlmCallResult> inner = createTutorStreamingHandle(request, context, ended);
        RequestHandle<LlmCallResult> registered = registerInflightTutorHandle(context.dedupeKey, std::move(inner));
        co_return registered;
    } catch (...) {
        // Finished on failure too, or endRunningTurns would wait for this turn without end.
        ended.setFinished();
        throw;
    }
}

// What one turn keeps while its reply streams in: the text so far, the
// visible part already shown, and the throttled writes of it.
struct SessionService::Engine::TurnStream : std::enable_shared_from_this<TurnStream> {
    // A QPointer, as a flush timer can fire after the database object is gone.
    QPointer<AppDatabase> db;
    qint64 assistantMessageId = 0;
    bool structured = false;
    bool persistStreamingText = true;
    std::function<std::unique_ptr<TurnFlushTimer>()> makeTimer;

    // The raw reply as received; for a structured reply this is the text still to be parsed, not
    // what is shown.
    QString buffer;
    QString lastVisible;
    std::unique_ptr<TurnFlushTimer> timer;
    bool closed = false;

    void receive(const QString &piece, const std::function<void(const QString &)> &onChunk)
    {
        if (closed) {
            return;
        }
        buffer += piece;
        if (!structured) {
            scheduleFlush();
            if (onChunk) {
                onChunk(piece);
            }
            return;
        }
        // Extracted anew from the whole buffer, because a piece may end anywhere inside the
        // structured text.
        const std::optional<QString> visible = extractStreamingDisplayText(buffer);
        // Only growth is passed on: with "Hel" shown and "Hello" extracted, "lo" is added. A text
        // no longer than the one shown waits for more.
        if (!visible || visible->size() <= lastVisible.size()) {
            return;
        }
        const QString added = visible->mid(lastVisible.size());
        lastVisible = *visible;
        scheduleFlush();
        if (onChunk && !added.isEmpty()) {
            onChunk(added);
        }
    }

    // At most one pending write: a piece that arrives while one is pending
    // is written with it.
    void scheduleFlush()
    {
        if (!persistStreamingText || closed) {
            return;
        }
        if (!timer) {
            timer = makeTimer();
        } else if (timer->isActive()) {
            return;
        }
        // The stream owns the timer and the timer its callback; a strong pointer there would keep
        // the stream alive through itself.
        std::weak_ptr<TurnStream> weak = weak_from_this();
        timer->start(SessionService::kStreamFlushInterval, [weak] {
            if (const auto stream = weak.lock()) {
                stream->flush();
            }
        });
    }

    void flush()
    {
        if (closed || !db) {
            return;
        }
        try {
            db->updateChatMessageContent(assistantMessageId, structured ? lastVisible : buffer);
        } catch (const std::exception &error) {
            // The final store writes the whole reply; a lost intermediate
            // write only delays what the screen shows.
            qCWarning(lcSessions).noquote() << "Writing streamed text failed:" << errorText(error);
        }
    }

    // The streamed call is over: nothing more is written from here.
    void close()
    {
        closed = true;
        if (timer) {
            timer->stop();
        }
    }
};

// Creates the reply's row and its stream, starts the call and leaves the rest to
// finishStreamingTurn. The returned handle yields the resolved turn, not the raw result of the
// call.
RequestHandle<LlmCallResult> SessionService::Engine::createTutorStreamingHandle(const TutorActionRequest &request,
                                                                                const Context &context,
                                                                                SharedResult<void> ended)
{
    AppDatabase &db = database();
    // Storing the message and preparing the prompt may have waited.
    requireSession(context.sessionId, QStringLiteral("The message was not sent."));
    // The row is there, still empty, before the call starts: the pieces need an id to be written
    // to, and the screen learns it before the first chunk.
    const qint64 assistantMessageId = db.chatMessages().insert({
        .sessionId = context.sessionId,
        .role = QStringLiteral("assistant"),
        .content = QString(),
        .action = std::optional(context.actionMode),
    });
    if (request.onAssistantMessageCreated) {
        request.onAssistantMessageCreated(assistantMessageId);
    }

    auto stream = std::make_shared<TurnStream>();
    stream->db = &db;
    stream->assistantMessageId = assistantMessageId;
    stream->structured = context.structured;
    stream->persistStreamingText = request.persistStreamingText;
    stream->makeTimer = m_timers.makeFlushTimer;

    LlmService::ChunkHandler onPiece = [stream, onChunk = request.onChunk](const QString &piece) {
        stream->receive(piece, onChunk);
    };
    LlmCallRequest callRequest{.context = context.llmContext,
                               .modelOverride = request.modelOverride,
                               .promptName = context.promptName,
                               .renderedPrompt = context.renderedPrompt,
                               .responseSchema = context.schema};
    RequestHandle<LlmCallResult> call = m_llmService->startStreamingCall(std::move(callRequest), std::move(onPiece));

    // Follows the streamed call first and is passed on to resolveTutorPayload, so the caller's one
    // handle covers the turn beyond that call.
    auto cancel = std::make_shared<TurnCancel>();
    cancel->follow(call);
    SharedResult<LlmCallResult> result;
    // Detached, as the caller waits on result and endRunningTurns on ended; finishStreamingTurn
    // must settle both on every path.
    runDetached(finishStreamingTurn(call, stream, cancel, request, context, result, std::move(ended)),
                QStringLiteral("Tutor turn"));
    return RequestHandle<LlmCallResult>(result, [cancel] { cancel->cancel(); });
}

QCoro::Task<void> SessionService::Engine::finishStreamingTurn(RequestHandle<LlmCallResult> call,
                                                              std::shared_ptr<TurnStream> stream,
                                                              std::shared_ptr<TurnCancel> cancel,
                                                              TutorActionRequest request, Context context,
                                                              SharedResult<LlmCallResult> result,
                                                              SharedResult<void> ended)
{
    const auto self = shared_from_this();
    try {
        LlmCallResult streamed;
        try {
            streamed = co_await call.future();
        } catch (...) {
            stream->close();
            throw;
        }
        // Closed before the next suspension, so a pending flush cannot write streamed text over
        // the final reply.
        stream->close();

        const QString replyText = streamed.text.trimmed().isEmpty() ? stream->buffer : streamed.text;
        QCoro::Task<Resolution> resolving =
            resolveTutorPayload(request.modelOverride, context, replyText, streamed, cancel);
        const Resolution resolution = co_await std::move(resolving);

        if (context.structured && request.onChunk) {
            QString rest = resolution.payload.displayText;
            // With "Hel" shown and "Hello" final, only "lo" is sent. When nothing was shown, the
            // whole text is.
            if (rest.startsWith(stream->lastVisible)) {
                rest = rest.mid(stream->lastVisible.size());
            } else if (request.onTextReplaced) {
                // A reply asked for again does not go on from what was shown.
                request.onTextReplaced();
            }
            if (!rest.isEmpty()) {
                request.onChunk(rest);
            }
        }
        // With speech on, the screen writes what it revealed of an
        // unstructured reply; a structured reply is always stored here.
        if (request.persistStreamingText || !request.onAssistantMessageCreated || context.structured) {
            // Stored before result is set, so code waiting for the turn finds the row complete.
            QCoro::Task<void> storing = persistTutorAssistantPayload(stream->assistantMessageId, context, resolution);
            co_await std::move(storing);
        }
        result.setValue(resolution.result);
    } catch (...) {
        stream->close();
        result.setException(std::current_exception());
    }
    // Reached after success and failure alike, as the catch above swallows the error, and set last
    // so that endRunningTurns returns after the storing is done.
    ended.setFinished();
}

void SessionService::Engine::cancelRunningTurns()
{
    // Turns still preparing have no handle yet; the raised count is how startTutorAction notices
    // that they were cancelled.
    ++m_turnCuts;
    // Each cancel removes its own entry: walk a copy.
    const QList<RequestHandle<LlmCallResult>> running = m_inflightTutorHandles.values();
    for (const RequestHandle<LlmCallResult> &handle : running) {
        handle.cancel();
    }
}

QCoro::Task<void> SessionService::Engine::endRunningTurns()
{
    const auto self = shared_from_this();
    cancelRunningTurns();
    // A copy, because startTutorAction changes the list during the waits; a turn started after
    // this point is not waited for.
    const std::vector<SharedResult<void>> ending = m_turnsUnderWay;
    for (const SharedResult<void> &turn : ending) {
        co_await turn;
    }
}

// Wraps the turn in an outer result whose cancel frees the key at once, so the same request made
// right after a cancel starts anew instead of joining the cancelled turn.
RequestHandle<LlmCallResult> SessionService::Engine::registerInflightTutorHandle(const QString &key,
                                                                                 RequestHandle<LlmCallResult> inner)
{
    SharedResult<LlmCallResult> outer;
    // Weak, as the engine holds the handle: a strong pointer in its cancel function would form a
    // cycle.
    const std::weak_ptr<Engine> weak = weak_from_this();
    RequestHandle<LlmCallResult> handle(outer, [weak, key, inner] {
        if (const auto engine = weak.lock()) {
            engine->m_inflightTutorHandles.remove(key);
        }
        inner.cancel();
    });
    // Registered before the forwarding starts: a turn that has already ended
    // releases its key at once, and must find it there to release.
    m_inflightTutorHandles.insert(key, handle);
    runDetached(forwardAndRelease(weak, key, inner, outer), QStringLiteral("Tutor turn registration"));
    return handle;
}

QCoro::Task<void> SessionService::Engine::forwardAndRelease(std::weak_ptr<Engine> engine, QString key,
                                                            RequestHandle<LlmCallResult> inner,
                                                            SharedResult<LlmCallResult> outer)
{
    // Locks the engine only for the removal, so waiting for the reply does not keep it alive here.
    const auto release = [&engine, &key] {
        if (const auto alive = engine.lock()) {
            alive->m_inflightTutorHandles.remove(key);
        }
    };
    try {
        const LlmCallResult value = co_await inner.future();
        // The key goes before the result is passed on: code resumed by it may ask the same thing
        // again and must not be handed this finished turn.
        release();
        outer.setValue(value);
    } catch (...) {
        release();
        outer.setException(std::current_exception());
    }
}

} // namespace corvida
