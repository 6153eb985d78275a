/*
 * Holds one factory for the whole process and answers each request with the operations it builds,
 * or with runs that finish at once while none is installed.
 */
#include "ui/pages/student_home_sync.h"

namespace corvida {

namespace {

StudentHomeSyncFactory &installed()
{
    // Built on the first call, so setting the factory early cannot precede its construction.
    static StudentHomeSyncFactory factory;
    return factory;
}

QCoro::Task<void> nothingToSync()
{
    co_return;
}

} // namespace

void setStudentHomeSyncFactory(StudentHomeSyncFactory factory)
{
    installed() = std::move(factory);
}

StudentHomeSyncOperations studentHomeSyncOperations(const std::shared_ptr<AppServices> &services)
{
    if (installed()) {
        return installed()(services);
    }
    return {
        .runLoginSync = [](User, SyncProgressCallback) { return nothingToSync(); },
        .runTimerSync = [](User) { return nothingToSync(); },
    };
}

} // namespace corvida
