#pragma once

// The login and timer runs of the home pages over the enrollment sync and the
// session sync, each run logged as one "sync_run" row.

#include "db/tables_accounts.h"
#include "services/sync/sync_progress.h"
#include "services/sync/sync_run_stats.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <memory>

namespace corvida {

class EnrollmentSyncService;
class SessionSyncService;
class SyncLogRepository;

class HomeSyncCoordinator {
public:
    HomeSyncCoordinator(std::shared_ptr<EnrollmentSyncService> enrollmentSync,
                        std::shared_ptr<SessionSyncService> sessionSync,
                        std::shared_ptr<SyncLogRepository> syncLog);

    // Compares the user's whole local state with the server's by one digest;
    // when they differ, one server list of all classes feeds the enrollment
    // pass and then the session pass. Errors of the comparison and of
    // fetching the list come out unwrapped and unlogged; a failed pass is
    // logged and fails with a HomeSyncException.
    QCoro::Task<SyncRunStats> runLoginSync(SyncProgressCallback onProgress, QString trigger, User user);
    // The services' own automatic runs (the enrollment one only when asked;
    // without it, after the session run, only the removal of the student's
    // courses the server no longer lists).
    QCoro::Task<SyncRunStats> runCoreSync(QString trigger, User user, bool includeEnrollmentSync = true);

private:
    // Logs the failed step and fails with its HomeSyncException.
    QCoro::Task<void> failStep(std::exception_ptr error, QString label, QString trigger, User user,
                                             SyncRunStats stats);
    // Logs the successful run; a failing write is a HomeSyncException.
    QCoro::Task<void> logSuccess(QString trigger, User user, SyncRunStats stats);
    // Ends a run: its failure line (then throws) or its success line.
    QCoro::Task<SyncRunStats> finishRun(std::exception_ptr error, QString label, QString trigger, User user,
                                        SyncRunStats stats);

    std::shared_ptr<EnrollmentSyncService> m_enrollmentSync;
    std::shared_ptr<SessionSyncService> m_sessionSync;
    std::shared_ptr<SyncLogRepository> m_syncLog;
};

} // namespace corvida
