#include "ui/shell/auth_gate.h"

#include "state/auth_controller.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"

#include <QPointer>

#include <map>

namespace corvida {

AuthGateRoute authGateRouteFor(const std::optional<User> &user)
{
    if (!user) {
        return AuthGateRoute::Welcome;
    }
    const QString &role = user->role;
    if (role == QLatin1String("admin")) {
        return AuthGateRoute::AdminHome;
    }
    if (role == QLatin1String("teacher")) {
        return AuthGateRoute::TeacherHome;
    }
    if (role == QLatin1String("teacher_pending") || role == QLatin1String("teacher_rejected")) {
        return AuthGateRoute::TeacherPending;
    }
    return AuthGateRoute::StudentHome;
}

QString authGatePageName(AuthGateRoute route)
{
    switch (route) {
    case AuthGateRoute::Welcome:
        return QStringLiteral("WelcomePage");
    case AuthGateRoute::AdminHome:
        return QStringLiteral("AdminHomePage");
    case AuthGateRoute::TeacherHome:
        return QStringLiteral("TeacherHomePage");
    case AuthGateRoute::TeacherPending:
        return QStringLiteral("TeacherPendingPage");
    case AuthGateRoute::StudentHome:
        return QStringLiteral("StudentHomePage");
    }
    return {};
}

namespace {

std::map<AuthGateRoute, AuthGatePageFactory> &registry()
{
    static std::map<AuthGateRoute, AuthGatePageFactory> factories;
    return factories;
}

} // namespace

void registerAuthGatePage(AuthGateRoute route, AuthGatePageFactory factory)
{
    registry()[route] = std::move(factory);
}

AuthGatePageFactory authGatePageFactory(AuthGateRoute route)
{
    if (auto found = registry().find(route); found != registry().end() && found->second) {
        return found->second;
    }
    return [route](AppContext &, const std::optional<User> &) -> QWidget * {
        auto *page = new QWidget();
        page->setObjectName(authGatePageName(route));
        return page;
    };
}

AuthGate::AuthGate(PageNavigator *navigator, AppContext &context, CurrentUser currentUser, QObject *parent)
    : QObject(parent)
    , m_navigator(navigator)
    , m_context(context)
    , m_currentUser(std::move(currentUser))
{
    refresh();
}

AuthGate::AuthGate(PageNavigator *navigator, AppContext &context, QObject *parent)
    : AuthGate(navigator, context, [auth = QPointer<AuthController>(context.auth)] {
          return auth ? auth->currentUser() : std::nullopt;
      }, parent)
{
    connect(context.auth, &AuthController::changed, this, &AuthGate::refresh);
}

void AuthGate::refresh()
{
    std::optional<User> user = m_currentUser ? m_currentUser() : std::nullopt;
    const AuthGateRoute route = authGateRouteFor(user);
    // The pending page shows the role, so a changed role rebuilds it too.
    const bool sameRole = (m_user.has_value() == user.has_value()) && (!user || m_user->role == user->role);
    if (m_route == route && sameRole) {
        return;
    }
    m_route = route;
    m_user = user;
    m_navigator->setHome(authGatePageFactory(route)(m_context, user));
}

} // namespace corvida
