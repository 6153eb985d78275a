#pragma once

// What the student home asks of the synchronisation services: its login
// and timer runs and the two copy operations. The application installs the
// real operations with setStudentHomeSyncFactory when it registers its
// pages; without them the runs have nothing to sync and the copy
// operations are absent (their buttons stay disabled).

#include "db/tables_accounts.h"
#include "services/sync/sync_progress.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace corvida {

class AppServices;

struct StudentHomeSyncOperations {
    // The login run with its progress (trigger "login").
    std::function<QCoro::Task<void>(User user, SyncProgressCallback progress)> runLoginSync;
    // The timer run without the enrollment step (trigger "timer").
    std::function<QCoro::Task<void>(User user)> runTimerSync;
    // Empty: not available.
    std::function<QCoro::Task<void>(User user, SyncProgressCallback progress)> takeServerCopy{};
    std::function<QCoro::Task<void>(User user, SyncProgressCallback progress)> takeThisDeviceCopy{};
};

// Built once per page over the services of its app widget.
using StudentHomeSyncFactory = std::function<StudentHomeSyncOperations(const std::shared_ptr<AppServices> &services)>;

// None restores the default (nothing to sync, no copies).
void setStudentHomeSyncFactory(StudentHomeSyncFactory factory);
StudentHomeSyncOperations studentHomeSyncOperations(const std::shared_ptr<AppServices> &services);

} // namespace corvida
