// The start-up benchmark's measured program: the application's own start
// (its libraries, the start-up screen, the services, the app widget) in a
// program of its own, with no test framework linked. It prints "first-paint"
// at the window's first paint and "first-page" when the welcome page is
// first painted, then quits. Its data lies below CORVIDA_STARTUP_ROOT (a
// fresh folder for a cold start, one a previous start left for a warm one).
// Only the keyring and the desktop's lock-down are stand-ins, since the
// benchmark runs without a session bus.
#include "app/corvida_app.h"
#include "app/restart_widget.h"
#include "platform/standard_folders.h"
#include "services/device/screen_lock_service.h"
#include "state/app_services.h"
#include "support/fake_study_mode_platform_bridge.h"
#include "support/protected_store_doubles.h"
#include "ui/shell/page_navigator.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QTimer>

#include <functional>
#include <iostream>
#include <memory>

using namespace corvida;

namespace {

// Prints `line` at the first paint of the widget `target` names at that
// moment, or of a widget below it. Installed before the window shows, so a
// page built and painted within one pass of the event loop is not missed.
class PaintReporter : public QObject {
public:
    PaintReporter(std::function<QWidget *()> target, const char *line, std::function<void()> then = {})
        : m_target(std::move(target))
        , m_line(line)
        , m_then(std::move(then))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~PaintReporter() override { QCoreApplication::instance()->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (m_reported || event->type() != QEvent::Paint || !watched->isWidgetType()) {
            return false;
        }
        QWidget *target = m_target();
        if (target && (watched == target || target->isAncestorOf(static_cast<QWidget *>(watched)))) {
            m_reported = true;
            std::cout << m_line << std::endl;
            if (m_then) {
                m_then();
            }
        }
        return false;
    }

private:
    std::function<QWidget *()> m_target;
    const char *m_line;
    std::function<void()> m_then;
    bool m_reported = false;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvida"));
    QApplication::setOrganizationName(QStringLiteral("Corvida"));

    const QString root = qEnvironmentVariable("CORVIDA_STARTUP_ROOT");
    if (root.isEmpty()) {
        std::cerr << "CORVIDA_STARTUP_ROOT names no folder" << std::endl;
        return 2;
    }
    for (const char *folder : {"Documents", "data", "tmp"}) {
        QDir(root).mkpath(QString::fromLatin1(folder));
    }
    StandardFolders::setOverrideRoot(root);

    auto bridge = std::make_shared<test::FakeStudyModePlatformBridge>();
    ScreenLockService lock(bridge);
    auto store = std::make_shared<test::MemoryProtectedStore>();
    RestartWidget::Options options;
    options.screenLock = &lock;
    options.bootstrap.createServices = [store] {
        AppServicesOptions servicesOptions;
        servicesOptions.protectedStore = store;
        return AppServices::create(servicesOptions);
    };
    options.bootstrap.createApp = [&lock](std::shared_ptr<AppServices> services) -> QWidget * {
        CorvidaAppOptions appOptions;
        appOptions.screenLock = &lock;
        return new CorvidaApp(std::move(services), appOptions);
    };
    RestartWidget window(options);
    PaintReporter painted([&window]() -> QWidget * { return &window; }, "first-paint");
    PaintReporter page(
        [&window]() -> QWidget * {
            auto *corvidaApp = qobject_cast<CorvidaApp *>(window.bootstrap()->app());
            return corvidaApp ? corvidaApp->navigator()->home() : nullptr;
        },
        "first-page", [] { QTimer::singleShot(0, qApp, &QApplication::quit); });
    // A start that never reaches its page fails rather than hangs.
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(1); });
    window.resize(1280, 800);
    window.show();
    return app.exec();
}
