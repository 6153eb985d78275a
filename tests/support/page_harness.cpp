#include "support/page_harness.h"

#include "app/app_pages.h"
#include "app/corvida_app.h"
#include "security/log_crypto_service.h"
#include "services/screen_lock_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/test_env.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"

#include <QApplication>
#include <QDir>

#include <stdexcept>

namespace corvida::test {

PageHarness::PageHarness()
    : PageHarness(Options{})
{
}

PageHarness::PageHarness(Options options)
    : m_store(std::make_shared<MemoryProtectedStore>())
    , m_bridge(std::make_shared<FakeStudyModePlatformBridge>())
    , m_screenLock(std::make_unique<ScreenLockService>(m_bridge))
{
    const QString folder = QDir(testRoot()).filePath(QStringLiteral("page-harness"));
    QDir().mkpath(folder);
    AppServicesOptions servicesOptions;
    servicesOptions.protectedStore = m_store;
    servicesOptions.database.locateFile = [folder] { return QDir(folder).filePath(QStringLiteral("corvida.db")); };
    servicesOptions.audioPlayerFactory = m_audio.factory();
    servicesOptions.audioRecorderFactory = [this]() -> std::unique_ptr<AudioRecorder> {
        auto microphone = std::make_unique<FakeAudioRecorder>();
        m_microphone = microphone.get();
        return microphone;
    };
    m_services = run(AppServices::create(std::move(servicesOptions)));

    // Every first-party client of the pages talks to the in-process server.
    qputenv("CORVIDA_SERVER_URL", m_server.baseUrl().toUtf8());
    registerAppPages();
    CorvidaAppOptions appOptions;
    appOptions.screenLock = m_screenLock.get();
    appOptions.systemLanguages = [languages = options.systemLanguages] { return languages; };
    appOptions.auth.baseUrl = m_server.baseUrl();
    m_app = std::make_unique<CorvidaApp>(m_services, std::move(appOptions));
    m_app->resize(options.windowSize);
    m_app->show();
    // The settings controller's first load is queued.
    waitUntil([this] { return !context().settings->isLoading(); });
    settle();
}

PageHarness::~PageHarness()
{
    m_app.reset();
    settle();
    qunsetenv("CORVIDA_SERVER_URL");
    // A sign-in unlocked the process-wide log key; the next test starts
    // signed out.
    LogCryptoService::instance().clear();
}

AppContext &PageHarness::context()
{
    return *m_app->context();
}

PageNavigator &PageHarness::navigator()
{
    return *m_app->navigator();
}

void PageHarness::signIn(const QString &username, const QString &password)
{
    AuthController &auth = *context().auth;
    const bool signedIn = run(auth.login(username, password));
    if (!signedIn) {
        throw std::runtime_error("sign-in failed: " + auth.lastError().value_or(QString()).toStdString());
    }
    settle();
}

void PageHarness::setLanguage(const std::optional<QString> &code)
{
    context().settings->updateLocale(code);
    settle();
}

void PageHarness::settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

QImage PageHarness::grab()
{
    settle();
    return m_app->grab().toImage();
}

} // namespace corvida::test
