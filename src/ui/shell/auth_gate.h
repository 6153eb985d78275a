#pragma once

// The home of the app: which page the signed-in user starts from. The page
// of each route is built by a factory the app layer hands in (AppPages gives
// one for every route); a route without one (in tests of the routing alone)
// shows a blank page named after the route.

#include "db/tables_accounts.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>

class QWidget;

namespace corvida {

class AuthController;
class PageNavigator;

enum class AuthGateRoute { Welcome, AdminHome, TeacherHome, TeacherPending, StudentHome };

// The role is compared exactly: "Teacher" or "admin " lead to the student home.
AuthGateRoute authGateRouteFor(const std::optional<User> &user);
// "WelcomePage", "AdminHomePage", ...
QString authGatePageName(AuthGateRoute route);

// Builds a route's page for a user (none on the welcome route; the pending
// page reads the role from it).
using AuthGatePageFactory = std::function<QWidget *(const std::optional<User> &user)>;

using AuthGatePages = std::map<AuthGateRoute, AuthGatePageFactory>;

class AuthGate : public QObject {
    Q_OBJECT

public:
    using CurrentUser = std::function<std::optional<User>()>;

    AuthGate(PageNavigator *navigator, AuthGatePages pages, CurrentUser currentUser, QObject *parent = nullptr);
    // Follows the controller's current user, re-routing whenever it notifies.
    AuthGate(PageNavigator *navigator, AuthGatePages pages, AuthController *auth, QObject *parent = nullptr);

    std::optional<AuthGateRoute> route() const { return m_route; }

public slots:
    // Re-reads the current user; a changed route replaces the home page.
    void refresh();

private:
    QWidget *pageFor(AuthGateRoute route, const std::optional<User> &user) const;

    PageNavigator *m_navigator;
    AuthGatePages m_pages;
    CurrentUser m_currentUser;
    std::optional<AuthGateRoute> m_route;
    std::optional<User> m_user;
};

} // namespace corvida
