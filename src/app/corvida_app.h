#pragma once

// The application widget shown once the services exist. It holds the
// context every page is given (services, database, the study-mode, sign-in
// and settings controllers, localisation, navigator, page environment,
// restart), takes the UI language from the settings row, titles the window,
// and routes the signed-in user to a home page (built by AppPages) inside
// the page navigator, where a back request at the home page runs the quit
// flow while study mode is on.

#include "state/app_services.h"
#include "state/auth_controller.h"
#include "ui/shell/auth_gate.h"
#include "ui/widgets/page_environment.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

namespace corvida {

class AppContext;
class AppPages;
class AuthGate;
class PageNavigator;
class ScreenLockService;
class SnackBarHost;
class StudyModeExitGuard;

struct CorvidaAppOptions {
    // The lock-down the study-mode controller drives; default process-wide.
    ScreenLockService *screenLock = nullptr;
    // The system's UI languages; default QLocale::system().uiLanguages().
    std::function<QStringList()> systemLanguages{};
    // The first-party server the sign-in controller talks to; default the
    // configured one.
    AuthControllerOptions auth{};
    // Timers, lifecycle and file dialogs of the pages; default the real ones.
    std::optional<PageEnvironment> environment{};
    // The restart after a restored backup; default RestartWidget::restartApp.
    std::function<void(QWidget *from)> restartApp{};
};

class CorvidaApp : public QWidget {
    Q_OBJECT

public:
    explicit CorvidaApp(std::shared_ptr<AppServices> services, CorvidaAppOptions options = {},
                        QWidget *parent = nullptr);
    ~CorvidaApp() override;

    AppContext *context() const { return m_context; }
    AppPages &pages() const { return *m_pages; }
    PageNavigator *navigator() const;
    AuthGate *authGate() const { return m_authGate; }
    StudyModeExitGuard *exitGuard() const { return m_exitGuard; }
    SnackBarHost *snackBars() const { return m_snackBars; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void applySettings();
    void retitle();

    AppContext *m_context;
    std::unique_ptr<AppPages> m_pages;
    AuthGate *m_authGate = nullptr;
    StudyModeExitGuard *m_exitGuard = nullptr;
    SnackBarHost *m_snackBars = nullptr;
};

} // namespace corvida
