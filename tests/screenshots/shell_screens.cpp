// The shell's own screens: the start-up and failure screens, the welcome
// route and a signed-in student's route, and the sync overlay over a page.

#include "app/restart_widget.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "support/stand_in_page.h"
#include "ui/shell/language_selector.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/server_sync_overlay.h"

namespace corvida {
namespace {

// Registers pictures of the start-up shell and of routes in the running app. A `standalone` entry
// builds its own widget and returns it, needing no harness. An `inApp` entry gets a PageHarness,
// drives it to the wanted state through the server, the sign-in or the navigator, and returns
// nullptr here. A scene that lays something over a page makes the page first, since the page is
// the parent of what lies on it.
CORVIDA_SCREENSHOT(starting, {
    .name = QStringLiteral("startup-starting"),
    .standalone = [] { return new BootstrapShell(QStringLiteral("Starting Corvida..."), std::nullopt, true); },
});

CORVIDA_SCREENSHOT(failed, {
    .name = QStringLiteral("startup-failed"),
    .standalone =
        [] {
            return new BootstrapShell(QStringLiteral("Failed to start app."),
                                      QStringLiteral("Database is locked"), false);
        },
});

CORVIDA_SCREENSHOT(keyring, {
    .name = QStringLiteral("startup-keyring"),
    .standalone =
        [] {
            return BootstrapShell::keyringUnavailable(
                QStringLiteral("The system keyring is not available: the login keyring is locked"), [] {});
        },
});

CORVIDA_SCREENSHOT(welcome, {
    .name = QStringLiteral("welcome-route"),
    .inApp = [](test::PageHarness &) -> QWidget * { return nullptr; },
});

CORVIDA_SCREENSHOT(signedIn, {
    .name = QStringLiteral("signed-in-route"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        // Seeded first, because the sign-in asks the test server for this very name.
        harness.server().seedAccount(QStringLiteral("sam"), server::Role::Student);
        harness.signIn(QStringLiteral("sam"));
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(languageSelector, {
    .name = QStringLiteral("language-selector"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        auto *page = new test::StandInPage(QStringLiteral("SettingsPage"), &harness.context());
        // The page is the parent, so the selector is placed by hand in the page's own coordinates,
        // 24 across and 80 down.
        auto *selector = new LanguageSelector(std::nullopt, {}, 360, page);
        selector->move(24, 80);
        harness.navigator().push(page);
        return nullptr;
    },
});

CORVIDA_SCREENSHOT(overlay, {
    .name = QStringLiteral("sync-overlay"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        auto *page = new test::StandInPage(QStringLiteral("StudentHomePage"), &harness.context());
        harness.navigator().push(page);
        auto *overlay = new ServerSyncOverlay(page);
        // Fraction and text are independent arguments and agree by hand: 2 of 5 courses is 0.4.
        overlay->setState(QStringLiteral("Downloading course bundles"), 0.4, QStringLiteral("2 of 5 courses"));
        return nullptr;
    },
});

} // namespace
} // namespace corvida
