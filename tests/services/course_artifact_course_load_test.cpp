/*
 * Runs course loads and reloads with an artifact rebuild step plugged in, then compares what the
 * database holds with what the artifact cache holds. The course service gets the step from the
 * artifact service at construction; a load stores the outline first and then awaits the step with
 * the version id and the folder path. Reload cases follow one order: load a folder, edit its
 * files, preview the folder against the version id, apply the preview. The cases pin what remains
 * when the services vanish midway, when the rebuild fails after the database was written, and when
 * a text is over the read limit.
 */
#include "services/course/course_artifact_service.h"

#include "artifact_test_support.h"
#include "course_fixture.h"

#include "common/async.h"
#include "common/file_io.h"
#include "services/device/backup_service.h"
#include "services/course/course_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;
using namespace corvida::test::artifacts;

namespace {

// Adds an artifact service to the database fixture and wires its rebuild step into the course
// service, so the cases can read the cache that a load leaves behind.
class CourseLoadWithArtifacts : public CourseServiceFixture {
protected:
    CourseArtifactService artifacts;
    // Members are initialised in declaration order, so artifacts has to stay above loader: this
    // initialiser already calls it.
    CourseService loader{*db, artifacts.courseLoadRebuildStep()};

    // Runs the read to its end and hands back the optional as it is. An empty one compares unequal
    // to any text, so a missing entry fails the EXPECT_EQ of the caller without a separate check.
    std::optional<QString> storedText(qint64 versionId, const QString &path)
    {
        return run(artifacts.readStoredTextEntry({path}, versionId));
    }
};

// A rebuild step held back until the test opens the gate.
QCoro::Task<void> gatedStep(SharedResult<void> gate, CourseService::RebuildCourseArtifacts step, qint64 courseVersionId,
                            QString folderPath)
{
    // The parameters are taken by value, so the coroutine frame owns its own gate, step and path
    // while it is suspended here. References would dangle as soon as the loader, and with it the
    // lambda that made this call, is destroyed.
    co_await gate;
    QCoro::Task<void> rebuilding = step(courseVersionId, std::move(folderPath));
    co_await std::move(rebuilding);
}

} // namespace

// Uses no fixture because the case must destroy the database and both services itself while a load
// is still in flight.
TEST(CourseLoadLifetimes, ServicesAndDatabaseGoneDuringTheRebuildEndTheLoadAsClosed)
{
    // The restoring round has to run first: the ids 1 and 2 expected at the end rest on it leaving
    // its version in the database that the next round opens.
    for (const bool destroyDatabase : {false, true}) {
        SCOPED_TRACE(destroyDatabase ? "database destroyed" : "database restored");
        std::unique_ptr<AppDatabase> db = AppDatabase::open();
        auto artifacts = std::make_unique<CourseArtifactService>();
        SharedResult<void> gate;
        // The lambda keeps copies of the gate and the step. Copies of the gate share one state,
        // which is why finishing the local gate further down releases the suspended step.
        auto loader = std::make_unique<CourseService>(
            *db, [gate, step = artifacts->courseLoadRebuildStep()](qint64 courseVersionId, QString folderPath) {
                return gatedStep(gate, step, courseVersionId, std::move(folderPath));
            });
        const QString folder = makeCourse(destroyDatabase ? "Algebra" : "Geometry", "1 Lines\n2 Angles", {"1", "2"});
        // QCoro tasks start on the call and not on the await, so the load is under way before
        // run() is reached.
        QCoro::Task<CourseLoadResult> loading = loader->loadCourseFromFolder(std::nullopt, std::nullopt, folder, 1);

        // The load now waits for its rebuild; everything it started from goes.
        loader.reset();
        artifacts.reset();
        if (destroyDatabase) {
            db.reset();
        } else {
            // Restoring a backup of the very same data must end the load as well. The db pointer
            // stays valid here, so a load that only checked for a destroyed database would miss
            // this.
            const QString backup = testRoot() + QStringLiteral("/backup.db");
            BackupService(*db).exportTo(backup);
            BackupService(*db).restoreFrom(backup);
        }
        // The step runs first and fills the cache; the error comes from the load when it goes back
        // to its database afterwards.
        gate.setFinished();
        EXPECT_EQ(bundles::errorOf([&] { run(std::move(loading)); }), QStringLiteral("The database is closed."));
        // The step outlived its service: the cache was built (the second
        // round's database is the first one's backup, holding version 1).
        EXPECT_TRUE(run(CourseArtifactService().hasStoredContentBundle(destroyDatabase ? 2 : 1)));
    }
}

TEST_F(CourseLoadWithArtifacts, ApplyWithTheRebuildOnRefreshesTheCacheAfterTheDatabase)
{
    const QString folder = makeCourse("Geometry", "1 Lines\n1.1 Rays\n2 Angles", {"1", "1.1", "2"});
    const CourseLoadResult loaded = run(loader.loadCourseFromFolder(std::nullopt, std::nullopt, folder, kTeacher));
    ASSERT_TRUE(loaded.ok) << loaded.message.toStdString();
    const qint64 version = loaded.courseVersion->id;

    const std::optional<CourseArtifactManifest> manifest = run(artifacts.readCourseArtifacts(version));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->courseVersionId, version);
    EXPECT_EQ(manifest->folderPath, folder);
    // Three outline nodes give two chapters because 1.1 belongs to chapter 1, so index 1 is
    // chapter "2". The size is asserted since the next line indexes into the list.
    ASSERT_EQ(manifest->chapters.size(), 2);
    EXPECT_EQ(manifest->chapters[1].chapterKey, "2");
    EXPECT_EQ(storedText(version, "1.1_lecture.txt"), "Lecture 1.1");
    // Puts an upload zip in place; without it the check that the reload drops the zip would pass
    // for the wrong reason.
    run(artifacts.prepareUploadBundle(QStringLiteral("Geometry"), version, Json::object()));

    // A reload with the rebuild on: the database and the cache both follow
    // the folder, and the prepared upload bundle is dropped.
    writeFile(folder + "/contents.txt", "1 Lines\n2 Angles\n3 Circles");
    writeFile(folder + "/3_lecture.txt", "circles");
    writeFile(folder + "/2_lecture.txt", "angles, revised");
    const CourseLoadPreview preview = loader.previewCourseLoad(version, folder);
    ASSERT_TRUE(preview.ok) << preview.message.toStdString();
    ASSERT_TRUE(run(loader.applyCourseLoad(CourseReloadMode::override, preview, kTeacher)).ok);
    // Node 1.1 is gone although its lecture file still lies in the folder: the outline alone
    // decides which nodes exist.
    EXPECT_EQ(nodeKeys(version), QStringList({"1", "2", "3"}));
    EXPECT_EQ(storedText(version, "2_lecture.txt"), "angles, revised");
    EXPECT_EQ(run(artifacts.readCourseArtifacts(version))->chapters.size(), 3);
    EXPECT_FALSE(QFileInfo::exists(courseDirectory(version) + "/sync_upload_bundle.zip"));

    // With the rebuild off the cache keeps what it had.
    writeFile(folder + "/2_lecture.txt", "angles, third take");
    // The last argument switches the rebuild off. The applies that leave it out do rebuild, so it
    // is on by default.
    ASSERT_TRUE(run(loader.applyCourseLoad(CourseReloadMode::fresh, loader.previewCourseLoad(version, folder), kTeacher,
                                           false))
                    .ok);
    EXPECT_EQ(storedText(version, "2_lecture.txt"), "angles, revised");
}

TEST_F(CourseLoadWithArtifacts, FailedRebuildReachesTheCallerAfterTheDatabaseWasUpdated)
{
    const QString folder = makeCourse("Geometry", "1 Lines\n2 Angles", {"1", "2"});
    const CourseLoadResult loaded = run(loader.loadCourseFromFolder(std::nullopt, std::nullopt, folder, kTeacher));
    ASSERT_TRUE(loaded.ok) << loaded.message.toStdString();
    const qint64 version = loaded.courseVersion->id;

    // A lecture vanishes between the preview and the rebuild: the outline is
    // stored, the cache is gone rather than stale.
    writeFile(folder + "/contents.txt", "1 Lines\n2 Angles\n3 Circles");
    writeFile(folder + "/3_lecture.txt", "circles");
    const CourseLoadPreview preview = loader.previewCourseLoad(version, folder);
    ASSERT_TRUE(preview.ok) << preview.message.toStdString();
    ASSERT_TRUE(QFile::remove(folder + "/3_lecture.txt"));
    // The failure arrives as an exception from the awaited apply, not as a result with ok set to
    // false, and the outline stored before it is not rolled back.
    EXPECT_EQ(bundles::errorOf([&] { run(loader.applyCourseLoad(CourseReloadMode::override, preview, kTeacher)); }),
              "Missing file: " + folder + "/3_lecture.txt");
    EXPECT_EQ(nodeKeys(version), QStringList({"1", "2", "3"}));
    EXPECT_FALSE(run(artifacts.readCourseArtifacts(version)));
    EXPECT_FALSE(run(artifacts.hasStoredContentBundle(version)));
}

TEST_F(CourseLoadWithArtifacts, ACourseTextOverTheReadLimitIsRefusedAtLoadAndReloadBeforeAnythingIsStored)
{
    const QString outline = QStringLiteral("1 Lines\n2 Angles");
    // ASSERT macros need a function returning void, so this lambda uses EXPECT and returns 0 on
    // failure; the ASSERT_GT after it then stops the test.
    const qint64 loadedVersion = [&] {
        const QString folder = makeCourse("Loaded", outline, {"1", "2"});
        const CourseLoadResult loaded = run(loader.loadCourseFromFolder(std::nullopt, std::nullopt, folder, kTeacher));
        EXPECT_TRUE(loaded.ok) << loaded.message.toStdString();
        return loaded.courseVersion ? loaded.courseVersion->id : 0;
    }();
    ASSERT_GT(loadedVersion, 0);
    const std::optional<CourseArtifactManifest> manifestBefore = run(artifacts.readCourseArtifacts(loadedVersion));
    ASSERT_TRUE(manifestBefore);

    // Every text a course's bundle carries, each read whole wherever the course goes.
    const QStringList texts = {"1_lecture.txt", "2_easy.txt", "1/hard/questions.txt", "prompts/tutor/opening.txt"};
    for (const QString &text : texts) {
        SCOPED_TRACE(text.toStdString());
        // Each text gets a folder of its own, for example "Oversized/1-hard-questions.txt". The
        // QString copy is needed because replace() edits in place and text is const.
        const QString folder = makeCourse("Oversized/" + QString(text).replace(u'/', u'-'), outline, {"1", "2"});
        writeFile(folder + u'/' + text, "a course text");
        // One byte over the limit, without writing 16 MiB.
        QFile oversized(folder + u'/' + text);
        ASSERT_TRUE(oversized.resize(qint64(kMaxCourseTextBytes) + 1));
        const QString refusal = tooLargeMessage(folder + u'/' + text, kMaxCourseTextBytes + 1);
        // 16 MiB plus one byte is reported as 17 MiB, so the size is rounded up. Rounding down
        // would claim that 16 MiB exceeds 16 MiB.
        EXPECT_EQ(refusal, folder + u'/' + text + " is too large (17 MiB, at most 16 MiB).");

        const qint64 versions = count("course_versions");
        const CourseLoadResult fresh = run(loader.loadCourseFromFolder(std::nullopt, std::nullopt, folder, kTeacher));
        EXPECT_FALSE(fresh.ok);
        EXPECT_EQ(fresh.message, refusal);
        EXPECT_EQ(count("course_versions"), versions);

        const CourseLoadResult reload = run(loader.loadCourseFromFolder(std::nullopt, loadedVersion, folder, kTeacher));
        EXPECT_FALSE(reload.ok);
        EXPECT_EQ(reload.message, refusal);
        // The reload pointed the version at another folder, so an unchanged source path shows that
        // the row was left alone, and an unchanged build time shows the same for the cache.
        EXPECT_EQ(db->getCourseVersionById(loadedVersion)->sourcePath, manifestBefore->folderPath);
        EXPECT_EQ(run(artifacts.readCourseArtifacts(loadedVersion))->builtAt, manifestBefore->builtAt);
    }

    // A text at the limit loads.
    const QString atLimit = makeCourse("AtLimit", outline, {"1", "2"});
    QFile lecture(atLimit + "/2_lecture.txt");
    ASSERT_TRUE(lecture.resize(qint64(kMaxCourseTextBytes)));
    // The limit itself is allowed. Only the preview runs, so nothing is stored for this folder.
    const CourseLoadPreview preview = loader.previewCourseLoad(std::nullopt, atLimit);
    EXPECT_TRUE(preview.ok) << preview.message.toStdString();
}
