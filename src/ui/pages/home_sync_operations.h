#pragma once

// What a home page asks of the synchronisation services: its login and
// timer runs and, on the student home, the two copy operations. The app
// layer builds them over the application's sync services and hands them to
// the home page's constructor.

#include "db/tables_accounts.h"
#include "services/sync/sync_progress.h"

#include <QCoroTask>

#include <functional>

namespace corvida {

struct HomeSyncOperations {
    // The login run with its progress (trigger "login").
    std::function<QCoro::Task<void>(User user, SyncProgressCallback progress)> runLoginSync;
    // The timer run (trigger "timer"); the student's leaves out the
    // enrollment step, the teacher's has it.
    std::function<QCoro::Task<void>(User user)> runTimerSync;
    // Empty: not available (their buttons stay disabled).
    std::function<QCoro::Task<void>(User user, SyncProgressCallback progress)> takeServerCopy{};
    std::function<QCoro::Task<void>(User user, SyncProgressCallback progress)> takeThisDeviceCopy{};
};

// Runs that have nothing to sync, and no copy operations.
HomeSyncOperations nothingToSync();

} // namespace corvida
