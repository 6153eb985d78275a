// The student's pass of the enrollment sync against the in-process server:
// imports, keeps, reloads and removals of enrolled courses, the bundle
// downloads and their checks, and the repair of stale duplicates.

#include "enrollment_sync_fixture.h"
#include "prompt_metadata_test_support.h"

#include "common/artifact_state.h"
#include "common/errors.h"
#include "support/fake_llm_provider.h"
#include "services/sync/enrollment_sync_service_p.h"

namespace corvida::test {
namespace {

using prompt_metadata::kValidLearn;

// The tests tell a kept course from a fetched one by two signs together: its local id stays the
// same and the request counters do not rise. The helpers write rows straight into the local
// database, so a test can set up a device state that no sync run would have left behind.
class StudentCourseSync : public EnrollmentSyncFixture {
protected:
    // These are running totals for the test, so a check after a second pass still includes the
    // requests of the first. The path here is a prefix of the batch path below; the tests rely on
    // the two being counted apart.
    int downloads() const { return requests(QStringLiteral("/api/artifacts/download")); }
    int batches() const { return requests(QStringLiteral("/api/artifacts/download-batch")); }

    qint64 localTeacher(const QString &name = QStringLiteral("tina"))
    {
        return db->users().insert({.username = name, .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher")});
    }

    // The course is assigned to the fixture's student but gets no remote link. A test that needs
    // the sync to see it as the server's course must add the link itself with
    // upsertCourseRemoteLink.
    qint64 localCourse(qint64 owner, const QString &subject, const std::optional<QString> &sourcePath = std::nullopt)
    {
        const qint64 id = db->createCourseVersion({.teacherId = owner, .subject = subject, .sourcePath = sourcePath});
        db->assignStudent({.studentId = student, .courseVersionId = id});
        return id;
    }

    void addProgress(qint64 courseVersionId, const QString &kpKey, qint64 hardPassed)
    {
        db->progressEntries().insert(
            {.studentId = student, .courseVersionId = courseVersionId, .kpKey = kpKey, .hardPassedCount = hardPassed});
    }

    std::vector<ProgressEntry> progressOf(qint64 courseVersionId)
    {
        return db->getProgressForCourse({.studentId = student, .courseVersionId = courseVersionId});
    }

    // Without an argument the engine talks to the fixture's own server; a test passes another
    // service to script the answers. The clock lambda captures the fixture and reads now when it
    // is called, so a later change of now is seen, and the engine must not outlive the fixture.
    EnrollmentSyncEngine engine(std::shared_ptr<ArtifactSyncApiService> api = {})
    {
        return EnrollmentSyncEngine(api ? api : artifactApi, artifacts, courses, db, marketplace, prompts,
                                    storage.service, [this] { return now; });
    }
};

TEST_F(StudentCourseSync, AFirstRunImportsTheEnrolledCourseAndRecordsItsInstalledBundle)
{
    enroll(t.course);
    // The bundle carries a prompt rule with course scope, so that the end of the test can show
    // that the import also applies what travels in the metadata and not just the course nodes.
    const Json metadata{{"schema", "corvida_prompt_bundle_v1"},
                        {"prompt_templates",
                         Json::array({Json{{"prompt_name", "learn"}, {"content", toStd(kValidLearn)}, {"scope", "course"}}})}};
    const Uploaded bundle = uploadCourse(t.course, QStringLiteral("1 Numbers\n2 Fractions"),
                                         {QStringLiteral("1"), QStringLiteral("2")}, metadata);

    const SyncRunStats stats = run(service.syncIfReady(studentUser()));

    EXPECT_EQ(stats.downloadedCount(), 1);
    EXPECT_EQ(stats.downloadedBytes(), bundle.size);
    EXPECT_EQ(stats.uploadedCount(), 0);
    const std::optional<CourseVersion> course = linkedCourse(t.course);
    ASSERT_TRUE(course);
    EXPECT_EQ(course->subject, QStringLiteral("Algebra"));
    EXPECT_EQ(db->getCourseNodes(course->id).size(), 2u);
    const std::optional<User> teacher = db->getUserById(course->teacherId);
    ASSERT_TRUE(teacher);
    EXPECT_EQ(teacher->role, QStringLiteral("teacher"));
    EXPECT_EQ(teacher->username, QStringLiteral("ada"));
    EXPECT_EQ(teacher->remoteUserId, t.teacher.userId);
    EXPECT_EQ(db->getAssignmentsForCourse(course->id).size(), 1u);

    // The import leaves its mark in several places: the installed version, the item state, the
    // state1 row and the digest over the items. They have to name the same bundle, because later
    // passes judge the course by them.
    EXPECT_EQ(storage.service->readInstalledCourseBundleVersion(t.course, serverStudent()), bundle.bundleVersionId);
    ASSERT_TRUE(itemState(t.course));
    EXPECT_EQ(itemState(t.course)->contentHash, bundle.hash);
    const auto rows = state1Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].scopeKey, QStringLiteral("remote-course:%1").arg(t.course));
    // The value joins a fixed word, the course, the teacher's server id and the bundle hash.
    // Course 3 of teacher 2 with hash h would give "student_course|3|2|h", so a change of teacher
    // alters the value even when the bundle stays the same.
    EXPECT_EQ(rows[0].value, QStringLiteral("student_course|%1|%2|%3").arg(t.course).arg(t.teacher.userId).arg(bundle.hash));
    // The digest is built here from the one pair of artifact id and hash, then compared with the
    // stored value and with the server's own answer. If either side formed the id or the hash
    // differently, the two could not agree on an unchanged course.
    const QString digest = artifactState2Digest({{QStringLiteral("course_bundle:%1").arg(t.course), bundle.hash}});
    EXPECT_EQ(storedState2(), digest);
    EXPECT_EQ(run(artifactApi->getState2(QStringLiteral("course_bundle"))), digest);

    // The bundle is kept as the course's content and its prompt rules apply; the download is gone.
    EXPECT_EQ(run(artifacts->computeStoredContentBundleByteHash(course->id)), bundle.hash);
    // The rule is looked up by local keys: the teacher's local id and the course's source path. A
    // rule filed under the server's ids would not be found here.
    PromptSlot slot;
    slot.teacherId = course->teacherId;
    slot.scope.courseKey = course->sourcePath;
    slot.promptName = QStringLiteral("learn");
    const auto learn = db->getActivePromptTemplate(slot);
    ASSERT_TRUE(learn);
    EXPECT_EQ(learn->content, kValidLearn);
    EXPECT_TRUE(temporaryBundles().isEmpty());
}

TEST_F(StudentCourseSync, ANewDeviceCountsEveryItemAsChangedAndAnUnchangedHashIsReStampedWithoutDownload)
{
    enroll(t.course);
    uploadCourse(t.course);
    run(service.syncIfReady(studentUser()));
    const qint64 courseId = linkedCourse(t.course)->id;
    ASSERT_EQ(downloads(), 1);

    // The stored comparison state is gone, as on a device that never synced.
    db->syncMetadataEntries().deleteAll();
    storage.service->writeLocalSyncState2(QStringLiteral("enrollment_sync_student"), serverStudent(), QString());
    // The clock moves on so that the new lastSyncedAt can be told from the one of the first run;
    // with the same time the test could not see the re-stamp.
    now = now.addSecs(3600);
    EXPECT_TRUE(run(service.syncIfReady(studentUser())).isZero());

    // Still the one download of the first pass. The unchanged course id shows as well that the
    // course was not replaced by a fresh import.
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(linkedCourse(t.course)->id, courseId);
    EXPECT_EQ(itemState(t.course)->lastSyncedAt, now);
    EXPECT_EQ(state1Rows().size(), 1u);
}

TEST_F(StudentCourseSync, ANewBundleOnTheServerReloadsTheLinkedCourseKeepingTheStudentsProgress)
{
    enroll(t.course);
    uploadCourse(t.course);
    run(service.syncIfReady(studentUser()));
    // The id is taken before the second upload because progress rows hang on it. A reload that
    // made a new course row would leave them behind under the old id.
    const qint64 courseId = linkedCourse(t.course)->id;
    addProgress(courseId, QStringLiteral("1"), 2);

    const Uploaded second = uploadCourse(t.course, QStringLiteral("1 Numbers\n2 Fractions\n3 Decimals"),
                                         {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")});
    now = now.addSecs(60);
    // The statistics belong to one run: this second pass reports 1, although two bundles have been
    // fetched by now.
    EXPECT_EQ(run(service.syncIfReady(studentUser())).downloadedCount(), 1);

    EXPECT_EQ(linkedCourse(t.course)->id, courseId);
    EXPECT_EQ(db->getCourseNodes(courseId).size(), 3u);
    EXPECT_EQ(progressOf(courseId).size(), 1u);
    EXPECT_EQ(itemState(t.course)->contentHash, second.hash);
    EXPECT_EQ(storage.service->readInstalledCourseBundleVersion(t.course, serverStudent()), second.bundleVersionId);
}

TEST_F(StudentCourseSync, AnUntrustedLinkedCourseIsImportedFreshAndTheOldVersionGoesOnceOrphaned)
{
    enroll(t.course);
    uploadCourse(t.course);
    // Linked, but nothing records what was installed and no bundle is stored.
    const qint64 old = localCourse(localTeacher(), QStringLiteral("Algebra"));
    db->upsertCourseRemoteLink({.courseVersionId = old, .remoteCourseId = t.course});
    addProgress(old, QStringLiteral("1"), 1);

    run(service.syncIfReady(studentUser()));

    const std::optional<CourseVersion> fresh = linkedCourse(t.course);
    ASSERT_TRUE(fresh);
    // A different id proves that the old row was not reused. The progress entry with its count of
    // 1 has to be carried over to the new id before the old version goes, or the student would
    // lose it.
    EXPECT_NE(fresh->id, old);
    EXPECT_FALSE(db->getCourseVersionById(old));
    ASSERT_EQ(progressOf(fresh->id).size(), 1u);
    EXPECT_EQ(progressOf(fresh->id)[0].hardPassedCount, 1);
}

TEST_F(StudentCourseSync, ACourseTheServerDropsTakesTheStudentsDataWithIt)
{
    enroll(t.course);
    uploadCourse(t.course);
    run(service.syncIfReady(studentUser()));
    const qint64 courseId = linkedCourse(t.course)->id;
    // The entry has to exist before the enrollment ends, otherwise the empty progress list below
    // would prove nothing.
    addProgress(courseId, QStringLiteral("1"), 1);

    endEnrollment(t.course);
    now = now.addSecs(60);
    run(service.syncIfReady(studentUser()));

    EXPECT_FALSE(db->getCourseVersionById(courseId));
    EXPECT_TRUE(progressOf(courseId).empty());
    EXPECT_TRUE(state1Rows().empty());
    // With no course left, the stored state is the digest of an empty list, so the device still
    // has a proper value to compare on the next pass.
    EXPECT_EQ(storedState2(), artifactState2Digest({}));
}

TEST_F(StudentCourseSync, StaleCopiesWithAVersionSuffixMoveIntoTheEnrolledCourse)
{
    enroll(t.course);
    uploadCourse(t.course);
    const qint64 teacher = localTeacher();
    // Matching ignores the outer spaces and the letter case and takes off the underscore with its
    // twelve digits, which leaves "algebra", the enrolled subject. The next course ends in eight
    // digits; that does not count as a version suffix, so it stays a course of its own.
    const qint64 stale = localCourse(teacher, QStringLiteral("  ALGEBRA_202612140930 "));
    const qint64 notSuffixed = localCourse(teacher, QStringLiteral("Algebra_12345678"));
    addProgress(stale, QStringLiteral("2"), 3);

    run(service.syncIfReady(studentUser()));

    const qint64 enrolled = linkedCourse(t.course)->id;
    EXPECT_FALSE(db->getCourseVersionById(stale));
    ASSERT_EQ(progressOf(enrolled).size(), 1u);
    EXPECT_EQ(progressOf(enrolled)[0].kpKey, QStringLiteral("2"));
    EXPECT_TRUE(db->getCourseVersionById(notSuffixed));
    // The two that remain are the enrolled course and the one with eight digits; the stale copy
    // lost its assignment along with its row.
    EXPECT_EQ(db->getAssignedCoursesForStudent(student).size(), 2u);
}

TEST_F(StudentCourseSync, WithoutAServerHashAnInstalledVersionWhoseFolderExistsIsKept)
{
    // The course has no bundle on the server: latest-info answers 404.
    enroll(t.course);
    // The folder has to exist on disk, since the course is kept on the strength of the recorded
    // version together with its content folder.
    const QString folder = testRoot() + QStringLiteral("/kept_course");
    QDir().mkpath(folder);
    const qint64 course = localCourse(localTeacher(), QStringLiteral("Algebra"), folder);
    db->upsertCourseRemoteLink({.courseVersionId = course, .remoteCourseId = t.course});
    storage.service->writeInstalledCourseBundleVersion(t.course, serverStudent(), 5);
    ArtifactState1Item item;
    item.artifactId = QStringLiteral("course_bundle:%1").arg(t.course);
    item.artifactClass = QStringLiteral("course_bundle");
    item.courseId = t.course;
    item.teacherUserId = t.teacher.userId;
    // The same number as the installed version recorded above, while the item carries no hash. The
    // version is therefore what the local copy can be matched by.
    item.bundleVersionId = 5;

    // The list is handed in directly, so the pass works on this item without first fetching the
    // state from the server.
    EXPECT_TRUE(run(service.syncFromCanonicalState1(studentUser(), {item})).isZero());

    EXPECT_EQ(requests(QStringLiteral("/api/bundles/latest-info")), 1);
    EXPECT_EQ(downloads(), 0);
    EXPECT_EQ(linkedCourse(t.course)->id, course);
    EXPECT_FALSE(itemState(t.course)); // written with an empty hash, which reads as none
    EXPECT_EQ(storage.service->readInstalledCourseBundleVersion(t.course, serverStudent()), 5);
}

TEST_F(StudentCourseSync, AForcePullFetchesOneCourseWithOneRequestAndSeveralWithOneBatch)
{
    enroll(t.course);
    uploadCourse(t.course);
    EXPECT_EQ(run(service.forcePullFromServer(studentUser())).downloadedCount(), 1);
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(batches(), 0);

    // Every enrollment counts as changed: the unchanged course is kept (and takes the server's
    // new subject), the new ones imported, one without a bundle left alone.
    const qint64 second = addServerCourse(QStringLiteral("Biology"));
    const qint64 third = addServerCourse(QStringLiteral("Chemistry"));
    const qint64 empty = addServerCourse(QStringLiteral("Drawing"));
    uploadCourse(second);
    uploadCourse(third);
    // The subject is changed in the server's table without a new upload. The bundle hash stays the
    // same, so a new local subject can only come from the enrollment data, not from a download.
    t.server.database().transact([&](server::ServerDatabase &sdb) {
        auto serverCourses = sdb.table<server::ServerCourses>();
        serverCourses.update({.subject = QStringLiteral("Algebra II")}, serverCourses.col.id == t.course);
    });
    // Four enrollments are looked at: Algebra is unchanged, Biology and Chemistry are fetched,
    // Drawing has no bundle. That gives 2 downloads in one batch request, while downloads() stays
    // at the 1 of the first pull.
    const SyncRunStats stats = run(service.forcePullFromServer(studentUser()));
    EXPECT_EQ(stats.downloadedCount(), 2);
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(batches(), 1);
    EXPECT_EQ(linkedCourse(third)->subject, QStringLiteral("Chemistry"));
    EXPECT_EQ(linkedCourse(t.course)->subject, QStringLiteral("Algebra II"));
    EXPECT_FALSE(linkedCourse(empty));
    EXPECT_EQ(state1Rows().size(), 3u);
    EXPECT_TRUE(temporaryBundles().isEmpty());
}

TEST_F(StudentCourseSync, ACourseTheBatchLacksIsAskedForAloneAndItsAbsenceFailsBeforeAnyImport)
{
    const qint64 a = addServerCourse(QStringLiteral("Biology"));
    const qint64 b = addServerCourse(QStringLiteral("Chemistry"));
    uploadCourse(a);
    uploadCourse(b);
    recorder->holdBefore(QStringLiteral("/api/artifacts/download-batch"));
    // QCoro tasks start at once, so the pull runs up to the held batch request while the test
    // keeps the task. The enrollment can then end between the moment the client asks for both
    // courses and the moment the server answers.
    QCoro::Task<SyncRunStats> pull = service.forcePullFromServer(studentUser());
    ASSERT_TRUE(waitUntil([&] { return recorder->heldCount() == 1; }));
    endEnrollment(b); // the server leaves out what the student may no longer see
    recorder->release();

    EXPECT_EQ(bundles::errorOf([&] { run(std::move(pull)); }), QStringLiteral("Artifact not found."));
    EXPECT_EQ(batches(), 1);
    EXPECT_EQ(downloads(), 1);
    // Not even Biology, which the batch did deliver, is imported. The bytes of all the courses are
    // gathered before the first import, so a failed fetch leaves the local courses as they were.
    EXPECT_TRUE(db->courseVersions().select().empty());
    EXPECT_FALSE(storage.service->readSyncRunAt(QStringLiteral("enrollment_sync_student"), serverStudent()));
    // The course the batch gave was in a file of its own until the failure.
    EXPECT_TRUE(temporaryBundles().isEmpty());
}

TEST_F(StudentCourseSync, ADownloadThatDoesNotMatchLeavesNoTemporaryFile)
{
    enroll(t.course);
    const QByteArray bytes = buildCourseBundle(QStringLiteral("algebra"), QStringLiteral("1 Numbers"), {QStringLiteral("1")});
    const Uploaded bundle = upload(t.course, bytes);
    const QString id = QStringLiteral("course_bundle:%1").arg(t.course);
    // A peer that answers with the bundle's bytes under other headers than
    // our server's.
    FakeLlmProvider peer;
    const auto scripted = std::make_shared<ArtifactSyncApiService>(
        storage.service, ArtifactSyncApiService::Options{.baseUrl = peer.baseUrl()});
    // Each call queues one answer on the peer, and the answers are used up in the order of the
    // calls. The braced list below is evaluated from top to bottom, so the queue matches the order
    // of the cases; a case with the real server takes nothing from it.
    const auto answer = [&](const std::string &artifactId, const std::string &sha256) {
        FakeHttpResponse response = FakeHttpResponse::text(200, bytes.toStdString(), "application/octet-stream");
        response.headers = {{"x-artifact-id", artifactId}, {"x-artifact-sha256", sha256}};
        peer.enqueue(response);
        return scripted;
    };

    // Each case stops at a different check: the artifact id in the header, the header's hash
    // against the expected one, and the hash computed from the file against the header. The error
    // text shows which check failed.
    const struct {
        std::shared_ptr<ArtifactSyncApiService> api;
        QString expected;
        QString error;
    } cases[] = {
        {answer("course_bundle:999", bundle.hash.toStdString()), bundle.hash,
         QStringLiteral("Downloaded course artifact id mismatch. expected=%1 actual=course_bundle:999").arg(id)},
        {artifactApi, QStringLiteral("ab"),
         QStringLiteral("Downloaded course artifact sha256 mismatch for %1. expected=ab actual=%2").arg(id, bundle.hash)},
        {answer(id.toStdString(), "0f"), QString(),
         QStringLiteral("Downloaded course artifact file sha256 mismatch for %1. header=0f computed=%2")
             .arg(id, bundle.hash)},
    };
    for (const auto &c : cases) {
        EnrollmentSyncEngine e = engine(c.api);
        EXPECT_EQ(bundles::errorOf([&] {
                      run(e.downloadCourseBundleArtifactToFile(QStringLiteral("Algebra"), c.expected, std::nullopt,
                                                               t.course, {}));
                  }),
                  c.error);
        EXPECT_TRUE(temporaryBundles().isEmpty());
        // The partial file counts too: a failed check must leave neither the finished temporary
        // bundle nor the ".part" file it was written through.
        EXPECT_TRUE(QDir(StandardFolders::temporary()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());
    }
    // The counterpart to the failures: a matching download gives back the path of a file that
    // stays on disk, and removing it is up to the caller.
    EnrollmentSyncEngine e = engine();
    const QString kept =
        run(e.downloadCourseBundleArtifactToFile(QStringLiteral("Algebra"), bundle.hash, std::nullopt, t.course, {}));
    EXPECT_EQ(sha256Hex(readBytes(kept)), bundle.hash);
    QFile::remove(kept);
}

TEST_F(StudentCourseSync, RecordingAMarketplaceDownloadStoresTheBundleOnlyForAStudentWithAServerId)
{
    const qint64 course = localCourse(localTeacher(), QStringLiteral("Algebra"));
    db->upsertCourseRemoteLink({.courseVersionId = course, .remoteCourseId = t.course});
    // Each refused call breaks one condition and keeps the others: a teacher with a server id, a
    // student with the server id 0, and after the loop a proper student with the course id 0.
    User teacher = studentUser();
    teacher.role = QStringLiteral("teacher");
    User unsynced = studentUser();
    unsynced.remoteUserId = 0;
    for (const User &user : {teacher, unsynced}) {
        service.recordStudentMarketplaceDownload(QStringLiteral("h"), 3, user, t.course);
    }
    service.recordStudentMarketplaceDownload(QStringLiteral("h"), 3, studentUser(), 0);
    EXPECT_FALSE(itemState(t.course));

    // The hash is trimmed before it is stored, so " h " becomes "h". The digest below is built
    // from the trimmed form; with the spaces kept, it would differ from the server's for the same
    // bundle.
    service.recordStudentMarketplaceDownload(QStringLiteral(" h "), 3, studentUser(), t.course);
    EXPECT_EQ(itemState(t.course)->contentHash, QStringLiteral("h"));
    EXPECT_EQ(storage.service->readInstalledCourseBundleVersion(t.course, serverStudent()), 3);
    EXPECT_EQ(storedState2(), artifactState2Digest({{QStringLiteral("course_bundle:%1").arg(t.course), "h"}}));
}

} // namespace
} // namespace corvida::test
