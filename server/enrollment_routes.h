#pragma once

namespace corvida::server {

class Router;

// The student's enrollment requests, enrollments and quit requests, and the
// teacher's enrollments and decisions on requests for the teacher's courses.
void registerEnrollmentRoutes(Router &router);

} // namespace corvida::server
