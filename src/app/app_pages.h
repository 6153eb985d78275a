#pragma once

namespace corvida {

// Gives the sign-in routing the pages built so far (the welcome page, the
// pending-teacher page, the student home); routes without one keep their
// stand-in, and the settings page's restore its restart. Called before the
// app widget is built, again after a test replaced a route.
void registerAppPages();

} // namespace corvida
