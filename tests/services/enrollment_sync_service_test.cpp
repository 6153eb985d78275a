// The enrollment sync's runs against the in-process server: single flight,
// the once-a-minute throttle, the state2 gate and the state1 comparison, the
// change hook, and the students' legacy clean-up.

#include "enrollment_sync_fixture.h"

#include "common/artifact_state.h"
#include "common/errors.h"
#include "services/sync/enrollment_sync_service_p.h"

namespace corvida::test {
namespace {

// Keys both the run time and the stored state2 of a student; the fixture's `storedState2` spells
// out the same text.
const QString kCategory = QStringLiteral("enrollment_sync_student");
// Held in full because the tests compare the whole message.
const QString kDrifted = QStringLiteral("Stored student enrollment sync state drifted from canonical local state1. "
                                        "Sync-time repair is not allowed.");

// Each test starts with one enrolled course whose bundle is on the server and nothing synced on
// the device, so a first pass that gets through downloads exactly one bundle. Inside this
// namespace the class name hides the service's own; the service is reached through the inherited
// `service` member.
class EnrollmentSyncService : public EnrollmentSyncFixture {
protected:
    void SetUp() override
    {
        enroll(t.course);
        uploaded = uploadCourse(t.course);
    }

    Uploaded uploaded;

    // A throttled pass makes this request first, so its count tells whether a pass got beyond the
    // throttle.
    int gateRequests() const { return requests(QStringLiteral("/api/artifacts/sync/state2")); }
    // Asked for after the gate, when the digests differ. A gate count that rises while this one
    // stands still means the digests were equal.
    int listRequests() const { return requests(QStringLiteral("/api/artifacts/sync/state1")); }
    std::optional<QDateTime> lastRun() { return storage.service->readSyncRunAt(kCategory, serverStudent()); }
};

TEST_F(EnrollmentSyncService, ACategoryRunsAtMostOnceAMinuteAndOnlyASuccessfulPassMovesItsTime)
{
    // Kept as the base for the later offsets, because `now` itself is moved.
    const QDateTime start = now;
    EXPECT_EQ(run(service.syncIfReady(studentUser())).downloadedCount(), 1);
    EXPECT_EQ(lastRun(), start);
    EXPECT_EQ(gateRequests(), 1);

    // At 59 seconds the run ends before its first request, which the unchanged gate count shows.
    now = start.addSecs(59);
    EXPECT_TRUE(run(service.syncIfReady(studentUser())).isZero());
    EXPECT_EQ(gateRequests(), 1);

    // The limit is inclusive: exactly 60 seconds is enough. The run time moves to this pass too,
    // although it changed nothing.
    now = start.addSecs(60);
    EXPECT_TRUE(run(service.syncIfReady(studentUser())).isZero());
    EXPECT_EQ(gateRequests(), 2);
    EXPECT_EQ(listRequests(), 1); // equal digests: nothing more
    EXPECT_EQ(lastRun(), now);

    // A failed pass leaves the time, so the next tick tries again.
    const QDateTime succeeded = now;
    // Only the stored digest is spoilt; the state1 rows still match the server. The gate therefore
    // sees a difference that the item comparison cannot explain, and the pass fails.
    storage.service->writeLocalSyncState2(kCategory, serverStudent(), QStringLiteral("artifact_state2_v1:stale"));
    now = now.addSecs(60);
    EXPECT_EQ(bundles::errorOf([&] { run(service.syncIfReady(studentUser())); }), kDrifted);
    EXPECT_EQ(lastRun(), succeeded);
    // The failure must also undo the running flag and the muting, or every later run would return
    // zeros and the hook would stay silent.
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(service.suppressionDepth(), 0);
}

TEST_F(EnrollmentSyncService, AStoredFutureRunTimeBlocksUntilAMinuteAfterItWhileAForcePullIgnoresIt)
{
    const QDateTime future = now.addSecs(3600);
    storage.service->writeSyncRunAt(kCategory, serverStudent(), future);
    EXPECT_TRUE(run(service.syncIfReady(studentUser())).isZero());
    // The minute counts from the stored time even when that lies ahead, so 59 seconds after it is
    // still too early.
    now = future.addSecs(59);
    EXPECT_TRUE(run(service.syncIfReady(studentUser())).isZero());
    EXPECT_EQ(gateRequests(), 0);

    // Still inside the blocked span. The forced pull downloads without asking for state2 and
    // stores its own time, which moves the run time back from `future` to ten seconds before it.
    now = future.addSecs(-10);
    EXPECT_EQ(run(service.forcePullFromServer(studentUser())).downloadedCount(), 1);
    EXPECT_EQ(gateRequests(), 0);
    EXPECT_EQ(lastRun(), now);

    // This is 70 seconds after the forced pull, so the ordinary run is due again and makes the
    // first gate request of the test.
    now = future.addSecs(60);
    EXPECT_TRUE(run(service.syncIfReady(studentUser())).isZero());
    EXPECT_EQ(gateRequests(), 1);
}

TEST_F(EnrollmentSyncService, DifferingDigestsWithNothingChangedFailWithTheDriftTextAndWriteNothing)
{
    run(service.syncIfReady(studentUser()));
    storage.service->writeLocalSyncState2(kCategory, serverStudent(), QStringLiteral("artifact_state2_v1:stale"));
    // The snapshots are taken after the digest is spoilt, so that write is not mistaken for one by
    // the failing pass.
    const auto rowsBefore = state1Rows();
    const auto storeBefore = storage.store->persisted;
    const auto coursesBefore = db->courseVersions().select();

    // Without this step the throttle would return zeros and the drift would not be reached.
    now = now.addSecs(60);
    EXPECT_EQ(bundles::errorOf([&] { run(service.syncIfReady(studentUser())); }), kDrifted);
    // The one request belongs to the first pass; the failing one stops before it asks for
    // enrollments.
    EXPECT_EQ(requests(QStringLiteral("/api/enrollments")), 1);
    EXPECT_EQ(state1Rows().size(), rowsBefore.size());
    // The row count alone would miss a row rewritten in place, so its update time is compared as
    // well.
    EXPECT_EQ(state1Rows().front().updatedAt, rowsBefore.front().updatedAt);
    EXPECT_EQ(storage.store->persisted, storeBefore);
    EXPECT_EQ(db->courseVersions().select().size(), coursesBefore.size());
}

TEST_F(EnrollmentSyncService, TheLoginPassWithAnEmptyListRemovesEveryStoredCourseWithoutAskingForEnrollments)
{
    run(service.syncIfReady(studentUser()));
    ASSERT_TRUE(linkedCourse(t.course));
    // The first pass has already asked for enrollments, so later checks compare with this count
    // rather than with 0.
    const int enrollmentRequests = requests(QStringLiteral("/api/enrollments"));

    // Nothing differs: nothing happens.
    const ArtifactState1Result listed = run(service.readCanonicalRemoteState1());
    EXPECT_TRUE(run(service.syncFromCanonicalState1(studentUser(), listed.items)).isZero());
    EXPECT_EQ(requests(QStringLiteral("/api/enrollments")), enrollmentRequests);
    // The server's digest and the one built from the local artifact hashes must agree, as the gate
    // relies on comparing the two.
    EXPECT_EQ(run(service.readCanonicalRemoteState2()),
              EnrollmentLocalState::buildState2FromArtifactHashes(service.buildCanonicalVisibleArtifactHashes(studentUser())));

    // An empty list means that the server shows the student no courses, so the stored one is
    // removed. The result is still zero: removals do not make the statistics non-zero.
    EXPECT_TRUE(run(service.syncFromCanonicalState1(studentUser(), {})).isZero());
    EXPECT_EQ(requests(QStringLiteral("/api/enrollments")), enrollmentRequests);
    EXPECT_FALSE(linkedCourse(t.course));
    EXPECT_TRUE(state1Rows().empty());
}

TEST_F(EnrollmentSyncService, ASecondRunWhileOneRunsReturnsZerosAndTheHookIsMutedMeanwhile)
{
    db->setOnSyncRelevantChange([this](const SyncRelevantChange &change) { service.handleLocalSyncRelevantChange(change); });
    const qint64 teacher = db->users().insert(
        {.username = QStringLiteral("local"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher")});
    // Holding the gate request parks the first run halfway, after it has marked itself running and
    // muted the hook, so the calls below meet a run in progress.
    recorder->holdBefore(QStringLiteral("/api/artifacts/sync/state2"));
    QCoro::Task<SyncRunStats> first = service.syncIfReady(studentUser());
    ASSERT_TRUE(waitUntil([&] { return recorder->heldCount() == 1; }));
    EXPECT_TRUE(service.isRunning());
    EXPECT_EQ(service.suppressionDepth(), 1);

    // Both other entry points share the single-flight check with `syncIfReady`: they return at
    // once instead of waiting for the first run.
    EXPECT_TRUE(run(service.forcePullFromServer(studentUser())).isZero());
    EXPECT_TRUE(run(service.syncFromCanonicalState1(studentUser(), {})).isZero());
    // A write meanwhile notifies, and the muted hook leaves the stored state alone.
    const qint64 local = db->createCourseVersion({.teacherId = teacher, .subject = QStringLiteral("Local")});
    db->assignStudent({.studentId = student, .courseVersionId = local});
    // Nothing has been stored for this student yet, so an empty value proves that the hook wrote
    // nothing.
    EXPECT_FALSE(storedState2());

    recorder->release();
    // The task is moved because `run` takes it over. The held pass then carries on and finishes
    // its download as usual.
    EXPECT_EQ(run(std::move(first)).downloadedCount(), 1);
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(service.suppressionDepth(), 0);
    EXPECT_EQ(requests(QStringLiteral("/api/enrollments")), 1);
}

TEST_F(EnrollmentSyncService, AChangeNoticeReStoresTheStateInsideTheWritersTransactionUnlessSuppressed)
{
    run(service.syncIfReady(studentUser()));
    const CourseVersion course = *linkedCourse(t.course);
    ASSERT_EQ(state1Rows().size(), 1u);
    db->setOnSyncRelevantChange([this](const SyncRelevantChange &change) { service.handleLocalSyncRelevantChange(change); });

    {
        // The guard mutes the hook for as long as it lives, so it needs a name; an unnamed
        // temporary would end in the same statement.
        const auto muted = service.suppressLocalState2Refresh();
        EXPECT_EQ(service.suppressionDepth(), 1);
        db->deleteCourseRemoteLink(course.id);
        // Deleting the link takes the course out of the synced state, so the surviving row shows
        // that no refresh ran.
        EXPECT_EQ(state1Rows().size(), 1u);
    }
    EXPECT_EQ(service.suppressionDepth(), 0);

    db->transaction([&] {
        // The link is already gone from the muted block above, so it is put back first to give the
        // delete something to remove.
        db->upsertCourseRemoteLink({.courseVersionId = course.id, .remoteCourseId = t.course});
        db->deleteCourseRemoteLink(course.id);
        // Re-stored by the notice, before the writer commits.
        EXPECT_TRUE(state1Rows().empty());
        // With no courses left the stored value is the digest of an empty set, not an absent
        // entry.
        EXPECT_EQ(storedState2(), artifactState2Digest({}));
    });

    // A refresh that fails reaches the writer and rolls its write back.
    storage.store->failSaves = true;
    // The refresh runs inside the upsert, so its exception passes through the writer's
    // transaction. Link and stored state thus change together or not at all.
    EXPECT_THROW(db->transaction([&] { db->upsertCourseRemoteLink({.courseVersionId = course.id, .remoteCourseId = t.course}); }),
                 CorvidaError);
    EXPECT_FALSE(db->getRemoteCourseId(course.id));
    // Saving must work again before the refresh below, which includes the real student.
    storage.store->failSaves = false;

    // Ids below 1 and missing users are passed over.
    service.refreshStoredLocalState2ForLocalUsers({0, -3, 4242, student});
}

TEST_F(EnrollmentSyncService, AUserWithoutAServerIdRunsNothing)
{
    // A changed copy: the row in the database keeps its server id.
    User unsynced = studentUser();
    unsynced.remoteUserId = std::nullopt;
    User teacher = unsynced;
    teacher.role = QStringLiteral("teacher");
    for (const User &user : {unsynced, teacher}) {
        EXPECT_TRUE(run(service.syncIfReady(user)).isZero());
        EXPECT_TRUE(run(service.forcePullFromServer(user)).isZero());
    }
    // The server does have a course ready for this student, so the empty request list shows that
    // the missing id stopped the runs, not a lack of work.
    EXPECT_TRUE(recorder->requests().empty());
    EXPECT_TRUE(db->courseVersions().select().empty());
}

TEST_F(EnrollmentSyncService, ALegacyCourseWithoutATeacherLeavesTheStudentAndGoesWhenOrphaned)
{
    const auto addUser = [&](const QString &name, const QString &role) {
        return db->users().insert({.username = name, .pinHash = QStringLiteral("h"), .role = role});
    };
    const qint64 teacher = addUser(QStringLiteral("tina"), QStringLiteral("teacher"));
    const qint64 admin = addUser(QStringLiteral("root"), QStringLiteral("admin"));
    const qint64 classmate = addUser(QStringLiteral("kim"), QStringLiteral("student"));
    const auto addCourse = [&](qint64 owner, const QString &subject) {
        const qint64 id = db->createCourseVersion({.teacherId = owner, .subject = subject});
        db->assignStudent({.studentId = student, .courseVersionId = id});
        return id;
    };
    // Four cases follow. `owned` has a teacher and stays. `ownerless` names a user that does not
    // exist and has no other student, so it is deleted. `shared` belongs to an admin, so this
    // student leaves it, but the classmate keeps it alive. `linked` belongs to an admin too, yet
    // its remote link exempts it.
    const qint64 owned = addCourse(teacher, QStringLiteral("Owned"));
    const qint64 ownerless = addCourse(9999, QStringLiteral("Ownerless"));
    const qint64 shared = addCourse(admin, QStringLiteral("Shared"));
    db->assignStudent({.studentId = classmate, .courseVersionId = shared});
    const qint64 linked = addCourse(admin, QStringLiteral("Linked"));
    db->upsertCourseRemoteLink({.courseVersionId = linked, .remoteCourseId = 777});

    // The clean-up runs before and outside the throttle, which holds the pass back here.
    storage.service->writeSyncRunAt(kCategory, serverStudent(), now);
    // Zero although a course was deleted and an assignment dropped: the clean-up is not counted in
    // the statistics.
    EXPECT_TRUE(run(service.syncIfReady(studentUser())).isZero());

    EXPECT_TRUE(db->getCourseVersionById(owned));
    EXPECT_FALSE(db->getCourseVersionById(ownerless));
    EXPECT_TRUE(db->getCourseVersionById(shared));
    EXPECT_TRUE(db->getCourseVersionById(linked));
    std::vector<qint64> assigned;
    for (const CourseVersion &course : db->getAssignedCoursesForStudent(student)) {
        assigned.push_back(course.id);
    }
    // Sorted so the check does not depend on the query's order; `owned` was created before
    // `linked` and has the lower id.
    std::sort(assigned.begin(), assigned.end());
    EXPECT_EQ(assigned, (std::vector<qint64>{owned, linked}));
    EXPECT_EQ(gateRequests(), 0);
    // Something was removed, so the stored state was re-stored.
    EXPECT_EQ(state1Rows().size(), 1u);
    // Of the two courses left, `linked` alone has a remote link, which accounts for the single
    // state1 row.
    EXPECT_TRUE(storedState2());
}

TEST(EnrollmentSyncResolution, EnrollmentsAreResolvedFromCourseBundleItemsWithTheirOwnTexts)
{
    // The class defaults to the one that is resolved, so a case names it only to be passed over.
    const auto item = [](qint64 course, qint64 teacher, qint64 version, const char *hash,
                         const char *artifactClass = "course_bundle") {
        ArtifactState1Item i;
        i.artifactId = QStringLiteral("course_bundle:%1").arg(course);
        i.artifactClass = QString::fromLatin1(artifactClass);
        i.courseId = course;
        i.teacherUserId = teacher;
        i.bundleVersionId = version;
        i.sha256 = QString::fromLatin1(hash);
        return i;
    };
    const auto enrollment = [](qint64 course, qint64 teacher) {
        EnrollmentSummary e;
        e.courseId = course;
        e.teacherId = teacher;
        e.courseSubject = QStringLiteral("S%1").arg(course);
        return e;
    };
    // Teacher id 0 stands for unknown. Course 3 uses it here, and the first item below uses it on
    // the artifact side.
    const std::vector<EnrollmentSummary> enrollments{enrollment(1, 7), enrollment(2, 7), enrollment(3, 0)};

    // Course 1 takes its first item, so version 5 wins over the later 6, and teacher 0 is filled
    // in as 7 from the enrollment. Course 2 drops out for version 0. Course 3 takes teacher 8 from
    // the item. Course 4 is skipped for its class before its missing enrollment could raise an
    // error. Two results remain.
    const auto resolved = resolveEnrollmentsFromArtifacts(
        {item(1, 0, 5, "a"), item(1, 7, 6, "later"), item(2, 7, 0, "no version"), item(3, 8, 9, "b"),
         item(4, 7, 1, "other class", "student_kp")},
        enrollments);
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved[0].teacherId, 7);
    EXPECT_EQ(resolved[0].latestBundleVersionId, 5);
    EXPECT_EQ(resolved[0].latestBundleHash, QStringLiteral("a"));
    EXPECT_EQ(resolved[0].courseSubject, QStringLiteral("S1"));
    EXPECT_EQ(resolved[1].teacherId, 8);

    // A course bundle with no matching enrollment is an error for the whole call, not an item to
    // skip.
    EXPECT_EQ(bundles::errorOf([&] { resolveEnrollmentsFromArtifacts({item(5, 7, 1, "x")}, enrollments); }),
              QStringLiteral("Course bundle artifact course_bundle:5 is missing student enrollment metadata for "
                             "course 5."));
    // Both teacher ids are known here and differ, 9 against 7, so neither can fill in for the
    // other and the call fails.
    EXPECT_EQ(bundles::errorOf([&] { resolveEnrollmentsFromArtifacts({item(2, 9, 1, "x")}, enrollments); }),
              QStringLiteral("Course bundle artifact course_bundle:2 teacher id mismatch. artifact=9 enrollment=7"));
}

} // namespace
} // namespace corvida::test
