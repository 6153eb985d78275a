#pragma once

namespace corvida {

// Gives the sign-in routing the pages built so far (the welcome page, the
// pending-teacher page, the teacher and student homes), the student home
// its sync runs and copy operations over the application's sync services,
// and the settings page's restore its restart; routes without a page keep
// their stand-in. Called before the app widget is built, again after a test
// replaced a route.
void registerAppPages();

} // namespace corvida
