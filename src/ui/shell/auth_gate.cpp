/*
 * Turns the signed-in user's role into a route, and the route into the navigator's home page.
 * Construction routes once. After that, refresh() reads the user again, compares route and role
 * with the stored pair, and builds a page only when either differs.
 */
#include "ui/shell/auth_gate.h"

#include "state/auth_controller.h"
#include "ui/shell/page_navigator.h"

#include <QPointer>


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
    // Catches every other role, an unknown or empty one included, so a new role needs its own
    // branch above.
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

AuthGate::AuthGate(PageNavigator *navigator, AuthGatePages pages, CurrentUser currentUser, QObject *parent)
    : QObject(parent)
    , m_navigator(navigator)
    , m_pages(std::move(pages))
    , m_currentUser(std::move(currentUser))
{
    // m_route is still empty here, so this first call always sets a home, even with nobody signed
    // in.
    refresh();
}

AuthGate::AuthGate(PageNavigator *navigator, AuthGatePages pages, AuthController *auth, QObject *parent)
    : AuthGate(navigator, std::move(pages), [auth = QPointer<AuthController>(auth)] {
          return auth ? auth->currentUser() : std::nullopt;
      }, parent)
{
    connect(auth, &AuthController::changed, this, &AuthGate::refresh);
}

void AuthGate::refresh()
{
    std::optional<User> user = m_currentUser ? m_currentUser() : std::nullopt;
    const AuthGateRoute route = authGateRouteFor(user);
    // The pending page shows the role, so a changed role rebuilds it too.
    const bool sameRole = (m_user.has_value() == user.has_value()) && (!user || m_user->role == user->role);
    // Going from teacher_pending to teacher_rejected keeps the TeacherPending route but fails
    // sameRole, so the page is rebuilt.
    if (m_route == route && sameRole) {
        return;
    }
    // Stored before the page is built, so a refresh() arriving during setHome() finds the new
    // state and returns early.
    m_route = route;
    m_user = user;
    m_navigator->setHome(pageFor(route, user));
}

QWidget *AuthGate::pageFor(AuthGateRoute route, const std::optional<User> &user) const
{
    // An empty factory counts as missing, since calling it would throw.
    if (auto found = m_pages.find(route); found != m_pages.end() && found->second) {
        return found->second(user);
    }
    auto *page = new QWidget();
    page->setObjectName(authGatePageName(route));
    return page;
}

} // namespace corvida
