#include "app/app_start.h"
#include "app/restart_widget.h"
#include "platform/local_time_zone.h"
#include "platform/process_heap.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    corvida::keepFreedHeapMemory();
    corvida::pinLocalTimeZone();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvida"));
    QApplication::setOrganizationName(QStringLiteral("Corvida"));

    const std::unique_ptr<corvida::RestartWidget> window = corvida::startCorvidaWindow();
    if (!window) {
        return 0;
    }
    return app.exec();
}
