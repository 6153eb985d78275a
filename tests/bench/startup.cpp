// Start-up: from starting the process to its first paint (the start-up
// screen) and to the welcome page drawn by the app widget, against a
// separate minimal Qt Widgets program (bench_minimal_window, built with the
// same flags) started the same way in the same run. The first paint must
// come within 1.5 times the minimal program's, the welcome page within
// twice, both on a fresh data folder (cold: the database is created) and
// on one a previous start left (warm).
//
// Both programs run on a private desktop the benchmark starts: a virtual X
// server, a session bus and an unlocked keyring on it. Each moment counts
// when its paint has reached the X server (programs/paint_report.h).
//
// The measured program is bench_startup_child: the application's own
// libraries and start in an executable of its own (no test framework or
// test server linked), its data below CORVIDA_STARTUP_ROOT, its sealing key
// in the keyring. It prints a line as each moment is reached.
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <iostream>
#include <memory>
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

// A desktop of the benchmark's own: Xvfb on a display it picks, a session
// bus, and gnome-keyring's secret service on that bus with an unlocked login
// keyring below the test's home, as a signed-in user's desktop has them.
class PrivateDesktop {
public:
    PrivateDesktop()
    {
        const QString runtime = QDir(test::testRoot()).filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

        // Each prints what the others need on its first line of output.
        const QString display = startAndReadLine(
            QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                     QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                     QStringLiteral("tcp")});
        if (display.isEmpty()) {
            return;
        }
        m_environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + display);
        const QString bus = startAndReadLine(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (bus.isEmpty()) {
            return;
        }
        m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        QProcess &keyring = start(QStringLiteral("gnome-keyring-daemon"),
                                  {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                                   QStringLiteral("--components=secrets")});
        keyring.write("\n"); // the login keyring's (empty) password
        keyring.waitForBytesWritten(5000);
        keyring.closeWriteChannel();
        const QDBusConnection connection =
            QDBusConnection::connectToBus(bus, QStringLiteral("startup_benchmark_desktop"));
        QDeadlineTimer deadline(10000);
        while (!connection.isConnected()
               || !connection.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value()) {
            if (deadline.hasExpired() || keyring.state() == QProcess::NotRunning) {
                m_failure = QStringLiteral("the keyring did not come up on the session bus");
                break;
            }
            QThread::msleep(20);
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("startup_benchmark_desktop"));
    }

    ~PrivateDesktop()
    {
        for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000)) {
                (*it)->kill();
                (*it)->waitForFinished(5000);
            }
        }
    }

    PrivateDesktop(const PrivateDesktop &) = delete;
    PrivateDesktop &operator=(const PrivateDesktop &) = delete;

    QString failure() const { return m_failure; }
    QProcessEnvironment environment() const { return m_environment; }

private:
    QProcess &start(const QString &program, const QStringList &arguments)
    {
        auto &process = *m_processes.emplace_back(std::make_unique<QProcess>());
        process.setProcessEnvironment(m_environment);
        // Nothing reads what they tell on their standard error while they
        // run, so it must not fill a pipe; the failures say what they can.
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(program, arguments);
        return process;
    }

    // Starts `program` and returns the first line it prints, or nothing (and
    // the failure) when it prints none within ten seconds.
    QString startAndReadLine(const QString &program, const QStringList &arguments)
    {
        QProcess &process = start(program, arguments);
        QDeadlineTimer deadline(10000);
        while (!process.canReadLine() && process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            process.waitForReadyRead(100);
        }
        const QString line = QString::fromLocal8Bit(process.readLine()).trimmed();
        if (line.isEmpty()) {
            m_failure = program + QStringLiteral(" did not start: ") + process.errorString();
        }
        return line;
    }

    std::vector<std::unique_ptr<QProcess>> m_processes;
    QProcessEnvironment m_environment;
    QString m_failure;
};

// Starts the minimal program (no `dataRoot`) or the app over `dataRoot`.
Moments runChild(const PrivateDesktop &desktop, const QString &dataRoot = {})
{
    QProcess child;
    QProcessEnvironment environment = desktop.environment();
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
    const PrivateDesktop desktop;
    ASSERT_TRUE(desktop.failure().isEmpty()) << desktop.failure().toStdString();
    const QString warmRoot = QDir(test::testRoot()).filePath(QStringLiteral("warm"));
    runChild(desktop); // warms the file cache
    runChild(desktop, warmRoot); // and leaves the warm starts their data and the keyring its key
    std::vector<double> minimal;
    std::vector<double> firstPaint;
    std::vector<double> coldPage;
    std::vector<double> warmPage;
    for (int round = 0; round < kRounds; ++round) {
        const Moments reference = runChild(desktop);
        const Moments cold = runChild(desktop, QDir(test::testRoot()).filePath(QStringLiteral("cold%1").arg(round)));
        const Moments warm = runChild(desktop, warmRoot);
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
