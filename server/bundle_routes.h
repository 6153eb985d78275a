#pragma once

namespace corvida::server {

class Router;

// Bundle files: the teacher's upload, and the download and latest-version
// query for everyone who may see the course's bundles.
void registerBundleRoutes(Router &router);

} // namespace corvida::server
