#pragma once

namespace corvida::server {

class Router;

// The student's heartbeat and control-PIN check; the teacher's control PIN,
// overrides, schedules and view of the students' devices.
void registerStudyModeRoutes(Router &router);

} // namespace corvida::server
