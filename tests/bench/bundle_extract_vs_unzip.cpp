// A course bundle of 2,000 lectures of about 2 KB unpacked by
// extractBundleFromFile (checking every name, writing every file, finding
// the course root) against `unzip -q` of the same file into a new folder.
// Medians of interleaved runs.
#include "course_folder_vs_zip_tools.h"

#include "services/course/course_bundle_service.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace corvida;

TEST(BundleExtractBenchmark, TwoThousandLecturesAgainstUnzip)
{
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    if (unzip.isEmpty()) {
        GTEST_SKIP() << "unzip is not installed (scripts/install-deps.sh installs it)";
    }
    const QString folder = test::testRoot() + QStringLiteral("/course");
    bench::writeCourseFolder(folder);
    const CourseBundleService bundles;
    const QString bundle = test::run(bundles.createBundleFromFolder(folder));
    const QString reference = test::testRoot() + QStringLiteral("/unzipped");

    const QStringList unzipArguments{QStringLiteral("-q"), bundle, QStringLiteral("-d"), reference};
    // A first pass of each warms the page cache and the code.
    ASSERT_TRUE(bench::runTool(unzip, unzipArguments));
    QDir(reference).removeRecursively();
    QDir(test::run(bundles.extractBundleFromFile(bundle, QStringLiteral("course")))).removeRecursively();

    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < bench::kRuns; ++i) {
        QString extracted;
        ours.push_back(bench::millisecondsOf([&] {
            extracted = test::run(bundles.extractBundleFromFile(bundle, QStringLiteral("course")));
        }));
        ASSERT_EQ(QDir(extracted).entryList(QDir::Files).size(), bench::kLectures + 1);
        QDir(extracted).removeRecursively();
        theirs.push_back(bench::millisecondsOf([&] { bench::runTool(unzip, unzipArguments); }));
        ASSERT_EQ(QDir(reference).entryList(QDir::Files).size(), bench::kLectures + 1);
        QDir(reference).removeRecursively();
    }
    const double oursMs = test::benchmarkMedian(ours);
    const double theirsMs = test::benchmarkMedian(theirs);
    std::cout << bench::kLectures << " lectures: extractBundleFromFile " << oursMs << " ms, unzip -q " << theirsMs
              << " ms (medians of " << bench::kRuns << ")\n";
    test::reportBenchmarkRatio("bundle_extract_vs_unzip", oursMs / theirsMs, 1.2);
}
