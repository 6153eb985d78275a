#include "app/app_pages.h"

#include "ui/pages/student_home_page.h"
#include "ui/shell/auth_gate.h"

namespace corvida {

void registerAppPages()
{
    registerAuthGatePage(AuthGateRoute::StudentHome,
                         [](const std::optional<User> &) -> QWidget * { return new StudentHomePage(); });
}

} // namespace corvida
