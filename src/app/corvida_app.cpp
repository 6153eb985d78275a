#include "app/corvida_app.h"

#include "app/app_pages.h"
#include "app/restart_widget.h"
#include "l10n/app_localizations.h"
#include "services/tutoring/session_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "state/study_mode_controller.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_quit_flow.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/snack_bar.h"
#include "ui/shell/study_mode_exit_guard.h"
#include "ui/shell/theme.h"

#include <QEvent>
#include <QPointer>
#include <QVBoxLayout>

namespace corvida {

CorvidaApp::CorvidaApp(std::shared_ptr<AppServices> services, CorvidaAppOptions options, QWidget *parent)
    : QWidget(parent)
    , m_context(new AppContext(
          services, options.environment ? std::move(*options.environment) : PageEnvironment::real(), this))
{
    setObjectName(QStringLiteral("corvida_app"));
    applyCorvidaTheme(buildCorvidaTheme());

    m_context->localizations = new AppLocalizations(options.systemLanguages, this);
    m_context->studyMode = new StudyModeController(options.screenLock, this);
    m_context->auth = new AuthController(*services->database, services->secureStorage, *services->deviceIdentity,
                                         *m_context->studyMode, std::move(options.auth), this);
    m_context->settings = new SettingsController(services->settingsRepository, this);
    m_context->restartApp = options.restartApp ? std::move(options.restartApp) : &RestartWidget::restartApp;

    auto *navigator = new PageNavigator(this);
    m_context->navigator = navigator;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(navigator);

    QPointer<PageNavigator> quitContext(navigator);
    m_exitGuard = new StudyModeExitGuard(
        [quitContext, app = QPointer<AppContext>(m_context)]() -> QCoro::Task<void> {
            return AppQuitFlow::quit(quitContext.data(), app.data());
        },
        this);
    m_exitGuard->setEnabled(m_context->studyMode->enabled());
    navigator->setRootBackHandler([guard = QPointer<StudyModeExitGuard>(m_exitGuard)] {
        if (guard) {
            guard->handleRootBack();
        }
    });
    connect(m_context->studyMode, &StudyModeController::changed, this,
            [this] { m_exitGuard->setEnabled(m_context->studyMode->enabled()); });
    connect(m_context->settings, &SettingsController::changed, this, &CorvidaApp::applySettings);

    m_snackBars = new SnackBarHost(this);
    applySettings();
    m_pages = std::make_unique<AppPages>(*m_context);
    m_authGate = new AuthGate(navigator, m_pages->routes(), m_context->auth, this);
}

CorvidaApp::~CorvidaApp()
{
    // A turn whose screen has gone holds the services until its reply ends;
    // with the window gone nothing waits for that reply any more.
    if (const std::shared_ptr<AppServices> &services = m_context->services(); services && services->sessionService) {
        services->sessionService->cancelRunningTurns();
    }
    // Its routes refer to the pages object, which goes before the children.
    delete m_authGate;
}

PageNavigator *CorvidaApp::navigator() const
{
    return m_context->navigator;
}

void CorvidaApp::applySettings()
{
    const std::optional<AppSetting> &row = m_context->settings->settings();
    m_context->localizations->applySetting(row ? row->locale : std::nullopt);
    retitle();
}

void CorvidaApp::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        retitle();
    }
    QWidget::changeEvent(event);
}

void CorvidaApp::retitle()
{
    window()->setWindowTitle(tr("Corvida"));
}

} // namespace corvida
