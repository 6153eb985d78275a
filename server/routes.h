#pragma once

namespace corvida::server {

class Router;
struct ServerOptions;

// Every endpoint family's routes. A new family adds one line here and keeps
// its handlers in its own file.
void registerRoutes(Router &router, const ServerOptions &options);

} // namespace corvida::server
