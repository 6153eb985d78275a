#pragma once

// Settling a student's sync conflict by taking one side's copy wholesale:
// the server's ("Take server copy") or this device's ("Take this device copy").

#include "db/tables_accounts.h"
#include "services/sync/sync_progress.h"
#include "services/sync/sync_run_stats.h"

#include <QCoroTask>

#include <functional>

namespace corvida {

class AppServices;

class StudentServerCopyService {
public:
    using EnrollmentForcePull =
        std::function<QCoro::Task<SyncRunStats>(User currentUser, SyncProgressCallback onProgress)>;
    using SessionForcePull = std::function<QCoro::Task<SyncRunStats>(
        User currentUser, SyncProgressCallback onProgress, bool wipeLocalStudentData)>;
    using SessionForcePush =
        std::function<QCoro::Task<SyncRunStats>(User currentUser, SyncProgressCallback onProgress)>;

    StudentServerCopyService(EnrollmentForcePull enrollmentForcePull, SessionForcePull sessionForcePull,
                             SessionForcePush sessionForcePush);

    // Binds the operations to the application's sync services, looked up
    // each time an operation runs (they are rebuilt after a restore).
    // Defined with AppServices.
    static StudentServerCopyService fromAppServices(AppServices &services);

    // The enrollment force pull (its course downloads told to `onProgress`),
    // then the session force pull with the local wipe; the merged statistics. The session step runs only when the
    // enrollment step succeeded.
    QCoro::Task<SyncRunStats> takeServerCopy(User currentUser, SyncProgressCallback onProgress) const;
    // The enrollment force pull, then the session force push.
    QCoro::Task<SyncRunStats> takeThisDeviceCopy(User currentUser, SyncProgressCallback onProgress) const;

private:
    EnrollmentForcePull m_enrollmentForcePull;
    SessionForcePull m_sessionForcePull;
    SessionForcePush m_sessionForcePush;
};

} // namespace corvida
