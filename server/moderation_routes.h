#pragma once

namespace corvida::server {

class Router;

// "/api/admin/": administrators decide course uploads and teacher
// registrations, keep the subject labels with their subject admins, list
// the users and remove teachers. "/api/subject-admin/": teachers assigned
// to labels see and decide the uploads and registrations carrying one of
// those labels.
void registerModerationRoutes(Router &router);

} // namespace corvida::server
