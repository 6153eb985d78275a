#pragma once

// What the tutoring turn engine needs of neighbours that are wired in by the
// application: the session upload cache of synchronisation, the merged
// student prompt profile, and the timers and clock of a turn. Tests supply
// in-memory versions.

#include "db/prompt_scope.h"
#include "db/query_params.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace corvida {

// Keeps the upload cache's snapshot of a session current. The engine awaits
// it after every write that creates, closes or stamps a session and lets its
// failure fail that operation.
class SessionUploadCapture {
public:
    virtual ~SessionUploadCapture() = default;

    // Writes the session's snapshot (or drops it when the session is gone).
    // Throws StateError "Session id must be positive.", "Session sync id is
    // missing for session <id>." and the like.
    virtual QCoro::Task<void> captureSession(qint64 sessionId) = 0;
};

// Whether the server still lists a student's course. A sync may be a minute
// away, so the engine asks before it creates a session: nothing is stored
// and no model is called for a course the server has dropped meanwhile.
class CourseListingCheck {
public:
    virtual ~CourseListingCheck() = default;

    // False when the server no longer lists the course for the student (the
    // check has then taken it off this device); true otherwise, also when
    // the server cannot be asked.
    virtual QCoro::Task<bool> stillListed(StudentCourseKey key) = 0;
};

// A student's prompt profile merged over a teacher's scopes, as the prompt
// quotes it: labelled lines joined by "\n", "" when there are none.
struct StudentPromptTexts {
    QString studentProfile;
    QString studentPreferences;

    bool operator==(const StudentPromptTexts &) const = default;
};

class StudentPromptContextSource {
public:
    virtual ~StudentPromptContextSource() = default;

    // The teacher's profiles of the scope's course and student merged field
    // by field, the most specific non-empty value winning. The course key is
    // already normalised; database errors are thrown.
    virtual StudentPromptTexts resolveStudentPromptContext(qint64 teacherId, const PromptScope &scope) = 0;
};

// The one-shot timer that throttles the writes of streamed text.
class TurnFlushTimer {
public:
    virtual ~TurnFlushTimer() = default;

    // Starts (or restarts) the timer; onTimeout runs on the event loop when
    // it fires, unless stop() came first.
    virtual void start(std::chrono::milliseconds interval, std::function<void()> onTimeout) = 0;
    virtual void stop() = 0;
    // True from start() until it fires or is stopped.
    virtual bool isActive() const = 0;
};

// The engine's sense of time; the defaults are the real clock and precise Qt
// timers. Tests replace them so that nothing waits.
struct SessionServiceTimers {
    std::function<std::unique_ptr<TurnFlushTimer>()> makeFlushTimer;
    // Completes after the delay (the pause before a re-ask).
    std::function<QCoro::Task<void>(std::chrono::milliseconds delay)> pause;
    // The current local time, for every time the engine writes and for
    // session titles.
    std::function<QDateTime()> now;

    // Every missing member filled with its real default.
    SessionServiceTimers withDefaults() const;
};

} // namespace corvida
