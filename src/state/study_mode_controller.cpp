/*
 * Turns the server's study-mode answers into stored state and a window lock-down. Heartbeat
 * answers, a new or re-read user and clear() lead to applyState(), which normalises the values,
 * returns early when nothing differs, stores them, waits for the screen lock and only then emits
 * changed(). The two user ids are set before that call and are not part of its comparison, so a
 * change of ids alone notifies nobody.
 */
#include "state/study_mode_controller.h"

#include "services/device/screen_lock_service.h"

#include <QPointer>

namespace corvida {

namespace {

const QString kDefaultSource = QStringLiteral("default");

// Study mode follows a student's server account only; a student never synced
// has nothing the server could have decided for.
std::optional<qint64> studentRemoteId(const User &user)
{
    // An absent id becomes 0, so it fails the same test as a stored 0 or a negative id.
    const qint64 remoteId = user.remoteUserId.value_or(0);
    if (user.role != QStringLiteral("student") || remoteId <= 0) {
        return std::nullopt;
    }
    return remoteId;
}

} // namespace

// The lock is kept but not owned: one passed in must outlive the controller.
StudyModeController::StudyModeController(ScreenLockService *screenLock, QObject *parent)
    : QObject(parent), m_screenLock(screenLock ? screenLock : &ScreenLockService::instance())
{
}

bool StudyModeController::requiresTeacherPin() const
{
    return m_enabled && m_source.trimmed().toLower() != kDefaultSource;
}

QCoro::Task<void> StudyModeController::applyHeartbeat(const User &user, const StudentDeviceHeartbeatResponse &response)
{
    const std::optional<qint64> remoteId = studentRemoteId(user);
    if (!remoteId) {
        // A teacher or an unsynced student ends whatever state was left, instead of the answer
        // being ignored.
        co_await clear();
        co_return;
    }
    m_localUserId = user.id;
    m_remoteUserId = remoteId;
    co_await applyState(response.effectiveEnabled, response.effectiveSource, response.controllerTeacherUserId,
                        response.controllerTeacherName, response.activeScheduleId, response.activeScheduleLabel);
}

QCoro::Task<void> StudyModeController::syncAuthUser(std::optional<User> user)
{
    const std::optional<qint64> remoteId = user ? studentRemoteId(*user) : std::nullopt;
    if (!remoteId) {
        co_await clear();
        co_return;
    }
    // Compared before the ids are overwritten below.
    const bool sameUser = m_localUserId == user->id && m_remoteUserId == remoteId;
    m_localUserId = user->id;
    m_remoteUserId = remoteId;
    if (sameUser && !m_enabled && m_source == kDefaultSource) {
        co_return;
    }
    // Every sign-in or refresh starts off until the next heartbeat answer.
    co_await applyState(false, kDefaultSource, 0, QString(), 0, QString());
}

QCoro::Task<void> StudyModeController::clear()
{
    m_localUserId.reset();
    m_remoteUserId.reset();
    co_await applyState(false, kDefaultSource, 0, QString(), 0, QString());
}

QCoro::Task<void> StudyModeController::applyState(bool serverEnabled, const QString &source, qint64 teacherId,
                                                  const QString &teacherName, qint64 scheduleId,
                                                  const QString &scheduleLabel)
{
    // The reference parameters are read only up to the first wait; after it the caller's strings
    // may be gone.
    const QString normalised = source.trimmed().toLower();
    // With the server saying on, " Teacher " becomes "teacher" and enables; "" or "Default" leaves
    // study mode off.
    const bool enabled = serverEnabled && !normalised.isEmpty() && normalised != kDefaultSource;
    const QString storedSource = normalised.isEmpty() ? kDefaultSource : normalised;
    // While off, teacher and schedule are blanked, so two off answers that differ only there count
    // as equal. The source is kept, so a different one still counts as a change.
    const qint64 storedTeacherId = enabled ? teacherId : 0;
    const QString storedTeacherName = enabled ? teacherName.trimmed() : QString();
    const qint64 storedScheduleId = enabled ? scheduleId : 0;
    const QString storedScheduleLabel = enabled ? scheduleLabel.trimmed() : QString();

    if (enabled == m_enabled && storedSource == m_source && storedTeacherId == m_controllerTeacherUserId
        && storedTeacherName == m_controllerTeacherName && storedScheduleId == m_activeScheduleId
        && storedScheduleLabel == m_activeScheduleLabel) {
        co_return;
    }
    // Stored before the lock-down is switched, so a call arriving during
    // that wait compares against the new state.
    m_enabled = enabled;
    m_source = storedSource;
    m_controllerTeacherUserId = storedTeacherId;
    m_controllerTeacherName = storedTeacherName;
    m_activeScheduleId = storedScheduleId;
    m_activeScheduleLabel = storedScheduleLabel;

    // The controller may be destroyed while the lock-down is being switched.
    QPointer<StudyModeController> self(this);
    co_await m_screenLock->setEnabled(enabled);
    if (self) {
        emit changed();
    }
}

} // namespace corvida
