#include "ui/pages/home_sync_operations.h"

namespace corvida {

namespace {

QCoro::Task<void> noRun()
{
    co_return;
}

} // namespace

HomeSyncOperations nothingToSync()
{
    return {
        .runLoginSync = [](User, SyncProgressCallback) { return noRun(); },
        .runTimerSync = [](User) { return noRun(); },
    };
}

} // namespace corvida
