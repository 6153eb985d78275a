// The teacher's pass of the enrollment sync against the in-process server:
// server courses linked to local versions and owned, enrolled students
// scaffolded, changed bundles pulled unless local edits are pending, removed
// courses detached, and the teacher's state re-stored from the change hook.

#include "teacher_sync_fixture.h"

#include "common/errors.h"
#include "common/file_io.h"
#include "services/device/remote_teacher_identity_service.h"

namespace corvida::test {
namespace {

// The teacher's run time, stored digest and fingerprint rows are all kept under this name. The
// per-course upload entries use a separate domain.
const QString kTeacherCategory = QStringLiteral("enrollment_sync_teacher");

// Turns a state into a tuple, so that the hash and both times are compared in one expectation.
std::tuple<QString, QDateTime, QDateTime> fields(const SyncItemState &state)
{
    return {state.contentHash, state.lastChangedAt, state.lastSyncedAt};
}

class TeacherCourseSync : public TeacherSyncFixture {
protected:
    // Tells whether bundle content has arrived: a version that was merely created for a server
    // course has no nodes.
    std::size_t nodes(qint64 courseVersionId) { return device.db->getCourseNodes(courseVersionId).size(); }

    // Sorted, so that expectations do not depend on the order in which the database returns the
    // rows.
    std::vector<qint64> assignedStudents(qint64 courseVersionId)
    {
        std::vector<qint64> ids;
        for (const StudentCourseAssignment &assignment : device.db->getAssignmentsForCourse(courseVersionId)) {
            ids.push_back(assignment.studentId);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Forgets the stored fingerprints, so the next pass finds every server course changed.
    void forgetStoredFingerprints()
    {
        auto &entries = device.db->syncMetadataEntries();
        // Matches on the kind alone, so the fingerprints of other users and domains in this
        // database go too.
        entries.deleteWhere(entries.col.kind == QStringLiteral("local_state1"));
    }
};

TEST_F(TeacherCourseSync, AForcePullLinksEachServerCourseToOneLocalVersionAndFoldsSuffixedCopies)
{
    const Uploaded algebra = uploadPrepared(t.course);
    // Geometry and Calculus exist on the server without a bundle. Geometry matches a local version
    // by name, while Calculus matches none.
    const qint64 geometry = t.server.seedCourse(t.teacher.userId, {.subject = QStringLiteral("Geometry")});
    const qint64 calculus = t.server.seedCourse(t.teacher.userId, {.subject = QStringLiteral("Calculus")});
    // Both this subject and the padded upper-case one reduce to the name "algebra", so two local
    // versions compete for one server course.
    const CourseVersion suffixed = device.addCourse(QStringLiteral("algebra_1700000000"));
    const CourseVersion plain = device.addCourse(QStringLiteral("  ALGEBRA  "));
    const CourseVersion geo = device.addCourse(QStringLiteral("geometry"));
    const qint64 pupil = device.addUser(QStringLiteral("pia"), QStringLiteral("student"));
    // The student sits on the copy that loses the match, so the assignment would vanish with it if
    // folding did not move it.
    device.db->assignStudent({.studentId = pupil, .courseVersionId = suffixed.id});

    // Only the course with a bundle is downloaded.
    EXPECT_EQ(run(sync.forcePullFromServer(teacherUser())).downloadedCount(), 1);

    // The version without a suffix wins the name match and takes the server's subject.
    EXPECT_EQ(device.linkedCourse(t.course)->id, plain.id);
    EXPECT_EQ(device.linkedCourse(t.course)->subject, QStringLiteral("Algebra"));
    EXPECT_EQ(nodes(plain.id), 2u);
    EXPECT_EQ(device.linkedCourse(geometry)->id, geo.id);
    EXPECT_EQ(device.linkedCourse(geometry)->subject, QStringLiteral("Geometry"));
    // With no local match a new version is made for the signed-in teacher. It stays without nodes
    // because there is no bundle to import.
    const CourseVersion created = *device.linkedCourse(calculus);
    EXPECT_EQ(created.subject, QStringLiteral("Calculus"));
    EXPECT_EQ(created.teacherId, device.teacher);
    EXPECT_EQ(nodes(created.id), 0u);
    // One link per server course, so the folded copy has not left a second link behind.
    EXPECT_EQ(device.db->courseRemoteLinks().select().size(), 3u);

    // The suffixed copy's student moved to the linked version, and the copy went.
    EXPECT_FALSE(device.db->getCourseVersionById(suffixed.id));
    EXPECT_EQ(assignedStudents(plain.id), std::vector<qint64>{pupil});
    EXPECT_EQ(device.db->getUserById(pupil)->teacherId, device.teacher);

    // The imported course counts as in step, and so does the whole class.
    EXPECT_EQ(device.itemState(t.course, serverTeacher())->contentHash, algebra.hash);
    EXPECT_EQ(device.storedState2(serverTeacher()), serverState2());
    // The pass mutes the change hook while it writes. A depth left above zero would keep later
    // local changes from refreshing the stored state.
    EXPECT_EQ(sync.suppressionDepth(), 0);
    EXPECT_FALSE(sync.isRunning());
}

TEST_F(TeacherCourseSync, TheOwnershipClaimMergesOnlyALocalAccountOfTheSameTeacher)
{
    // This account has no server id, which marks it as one made before signing in. The colleague
    // below has the id of another server teacher and so must not be merged.
    const qint64 preSignIn = device.addUser(QStringLiteral("ada_local"), QStringLiteral("teacher"));
    const qint64 colleague = device.addUser(QStringLiteral("otto"), QStringLiteral("teacher"), t.otherTeacher.userId);
    const qint64 studentOwner = device.addUser(QStringLiteral("stu"), QStringLiteral("student"));
    // Neither extra course is linked to the server. They show whether an account was merged as a
    // whole or just lost the claimed course.
    const qint64 preSignInExtra = device.addCourse(QStringLiteral("Extra"), preSignIn).id;
    const qint64 colleagueOwn = device.addCourse(QStringLiteral("Otto's own"), colleague).id;

    // ownerRemains tells whether the former owner's account outlives the claim. For the missing
    // owner it has no meaning and is not checked.
    struct Case {
        QString subject;
        qint64 owner;
        bool ownerRemains;
    };
    // In all four cases the course itself changes hands. What differs is the fate of the former
    // owner: merged away, kept as another teacher, never there (no user has id 9999), or kept
    // because it is a student.
    const std::vector<Case> cases = {
        {QStringLiteral("Pre sign-in"), preSignIn, false},
        {QStringLiteral("Colleague"), colleague, true},
        {QStringLiteral("Missing owner"), 9999, false},
        {QStringLiteral("Student owner"), studentOwner, true},
    };
    std::vector<std::pair<qint64, qint64>> versionsAndStudents;
    for (const Case &c : cases) {
        const qint64 remote = t.server.seedCourse(t.teacher.userId, {.subject = c.subject});
        const CourseVersion local = device.addCourse(c.subject, c.owner);
        device.link(local.id, remote);
        const qint64 pupil = device.addUser(c.subject.toLower().remove(u' ') + QStringLiteral("_pupil"),
                                            QStringLiteral("student"));
        // The student starts out under the former owner, so the claim has to move the student
        // along with the course.
        device.db->updateStudentTeacherId({.studentId = pupil, .teacherId = c.owner});
        device.db->assignStudent({.studentId = pupil, .courseVersionId = local.id});
        versionsAndStudents.emplace_back(local.id, pupil);
    }

    // A single pass handles all four courses, so merging one owner must not disturb the claims on
    // the others.
    run(sync.forcePullFromServer(teacherUser()));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].subject.toStdString());
        const auto [version, pupil] = versionsAndStudents[i];
        EXPECT_EQ(device.db->getCourseVersionById(version)->teacherId, device.teacher);
        EXPECT_EQ(device.db->getUserById(pupil)->teacherId, device.teacher);
        // Looking up 9999 would find nothing before or after the pass, so there is no account to
        // check.
        if (cases[i].owner != 9999) {
            EXPECT_EQ(device.db->getUserById(cases[i].owner).has_value(), cases[i].ownerRemains);
        }
    }
    // The merged account's other course came along; the colleague kept theirs.
    EXPECT_EQ(device.db->getCourseVersionById(preSignInExtra)->teacherId, device.teacher);
    // The claim took one course from the colleague, and this one must stay where it was.
    EXPECT_EQ(device.db->getCourseVersionById(colleagueOwn)->teacherId, colleague);
    EXPECT_EQ(device.db->getUserById(colleague)->remoteUserId, t.otherTeacher.userId);
}

TEST_F(TeacherCourseSync, ScaffoldsCreateAndAssignAStudentForEachActiveEnrollmentOnly)
{
    const CourseVersion local = device.addCourse(QStringLiteral("Algebra"));
    device.link(local.id, t.course);
    // The reconciling step is called on the engine directly, so no course list or bundle download
    // plays a part in the results.
    const auto engine = device.engine([this] { return now; });
    const QString invalid = QStringLiteral("Teacher enrollment bootstrap returned an invalid enrollment.");

    struct Case {
        TeacherEnrollmentSummary enrollment;
        QString error;
        std::optional<QString> createdName;
    };
    // The status is trimmed but compared with its case, so " active " counts and "Active" does
    // not. A blank name becomes remote_student_ plus the id. A zero course or student id is an
    // error, and so is an active enrollment in course 77, which no local version is linked to.
    const std::vector<Case> cases = {
        {{t.course, 501, QStringLiteral("Pia"), QStringLiteral(" active ")}, {}, QStringLiteral("Pia")},
        {{t.course, 502, QString(), QStringLiteral("active")}, {}, QStringLiteral("remote_student_502")},
        {{t.course, 503, QStringLiteral("Rob"), QStringLiteral("Active")}, {}, std::nullopt},
        {{t.course, 504, QStringLiteral("Sal"), QStringLiteral("ended")}, {}, std::nullopt},
        {{0, 505, QStringLiteral("Tom"), QStringLiteral("active")}, invalid, std::nullopt},
        {{t.course, 0, QStringLiteral("Uma"), QStringLiteral("active")}, invalid, std::nullopt},
        {{77, 506, QStringLiteral("Val"), QStringLiteral("active")},
         QStringLiteral("Remote teacher enrollment course 77 is not installed locally."), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.enrollment.studentUsername.toStdString() + "/" + c.enrollment.status.toStdString());
        // One enrollment per call, so an error in one case cannot stop the next one from being
        // tried.
        const QString error = bundles::errorOf(
            [&] { engine->reconcileTeacherEnrollmentScaffolds(teacherUser(), {c.enrollment}); });
        EXPECT_EQ(error, c.error.isEmpty() ? QStringLiteral("<no error>") : c.error);
        auto &users = device.db->users();
        // Found by server id and not by name, since the second case has to make up its own
        // username.
        const std::vector<User> found = users.select(users.col.remoteUserId == c.enrollment.studentRemoteUserId);
        ASSERT_EQ(found.size(), c.createdName ? 1u : 0u);
        if (c.createdName) {
            EXPECT_EQ(found[0].username, *c.createdName);
            EXPECT_EQ(found[0].role, QStringLiteral("student"));
            EXPECT_EQ(found[0].teacherId, device.teacher);
            const std::vector<qint64> assigned = assignedStudents(local.id);
            EXPECT_NE(std::find(assigned.begin(), assigned.end(), found[0].id), assigned.end());
        }
    }

    // Another role scaffolds nothing.
    User student = teacherUser();
    student.role = QStringLiteral("student");
    engine->reconcileTeacherEnrollmentScaffolds(student, {{t.course, 507, QStringLiteral("W"), QStringLiteral("active")}});
    // The two are 501 and 502 from the cases above. The same kind of active enrollment, 507, adds
    // nobody when the user is a student.
    EXPECT_EQ(assignedStudents(local.id).size(), 2u);
}

TEST_F(TeacherCourseSync, TheLoginPassPullsAChangedBundleOnlyWhereNoLocalEditIsPending)
{
    const Uploaded older = uploadCourse(t.course);
    const Uploaded latest = uploadPrepared(t.course);
    // The cases use the lower id as the installed version that is behind the server, so the order
    // of the two uploads must hold.
    ASSERT_LT(older.bundleVersionId, latest.bundleVersionId);
    const CourseVersion local = device.addCourse(QStringLiteral("Algebra"));
    device.link(local.id, t.course);
    // Starts from a course already in step with the latest bundle. The cases then rewrite the
    // stored records to imitate other situations.
    device.loginPass();
    ASSERT_EQ(device.itemState(t.course, serverTeacher())->contentHash, latest.hash);

    const QString conflict = QStringLiteral("Teacher bundle sync conflict for \"Algebra\". Server has a newer course "
                                            "bundle, which may include prompt or profile changes. Pull latest server "
                                            "bundle before uploading local changes.");
    // Recorded times after every input of the course, so the recorded hash is the local one.
    const QDateTime edited = QDateTime::currentDateTimeUtc().addDays(1);
    // An edit counts as pending when the change time is later than the sync time. Here the edit
    // comes an hour after the upload, so entries holding both times are pending, and an entry with
    // edited in both places is not.
    const QDateTime uploadedAt = edited.addSecs(-3600);
    enum class Outcome { imported, conflict, untouched, restamped };
    struct Case {
        const char *name;
        bool firstRun;
        qint64 installed;
        SyncItemState recorded;
        Outcome outcome;
    };
    // Hash, pending edit and installed version decide together. The same pending edit gives a
    // conflict when the installed version is behind the server, and is left alone when it is
    // already the server's. A first run overrides the edit, and equal hashes need no download at
    // all.
    const std::vector<Case> cases = {
        {"first run takes the server's bundle over local edits", true, older.bundleVersionId,
         {QStringLiteral("local-edit"), edited, uploadedAt}, Outcome::imported},
        {"local edits behind a newer server bundle", false, older.bundleVersionId,
         {QStringLiteral("local-edit"), edited, uploadedAt}, Outcome::conflict},
        {"local edits on the server's version", false, latest.bundleVersionId,
         {QStringLiteral("local-edit"), edited, uploadedAt}, Outcome::untouched},
        {"another hash without pending edits", false, older.bundleVersionId,
         {QStringLiteral("other"), edited, edited}, Outcome::imported},
        {"equal hashes", false, latest.bundleVersionId, {latest.hash, edited, uploadedAt}, Outcome::restamped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The clock moves on for every case, so an entry stamped with now cannot be a leftover
        // from the case before.
        now = now.addSecs(60);
        SecureStorageService &store = *device.storage.service;
        // Clears what the previous case stored for the teacher. If no run time is written after
        // this, the pass takes itself for the first run.
        store.clearSyncDomainState(kTeacherCategory, serverTeacher());
        if (!c.firstRun) {
            store.writeSyncRunAt(kTeacherCategory, serverTeacher(), now.addSecs(-30));
        }
        store.writeInstalledCourseBundleVersion(t.course, serverTeacher(), c.installed);
        store.writeSyncItemState(QStringLiteral("enrollment_sync_teacher_upload"), serverTeacher(),
                                 QStringLiteral("course:%1").arg(t.course), c.recorded);
        // With matching fingerprints the pass could regard the course as unchanged and never reach
        // the decision being tested.
        forgetStoredFingerprints();

        // Stays at -1 when the pass throws, so a later check for 0 downloads also proves that the
        // pass finished.
        int downloads = -1;
        const QString error = bundles::errorOf([&] { downloads = int(device.loginPass().downloadedCount()); });
        const SyncItemState after = *device.itemState(t.course, serverTeacher());
        const std::optional<qint64> installed =
            store.readInstalledCourseBundleVersion(t.course, serverTeacher());
        switch (c.outcome) {
        case Outcome::imported:
            EXPECT_EQ(downloads, 1);
            // Both times become now, which leaves no pending edit after the import.
            EXPECT_EQ(fields(after), fields({latest.hash, now, now}));
            EXPECT_EQ(installed, latest.bundleVersionId);
            break;
        case Outcome::conflict:
            EXPECT_EQ(error, conflict);
            // A refused pull must not touch the entry or the installed version, or the next pass
            // would no longer see the conflict.
            EXPECT_EQ(fields(after), fields(c.recorded));
            EXPECT_EQ(installed, c.installed);
            break;
        case Outcome::untouched:
            EXPECT_EQ(downloads, 0);
            EXPECT_EQ(fields(after), fields(c.recorded));
            EXPECT_EQ(installed, c.installed);
            break;
        case Outcome::restamped:
            EXPECT_EQ(downloads, 0);
            // Equal hashes settle the pending state: the change time stays, the sync time moves to
            // now, and the installed version is confirmed as the server's.
            EXPECT_EQ(fields(after), fields({latest.hash, edited, now}));
            EXPECT_EQ(installed, latest.bundleVersionId);
            break;
        }
        // Holds for the conflict too: a refused pull leaves the content that was installed before.
        EXPECT_EQ(nodes(local.id), 2u);
    }
}

TEST_F(TeacherCourseSync, TheTimerRunScaffoldsOnEqualDigestsAndFailsOnDriftUnlessACourseIsLocalOnly)
{
    uploadPrepared(t.course);
    device.loginPass();
    const CourseVersion course = *device.linkedCourse(t.course);
    // The student joins after the login pass, so it is left to the timer run to create and assign
    // them.
    enroll(t.course);

    // The result is zero because no bundle moved. Adding a student does not count as a transfer.
    EXPECT_TRUE(run(sync.syncIfReady(teacherUser())).isZero());
    EXPECT_EQ(assignedStudents(course.id).size(), 1u);
    EXPECT_EQ(device.storedState2(serverTeacher()), serverState2());

    const QString drifted = QStringLiteral("Stored teacher sync state drifted from canonical local state1. "
                                           "Sync-time repair is not allowed.");
    // Overwrites the stored digest with one that matches nothing, then makes a timer run and
    // returns its error text. Calling it again after the local draft exists shows that the same
    // mismatch is then accepted.
    const auto staleRun = [&] {
        now = now.addSecs(60);
        device.storage.service->writeLocalSyncState2(kTeacherCategory, serverTeacher(),
                                                     QStringLiteral("artifact_state2_v1:stale"));
        return bundles::errorOf([&] { run(sync.syncIfReady(teacherUser())); });
    };
    EXPECT_EQ(staleRun(), drifted);

    // A course that exists only here explains the difference.
    buildCourseBundle(QStringLiteral("draft"), QStringLiteral("1 Draft"), {QStringLiteral("1")});
    const QString folder = testRoot() + QStringLiteral("/teacher_courses/draft");
    const qint64 draft = device.db->createCourseVersion(
        {.teacherId = device.teacher, .subject = QStringLiteral("Draft"), .granularity = 1, .sourcePath = folder});
    // The draft needs built artifacts, since a course without them has an empty hash in its
    // fingerprint.
    run(device.artifacts->rebuildCourseArtifacts(draft, folder));
    // Stores the fingerprints with the draft among them. The digest written here is replaced at
    // once by the stale one, so what the next run has to go by is the presence of the draft.
    run(sync.refreshStoredLocalState2(teacherUser()));
    EXPECT_EQ(staleRun(), QStringLiteral("<no error>"));
    // Besides not failing, the run has replaced the stale digest with the server's.
    EXPECT_EQ(device.storedState2(serverTeacher()), serverState2());
    // The draft was accepted as local. It was neither uploaded nor linked on the way.
    EXPECT_FALSE(device.db->getRemoteCourseId(draft));
}

// A course the sync cannot carry (a lecture grown past the read limit since
// it was loaded) fails on its own: in the same run the teacher's other
// courses still follow the server, and the run's failure names it once.
TEST_F(TeacherCourseSync, ACourseThatCannotBeCarriedLeavesTheOtherCoursesFollowingTheServerAndIsNamedOnce)
{
    // The broken course between two others, so one of them comes after it in the pass.
    const QString outline = QStringLiteral("1 Numbers\n2 Fractions");
    // Two nodes here and three in the later upload: the node count alone then tells whether a
    // course followed the server.
    const QStringList ids = {QStringLiteral("1"), QStringLiteral("2")};
    const std::vector<qint64> servers = {t.server.seedCourse(t.teacher.userId, {.subject = QStringLiteral("First")}),
                                         t.server.seedCourse(t.teacher.userId, {.subject = QStringLiteral("Broken")}),
                                         t.server.seedCourse(t.teacher.userId, {.subject = QStringLiteral("Last")})};
    for (const qint64 server : servers) {
        uploadCourse(server);
    }
    // All three courses are linked and imported before anything breaks, so the later failure
    // concerns an update and not a first install.
    device.loginPass();
    std::vector<CourseVersion> here;
    for (const qint64 server : servers) {
        here.push_back(*device.linkedCourse(server));
        ASSERT_EQ(nodes(here.back().id), 2u);
    }
    const QString folder = testRoot() + QStringLiteral("/teacher_courses/broken");
    buildCourseBundle(QStringLiteral("broken"), outline, ids);
    // One byte over the limit is enough. The message rounds sizes up, so 16 MiB plus one byte is
    // reported as 17 MiB.
    ASSERT_TRUE(QFile::resize(folder + QStringLiteral("/1_lecture.txt"), qint64(kMaxCourseTextBytes) + 1));
    // The rebuild accepts the oversized lecture. The refusal comes later, when the sync has to
    // carry the course.
    run(device.artifacts->rebuildCourseArtifacts(here[1].id, folder));

    // All three change on the server, and a student joins the last one.
    std::vector<Uploaded> latest;
    for (const qint64 server : servers) {
        latest.push_back(uploadCourse(server, outline + QStringLiteral("\n3 Decimals"), ids + QStringList{"3"}));
    }
    // The student joins the course after the broken one, so enrollments must still be handled once
    // a course has failed.
    enroll(servers[2]);

    now = now.addSecs(60);
    const QString failure =
        QStringLiteral("Course \"Broken\" was not synced: 1_lecture.txt is too large (17 MiB, at most 16 MiB).");
    EXPECT_EQ(bundles::errorOf([&] { run(sync.syncIfReady(teacherUser())); }), failure);
    SecureStorageService &store = *device.storage.service;
    // Positions 0 and 2 are the courses before and after the broken one. The second would be
    // missed if the pass stopped at the first failure.
    for (const std::size_t other : {std::size_t(0), std::size_t(2)}) {
        SCOPED_TRACE(here[other].subject.toStdString());
        EXPECT_EQ(nodes(here[other].id), 3u);
        EXPECT_EQ(store.readInstalledCourseBundleVersion(servers[other], serverTeacher()),
                  latest[other].bundleVersionId);
    }
    EXPECT_EQ(assignedStudents(here[2].id).size(), 1u);
    EXPECT_EQ(nodes(here[1].id), 2u) << "the broken course is left as it was";
    EXPECT_EQ(sync.suppressionDepth(), 0);
    EXPECT_FALSE(sync.isRunning());

    // The next run tries it again, and names it again.
    now = now.addSecs(60);
    EXPECT_EQ(bundles::errorOf([&] { run(sync.syncIfReady(teacherUser())); }), failure);
}

TEST_F(TeacherCourseSync, AnEmptyServerListDetachesLinkedCoursesWithoutListingCoursesAndKeepsTheVersions)
{
    uploadPrepared(t.course);
    enroll(t.course);
    device.loginPass();
    const CourseVersion local = *device.linkedCourse(t.course);
    ASSERT_EQ(assignedStudents(local.id).size(), 1u);
    // Taken after the login pass, so any request for the course list made by the two passes below
    // would raise it.
    const int courseLists = requests(QStringLiteral("/api/teacher/courses"));

    // The server still reports the student's enrollment in the detached course.
    EXPECT_EQ(bundles::errorOf([&] { run(sync.syncFromCanonicalState1(teacherUser(), {})); }),
              QStringLiteral("Remote teacher enrollment course %1 is not installed locally.").arg(t.course));
    // The pass ended in an error, yet the link is gone: detaching happens before the enrollments
    // are read and is not undone by their failure.
    EXPECT_FALSE(device.db->getRemoteCourseId(local.id));
    EXPECT_EQ(nodes(local.id), 2u);
    EXPECT_EQ(assignedStudents(local.id).size(), 1u);

    // With the enrollment ended, the same call has nothing left to complain about and can run to
    // its end.
    endEnrollment(t.course);
    run(sync.syncFromCanonicalState1(teacherUser(), {}));
    // The caller handed in the empty list, and an empty list already says that no course is left,
    // so there is nothing to ask the server for.
    EXPECT_EQ(requests(QStringLiteral("/api/teacher/courses")), courseLists);
    EXPECT_TRUE(device.db->getCourseVersionById(local.id).has_value());
    auto &entries = device.db->syncMetadataEntries();
    const std::vector<SyncMetadataEntry> rows = entries.select(entries.col.domain == kTeacherCategory);
    ASSERT_EQ(rows.size(), 1u);
    // Once detached, the course is stored under its local version id. The single row shows that
    // its former server-id key was removed as well.
    EXPECT_EQ(rows[0].scopeKey, QStringLiteral("local-course:%1").arg(local.id));
}

TEST_F(TeacherCourseSync, AChangeNoticeForATeacherReStoresTheStateAfterTheWriterNotInsideIt)
{
    // Connects the database's change notices to the service, so the writes below reach it without
    // an explicit call.
    device.db->setOnSyncRelevantChange(
        [this](const SyncRelevantChange &change) { sync.handleLocalSyncRelevantChange(change); });
    // Two writes in one transaction: a refresh run inside it would work on a half-finished change.
    device.db->transaction([&] {
        device.addCourse(QStringLiteral("Draft"));
        device.addCourse(QStringLiteral("Another draft"));
        EXPECT_FALSE(device.storedState2(serverTeacher()));
    });
    // Committing is not enough either. The refresh waits for the event loop, which waitUntil lets
    // run.
    EXPECT_FALSE(device.storedState2(serverTeacher()));
    ASSERT_TRUE(waitUntil([&] { return device.storedState2(serverTeacher()).has_value(); }));
    auto &entries = device.db->syncMetadataEntries();
    // One fingerprint row for each of the two drafts, so the refresh saw the whole transaction.
    EXPECT_EQ(entries.select(entries.col.domain == kTeacherCategory).size(), 2u);

    // While a pass holds the hook muted nothing is scheduled.
    device.storage.service->writeLocalSyncState2(kTeacherCategory, serverTeacher(), QStringLiteral("kept"));
    {
        // The guard mutes the hook for as long as it lives, and the inner block ends it right
        // after the write. The marker "kept" would be replaced by any refresh that ran.
        const auto muted = sync.suppressLocalState2Refresh();
        device.addCourse(QStringLiteral("Third draft"));
    }
    // Gives a wrongly scheduled refresh its chance to run. Without this the marker would survive
    // for the wrong reason.
    QCoreApplication::processEvents();
    EXPECT_EQ(device.storedState2(serverTeacher()), QStringLiteral("kept"));

    // A refresh still only scheduled when the service goes away (as on a
    // restart onto a restored database) is dropped: it stores nothing.
    device.addCourse(QStringLiteral("Fourth draft"));
    // The hook is cleared before the service is destroyed, so that no later write can call into
    // it. The refresh for the fourth draft is still waiting at this point.
    device.db->setOnSyncRelevantChange({});
    device.service.reset();
    // Two rounds, so that an event queued during the first one is handled as well.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(device.storedState2(serverTeacher()), QStringLiteral("kept"));
}

TEST_F(TeacherCourseSync, AChangeNoticeForTheStandInOfARemoteTeacherPreparesNothingForIt)
{
    // A student's install makes a stand-in for the course's teacher and
    // writes the course under it; the teacher uploads from their own devices.
    device.db->setOnSyncRelevantChange(
        [this](const SyncRelevantChange &change) { sync.handleLocalSyncRelevantChange(change); });
    const qint64 standIn =
        RemoteTeacherIdentityService().resolveOrCreateLocalTeacherId(*device.db, t.otherTeacher.userId, std::nullopt);
    device.addCourse(QStringLiteral("Installed"), standIn);
    device.addCourse(QStringLiteral("Draft"));
    ASSERT_TRUE(waitUntil([&] { return device.storedState2(serverTeacher()).has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(device.storedState2(t.otherTeacher.userId));
    auto &entries = device.db->syncMetadataEntries();
    // Neither a digest nor a fingerprint row may exist for the other teacher, whose uploads are
    // not this device's business.
    EXPECT_TRUE(entries.select(entries.col.remoteUserId == t.otherTeacher.userId).empty());
}

TEST_F(TeacherCourseSync, AnUploadRecordedOnOneDeviceReachesTheTeachersSecondDeviceWithItsStudents)
{
    enroll(t.course);
    const CourseVersion first = device.addCourse(QStringLiteral("Algebra"));
    device.link(first.id, t.course);
    const Uploaded uploaded = uploadPrepared(t.course);
    // Records the finished upload directly. The first device runs no sync pass in this test, yet
    // its stored digest must equal the server's afterwards.
    run(sync.recordTeacherMarketplaceUpload(uploaded.hash, uploaded.bundleVersionId, teacherUser(), t.course));
    EXPECT_EQ(device.storedState2(serverTeacher()), serverState2());

    // The second device shares the server, clock and request recorder with the first but starts
    // without the course, so what it ends up with came from the server.
    TeacherDevice second{t, QStringLiteral("second_device"), [this] { return now; }, recorder};
    EXPECT_EQ(second.loginPass().downloadedCount(), 1);
    const CourseVersion course = *second.linkedCourse(t.course);
    EXPECT_EQ(course.subject, QStringLiteral("Algebra"));
    EXPECT_EQ(second.db->getCourseNodes(course.id).size(), 2u);
    auto &users = second.db->users();
    const std::vector<User> students = users.select(users.col.remoteUserId == t.student.userId);
    ASSERT_EQ(students.size(), 1u);
    EXPECT_EQ(students[0].teacherId, second.teacher);
    // The student arrives with the assignment to the course, not just as an account.
    EXPECT_EQ(second.db->getAssignmentsForCourse(course.id).size(), 1u);
    EXPECT_EQ(second.storedState2(serverTeacher()), serverState2());
    // In step: the next login pass moves nothing.
    EXPECT_TRUE(second.loginPass().isZero());
}

TEST(TeacherCourseCandidates, TheUnlinkedVersionMatchingByNameKeyIsChosenPlainThenWithFolderThenLowestId)
{
    // Leaves sourcePath unset when no folder is given, so that a version without a folder can be
    // told from one that has one.
    const auto version = [](qint64 id, const QString &subject, const QString &folder = {}) {
        CourseVersion course;
        course.id = id;
        course.subject = subject;
        if (!folder.isEmpty()) {
            course.sourcePath = folder;
        }
        return course;
    };
    // links maps a local version id to its server course id, and chosen is the id of the expected
    // version, or nothing when no name matches.
    struct Case {
        const char *name;
        std::vector<CourseVersion> versions;
        TeacherCourseLinks links;
        std::optional<qint64> chosen;
    };
    // The rules apply in order. Version 2 beats 1 because a plain subject outranks a folder and a
    // lower id, 4 beats 3 by its folder, and 5 beats 6 by its id despite coming later in the list.
    // A link to 0 counts as no link, so 9 is still a candidate and wins over 10, while 8 is out.
    const std::vector<Case> cases = {
        {"a plain subject before a suffixed one",
         {version(1, QStringLiteral("Algebra_1700000000"), QStringLiteral("/c")), version(2, QStringLiteral("algebra"))},
         {},
         2},
        {"a folder before none", {version(3, QStringLiteral("Algebra")), version(4, QStringLiteral("ALGEBRA"), QStringLiteral("/c"))}, {}, 4},
        {"the lower id", {version(6, QStringLiteral("algebra")), version(5, QStringLiteral("Algebra"))}, {}, 5},
        {"whitespace runs and case ignored", {version(7, QStringLiteral("  aLgEbRa  "))}, {}, 7},
        {"linked versions are not candidates",
         {version(8, QStringLiteral("Algebra")), version(9, QStringLiteral("Algebra")), version(10, QStringLiteral("Algebra"))},
         {{8, 40}, {9, 0}},
         9},
        {"no match", {version(11, QStringLiteral("Geometry"))}, {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<CourseVersion> found = findLocalCourseCandidate(c.versions, c.links, QStringLiteral("Algebra"));
        EXPECT_EQ(found ? std::optional<qint64>(found->id) : std::nullopt, c.chosen);
    }
}

TEST(TeacherCourseCandidates, ServerCoursesAreResolvedFromTheFirstValidItemOfEachCourse)
{
    // The summary starts with version 1 and hash "old", so values taken from the artifacts can be
    // told from values left as they were.
    TeacherCourseSummary algebra;
    algebra.courseId = 40;
    algebra.subject = QStringLiteral("Algebra");
    algebra.latestBundleVersionId = 1;
    algebra.latestBundleHash = QStringLiteral("old");
    // Builds an item whose artifact id always names a course bundle, whatever its class. The class
    // field alone marks the first item below as something else.
    const auto item = [](const QString &cls, qint64 course, qint64 version, const QString &hash) {
        ArtifactState1Item entry;
        entry.artifactId = QStringLiteral("course_bundle:%1").arg(course);
        entry.artifactClass = cls;
        entry.courseId = course;
        entry.bundleVersionId = version;
        entry.sha256 = hash;
        return entry;
    };
    // The first item is of another class and the second has version 0, so both are passed over.
    // The third, version 7, is the first valid one and is taken. Version 8 after it is ignored
    // although it is higher: position decides, not the number.
    const std::vector<TeacherCourseSummary> resolved = resolveTeacherCoursesFromArtifacts(
        {item(QStringLiteral("student_kp"), 40, 9, QStringLiteral("x")), item(QStringLiteral("course_bundle"), 40, 0, QStringLiteral("y")),
         item(QStringLiteral("course_bundle"), 40, 7, QStringLiteral("new")), item(QStringLiteral("course_bundle"), 40, 8, QStringLiteral("later"))},
        {algebra});
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].latestBundleVersionId, 7);
    EXPECT_EQ(resolved[0].latestBundleHash, QStringLiteral("new"));
    // Only the version and hash come from the artifact. The other details are those of the
    // teacher's course summary.
    EXPECT_EQ(resolved[0].subject, QStringLiteral("Algebra"));
    // A bundle for a course that has no summary stops the whole resolution with an error that
    // names both, rather than being dropped quietly.
    EXPECT_EQ(bundles::errorOf([&] { resolveTeacherCoursesFromArtifacts({item(QStringLiteral("course_bundle"), 41, 2, QStringLiteral("h"))}, {algebra}); }),
              QStringLiteral("Course bundle artifact course_bundle:41 is missing teacher course metadata for course 41."));
}

} // namespace
} // namespace corvida::test
