#pragma once

namespace corvida::server {

class Router;

// GET "/api/subject-labels" (public) and GET "/api/catalog/courses".
void registerCatalogRoutes(Router &router);

} // namespace corvida::server
