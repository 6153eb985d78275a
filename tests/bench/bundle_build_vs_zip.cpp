// A course bundle built from a folder of 2,000 lectures of about 2 KB
// (createBundleFromFolder: reading the outline, finding every file, packing
// at deflate level 6 and checking the result) against `zip -r -q` of the same
// folder at its default level 6. Medians of interleaved runs.
#include "course_folder_vs_zip_tools.h"

#include "services/course/course_bundle_service.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace corvida;

TEST(BundleBuildBenchmark, TwoThousandLecturesAgainstZip)
{
    const QString zip = QStandardPaths::findExecutable(QStringLiteral("zip"));
    if (zip.isEmpty()) {
        GTEST_SKIP() << "zip is not installed (scripts/install-deps.sh installs it)";
    }
    const QString folder = test::testRoot() + QStringLiteral("/course");
    bench::writeCourseFolder(folder);
    const QString reference = test::testRoot() + QStringLiteral("/reference.zip");
    const CourseBundleService bundles;

    const QStringList zipArguments{QStringLiteral("-r"), QStringLiteral("-q"), reference, QStringLiteral(".")};
    // A first pass of each warms the page cache and the code.
    ASSERT_TRUE(bench::runTool(zip, zipArguments, folder));
    QFile::remove(reference);
    QFile::remove(test::run(bundles.createBundleFromFolder(folder)));

    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < bench::kRuns; ++i) {
        QString built;
        ours.push_back(bench::millisecondsOf([&] { built = test::run(bundles.createBundleFromFolder(folder)); }));
        ASSERT_TRUE(QFileInfo(built).isFile());
        QFile::remove(built);
        theirs.push_back(bench::millisecondsOf([&] { bench::runTool(zip, zipArguments, folder); }));
        ASSERT_TRUE(QFileInfo(reference).isFile());
        QFile::remove(reference);
    }
    const double oursMs = test::benchmarkMedian(ours);
    const double theirsMs = test::benchmarkMedian(theirs);
    std::cout << bench::kLectures << " lectures: createBundleFromFolder " << oursMs << " ms, zip -r -q " << theirsMs
              << " ms (medians of " << bench::kRuns << ")\n";
    test::reportBenchmarkRatio("bundle_build_vs_zip", oursMs / theirsMs, 1.3);
}
