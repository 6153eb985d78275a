#pragma once

namespace corvida::server {

class Router;

// Artifact sync under "/api/artifacts/": the state digest and list, single
// and batch download, single and batch upload, and delete. Error answers
// carry their text in "error".
void registerArtifactRoutes(Router &router);

} // namespace corvida::server
