#include "app/app_start.h"

#include "app/restart_widget.h"
#include "app/single_instance_service.h"
#include "platform/standard_folders.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/screen_lock_service.h"

#include <QGuiApplication>
#include <QScreen>

namespace corvida {

std::unique_ptr<RestartWidget> startCorvidaWindow()
{
    if (!SingleInstanceService::instance().acquire()) {
        return nullptr;
    }
    // Only this instance downloads, so every partial download is a dead one's.
    MarketplaceApiService::removeStalePartialDownloads(StandardFolders::temporary());

    auto window = std::make_unique<RestartWidget>();
    window->setWindowTitle(QStringLiteral("Corvida"));
    ScreenLockService::setMainWindow(window.get());
    // Without a window manager (bare X servers) a full-screen request is
    // ignored, so the window also takes the screen's whole geometry.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        window->setGeometry(screen->geometry());
    }
    window->showFullScreen();
    return window;
}

} // namespace corvida
