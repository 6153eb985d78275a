#pragma once

namespace corvida {

// Gives the sign-in routing the pages built so far (the welcome page, the
// pending-teacher page, the student home); routes without one keep their
// stand-in. Called before the app widget is built, again after a test
// replaced a route.
void registerAppPages();

} // namespace corvida
