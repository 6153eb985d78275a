#include "ui/shell/app_quit_flow.h"

#include "services/screen_lock_service.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

namespace corvida {

AppQuitFlow::Hooks AppQuitFlow::defaultHooks()
{
    return Hooks{
        [] { return ScreenLockService::instance().allowCloseOnce(); },
        [](int code) { QCoreApplication::exit(code); },
    };
}

AppQuitFlow::Hooks &AppQuitFlow::hooks()
{
    static Hooks current = defaultHooks();
    return current;
}

void AppQuitFlow::setHooks(Hooks hooks)
{
    AppQuitFlow::hooks() = std::move(hooks);
}

QCoro::Task<void> AppQuitFlow::handleQuit(QWidget *context)
{
    QPointer<QWidget> window = context ? context->window() : nullptr;
    const Hooks current = hooks();
    if (current.allowClose) {
        QCoro::Task<void> allowing = current.allowClose();
        co_await std::move(allowing);
    }
    if (window) {
        window->close();
    }
    current.exit(0);
}

} // namespace corvida
