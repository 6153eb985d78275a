#pragma once

namespace corvida::server {

class Router;

// The teacher's own courses: list, create, labels, publish, delete, the
// bundle slot, and the bundle versions.
void registerTeacherCourseRoutes(Router &router);

} // namespace corvida::server
