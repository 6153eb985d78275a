#pragma once

namespace corvida::server {

class Router;

// "/api/account/": the signed-in user's profile, recovery e-mail address and
// devices; any signed-in account, its own devices only.
void registerAccountRoutes(Router &router);

} // namespace corvida::server
