// The marketplace page installs a 2,000-point course bundle of about 20 MB
// from the in-process server while a 10 ms probe timer watches the event
// loop: the longest stall stays under 250 ms, and the whole install takes at
// most 5x the download of the same bundle alone through the same client
// (warmed up, the median of three).

#include "services/enrollment_sync_fixture.h"
#include "ui/marketplace_test_support.h"

#include "services/client/marketplace_api_service.h"
#include "services/device/secure_storage_service.h"
#include "state/app_services.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <iostream>
#include <vector>

namespace corvida::test {
namespace {

constexpr int kPoints = 2000;
constexpr int kLectureBytes = 19 * 1024;
constexpr double kStallBudgetMs = 250.0;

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
    const qint64 course = addCourse(QStringLiteral("Large course"));
    enroll(course, student);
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
    const qint64 version = uploadBundle(course, bundle.toStdString());
    open(QStringLiteral("sam"));

    // The download alone, through the same client: once to warm up, then the
    // median of three.
    const QString alone = testRoot() + QStringLiteral("/alone.zip");
    const MarketplaceApiService api(h.services()->secureStorage);
    QElapsedTimer timer;
    std::vector<double> downloads;
    for (int i = 0; i < 4; ++i) {
        timer.start();
        run(api.downloadBundleToFile(version, alone));
        downloads.push_back(double(timer.nsecsElapsed()) / 1e6);
        QFile::remove(alone);
    }
    downloads.erase(downloads.begin());
    std::sort(downloads.begin(), downloads.end());
    const double downloadMs = downloads[1];

    StallProbe probe;
    timer.restart();
    ASSERT_TRUE(h.click(QStringLiteral("course_action_%1").arg(course)));
    ASSERT_TRUE(waitUntil(
        [&] {
            QPushButton *action = button("course_action_", course);
            return message().has_value() && action && action->isEnabled();
        },
        600000));
    const double totalMs = double(timer.nsecsElapsed()) / 1e6;
    ASSERT_EQ(message(), QStringLiteral("Course downloaded."));

    std::cout << kPoints << " points, " << bundle.size() / 1024 << " KiB: install " << totalMs << " ms, download alone "
              << downloadMs << " ms; longest event-loop stall " << probe.longestMs() << " ms\n";
    reportBenchmarkRatio("course_download_install_vs_download", totalMs / downloadMs, 5.0);
    reportBenchmarkRatio("course_download_install_stall", probe.longestMs() / kStallBudgetMs, 1.0);
}

} // namespace
} // namespace corvida::test
