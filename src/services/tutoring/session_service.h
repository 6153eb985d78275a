#pragma once

#include "common/errors.h"
#include "db/app_database.h"
#include "db/query_params.h"
#include "llm/llm_call_types.h"
#include "llm/llm_service.h"
#include "llm/prompt_repository.h"
#include "llm/request_handle.h"
#include "models/tutor_control_state.h"
#include "services/tutoring/session_service_ports.h"
#include "services/course/stored_course_text_reader.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvida {

// A turn or a new session refused because its session or course is no
// longer on this device (a sync removed the course): nothing of it was
// stored, and nothing was sent when the session was gone before the turn.
class SessionGoneError : public StateError {
public:
    using StateError::StateError;
};

// One tutor turn as the session screen asks for it.
struct TutorActionRequest {
    CourseVersion course{};   // the session's course version (id, teacher, source folder)
    CourseNode node{};        // the session's knowledge point (key, title, description)
    qint64 sessionId = 0;
    QString promptName{};     // "learn" or "review"; other names pass through as their own action
    QString helpBias{};       // "EASIER", "UNCHANGED" or "HARDER" as the screen shows it
    std::optional<QString> modelOverride{}; // blank or none: the settings model
    QString studentInput{};   // blank: a turn without a new message (a refresh)
    // True when the engine itself writes the streamed text into the
    // assistant message (speech off); false when the screen does (speech on).
    bool persistStreamingText = true;

    std::function<void(qint64 assistantMessageId)> onAssistantMessageCreated{};
    std::function<void(const QString &visiblePiece)> onChunk{};
    // The visible text sent to onChunk so far is replaced (a reply asked for
    // again): the next piece is the whole reply.
    std::function<void()> onTextReplaced{};
    // The prompt had to be sent without any history.
    std::function<void()> onHistoryTruncated{};
    std::function<void(qint64 studentMessageId)> onStudentMessageCreated{};
};

// What the session screen shows of a session's control state.
struct TutorVisibleControl {
    TutorMode mode = TutorMode::learn;
    TutorTurnStep step = TutorTurnStep::newTurn;
    TutorHelpBias helpBias = TutorHelpBias::unchanged;
};

// The tutoring turn engine: creates and closes sessions and runs one tutor
// turn from the student's message to the checked and stored reply.
//
// A turn stores the student's message, prepares the prompt (history within a
// character budget, error book, profile, lecture or question texts, the
// scoped template), streams the reply while writing its visible text at most
// every 80 ms, checks the tutor contract with up to two re-asks and stores
// the reply with its consequences (pass counts, lit state, control and
// evidence state). Identical turns in flight share one call.
//
// Everything runs on the UI event loop. Running turns keep what they need
// alive on their own, so the service may be destroyed while one runs; its
// writes then fail once the database object is gone.
class SessionService {
public:
    static constexpr std::chrono::milliseconds kStreamFlushInterval{80};
    static constexpr std::chrono::milliseconds kReaskPause{250};
    static constexpr int kMaxReasks = 2;

    SessionService(AppDatabase &database, std::shared_ptr<LlmService> llmService,
                   std::shared_ptr<PromptRepository> promptRepository, std::shared_ptr<LlmSettingsSource> settings,
                   std::shared_ptr<LlmLogSink> llmLog, std::shared_ptr<const StoredCourseTextReader> storedCourseTexts,
                   std::shared_ptr<SessionUploadCapture> sessionUploadCache,
                   std::shared_ptr<StudentPromptContextSource> studentPromptContexts,
                   SessionServiceTimers timers = {});
    ~SessionService();
    SessionService(const SessionService &) = delete;
    SessionService &operator=(const SessionService &) = delete;

    // Starts a turn; a session that no longer exists fails it with
    // SessionGoneError before anything is stored or sent, and a session that
    // goes while the reply streams fails the handle's result with it, the
    // reply not stored. Completes once the request is under way, with the handle
    // whose result is the turn's final LlmCallResult (the re-asked call's when
    // the reply had to be asked again) and whose cancel stops the streamed
    // call. A turn whose prepared request is already in flight gets that
    // running turn's handle and does nothing else. Failures before the
    // request starts (storing the message, capturing the session, preparing
    // the prompt) fail this task; later ones fail the handle's result.
    QCoro::Task<RequestHandle<LlmCallResult>> startTutorAction(TutorActionRequest request);

    // Cancels every turn still running, for a window that is going away: a
    // turn's screen holds these services until its reply ends, so a reply
    // that never comes would keep them (and the database) alive past it.
    void cancelRunningTurns();
    // Cancels them as cancelRunningTurns does, turns still starting too,
    // and completes once each has ended: every reply is then stored as it
    // stood at the cancel, and nothing of theirs writes any more (a quit or
    // logout, before the final sync that must send what this device keeps).
    QCoro::Task<void> endRunningTurns();

    // A new session of the student on the knowledge point, titled
    // "<kp key>: <node title> <yyyyMMdd>" (or "<kp key> <yyyyMMdd>"), with
    // the default control and evidence states and a new sync id; captured
    // into the upload cache. Gives its id. SessionGoneError when the course
    // version is no longer on this device, or when the course listing check
    // (if set) says the server no longer lists it.
    QCoro::Task<qint64> createSession(StudentKpKey key);
    void setCourseListingCheck(std::shared_ptr<CourseListingCheck> check) { m_courseListing = std::move(check); }

    // Marks the session ended (its status stays "active") and captures it.
    QCoro::Task<void> closeSession(qint64 sessionId);

    // Opening a session: its evidence state is rebuilt from the tutor's
    // replies and written (control state and its time kept as stored) only
    // when the rebuilt text differs from the stored one. Gives the session's
    // control state: the stored one, or `fallbackMode`'s default when none
    // is stored, it does not read, or the session is missing.
    TutorControlState resumeSessionControl(qint64 sessionId, TutorMode fallbackMode);

    // Stores the control state the screen shows: mode, step and help bias
    // as given, nothing recommended, the stored question under review kept
    // only while a review turn continues, the stored passed-point event kept.
    QCoro::Task<void> storeVisibleControl(qint64 sessionId, TutorVisibleControl visible);

    // Removes the message and every later one of the session (an edit), and
    // with them what the removed tutor replies counted: their passes leave
    // the student's progress (lit state and percent follow the pass rule),
    // the evidence state is rebuilt from the replies that remain, and the
    // control state is the one the last remaining reply left (its open review
    // question again open), so the answer that replaces a graded one is
    // graded in its place. Then the session is captured for sync.
    QCoro::Task<void> deleteMessagesFrom(qint64 sessionId, qint64 messageId);

    // Writes the control state, passing the evidence state through as
    // stored at that moment (it may have been rebuilt since it was read),
    // then captures the session into the upload cache.
    QCoro::Task<void> storeControlState(qint64 sessionId, TutorControlState state);

private:
    class Engine;
    // Holds what it needs, so the service may go while the check runs.
    static QCoro::Task<qint64> createListedSession(std::shared_ptr<Engine> engine,
                                                   std::shared_ptr<CourseListingCheck> check, StudentKpKey key);

    std::shared_ptr<Engine> m_engine;
    std::shared_ptr<CourseListingCheck> m_courseListing;
};

} // namespace corvida
