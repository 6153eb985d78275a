// Start-up: from starting the process to its first paint (the start-up
// screen) and to the first page drawn by the app widget, against a process
// that shows a minimal Qt Widgets window, started the same way in the same
// run. The first paint must come within 1.5 times the minimal window's.
//
// The benchmark starts this executable again as the measured child
// (CORVIDA_STARTUP_CHILD=minimal or corvida), which prints a line as each
// moment is reached.
#include "app/corvida_app.h"
#include "app/restart_widget.h"
#include "services/device/screen_lock_service.h"
#include "state/app_services.h"
#include "support/fake_study_mode_platform_bridge.h"
#include "support/protected_store_doubles.h"
#include "support/test_env.h"
#include "ui/shell/page_navigator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace corvida;

namespace {

constexpr double kGoal = 1.5;
constexpr int kRounds = 9;
std::string g_summary;

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Prints `line` at the first paint of `target` or of a widget below it.
class PaintReporter : public QObject {
public:
    PaintReporter(QWidget *target, const char *line)
        : m_target(target)
        , m_line(line)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~PaintReporter() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool reported = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!reported && event->type() == QEvent::Paint && watched->isWidgetType() && m_target
            && (watched == m_target || m_target->isAncestorOf(static_cast<QWidget *>(watched)))) {
            reported = true;
            std::cout << m_line << std::endl;
        }
        return false;
    }

private:
    QPointer<QWidget> m_target;
    const char *m_line;
};

TEST(StartupChild, ShowsTheWindowOfItsKind)
{
    const QString kind = qEnvironmentVariable("CORVIDA_STARTUP_CHILD");
    if (kind.isEmpty()) {
        GTEST_SKIP() << "run by the benchmark only";
    }
    if (kind == QLatin1String("minimal")) {
        QWidget window;
        PaintReporter painted(&window, "first-paint");
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Corvida")));
        window.resize(1280, 800);
        window.show();
        ASSERT_TRUE(test::waitUntil([&] { return painted.reported; }, 20000));
        return;
    }
    auto bridge = std::make_shared<test::FakeStudyModePlatformBridge>();
    ScreenLockService lock(bridge);
    auto store = std::make_shared<test::MemoryProtectedStore>();
    const QString dbFile = QDir(test::testRoot()).filePath(QStringLiteral("startup.db"));
    RestartWidget::Options options;
    options.screenLock = &lock;
    options.bootstrap.createServices = [store, dbFile] {
        AppServicesOptions servicesOptions;
        servicesOptions.protectedStore = store;
        servicesOptions.database.locateFile = [dbFile] { return dbFile; };
        return AppServices::create(servicesOptions);
    };
    options.bootstrap.createApp = [&lock](std::shared_ptr<AppServices> services) -> QWidget * {
        CorvidaAppOptions appOptions;
        appOptions.screenLock = &lock;
        return new CorvidaApp(std::move(services), appOptions);
    };
    RestartWidget root(options);
    PaintReporter painted(&root, "first-paint");
    root.resize(1280, 800);
    root.show();
    std::unique_ptr<PaintReporter> page;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto *app = qobject_cast<CorvidaApp *>(root.bootstrap()->app());
            if (app && app->navigator()->home() && !page) {
                page = std::make_unique<PaintReporter>(app->navigator()->home(), "first-page");
            }
            return page && page->reported;
        },
        20000));
}

struct Moments {
    double firstPaintMs = -1;
    double firstPageMs = -1;
};

Moments runChild(const QString &kind)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVIDA_STARTUP_CHILD"), kind);
    child.setProcessEnvironment(environment);
    Moments moments;
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=StartupChild.*")});
    QByteArray output;
    while (child.state() != QProcess::NotRunning || child.bytesAvailable() > 0) {
        child.waitForReadyRead(50);
        while (child.canReadLine()) {
            const QByteArray line = child.readLine().trimmed();
            const double at = double(clock.nsecsElapsed()) / 1e6;
            if (line == "first-paint" && moments.firstPaintMs < 0) {
                moments.firstPaintMs = at;
            } else if (line == "first-page" && moments.firstPageMs < 0) {
                moments.firstPageMs = at;
            }
        }
        if (child.state() == QProcess::NotRunning && !child.canReadLine()) {
            break;
        }
    }
    child.waitForFinished(30000);
    return moments;
}

TEST(StartupBenchmark, FirstPaintWithinOneAndAHalfTimesAMinimalWindow)
{
    if (!qEnvironmentVariableIsEmpty("CORVIDA_STARTUP_CHILD")) {
        GTEST_SKIP();
    }
    runChild(QStringLiteral("minimal")); // warms the file cache
    runChild(QStringLiteral("corvida"));
    std::vector<double> minimal;
    std::vector<double> firstPaint;
    std::vector<double> firstPage;
    for (int round = 0; round < kRounds; ++round) {
        const Moments reference = runChild(QStringLiteral("minimal"));
        const Moments measured = runChild(QStringLiteral("corvida"));
        ASSERT_GT(reference.firstPaintMs, 0);
        ASSERT_GT(measured.firstPaintMs, 0);
        ASSERT_GT(measured.firstPageMs, 0);
        minimal.push_back(reference.firstPaintMs);
        firstPaint.push_back(measured.firstPaintMs);
        firstPage.push_back(measured.firstPageMs);
    }
    const double minimalMs = medianOf(minimal);
    const double paintMs = medianOf(firstPaint);
    const double pageMs = medianOf(firstPage);
    std::cout << "minimal window, start to first paint: " << minimalMs << " ms\n"
              << "corvida, start to first paint: " << paintMs << " ms, to the first page: " << pageMs << " ms\n";
    const double ratio = paintMs / minimalMs;
    EXPECT_LE(ratio, kGoal);
    g_summary = "startup: ratio " + std::to_string(ratio) + " (goal " + std::to_string(kGoal) + ")";
    std::atexit([] { std::cout << g_summary << std::endl; });
}

} // namespace
