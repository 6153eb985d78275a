// Every input that ever crashed a fuzz target or ran it out of time, replayed
// through the same target. Kept inputs live in regressions/<target>/; the
// large ones are generated here from a small recipe.
#include "fuzz_targets.h"

#include "common/zip_archive.h"
#include "services/course/course_bundle_service.h"
#include "support/test_env.h"
#include "support/hostile_inputs.h"
#include "support/raw_zip.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

void runTarget(const char *name, QByteArrayView input)
{
    for (const fuzz::Target &target : fuzz::kTargets) {
        if (qstrcmp(target.name, name) == 0) {
            target.run(input);
            return;
        }
    }
    ADD_FAILURE() << "no fuzz target " << name;
}

} // namespace

TEST(FuzzRegressions, KeptInputsRunCleanlyThroughTheirTargets)
{
    const QDir root(QStringLiteral(CORVIDA_FUZZ_REGRESSIONS_DIR));
    int replayed = 0;
    for (const fuzz::Target &target : fuzz::kTargets) {
        QDirIterator files(root.filePath(QString::fromLatin1(target.name)), QDir::Files);
        while (files.hasNext()) {
            const QString path = files.next();
            SCOPED_TRACE(path.toStdString());
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            target.run(file.readAll());
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0) << "the kept inputs were not found";
}

// The starting inputs of the bundle target are bundles the import takes, so
// fuzzing reaches extraction; they run cleanly through the target too.
TEST(FuzzRegressions, BundleSeedsImportAndRunCleanly)
{
    const QDir seeds(QStringLiteral(CORVIDA_FUZZ_SEEDS_DIR "/bundle_archive"));
    const QStringList files = seeds.entryList({QStringLiteral("*.zip")}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString &name : files) {
        SCOPED_TRACE(name.toStdString());
        const QString path = seeds.filePath(name);
        for (const BundleExtraction extraction : {BundleExtraction::Whole, BundleExtraction::Scaffold}) {
            const ImportedCourseBundle imported =
                test::run(CourseBundleService().importBundleFromFile(path, QStringLiteral("seed"), extraction));
            EXPECT_TRUE(QFileInfo(imported.folderPath + QStringLiteral("/contents.txt")).isFile() ||
                        QFileInfo(imported.folderPath + QStringLiteral("/context.txt")).isFile());
        }
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        runTarget("bundle_archive", file.readAll());
    }
}

TEST(FuzzRegressions, GeneratedHostileInputsRunCleanly)
{
    const QByteArray deep = test::nestedJsonText(40000);
    runTarget("contract_readers", deep);
    runTarget("contract_readers", R"({"mode":"REVIEW","active_review_question":)" + deep + "}");
    runTarget("canonical_json", deep);

    QList<test::RawZipEntry> extras;
    for (int i = 0; i < 16; ++i) {
        test::RawZipEntry entry = test::rawFile(QStringLiteral("e%1.txt").arg(i), "x");
        entry.centralExtra = QByteArray(0xFFFF, '\0');
        extras.append(entry);
    }
    runTarget("bundle_archive", test::buildRawZip(extras));

    // 16 MiB of newlines deflate to a few KiB.
    const QByteArray outline(16 * 1024 * 1024, '\n');
    test::RawZipEntry huge = test::rawFile(QStringLiteral("contents.txt"), QByteArray());
    huge.deflate = true;
    huge.payload = test::rawDeflate(outline);
    huge.declaredSize = outline.size();
    huge.crc = test::crc32Of(outline);
    runTarget("bundle_archive", test::buildRawZip({huge}));
}
