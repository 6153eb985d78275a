// A student enrolled in 20 courses with bundles of about 1 MB each: a force
// pull from the in-process server should bring all of them in within 10 s,
// and a timer run that finds the server's digest equal to the stored one
// should take under 20 ms.

#include "services/enrollment_sync_fixture.h"

#include <QElapsedTimer>

#include <algorithm>
#include <iostream>

namespace corvida::test {
namespace {

constexpr int kCourses = 20;
constexpr double kForcePullBudgetMs = 10000.0;
constexpr double kEqualDigestBudgetMs = 20.0;

class EnrollmentSyncBenchmark : public EnrollmentSyncFixture {};

TEST_F(EnrollmentSyncBenchmark, TwentyCoursesForcePulledAndAnEqualDigestRun)
{
    qint64 totalBytes = 0;
    for (int i = 0; i < kCourses; ++i) {
        const qint64 course = addServerCourse(QStringLiteral("Course%1").arg(i));
        const QByteArray bundle =
            buildCourseBundle(QStringLiteral("bench%1").arg(i), QStringLiteral("1 Numbers\n2 Fractions"),
                              {QStringLiteral("1"), QStringLiteral("2")}, std::nullopt, 1024 * 1024);
        totalBytes += upload(course, bundle).size;
    }

    QElapsedTimer timer;
    timer.start();
    const SyncRunStats stats = run(service.forcePullFromServer(studentUser()));
    const double pullMs = double(timer.nsecsElapsed()) / 1e6;
    ASSERT_EQ(stats.downloadedCount(), kCourses);
    ASSERT_EQ(stats.downloadedBytes(), totalBytes);

    // Steady state: the timer run asks for the digest and finds it equal.
    double equalMs = 0;
    for (int round = 0; round < 5; ++round) {
        now = now.addSecs(60);
        timer.restart();
        const SyncRunStats idle = run(service.syncIfReady(studentUser()));
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        ASSERT_TRUE(idle.isZero());
        equalMs = std::max(equalMs, ms);
    }
    ASSERT_EQ(requests(QStringLiteral("/api/artifacts/sync/state1")), 0);

    std::cout << kCourses << " courses, " << totalBytes / 1024 << " KiB: force pull " << pullMs
              << " ms; equal-digest run " << equalMs << " ms\n";
    reportBenchmarkRatio("enrollment_sync",
                         std::max(pullMs / kForcePullBudgetMs, equalMs / kEqualDigestBudgetMs), 1.0);
}

} // namespace
} // namespace corvida::test
