#pragma once

namespace corvida::server {

class Router;

// POST "/api/auth/login", "/api/auth/register-student",
// "/api/auth/register-teacher", "/api/auth/refresh",
// "/api/auth/request-recovery" and "/api/auth/reset-password".
void registerAuthRoutes(Router &router, unsigned int passwordIterations);

} // namespace corvida::server
