#pragma once

// The one place where the sign-in routes' pages are built with what they
// take: the app's context and, for the two home pages, their sync
// operations over the application's sync services (HomeSyncOperations, the
// same kind for both). Pages built here pass their context on to the pages
// they open.

#include "ui/pages/home_sync_operations.h"
#include "ui/shell/auth_gate.h"

#include <functional>
#include <memory>

namespace corvida {

class AppContext;
class AppServices;

class AppPages {
public:
    // A home page's sync operations over the services.
    using HomeSyncFactory = std::function<HomeSyncOperations(const std::shared_ptr<AppServices> &services)>;

    explicit AppPages(AppContext &context);

    // The page of each sign-in route, for AuthGate; the factories refer to
    // this object, which must outlive the gate.
    AuthGatePages routes();

    // The real operations (HomeSyncCoordinator and StudentServerCopyService
    // over the services as they are at each run).
    static HomeSyncOperations studentHomeSync(const std::shared_ptr<AppServices> &services);
    static HomeSyncOperations teacherHomeSync(const std::shared_ptr<AppServices> &services);

    // Tests give a home page other operations; none: nothing to sync and
    // no copy operations. Takes effect for home pages built afterwards.
    void setStudentHomeSync(HomeSyncFactory factory);
    void setTeacherHomeSync(HomeSyncFactory factory);

private:
    HomeSyncOperations homeSync(const HomeSyncFactory &factory) const;

    AppContext &m_context;
    HomeSyncFactory m_studentHomeSync;
    HomeSyncFactory m_teacherHomeSync;
};

} // namespace corvida
