#include "server/routes.h"

#include "server/auth_routes.h"
#include "server/router.h"
#include "server/server_options.h"

namespace corvida::server {

void registerRoutes(Router &router, const ServerOptions &options)
{
    registerAuthRoutes(router, options.passwordIterations);
}

} // namespace corvida::server
