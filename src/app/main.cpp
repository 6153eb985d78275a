#include "app/restart_widget.h"
#include "app/single_instance_service.h"
#include "platform/local_time_zone.h"
#include "platform/standard_folders.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/screen_lock_service.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

int main(int argc, char *argv[])
{
    corvida::pinLocalTimeZone();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvida"));
    QApplication::setOrganizationName(QStringLiteral("Corvida"));

    if (!corvida::SingleInstanceService::instance().acquire()) {
        return 0;
    }
    // Only this instance builds, downloads and imports bundles, so every
    // temporary bundle file is a dead one's.
    corvida::MarketplaceApiService::removeStaleBundleFiles(corvida::StandardFolders::temporary());

    corvida::RestartWidget window;
    window.setWindowTitle(QStringLiteral("Corvida"));
    corvida::ScreenLockService::setMainWindow(&window);
    // Without a window manager (bare X servers) a full-screen request is
    // ignored, so the window also takes the screen's whole geometry.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        window.setGeometry(screen->geometry());
    }
    window.showFullScreen();
    return app.exec();
}
