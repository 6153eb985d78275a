#include "app/app_pages.h"

#include "app/restart_widget.h"
#include "ui/pages/backup_restore_section.h"
#include "ui/pages/student_home_page.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/pages/teacher_pending_page.h"
#include "ui/pages/welcome_page.h"
#include "ui/shell/auth_gate.h"

namespace corvida {

void registerAppPages()
{
    registerAuthGatePage(AuthGateRoute::Welcome,
                         [](const std::optional<User> &) -> QWidget * { return new WelcomePage(); });
    registerAuthGatePage(AuthGateRoute::TeacherPending, [](const std::optional<User> &user) -> QWidget * {
        return new TeacherPendingPage(user ? user->role : QString(), user ? user->username : QString());
    });
    registerAuthGatePage(AuthGateRoute::TeacherHome,
                         [](const std::optional<User> &) -> QWidget * { return new TeacherHomePage(); });
    registerAuthGatePage(AuthGateRoute::StudentHome,
                         [](const std::optional<User> &) -> QWidget * { return new StudentHomePage(); });
    BackupRestoreSection::setRestarter(&RestartWidget::restartApp);
}

} // namespace corvida
