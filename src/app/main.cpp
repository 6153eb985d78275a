#include "app/app_start.h"
#include "app/restart_widget.h"
#include "common/process_threads.h"
#include "platform/local_time_zone.h"
#include "platform/process_heap.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    corvida::keepFreedHeapMemory();
    corvida::pinLocalTimeZone();
    int code = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Corvida"));
        QApplication::setOrganizationName(QStringLiteral("Corvida"));

        std::unique_ptr<corvida::RestartWidget> window = corvida::startCorvidaWindow();
        if (window) {
            code = corvida::runCorvidaWindow(std::move(window));
        }
    }
    // The exit handlers (OpenSSL's clean-up among them) run once no other
    // thread is left to use what they free.
    corvida::finishProcessThreads();
    return code;
}
