#pragma once

// The home of the app: which page the signed-in user starts from. The app
// registers a page factory for every route; a route without one (in tests of
// the routing alone) shows a blank page named after the route.

#include "db/tables_accounts.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace corvida {

class AppContext;
class PageNavigator;

enum class AuthGateRoute { Welcome, AdminHome, TeacherHome, TeacherPending, StudentHome };

// The role is compared exactly: "Teacher" or "admin " lead to the student home.
AuthGateRoute authGateRouteFor(const std::optional<User> &user);
// "WelcomePage", "AdminHomePage", ...
QString authGatePageName(AuthGateRoute route);

// Builds a route's page over the app's shared objects for a user (none on
// the welcome route; the pending page reads the role from it).
using AuthGatePageFactory = std::function<QWidget *(AppContext &context, const std::optional<User> &user)>;

// Pages register themselves here at start-up (before the app widget exists).
void registerAuthGatePage(AuthGateRoute route, AuthGatePageFactory factory);
// The registered factory, else one that builds a blank page named after the
// route.
AuthGatePageFactory authGatePageFactory(AuthGateRoute route);

class AuthGate : public QObject {
    Q_OBJECT

public:
    using CurrentUser = std::function<std::optional<User>()>;

    // Pages are built over `context`, which outlives the gate.
    AuthGate(PageNavigator *navigator, AppContext &context, CurrentUser currentUser, QObject *parent = nullptr);
    // Follows the context's sign-in controller, re-routing whenever it
    // notifies.
    AuthGate(PageNavigator *navigator, AppContext &context, QObject *parent = nullptr);

    std::optional<AuthGateRoute> route() const { return m_route; }

public slots:
    // Re-reads the current user; a changed route replaces the home page.
    void refresh();

private:
    PageNavigator *m_navigator;
    AppContext &m_context;
    CurrentUser m_currentUser;
    std::optional<AuthGateRoute> m_route;
    std::optional<User> m_user;
};

} // namespace corvida
