/*
 * Fills the server's one routing table by passing the same Router to each endpoint family in turn.
 */
#include "server/routes.h"

#include "server/account_routes.h"
#include "server/artifact_routes.h"
#include "server/auth_routes.h"
#include "server/bundle_routes.h"
#include "server/catalog_routes.h"
#include "server/enrollment_routes.h"
#include "server/moderation_routes.h"
#include "server/router.h"
#include "server/server_options.h"
#include "server/study_mode_routes.h"
#include "server/teacher_course_routes.h"

namespace corvida::server {

// Called from Server's constructor, so the table is complete before start() sets the
// streamed-route limits and binds the port.
void registerRoutes(Router &router, const ServerOptions &options)
{
    // Only this family takes a setting at registration; handlers reach shared state through
    // request.context().
    registerAuthRoutes(router, options.passwordIterations);
    registerCatalogRoutes(router);
    registerEnrollmentRoutes(router);
    registerTeacherCourseRoutes(router);
    registerBundleRoutes(router);
    registerArtifactRoutes(router);
    registerAccountRoutes(router);
    registerModerationRoutes(router);
    registerStudyModeRoutes(router);
}

} // namespace corvida::server
