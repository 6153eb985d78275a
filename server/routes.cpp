#include "server/routes.h"

#include "server/auth_routes.h"
#include "server/catalog_routes.h"
#include "server/enrollment_routes.h"
#include "server/router.h"
#include "server/server_options.h"

namespace corvida::server {

void registerRoutes(Router &router, const ServerOptions &options)
{
    registerAuthRoutes(router, options.passwordIterations);
    registerCatalogRoutes(router);
    registerEnrollmentRoutes(router);
}

} // namespace corvida::server
