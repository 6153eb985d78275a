// Start-up: from starting the process to its first paint (the start-up
// screen) and to the welcome page drawn by the app widget, against a
// separate minimal Qt Widgets program (bench_minimal_window, built with the
// same flags) started the same way in the same run. The first paint must
// come within 1.5 times the minimal program's, the welcome page within
// twice, both on a fresh data folder (cold: the database is created) and
// on one a previous start left (warm).
//
// The measured program is bench_startup_child: the application's own
// libraries and start in an executable of its own (no test framework or
// test server linked), its data below CORVIDA_STARTUP_ROOT. It prints a line
// as each moment is reached.
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <iostream>
#include <vector>

using namespace corvida;

namespace {

constexpr double kFirstPaintGoal = 1.5;
constexpr double kPageGoal = 2.0;
// Each round starts the three programs back to back and its ratios are
// taken within the round; their medians judge.
constexpr int kRounds = 15;

struct Moments {
    double firstPaintMs = -1;
    double firstPageMs = -1;
};

// Starts the minimal program (no `dataRoot`) or the app over `dataRoot`.
Moments runChild(const QString &dataRoot = {})
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVIDA_STARTUP_ROOT"), dataRoot);
    child.setProcessEnvironment(environment);
    Moments moments;
    QElapsedTimer clock;
    clock.start();
    if (dataRoot.isEmpty()) {
        child.start(QStringLiteral(CORVIDA_MINIMAL_WINDOW), {});
    } else {
        child.start(QStringLiteral(CORVIDA_STARTUP_CHILD), {});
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
    if (moments.firstPaintMs < 0 || (!dataRoot.isEmpty() && moments.firstPageMs < 0)) {
        std::cout << "the start over " << dataRoot.toStdString() << " did not reach its moments:\n"
                  << output.toStdString() << child.readAllStandardError().toStdString() << std::endl;
    }
    return moments;
}

TEST(StartupBenchmark, FirstPaintAndWelcomePageNearAMinimalProgramsFirstPaint)
{
    const QString warmRoot = QDir(test::testRoot()).filePath(QStringLiteral("warm"));
    runChild(); // warms the file cache
    runChild(warmRoot); // and leaves the warm starts their data
    std::vector<double> minimal;
    std::vector<double> firstPaint;
    std::vector<double> coldPage;
    std::vector<double> warmPage;
    for (int round = 0; round < kRounds; ++round) {
        const Moments reference = runChild();
        const Moments cold = runChild(QDir(test::testRoot()).filePath(QStringLiteral("cold%1").arg(round)));
        const Moments warm = runChild(warmRoot);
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
    const double minimalMs = test::benchmarkMedian(minimal);
    const double paintMs = test::benchmarkMedian(firstPaint);
    const double coldMs = test::benchmarkMedian(coldPage);
    const double warmMs = test::benchmarkMedian(warmPage);
    std::cout << "minimal program, start to first paint: " << minimalMs << " ms\n"
              << "corvida, start to first paint: " << paintMs << " ms, to the welcome page: " << coldMs
              << " ms cold, " << warmMs << " ms warm\n";
    test::reportBenchmarkRatio("startup_first_paint", test::benchmarkMedianRatio(firstPaint, minimal), kFirstPaintGoal);
    test::reportBenchmarkRatio("startup_welcome_page_cold", test::benchmarkMedianRatio(coldPage, minimal), kPageGoal);
    test::reportBenchmarkRatio("startup_welcome_page_warm", test::benchmarkMedianRatio(warmPage, minimal), kPageGoal);
}

} // namespace
