#pragma once

// The last sync before the application quits or logs a user out: one
// on-demand session sync run, both ways, for a user the server knows.

#include "db/tables_accounts.h"
#include "services/sync/session_sync_mode.h"
#include "services/sync/sync_progress.h"

#include <QCoroTask>

#include <functional>

namespace corvida {

// Runs the session sync for a user, with an optional progress callback, in
// a mode; fails with the step's error.
using SessionSyncFunction =
    std::function<QCoro::Task<void>(User user, SyncProgressCallback onProgress, SessionSyncMode mode)>;

class ExitSyncService {
public:
    // One shared instance serves every call; it holds nothing.
    static const ExitSyncService &instance();

    // A student or teacher with a server id above 0: one run of
    // `syncSessions` in mode full with no progress callback; anyone else:
    // nothing. The run's failure reaches the caller unchanged.
    QCoro::Task<void> syncBeforeExit(SessionSyncFunction syncSessions, User user) const;
};

} // namespace corvida
