#pragma once

// The server's study-mode decision for the signed-in student, and the switch
// of the window lock-down that follows it. Listeners (the exit guard, the
// quit flow) hear changed() after the lock-down has been switched.

#include "db/tables_accounts.h"
#include "services/client/student_device_heartbeat_response.h"
#include "state/study_mode_sync.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

namespace corvida {

class ScreenLockService;

class StudyModeController : public QObject, public StudyModeSync {
    Q_OBJECT

public:
    // Drives the process-wide ScreenLockService unless given another.
    explicit StudyModeController(ScreenLockService *screenLock = nullptr, QObject *parent = nullptr);

    bool enabled() const { return m_enabled; }
    const QString &source() const { return m_source; }
    qint64 controllerTeacherUserId() const { return m_controllerTeacherUserId; }
    const QString &controllerTeacherName() const { return m_controllerTeacherName; }
    qint64 activeScheduleId() const { return m_activeScheduleId; }
    const QString &activeScheduleLabel() const { return m_activeScheduleLabel; }
    std::optional<qint64> localUserId() const { return m_localUserId; }
    std::optional<qint64> remoteUserId() const { return m_remoteUserId; }
    // Leaving the application needs the teacher's PIN.
    bool requiresTeacherPin() const;
    // The lock-down this controller switches (the quit flow lets one close
    // through it).
    ScreenLockService &screenLock() const { return *m_screenLock; }

    QCoro::Task<void> applyHeartbeat(const User &user, const StudentDeviceHeartbeatResponse &response);
    QCoro::Task<void> syncAuthUser(std::optional<User> user) override;
    QCoro::Task<void> clear() override;

signals:
    void changed();

private:
    QCoro::Task<void> applyState(bool serverEnabled, const QString &source, qint64 teacherId,
                                 const QString &teacherName, qint64 scheduleId, const QString &scheduleLabel);

    ScreenLockService *m_screenLock;
    bool m_enabled = false;
    QString m_source = QStringLiteral("default");
    qint64 m_controllerTeacherUserId = 0;
    QString m_controllerTeacherName{};
    qint64 m_activeScheduleId = 0;
    QString m_activeScheduleLabel{};
    std::optional<qint64> m_localUserId{};
    std::optional<qint64> m_remoteUserId{};
};

} // namespace corvida
