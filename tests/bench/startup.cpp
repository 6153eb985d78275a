// Start-up: from creating the root window to its first paint (the start-up
// screen) and to the first page drawn by the app widget, against a minimal
// Qt Widgets window shown the same way in the same run. The first paint must
// come within 1.5 times the minimal window's.
#include "app/corvida_app.h"
#include "app/restart_widget.h"
#include "services/screen_lock_service.h"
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
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace corvida;

namespace {

constexpr double kGoal = 1.5;
constexpr int kRounds = 15;
std::string g_summary;

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Notes the time of the first paint of a widget and of the widgets below it.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(const QElapsedTimer &clock) : m_clock(clock) {}
    double firstPaintMs = -1;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && firstPaintMs < 0) {
            firstPaintMs = double(m_clock.nsecsElapsed()) / 1e6;
        }
        return false;
    }

private:
    const QElapsedTimer &m_clock;
};

double minimalWindowFirstPaintMs()
{
    QElapsedTimer clock;
    clock.start();
    PaintWatch watch(clock);
    QWidget window;
    window.installEventFilter(&watch);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Corvida")));
    window.resize(1280, 800);
    window.show();
    test::waitUntil([&] { return watch.firstPaintMs >= 0; });
    return watch.firstPaintMs;
}

struct StartupTimes {
    double firstPaintMs = -1;
    double firstPageMs = -1;
};

StartupTimes corvidaStartup(int round, ScreenLockService &lock)
{
    auto store = std::make_shared<test::MemoryProtectedStore>();
    const QString dbFile = QDir(test::testRoot()).filePath(QStringLiteral("startup-%1.db").arg(round));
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

    QElapsedTimer clock;
    clock.start();
    PaintWatch rootWatch(clock);
    RestartWidget root(options);
    root.installEventFilter(&rootWatch);
    root.resize(1280, 800);
    root.show();
    test::waitUntil([&] { return rootWatch.firstPaintMs >= 0; });
    PaintWatch pageWatch(clock);
    test::waitUntil([&] {
        auto *app = qobject_cast<CorvidaApp *>(root.bootstrap()->app());
        if (app && app->navigator()->home() && pageWatch.firstPaintMs < 0) {
            app->navigator()->home()->installEventFilter(&pageWatch);
            app->navigator()->home()->update();
        }
        return pageWatch.firstPaintMs >= 0;
    });
    return {rootWatch.firstPaintMs, pageWatch.firstPaintMs};
}

TEST(StartupBenchmark, FirstPaintWithinOneAndAHalfTimesAMinimalWindow)
{
    auto bridge = std::make_shared<test::FakeStudyModePlatformBridge>();
    ScreenLockService lock(bridge);
    // Warm both paths once (fonts, styles, plugins).
    minimalWindowFirstPaintMs();
    corvidaStartup(-1, lock);

    std::vector<double> minimal;
    std::vector<double> firstPaint;
    std::vector<double> firstPage;
    for (int round = 0; round < kRounds; ++round) {
        minimal.push_back(minimalWindowFirstPaintMs());
        const StartupTimes times = corvidaStartup(round, lock);
        firstPaint.push_back(times.firstPaintMs);
        firstPage.push_back(times.firstPageMs);
    }
    const double minimalMs = medianOf(minimal);
    const double paintMs = medianOf(firstPaint);
    const double pageMs = medianOf(firstPage);
    std::cout << "minimal window first paint: " << minimalMs << " ms\n"
              << "corvida first paint: " << paintMs << " ms, first page: " << pageMs << " ms\n";
    const double ratio = paintMs / minimalMs;
    EXPECT_LE(ratio, kGoal);
    g_summary = "startup: ratio " + std::to_string(ratio) + " (goal " + std::to_string(kGoal) + ")";
    std::atexit([] { std::cout << g_summary << std::endl; });
}

} // namespace
