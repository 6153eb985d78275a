// The enrollment sync's local state: fingerprint forms and comparisons, the
// stored "local_state1" rows, a student's fingerprints, visible hashes and
// local state2.

#include "services/sync/enrollment_local_state.h"

#include "common/hashing.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::enrollmentsync;

namespace {

// A fixed UTC instant plus an offset. Negative seconds give earlier times, which the store tests
// use for old rows.
QDateTime at(int seconds)
{
    return QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC).addSecs(seconds);
}

// Sets just the fields that go into a fingerprint; the rest keep their defaults.
EnrollmentSummary enrollment(qint64 courseId, qint64 teacherId, const QString &hash)
{
    EnrollmentSummary e;
    e.courseId = courseId;
    e.teacherId = teacherId;
    e.latestBundleHash = hash;
    return e;
}

TeacherCourseSummary teacherCourse(qint64 courseId, const QString &hash)
{
    TeacherCourseSummary c;
    c.courseId = courseId;
    c.latestBundleHash = hash;
    return c;
}

// The artifact id keeps its "course_bundle:" form even when another class is passed, so a test can
// show that items are picked by class and not by the look of the id.
ArtifactState1Item item(qint64 courseId, qint64 teacherId, const QString &hash,
                        const QString &artifactClass = QStringLiteral("course_bundle"))
{
    ArtifactState1Item i;
    i.artifactId = QStringLiteral("course_bundle:%1").arg(courseId);
    i.artifactClass = artifactClass;
    i.courseId = courseId;
    i.teacherUserId = teacherId;
    i.sha256 = hash;
    return i;
}

// These texts are stored and later compared with new ones, so a change in form would make every
// stored row look changed.
TEST(EnrollmentLocalState, FingerprintFormsPutIdsInDecimalAndHashesTrimmed)
{
    // A teacher id of 0 is printed and a missing hash leaves the last field empty, so neither
    // shortens the text. For teacher courses a positive remote id wins over the local one: (3, 11)
    // gives "remote:11", (3, 0) gives "local:3", and with no local id and -1 the result is
    // "local:0". A role that is not "teacher" falls under the student category, as "admin" shows.
    const struct {
        QString actual;
        const char *expected;
    } cases[] = {
        {studentCourseFingerprint(11, 7, QStringLiteral(" abc ")), "student_course|11|7|abc"},
        {studentCourseFingerprint(12, 0, QString()), "student_course|12|0|"},
        {studentEnrollmentPayloadFingerprint(enrollment(11, 7, QStringLiteral("abc\n"))), "student_course|11|7|abc"},
        {studentServerItemFingerprint(item(11, 7, QStringLiteral(" abc"))), "student_course|11|7|abc"},
        {teacherServerItemFingerprint(item(11, 7, QStringLiteral("h "))), "teacher_course|remote:11|h"},
        {state1ItemScopeKey(item(11, 7, QString())).value_or(QString()), "remote-course:11"},
        {state1ItemScopeKey(item(0, 7, QString())).value_or(QStringLiteral("none")), "none"},
        {teacherCourseItemFingerprint(QStringLiteral(" h "), 3, 11), "teacher_course|remote:11|h"},
        {teacherCourseItemFingerprint(QStringLiteral("h"), 3, 0), "teacher_course|local:3|h"},
        {teacherCourseItemFingerprint(QStringLiteral("h"), std::nullopt, -1), "teacher_course|local:0|h"},
        {teacherCoursePayloadFingerprint(teacherCourse(11, QStringLiteral("h"))), "teacher_course|remote:11|h"},
        {remoteCourseScopeKey(11), "remote-course:11"},
        {localCourseScopeKey(3), "local-course:3"},
        {teacherCourseScopeKey(11), "course:11"},
        {courseBundleArtifactId(11), "course_bundle:11"},
        {categoryForRole(QStringLiteral("teacher")), "enrollment_sync_teacher"},
        {categoryForRole(QStringLiteral("admin")), "enrollment_sync_student"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.actual, QString::fromLatin1(c.expected));
    }
    // Enrollments and courses without a positive id have no fingerprint; a later one replaces an earlier one.
    const EnrollmentFingerprints students = buildRemoteStudentEnrollmentPayloadFingerprints(
        {enrollment(0, 7, QStringLiteral("x")), enrollment(11, 7, QStringLiteral("a")),
         enrollment(11, 8, QStringLiteral("b"))});
    EXPECT_EQ(students, (EnrollmentFingerprints{{QStringLiteral("remote-course:11"), QStringLiteral("student_course|11|8|b")}}));
    // The item for course 5 has a valid id but the class "student_kp", so it is left out. Courses
    // 0 and 11 behave as in the payload form above, which lets both sources be compared with the
    // same stored rows.
    EXPECT_EQ(buildRemoteStudentEnrollmentArtifactFingerprints(
                  {item(0, 7, QStringLiteral("x")), item(5, 7, QStringLiteral("k"), QStringLiteral("student_kp")),
                   item(11, 7, QStringLiteral("a")), item(11, 8, QStringLiteral("b"))}),
              (EnrollmentFingerprints{{QStringLiteral("remote-course:11"), QStringLiteral("student_course|11|8|b")}}));
    // The teacher form has no teacher id in it, so the 7 passed here leaves no trace.
    EXPECT_EQ(buildRemoteTeacherCourseArtifactFingerprints({item(3, 7, QStringLiteral("t"))}),
              (EnrollmentFingerprints{{QStringLiteral("remote-course:3"), QStringLiteral("teacher_course|remote:3|t")}}));
    EXPECT_EQ(buildRemoteTeacherCoursePayloadFingerprints({teacherCourse(0, QStringLiteral("x")),
                                                           teacherCourse(4, QStringLiteral("y"))}),
              (EnrollmentFingerprints{{QStringLiteral("remote-course:4"), QStringLiteral("teacher_course|remote:4|y")}}));
}

TEST(EnrollmentLocalState, OnlyStoredRemoteCoursesWithAPositiveIdCountAsRemoved)
{
    // Each key tests one reason to be passed over: 0 and -2 are not positive, "x" is no number,
    // and "local-course:3" has the wrong prefix. Course 7 is still on the server, and its
    // different fingerprint makes it changed and not removed. That leaves 5 and 9.
    const EnrollmentFingerprints stored{
        {QStringLiteral("remote-course:5"), QStringLiteral("a")},  {QStringLiteral("remote-course:0"), QStringLiteral("a")},
        {QStringLiteral("remote-course:x"), QStringLiteral("a")},  {QStringLiteral("remote-course:-2"), QStringLiteral("a")},
        {QStringLiteral("local-course:3"), QStringLiteral("a")},   {QStringLiteral("remote-course:7"), QStringLiteral("a")},
        {QStringLiteral("remote-course:9"), QStringLiteral("a")},
    };
    const EnrollmentFingerprints remote{{QStringLiteral("remote-course:7"), QStringLiteral("b")}};
    EXPECT_EQ(extractRemovedRemoteCourseIds(stored, remote), (std::vector<qint64>{5, 9}));
    // With nothing stored there is nothing to remove, whatever the server lists.
    EXPECT_TRUE(extractRemovedRemoteCourseIds({}, remote).empty());
}

TEST(EnrollmentLocalState, ChangedItemsAreThoseWhoseTrimmedFingerprintDiffers)
{
    struct Item {
        qint64 course;
        QString fingerprint;
    };
    // The blanks around the key are deliberate: the stored keys have none, so the lookup works
    // only if the scope key is trimmed first. Course 0 has no scope.
    const auto scopeOf = [](const Item &item) {
        return item.course >= 1 ? std::optional<QString>(QStringLiteral(" remote-course:%1 ").arg(item.course))
                                : std::nullopt;
    };
    const auto fingerprintOf = [](const Item &item) { return item.fingerprint; };
    const std::vector<Item> items{{1, QStringLiteral("same ")}, {2, QStringLiteral("new")}, {0, QStringLiteral("x")},
                                  {3, QStringLiteral("fresh")}};
    const EnrollmentFingerprints stored{{QStringLiteral("remote-course:1"), QStringLiteral(" same")},
                                        {QStringLiteral("remote-course:2"), QStringLiteral("old")}};

    // Course 1 is equal once both sides are trimmed, "same " against " same". Course 2 differs and
    // course 3 has no stored row, so these two are returned, in the order of the input. Course 0
    // is skipped because it has no scope.
    const auto changed = filterChangedState1Items(items, scopeOf, fingerprintOf, stored);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].course, 2);
    EXPECT_EQ(changed[1].course, 3);
    // A new device has no stored rows: every item with a course counts as changed.
    EXPECT_EQ(filterChangedState1Items(items, scopeOf, fingerprintOf, {}).size(), 3u);
}

TEST(EnrollmentLocalState, AVersionSuffixIsAnUnderscoreAndTenOrMoreDigitsAtTheEnd)
{
    // Nine digits are too few, a hyphen is no separator, and a letter after the digits spoils the
    // match. Outer blanks are trimmed before the check, while the double space inside "Algebra  I"
    // stays. With two suffixes in a row only the last is removed.
    const struct {
        const char *subject;
        bool has;
        const char *stripped;
    } cases[] = {
        {"Algebra_202612140930", true, "Algebra"},
        {" Algebra  I_1234567890 ", true, "Algebra  I"},
        {"Algebra_12345678", false, "Algebra_12345678"},
        {"Algebra_123456789", false, "Algebra_123456789"},
        {"Algebra-1234567890", false, "Algebra-1234567890"},
        {"Algebra_1234567890x", false, "Algebra_1234567890x"},
        {"A_1234567890_1234567890", true, "A_1234567890"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hasVersionSuffix(QString::fromUtf8(c.subject)), c.has) << c.subject;
        EXPECT_EQ(stripVersionSuffix(QString::fromUtf8(c.subject)), QString::fromUtf8(c.stripped)) << c.subject;
    }
}

// Holds a database, a protected store, a settable clock and three users for the tests below. The
// member order matters: the state refers to the first three members, and the users are inserted
// through db while the fixture is being built.
class EnrollmentLocalStateStore : public ::testing::Test {
protected:
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    QDateTime now = at(0);
    // The clock reads the member at the time of each call, so a test can move the time by
    // assigning to now.
    EnrollmentLocalState state{*db, *storage.service, [this] { return now; }};

    // The value kept here is the local row id. The 7 is the id on the server, and fingerprints and
    // stored sync state use that one.
    qint64 teacher = addUser(QStringLiteral("ada"), QStringLiteral("teacher"), 7);
    // Has no server id, which later shows up as teacher 0 in a fingerprint.
    qint64 unsyncedTeacher = addUser(QStringLiteral("bob"), QStringLiteral("teacher"), std::nullopt);
    qint64 student = addUser(QStringLiteral("sam"), QStringLiteral("student"), 300);

    qint64 addUser(const QString &name, const QString &role, std::optional<qint64> remoteId)
    {
        return db->users().insert({.username = name, .pinHash = QStringLiteral("h"), .role = role, .remoteUserId = remoteId});
    }

    // Also assigns the course to the fixture's student, whoever teaches it. Without a remote id no
    // link row is written, and the course exists on this device alone.
    qint64 addCourse(qint64 teacherId, const QString &subject, std::optional<qint64> remoteCourseId)
    {
        const qint64 id = db->courseVersions().insert(
            {.teacherId = teacherId, .subject = subject, .granularity = 1, .textbookText = QString()});
        db->studentCourseAssignments().insert({.studentId = student, .courseVersionId = id});
        if (remoteCourseId) {
            db->courseRemoteLinks().insert({.courseVersionId = id, .remoteCourseId = *remoteCourseId});
        }
        return id;
    }

    // Records a bundle hash as installed for server user 300, the fixture's student. The student's
    // hashes are read from this item state, not from the course rows.
    void installed(qint64 remoteCourseId, const QString &hash)
    {
        storage.service->writeSyncItemState(QStringLiteral("enrollment_sync_student_bundle"), 300,
                                            QStringLiteral("course:%1").arg(remoteCourseId), {hash, now, now});
    }

    // Reads the row again on each call, so changes made by the code under test are visible. The id
    // must exist, because the result is dereferenced unchecked.
    User user(qint64 id) { return *db->getUserById(id); }

    std::vector<SyncMetadataEntry> rows()
    {
        return db->syncMetadataEntries().select({}, {db->syncMetadataEntries().col.scopeKey.asc()});
    }
};

TEST_F(EnrollmentLocalStateStore, WritingFingerprintsReplacesOnlyTheDomainsLocalState1Rows)
{
    // Three rows belong to the replaced set: same user, kind and domain. Each of the other three
    // differs from it in exactly one of these, so a missing condition in the delete would remove
    // one of them.
    auto &entries = db->syncMetadataEntries();
    entries.insert({.remoteUserId = 300, .kind = QStringLiteral("local_state1"), .domain = QStringLiteral("d"),
                    .scopeKey = QStringLiteral("remote-course:1"), .value = QStringLiteral("old"), .updatedAt = at(-9)});
    entries.insert({.remoteUserId = 300, .kind = QStringLiteral("local_state1"), .domain = QStringLiteral("d"),
                    .scopeKey = QStringLiteral("remote-course:2"), .value = QStringLiteral("gone"), .updatedAt = at(-9)});
    entries.insert({.remoteUserId = 300, .kind = QStringLiteral("teacher_prompt_timestamps"), .domain = QStringLiteral("d"),
                    .scopeKey = QStringLiteral("remote-course:2"), .value = QStringLiteral("other kind"), .updatedAt = at(-9)});
    entries.insert({.remoteUserId = 301, .kind = QStringLiteral("local_state1"), .domain = QStringLiteral("d"),
                    .scopeKey = QStringLiteral("remote-course:2"), .value = QStringLiteral("other user"), .updatedAt = at(-9)});
    entries.insert({.remoteUserId = 300, .kind = QStringLiteral("local_state1"), .domain = QStringLiteral("e"),
                    .scopeKey = QStringLiteral("remote-course:2"), .value = QStringLiteral("other domain"), .updatedAt = at(-9)});
    entries.insert({.remoteUserId = 300, .kind = QStringLiteral("local_state1"), .domain = QStringLiteral("d"),
                    .scopeKey = QStringLiteral("remote-course:4"), .value = QStringLiteral("  "), .updatedAt = at(-9)});

    // Course 4 has a stored value of blanks only, and reading leaves it out.
    EXPECT_EQ(state.readStoredLocalState1Fingerprints(QStringLiteral("d"), 300),
              (EnrollmentFingerprints{{QStringLiteral("remote-course:1"), QStringLiteral("old")},
                                      {QStringLiteral("remote-course:2"), QStringLiteral("gone")}}));

    // Course 1 gets a new value, course 3 is added, and course 2 is not mentioned and must
    // therefore go.
    state.writeLocalState1Fingerprints(QStringLiteral("d"),
                                       {{QStringLiteral("remote-course:1"), QStringLiteral("new")},
                                        {QStringLiteral("remote-course:3"), QStringLiteral("added")}},
                                       300);

    EXPECT_EQ(state.readStoredLocalState1Fingerprints(QStringLiteral("d"), 300),
              (EnrollmentFingerprints{{QStringLiteral("remote-course:1"), QStringLiteral("new")},
                                      {QStringLiteral("remote-course:3"), QStringLiteral("added")}}));
    // Six rows were inserted. The three of the set, blank one included, give way to two, and the
    // other three stay: 2 + 3 = 5.
    EXPECT_EQ(entries.select().size(), 5u);
    const auto written = entries.selectFirst(entries.col.scopeKey == QStringLiteral("remote-course:1"));
    // The time comes from the clock given to the state, not from the system, and a replaced row
    // does not keep its old time.
    EXPECT_EQ(written->updatedAt, now);
}

TEST_F(EnrollmentLocalStateStore, AStudentsLinkedCoursesGiveFingerprintsVisibleHashesAndTheDigest)
{
    // The three courses cover a linked course with an installed bundle, a linked one without a
    // bundle whose teacher has no server id, and one with no link at all.
    addCourse(teacher, QStringLiteral("Algebra"), 11);
    addCourse(unsyncedTeacher, QStringLiteral("Biology"), 12);
    addCourse(teacher, QStringLiteral("Chemistry"), std::nullopt);
    installed(11, QStringLiteral(" abc "));

    // The unlinked course gives no fingerprint. Course 12 does give one, with teacher 0 and an
    // empty hash, so a course that is assigned but not yet installed is still recorded.
    EXPECT_EQ(state.buildStudentEnrollmentState1Fingerprints(student, 300),
              (EnrollmentFingerprints{{QStringLiteral("remote-course:11"), QStringLiteral("student_course|11|7|abc")},
                                      {QStringLiteral("remote-course:12"), QStringLiteral("student_course|12|0|")}}));
    // Unlike the fingerprints, the visible hashes leave out course 12, because no hash is recorded
    // for it.
    const VisibleArtifactHashes visible = state.buildCanonicalVisibleArtifactHashes(user(student));
    EXPECT_EQ(visible, (VisibleArtifactHashes{{QStringLiteral("course_bundle:11"), QStringLiteral("abc")}}));
    // The digest covers one line for each visible artifact, id and hash joined by a bar and ended
    // by a line feed. The prefix carries the version of the form.
    EXPECT_EQ(state.buildCanonicalLocalState2(user(student)),
              QStringLiteral("artifact_state2_v1:") + sha256Hex(QByteArray("course_bundle:11|abc\n")));
}

TEST_F(EnrollmentLocalStateStore, RefreshStoresAStudentsFingerprintsAndState2AndLeavesOthersAlone)
{
    addCourse(teacher, QStringLiteral("Algebra"), 11);
    installed(11, QStringLiteral("abc"));

    // One call stores two things: the fingerprints in the database and the digest in the protected
    // store, both under the category of the user's role and the server id.
    state.refreshStoredLocalState2(user(student));
    EXPECT_EQ(state.readStoredLocalState1Fingerprints(QStringLiteral("enrollment_sync_student"), 300).size(), 1u);
    EXPECT_EQ(storage.service->readLocalSyncState2(QStringLiteral("enrollment_sync_student"), 300),
              state.buildCanonicalLocalState2(user(student)));

    const qint64 unsynced = addUser(QStringLiteral("new"), QStringLiteral("student"), std::nullopt);
    // Taken after the student's refresh, so any write by the next two calls shows up as a
    // difference.
    const auto storedBefore = storage.store->readAll();
    state.refreshStoredLocalState2(user(unsynced));
    // The teacher has a server id and a linked course, and still nothing is written for that role.
    state.refreshStoredLocalState2(user(teacher));
    EXPECT_EQ(storage.store->readAll(), storedBefore);
    // The one row is the student's, from the first refresh.
    EXPECT_EQ(rows().size(), 1u);
    // A user without a server id has no recorded item states to look up, so the result is empty.
    EXPECT_TRUE(state.buildCanonicalVisibleArtifactHashes(user(unsynced)).empty());
}

TEST_F(EnrollmentLocalStateStore, ATeachersVisibleHashesAreItsRecordedUploadsOfLinkedCourses)
{
    const qint64 linked = addCourse(teacher, QStringLiteral("Algebra"), 11);
    addCourse(teacher, QStringLiteral("Biology"), 12);
    Q_UNUSED(linked);
    // The upload is filed under the teacher's server id 7 and the same "course:11" key form that a
    // student's installed bundle uses. The category is what tells the two apart.
    storage.service->writeSyncItemState(QStringLiteral("enrollment_sync_teacher_upload"), 7, QStringLiteral("course:11"),
                                        {QStringLiteral("up"), now, now});
    // Course 12 is linked as well but has no recorded upload, so it does not appear.
    EXPECT_EQ(state.buildCanonicalVisibleArtifactHashes(user(teacher)),
              (VisibleArtifactHashes{{QStringLiteral("course_bundle:11"), QStringLiteral("up")}}));
}

} // namespace

TEST_F(EnrollmentLocalStateStore, ATeachersAssignedStudentsAreMovedToThatTeacher)
{
    // addCourse assigns the fixture's student to all three courses, including the other teacher's.
    // Being in one of this teacher's courses must be enough for the move.
    const qint64 course = addCourse(teacher, QStringLiteral("Algebra"), 40);
    // This course has no remote link, and one student below is assigned to it alone, so the repair
    // must not depend on links.
    const qint64 secondCourse = addCourse(teacher, QStringLiteral("Geometry"), std::nullopt);
    const qint64 otherCourse = addCourse(unsyncedTeacher, QStringLiteral("Music"), std::nullopt);
    const qint64 elsewhere = addUser(QStringLiteral("kim"), QStringLiteral("student"), 301);
    const qint64 orphan = addUser(QStringLiteral("lee"), QStringLiteral("student"), 302);
    const qint64 colleague = addUser(QStringLiteral("cy"), QStringLiteral("teacher"), 8);
    // Both students start with the other teacher. They differ in their courses, so the result
    // shows that the assignment decides and not the earlier teacher.
    db->updateStudentTeacherId({.studentId = student, .teacherId = unsyncedTeacher});
    db->updateStudentTeacherId({.studentId = elsewhere, .teacherId = unsyncedTeacher});
    db->studentCourseAssignments().insert({.studentId = elsewhere, .courseVersionId = otherCourse});
    db->studentCourseAssignments().insert({.studentId = orphan, .courseVersionId = secondCourse});
    // A user with the teacher role in an assignment row checks that the role is looked at before
    // an owner is set.
    db->studentCourseAssignments().insert({.studentId = colleague, .courseVersionId = course});

    // Takes the local row id of the teacher, not the id on the server.
    state.repairTeacherStudentOwnership(teacher);

    EXPECT_EQ(user(student).teacherId, teacher);      // had another teacher
    EXPECT_EQ(user(orphan).teacherId, teacher);       // had none
    EXPECT_EQ(user(elsewhere).teacherId, unsyncedTeacher); // not in this teacher's courses
    EXPECT_EQ(user(colleague).teacherId, std::nullopt);    // not a student
}
