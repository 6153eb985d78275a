#include "app/app_start.h"

#include "app/restart_widget.h"
#include "app/single_instance_service.h"
#include "common/async.h"
#include "common/outside_waits.h"
#include "common/process_threads.h"
#include "platform/file_protected_store.h"
#include "platform/standard_folders.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/screen_lock_service.h"
#include "state/app_services.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <chrono>
#include <optional>
#include <utility>

namespace corvida {

namespace {

// How long the work left at a quit may take to end: the pages are gone
// and the network waits cut, so what is left ends within moments (a pause
// before a second try is the longest).
constexpr std::chrono::seconds kWorkLeftAtQuit{5};

} // namespace

std::unique_ptr<RestartWidget> startCorvidaWindow()
{
    if (!SingleInstanceService::instance().acquire()) {
        return nullptr;
    }
    // Only this instance builds, downloads and imports bundles, so every
    // temporary bundle file is a dead one's.
    MarketplaceApiService::removeStaleBundleFiles(StandardFolders::temporary());

    // The database file is opened on a worker from now on, while the window
    // is mapped and drawn; the first services take it, and a restart's
    // services open the file again.
    auto opening = std::make_shared<std::optional<DatabaseOpening>>(DatabaseOpening::start());
    RestartWidget::Options options;
    options.bootstrap.createServices = [opening] {
        AppServicesOptions servicesOptions;
        servicesOptions.openingDatabase = std::exchange(*opening, std::nullopt);
        return AppServices::create(std::move(servicesOptions));
    };
    auto window = std::make_unique<RestartWidget>(std::move(options));
    window->setWindowTitle(QStringLiteral("Corvida"));
    ScreenLockService::setMainWindow(window.get());
    // Without a window manager (bare X servers) a full-screen request is
    // ignored, so the window also takes the screen's whole geometry.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        window->setGeometry(screen->geometry());
    }
    window->showFullScreen();
    // The keyring's answer takes several round trips over the session bus;
    // asked now, they run while the window is mapped and its start-up screen
    // drawn, and the start (which waits for that screen) finds the key here.
    startReadingPlatformProtectedStoreKey();
    return window;
}

int runCorvidaWindow(std::unique_ptr<RestartWidget> window)
{
    const int code = QApplication::exec();
    // Work that outlives the pages (a transcription, a sync run, a download)
    // holds the service it called, but that service refers to others, to
    // the logs and to the database by reference. The services stay until
    // that work has ended, so whatever resumes at the cut below finds
    // everything it may touch alive.
    std::shared_ptr<AppServices> services = window->bootstrap() ? window->bootstrap()->services() : nullptr;
    // The pages go first: the app widget's end cancels the turns under way,
    // and a page's wait for the page it opened is woken by that page's end.
    // Then nothing waits on the network any more, however slow its answer.
    window.reset();
    cutOutsideWaits();
    finishDetachedTasks(kWorkLeftAtQuit);
    deleteObjectsLeftForLater();
    // A service's end may wake work of its own (a network manager's replies
    // end with it): that work ends too before main goes on.
    services.reset();
    finishDetachedTasks(kWorkLeftAtQuit);
    deleteObjectsLeftForLater();
    return code;
}

} // namespace corvida
