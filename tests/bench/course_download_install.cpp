// The marketplace page installs a 2,000-point course bundle of about 20 MB
// from the in-process server while a 10 ms probe timer watches the event
// loop: the longest stall stays under 250 ms, and the whole install takes at
// most 1.5x the download of the same bundle through the same client plus
// `unzip -q` of it into a fresh folder. An install ends when its work has
// ended, in the foreground and in the background (the worker pool and the
// detached tasks it set going are idle). Three rounds after one untimed
// download, each timing the baseline and then an install; the median of
// the rounds' ratios judges.

#include "course_folder_vs_zip_tools.h"
#include "services/enrollment_sync_fixture.h"
#include "ui/marketplace_test_support.h"

#include "common/async.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/secure_storage_service.h"
#include "state/app_services.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <iostream>
#include <vector>

namespace corvida::test {
namespace {

constexpr int kPoints = 2000;
constexpr int kLectureBytes = 19 * 1024;
constexpr double kStallBudgetMs = 250.0;
constexpr int kRounds = 3;

// No work of the app is running: nothing on the worker pool and no detached
// task (a refresh scheduled by a write) still pending.
bool backgroundIdle()
{
    return QThreadPool::globalInstance()->activeThreadCount() == 0 && detachedTasksRunning() == 0;
}

// The longest gap between ticks of a 10 ms timer, less the interval.
class StallProbe {
public:
    StallProbe()
    {
        m_timer.setInterval(10);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const double gap = double(m_clock.nsecsElapsed()) / 1e6;
            m_longest = std::max(m_longest, gap - 10.0);
            m_clock.restart();
        });
        m_clock.start();
        m_timer.start();
    }

    double longestMs() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_longest = 0;
};

using CourseDownloadInstallBenchmark = MarketplacePageFixture;

TEST_F(CourseDownloadInstallBenchmark, APageInstallOfALargeBundleKeepsTheEventLoopResponsive)
{
    QString outline;
    QStringList ids;
    // Twenty chapters of a hundred points.
    for (int chapter = 1; chapter <= kPoints / 100; ++chapter) {
        outline += QStringLiteral("%1 Chapter %1\n").arg(chapter);
        ids << QString::number(chapter);
        for (int point = 1; point <= 100; ++point) {
            const QString id = QStringLiteral("%1.%2").arg(chapter).arg(point);
            outline += QStringLiteral("%1 Point %1\n").arg(id);
            ids << id;
        }
    }
    const QByteArray bundle = buildCourseBundle(QStringLiteral("large"), outline, ids, std::nullopt, kLectureBytes);
    // One course a round, each with the same bundle.
    std::vector<qint64> courses;
    qint64 version = 0;
    for (int round = 0; round < kRounds; ++round) {
        courses.push_back(addCourse(QStringLiteral("Large course %1").arg(round + 1)));
        enroll(courses.back(), student);
        version = uploadBundle(courses.back(), bundle.toStdString());
    }
    open(QStringLiteral("sam"));

    const QString alone = testRoot() + QStringLiteral("/alone.zip");
    const MarketplaceApiService api(h.services()->secureStorage);
    QElapsedTimer timer;
    run(api.downloadBundleToFile(version, alone)); // warms up
    QFile::remove(alone);

    std::vector<double> downloads, unzips, installs;
    double longestStallMs = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The baseline: the download, then the same bundle unpacked by unzip
        // into a fresh folder.
        const QString folder = testRoot() + QStringLiteral("/unzipped%1").arg(round);
        timer.start();
        run(api.downloadBundleToFile(version, alone));
        downloads.push_back(double(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        ASSERT_TRUE(bench::runTool(QStringLiteral("unzip"), {QStringLiteral("-q"), alone, QStringLiteral("-d"), folder}));
        unzips.push_back(double(timer.nsecsElapsed()) / 1e6);
        QFile::remove(alone);
        QDir(folder).removeRecursively();

        const qint64 course = courses[std::size_t(round)];
        AppDatabase &database = *h.services()->database;
        ASSERT_TRUE(waitUntil(backgroundIdle, 60000));
        StallProbe probe;
        timer.restart();
        ASSERT_TRUE(h.click(QStringLiteral("course_action_%1").arg(course)));
        ASSERT_TRUE(waitUntil(
            [&] {
                QPushButton *action = button("course_action_", course);
                return database.getCourseVersionIdForRemoteCourse(course).has_value() && action &&
                       action->isEnabled() && backgroundIdle();
            },
            600000));
        installs.push_back(double(timer.nsecsElapsed()) / 1e6);
        longestStallMs = std::max(longestStallMs, probe.longestMs());
        ASSERT_EQ(message(), QStringLiteral("Course downloaded."));
    }
    const double downloadMs = benchmarkMedian(downloads);
    const double unzipMs = benchmarkMedian(unzips);
    std::vector<double> baselines;
    for (int round = 0; round < kRounds; ++round) {
        baselines.push_back(downloads[std::size_t(round)] + unzips[std::size_t(round)]);
    }
    const double baselineMs = benchmarkMedian(baselines);
    const double installMs = benchmarkMedian(installs);

    std::cout << kPoints << " points, " << bundle.size() / 1024 << " KiB, medians of " << kRounds << ": install "
              << installMs << " ms; download " << downloadMs << " ms plus unzip " << unzipMs << " ms (together "
              << baselineMs << " ms); longest event-loop stall " << longestStallMs << " ms\n";
    reportBenchmarkRatio("course_download_install_vs_download_unzip", benchmarkMedianRatio(installs, baselines), 1.5);
    reportBenchmarkRatio("course_download_install_stall", longestStallMs / kStallBudgetMs, 1.0);
}

} // namespace
} // namespace corvida::test
