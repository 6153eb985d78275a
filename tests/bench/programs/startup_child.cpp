// The start-up benchmark's measured program: the application's own start
// (startCorvidaWindow, as the executable runs it: the single-instance lock,
// the start-up screen, the keyring and the services, the app widget) in a
// program of its own, with no test framework linked. It prints "first-paint"
// when the window's first paint has reached the X server and "first-page"
// when the welcome page's has, then quits. Its data lies below
// CORVIDA_STARTUP_ROOT (a fresh folder for a cold start, one a previous start
// left for a warm one); the keyring is the session bus's.
#include "paint_report.h"

#include "app/app_start.h"
#include "app/corvida_app.h"
#include "app/restart_widget.h"
#include "platform/local_time_zone.h"
#include "platform/standard_folders.h"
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

// Reports `line` at the first paint of the widget `target` names at that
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
            bench::reportOnceOnServer(m_line, m_then);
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
    pinLocalTimeZone();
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

    std::unique_ptr<RestartWidget> window;
    PaintReporter painted([&window]() -> QWidget * { return window.get(); }, "first-paint");
    PaintReporter page(
        [&window]() -> QWidget * {
            auto *corvidaApp = window ? qobject_cast<CorvidaApp *>(window->bootstrap()->app()) : nullptr;
            return corvidaApp ? corvidaApp->navigator()->home() : nullptr;
        },
        "first-page", [] { QApplication::quit(); });
    // A start that never reaches its page fails rather than hangs.
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(1); });
    window = startCorvidaWindow();
    if (!window) {
        std::cerr << "another instance holds the single-instance lock" << std::endl;
        return 3;
    }
    return app.exec();
}
