// Start-up: from starting the process to its first paint (the start-up
// screen) and to the welcome page drawn by the app widget, against a
// separate minimal Qt Widgets program (bench_minimal_window, built with the
// same flags) started the same way in the same run. The first paint must
// come within 1.5 times the minimal program's, the welcome page within
// twice, both on a fresh data folder (cold: the database is created) and
// on one a previous start left (warm).
//
// The benchmark starts this executable again as the measured child
// (CORVIDA_STARTUP_CHILD=corvida, its database at CORVIDA_STARTUP_DB),
// which prints a line as each moment is reached.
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
#include <QProcess>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

using namespace corvida;

namespace {

constexpr double kFirstPaintGoal = 1.5;
constexpr double kPageGoal = 2.0;
constexpr int kRounds = 9;

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Prints `line` at the first paint of the widget `target` names at that
// moment, or of a widget below it. Installed before the window shows, so a
// page built and painted within one pass of the event loop is not missed.
class PaintReporter : public QObject {
public:
    PaintReporter(std::function<QWidget *()> target, const char *line)
        : m_target(std::move(target))
        , m_line(line)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~PaintReporter() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool reported = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (reported || event->type() != QEvent::Paint || !watched->isWidgetType()) {
            return false;
        }
        QWidget *target = m_target();
        if (target && (watched == target || target->isAncestorOf(static_cast<QWidget *>(watched)))) {
            reported = true;
            std::cout << m_line << std::endl;
        }
        return false;
    }

private:
    std::function<QWidget *()> m_target;
    const char *m_line;
};

TEST(StartupChild, ShowsTheWindowOfItsKind)
{
    const QString kind = qEnvironmentVariable("CORVIDA_STARTUP_CHILD");
    if (kind.isEmpty()) {
        GTEST_SKIP() << "run by the benchmark only";
    }
    auto bridge = std::make_shared<test::FakeStudyModePlatformBridge>();
    ScreenLockService lock(bridge);
    auto store = std::make_shared<test::MemoryProtectedStore>();
    const QString dbFile = qEnvironmentVariable("CORVIDA_STARTUP_DB");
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
    PaintReporter painted([&root]() -> QWidget * { return &root; }, "first-paint");
    PaintReporter page(
        [&root]() -> QWidget * {
            auto *app = qobject_cast<CorvidaApp *>(root.bootstrap()->app());
            return app ? app->navigator()->home() : nullptr;
        },
        "first-page");
    root.resize(1280, 800);
    root.show();
    ASSERT_TRUE(test::waitUntil([&] { return page.reported; }, 20000));
}

struct Moments {
    double firstPaintMs = -1;
    double firstPageMs = -1;
};

// Starts the minimal program (no `dbFile`) or this app over `dbFile`.
Moments runChild(const QString &dbFile = {})
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVIDA_STARTUP_CHILD"), QStringLiteral("corvida"));
    environment.insert(QStringLiteral("CORVIDA_STARTUP_DB"), dbFile);
    child.setProcessEnvironment(environment);
    Moments moments;
    QElapsedTimer clock;
    clock.start();
    if (dbFile.isEmpty()) {
        child.start(QStringLiteral(CORVIDA_MINIMAL_WINDOW), {});
    } else {
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=StartupChild.*")});
    }
    QByteArray output;
    while (child.state() != QProcess::NotRunning || child.bytesAvailable() > 0) {
        child.waitForReadyRead(50);
        while (child.canReadLine()) {
            const QByteArray line = child.readLine().trimmed();
            output += line + '\n';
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
    if (moments.firstPaintMs < 0 || (!dbFile.isEmpty() && moments.firstPageMs < 0)) {
        std::cout << "the start over " << dbFile.toStdString() << " did not reach its moments:\n"
                  << output.toStdString() << child.readAllStandardError().toStdString() << std::endl;
    }
    return moments;
}

TEST(StartupBenchmark, FirstPaintAndWelcomePageNearAMinimalProgramsFirstPaint)
{
    if (!qEnvironmentVariableIsEmpty("CORVIDA_STARTUP_CHILD")) {
        GTEST_SKIP();
    }
    const QString warmDb = QDir(test::testRoot()).filePath(QStringLiteral("warm.db"));
    runChild(); // warms the file cache
    runChild(warmDb); // and leaves the warm starts their database
    std::vector<double> minimal;
    std::vector<double> firstPaint;
    std::vector<double> coldPage;
    std::vector<double> warmPage;
    for (int round = 0; round < kRounds; ++round) {
        const Moments reference = runChild();
        const Moments cold = runChild(QDir(test::testRoot()).filePath(QStringLiteral("cold%1.db").arg(round)));
        const Moments warm = runChild(warmDb);
        ASSERT_GT(reference.firstPaintMs, 0);
        for (const Moments &measured : {cold, warm}) {
            ASSERT_GT(measured.firstPaintMs, 0);
            ASSERT_GT(measured.firstPageMs, 0);
        }
        minimal.push_back(reference.firstPaintMs);
        firstPaint.push_back(cold.firstPaintMs);
        coldPage.push_back(cold.firstPageMs);
        warmPage.push_back(warm.firstPageMs);
    }
    const double minimalMs = medianOf(minimal);
    const double paintMs = medianOf(firstPaint);
    const double coldMs = medianOf(coldPage);
    const double warmMs = medianOf(warmPage);
    std::cout << "minimal program, start to first paint: " << minimalMs << " ms\n"
              << "corvida, start to first paint: " << paintMs << " ms, to the welcome page: " << coldMs
              << " ms cold, " << warmMs << " ms warm\n";
    test::reportBenchmarkRatio("startup_first_paint", paintMs / minimalMs, kFirstPaintGoal);
    test::reportBenchmarkRatio("startup_welcome_page_cold", coldMs / minimalMs, kPageGoal);
    test::reportBenchmarkRatio("startup_welcome_page_warm", warmMs / minimalMs, kPageGoal);
}

} // namespace
