#pragma once

// Private to the implementation files of SessionService (and its tests): the
// turn's records, the pure helpers of the turn and the engine behind the
// service.

#include "services/tutoring/session_service.h"
#include "services/tutoring/tutor_message_json.h"

#include "common/json.h"
#include "llm/llm_service_ports.h"
#include "llm/prompt_renderer.h"
#include "models/tutor_control_state.h"
#include "models/tutor_evidence_state.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace corvida {

namespace session_detail {

// Everything one turn sends and later checks against.
struct TutorRequestContext {
    qint64 sessionId = 0;
    qint64 courseVersionId = 0;
    QString kpKey;
    QString actionMode; // "learn", "review" or another prompt name
    QString promptName; // always equal to actionMode
    QString renderedPrompt;
    std::optional<Json> schema; // for "learn" and "review"
    LlmCallContext llmContext;
    QString dedupeKey;
    bool structured = false;
    std::optional<QString> reviewPassedLevel; // level of the open review question
};

struct TutorPromptResolution {
    QString promptName;
    std::optional<Json> lastAssistantJson;
};

struct AssistantJsonRef {
    qsizetype index = 0;
    std::optional<Json> json;
};

struct RenderResult {
    QString text;
    bool truncated = false; // the history had to be left out entirely
};

// A checked reply ready to store.
struct TutorAssistantPayload {
    QString displayText;
    QString rawContent;
    std::optional<QString> parsedJson; // compact JSON text of the reply's object
};

struct StructuredPayloadResolution {
    TutorAssistantPayload payload;
    LlmCallResult result; // the call whose text became the payload
};

struct ProgressPassSnapshot {
    qint64 easyPassedCount = 0;
    qint64 mediumPassedCount = 0;
    qint64 hardPassedCount = 0;
    bool lit = false;
    qint64 litPercent = 0;
};

// --- Action modes, levels, help bias -------------------------------------

// "learn"/"learn_init"/"learn_cont" -> "learn", likewise "review"; any other
// name trimmed and lower-cased.
QString resolveActionMode(const QString &promptName);
bool isStructuredPrompt(const QString &promptName);
// "EASIER", "HARDER" or "UNCHANGED".
QString normalizeHelpBias(const std::optional<QString> &text);
// "easy", "medium" or "hard" from a text value; absent otherwise.
std::optional<QString> normalizeLevel(const Json *value);
// "learn" or "review" from a text value; absent otherwise.
std::optional<QString> normalizeNextAction(const Json *value);

// --- Visible text of a streaming reply -----------------------------------

// Removes <think>...</think> blocks (case-insensitive); an unclosed one runs
// to the end.
QString sanitizeVisibleTutorText(const QString &text);
// The decoded prefix of a JSON string starting at `start` (just after its
// opening quote), up to the closing quote or the first incomplete escape.
QString readJsonStringPrefix(const QString &text, qsizetype start);
// The decoded prefix of the string value of the first occurrence of the
// quoted key; absent when that occurrence is not followed by ':' and '"'.
std::optional<QString> extractJsonStringFieldPrefix(const QString &key, const QString &text);
// The "text" field's prefix, else "teacher_message"'s, sanitised.
std::optional<QString> extractStreamingDisplayText(const QString &text);

// --- Request context -----------------------------------------------------

using ::corvida::extractMessageJson;
using ::corvida::tryDecodeJsonObject;
std::optional<AssistantJsonRef> findLastAssistantForActionMode(const QString &actionMode,
                                                               const std::vector<ChatMessage> &messages);
TutorPromptResolution resolveTutorPrompt(const std::vector<ChatMessage> &messages, const QString &promptName);
// "[<local time with ms>] <role>: <content>" per message, trimmed.
QString buildHistory(const std::vector<ChatMessage> &messages);
// The history of the last 8 messages.
QString buildRecentChat(const std::vector<ChatMessage> &messages);
PassedCounts resolvePassedCounts(const TutorEvidenceState &evidence, const std::optional<ProgressEntry> &progress);
PassedCounts resolveFailedCounts(const TutorEvidenceState &evidence);
// {"easy":n,"medium":n,"hard":n}
QString passCountsJson(const PassedCounts &counts);
QString resolveErrorBookTypeId(const Json &replyJson, const Json &update);
std::optional<Json> aggregateErrorBook(const std::vector<ChatMessage> &messages);
QString buildErrorBookSummary(const TutorEvidenceState &evidence, const std::vector<ChatMessage> &messages,
                              const std::optional<Json> &lastAssistantJson,
                              const std::optional<ProgressEntry> &progress);
bool hasVariable(const QString &templateText, const QString &name);
// Renders with the history, cutting its middle (or dropping it) when the
// template uses history, maxTokens > 0 and the rendering is longer than
// maxTokens characters.
RenderResult renderWithHistoryLimit(qint64 maxTokens, const QString &templateText, const PromptValues &values);
std::optional<QString> reviewPassedLevelForPrompt(const std::optional<Json> &lastAssistantJson,
                                                  const QString &promptName);
// "<session id>|<prompt name>|<call hash>".
QString buildTutorDedupeKey(const LlmSettings &settings, const std::optional<QString> &modelOverride,
                            const QString &promptName, const QString &renderedPrompt, qint64 sessionId);

// --- Reply checking ------------------------------------------------------

// The reply trimmed; "<empty>" when empty; cut to 240 characters and "...".
QString summarizeResponseForError(const QString &text);
QStringList requiredStructuredKeys(const QString &promptName);
// Throws StateError with the contract's message for "learn" and "review".
void validateStructuredResponse(const std::optional<Json> &json, const QString &promptName, const QString &replyText);
QString resolveTeacherDisplayText(const QString &replyText, const std::optional<Json> &json);
// Throws the contract check's StateError.
TutorAssistantPayload buildAssistantPayload(const QString &promptName, const QString &replyText);
// The text a failure is shown and logged with: "Bad state: <message>" for a
// state error, else the error's own text.
QString failureText(std::exception_ptr error);
// The first model of the settings' preset, trimmed and not blank, that is
// not the current model (the given one, else the settings model).
std::optional<QString> resolveFallbackModel(const LlmSettings &settings, const QList<LlmProvider> &providers,
                                            const QString &currentModel);
// The override trimmed when not blank, else the settings model trimmed.
QString resolveModelForOverride(const std::optional<QString> &modelOverride, const LlmSettings &settings);

// --- Persistence ---------------------------------------------------------

ProgressPassSnapshot resolveProgressPassSnapshot(const ResolvedStudentPassRule &rule,
                                                 const std::optional<ProgressEntry> &progress);
std::optional<Json> buildActiveReviewQuestion(const std::optional<Json> &previous, const Json &map);
TutorControlState deriveNextControlState(const QString &actionMode, const TutorControlState &state,
                                         const QString &helpBias, const std::optional<Json> &map);
// The stored control state, else the default of the action mode.
TutorControlState loadSessionControlState(const std::optional<ChatSession> &session, const QString &actionMode);
TutorEvidenceState loadSessionEvidenceState(const std::optional<ChatSession> &session);

} // namespace session_detail

// The state behind a SessionService, shared with its running turns.
class SessionService::Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(AppDatabase &database, std::shared_ptr<LlmService> llmService,
           std::shared_ptr<PromptRepository> promptRepository, std::shared_ptr<LlmSettingsSource> settings,
           std::shared_ptr<LlmLogSink> llmLog, std::shared_ptr<const StoredCourseTextReader> storedCourseTexts,
           std::shared_ptr<SessionUploadCapture> sessionUploadCache,
           std::shared_ptr<StudentPromptContextSource> studentPromptContexts, SessionServiceTimers timers);

    QCoro::Task<RequestHandle<LlmCallResult>> startTutorAction(TutorActionRequest request);
    void cancelRunningTurns();
    QCoro::Task<void> endRunningTurns();
    QCoro::Task<qint64> createSession(StudentKpKey key);
    QCoro::Task<void> closeSession(qint64 sessionId);
    TutorControlState resumeSessionControl(qint64 sessionId, TutorMode fallbackMode);
    QCoro::Task<void> storeVisibleControl(qint64 sessionId, TutorVisibleControl visible);
    QCoro::Task<void> storeControlState(qint64 sessionId, TutorControlState state);
    QCoro::Task<void> deleteMessagesFrom(qint64 sessionId, qint64 messageId);

private:
    struct TurnStream;
    // One turn's cancel. It reaches the call the turn waits on, the streamed
    // one and then a reply asked for again, and stops a re-ask not yet made.
    struct TurnCancel {
        bool cancelled = false;
        std::optional<RequestHandle<LlmCallResult>> call;

        void cancel()
        {
            cancelled = true;
            if (call) {
                call->cancel();
            }
        }
        void follow(const RequestHandle<LlmCallResult> &next)
        {
            call = next;
            if (cancelled) {
                next.cancel();
            }
        }
    };
    using Context = session_detail::TutorRequestContext;
    using Resolution = session_detail::StructuredPayloadResolution;

    // The database, or StateError when it has been closed under a running turn.
    AppDatabase &database() const;
    QDateTime now() const { return m_timers.now(); }

    QCoro::Task<void> touchSessionSync(qint64 sessionId);
    // SessionGoneError, its message ending in `what`, unless the session exists.
    void requireSession(qint64 sessionId, const QString &what) const;

    // Request context (session_service_context.cpp).
    QCoro::Task<Context> prepareTutorRequestContext(TutorActionRequest request);
    QCoro::Task<QString> loadLectureTextIfPresent(CourseVersion course, QString kpKey);
    QCoro::Task<QString> loadLectureText(CourseVersion course, QString kpKey);
    QCoro::Task<QString> loadQuestionsText(CourseVersion course, QString kpKey);
    QCoro::Task<QString> loadQuestionTextForLevel(CourseVersion course, QString kpKey, QString level);
    QCoro::Task<std::optional<QString>> readTextFromStoredBundle(QStringList candidates, qint64 courseVersionId);
    std::optional<Json> loadStructuredSchema(const QString &promptName);

    // Streaming (session_service.cpp).
    RequestHandle<LlmCallResult> createTutorStreamingHandle(const TutorActionRequest &request, const Context &context,
                                                            SharedResult<void> ended);
    QCoro::Task<void> finishStreamingTurn(RequestHandle<LlmCallResult> call, std::shared_ptr<TurnStream> stream,
                                          std::shared_ptr<TurnCancel> cancel, TutorActionRequest request,
                                          Context context, SharedResult<LlmCallResult> result,
                                          SharedResult<void> ended);
    RequestHandle<LlmCallResult> registerInflightTutorHandle(const QString &key, RequestHandle<LlmCallResult> inner);
    static QCoro::Task<void> forwardAndRelease(std::weak_ptr<Engine> engine, QString key,
                                               RequestHandle<LlmCallResult> inner, SharedResult<LlmCallResult> outer);

    // Reply checking and persistence (session_service_payload.cpp).
    QCoro::Task<Resolution> resolveTutorPayload(std::optional<QString> modelOverride, Context context,
                                                QString replyText, LlmCallResult result,
                                                std::shared_ptr<TurnCancel> cancel);
    QCoro::Task<void> persistTutorAssistantPayload(qint64 assistantMessageId, Context context, Resolution resolution);
    QCoro::Task<void> appendRetryLog(Context context, LlmCallResult current, std::optional<QString> model,
                                     int attempt, QString failure);

    QPointer<AppDatabase> m_db;
    std::shared_ptr<LlmService> m_llmService;
    std::shared_ptr<PromptRepository> m_promptRepository;
    std::shared_ptr<LlmSettingsSource> m_settings;
    std::shared_ptr<LlmLogSink> m_llmLog;
    std::shared_ptr<const StoredCourseTextReader> m_storedCourseTexts;
    std::shared_ptr<SessionUploadCapture> m_sessionUploadCache;
    std::shared_ptr<StudentPromptContextSource> m_studentPromptContexts;
    SessionServiceTimers m_timers;
    QHash<QString, RequestHandle<LlmCallResult>> m_inflightTutorHandles;
    // Each turn from its start to its reply's last write, a turn cancelled
    // already included (it leaves m_inflightTutorHandles at once, before
    // its reply has stopped): what endRunningTurns waits for.
    std::vector<SharedResult<void>> m_turnsUnderWay;
    // Counts the calls of cancelRunningTurns: a turn still starting when
    // one comes ends before it sends anything.
    quint64 m_turnCuts = 0;
};

} // namespace corvida
