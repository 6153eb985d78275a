// Test entry point: one Qt application object for the whole run, a fresh
// home for every test, UTC as the local zone.
#include "support/test_env.h"

#include "common/async.h"
#include "common/process_threads.h"
#include "platform/process_heap.h"
#include "platform/standard_folders.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <memory>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace corvida::test {

namespace {

std::unique_ptr<QTemporaryDir> g_root;
std::vector<std::string> g_benchmarkVerdicts;
std::vector<std::string> g_missedBenchmarks;

void setEnv(const char *name, const QString &value)
{
    qputenv(name, value.toUtf8());
}

class FreshHomePerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        g_root = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvida-test-XXXXXX"));
        const QString root = g_root->path();
        for (const char *sub : {"home", "home/.config", "home/.local/share", "home/.cache", "home/.local/state",
                                "Documents", "data", "tmp"}) {
            QDir(root).mkpath(QString::fromLatin1(sub));
        }
        setEnv("HOME", root + QStringLiteral("/home"));
        setEnv("XDG_CONFIG_HOME", root + QStringLiteral("/home/.config"));
        setEnv("XDG_DATA_HOME", root + QStringLiteral("/home/.local/share"));
        setEnv("XDG_CACHE_HOME", root + QStringLiteral("/home/.cache"));
        setEnv("XDG_STATE_HOME", root + QStringLiteral("/home/.local/state"));
        qunsetenv("OPENAI_BASE_URL");
        qunsetenv("OPENAI_MODEL");
        StandardFolders::setOverrideRoot(root);
        m_runningAtStart = detachedTasksRunning();
    }

    void OnTestEnd(const ::testing::TestInfo &) override
    {
        // The fixture is gone by now: a coroutine of the test still
        // suspended would resume into freed memory at the next turn of the
        // event loop, here or in a later test. So it is the test's failure,
        // and the loop is not turned for it.
        // (Counted against the start, so that one test's leftovers fail
        // that test, not every test after it.)
        const int left = detachedTasksRunning() - m_runningAtStart;
        if (left > 0) {
            ADD_FAILURE() << left
                          << " coroutine(s) started with runDetached still running after the test ended: "
                             "wait for their answers, or drain or cancel them in TearDown";
        } else {
            // Let queued work of the finished test run before its folder goes away.
            QCoreApplication::processEvents();
        }
        StandardFolders::setOverrideRoot(QString());
        g_root.reset();
    }

    int m_runningAtStart = 0;
};

} // namespace

QString testRoot()
{
    return g_root ? g_root->path() : QString();
}

double benchmarkMedian(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double benchmarkMedianRatio(const std::vector<double> &measured, const std::vector<double> &baseline)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(measured.size(), baseline.size()); ++i) {
        ratios.push_back(measured[i] / baseline[i]);
    }
    return ratios.empty() ? std::numeric_limits<double>::quiet_NaN() : benchmarkMedian(std::move(ratios));
}

void reportBenchmarkRatio(const char *name, double ratio, double goal)
{
    std::ostringstream line;
    line << name << ": ratio " << std::fixed << std::setprecision(2) << ratio << " (goal " << goal << ")";
    g_benchmarkVerdicts.push_back(line.str());
    // A ratio is a cost against its baseline: above the goal is a miss.
    if (!(ratio <= goal)) {
        g_missedBenchmarks.push_back(name);
    }
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

bool drainDetachedTasks(int timeoutMs)
{
    return waitUntil([] { return detachedTasksRunning() == 0; }, timeoutMs);
}

} // namespace corvida::test

int main(int argc, char **argv)
{
    // The code under test runs with the heap settings of the processes it
    // ships in.
    corvida::keepFreedHeapMemory();
    // Test discovery runs the binary without the test environment, so the
    // defaults are set here rather than by ctest.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("TZ", "UTC");
    tzset();

    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Corvida"));
        QApplication::setOrganizationName(QStringLiteral("Corvida"));

        ::testing::InitGoogleTest(&argc, argv);
        ::testing::UnitTest::GetInstance()->listeners().Append(new corvida::test::FreshHomePerTest);
        result = RUN_ALL_TESTS();
        // As the application's main: what the last tests' services handed
        // to deleteLater() is deleted while the application object exists.
        corvida::deleteObjectsLeftForLater();
        for (const std::string &verdict : corvida::test::g_benchmarkVerdicts) {
            std::cout << verdict << std::endl;
        }
        for (const std::string &missed : corvida::test::g_missedBenchmarks) {
            std::cout << "missed goal: " << missed << std::endl;
        }
    }
    // As the application's main: no thread is left when the exit handlers run.
    corvida::finishProcessThreads();
    return corvida::test::g_missedBenchmarks.empty() ? result : 1;
}
