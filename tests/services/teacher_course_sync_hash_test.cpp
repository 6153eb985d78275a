// A teacher's course sync hash: the prepared upload bundle's SHA-256, kept
// without preparing the bundle again while the course's inputs are older
// than the recorded hash.

#include "services/sync/teacher_course_sync_hash.h"

#include "artifact_test_support.h"
#include "prompt_metadata_test_support.h"

#include "common/hashing.h"
#include "services/course/course_artifact_service.h"
#include "services/sync/enrollment_fingerprints.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace corvida;
using namespace corvida::test;
using namespace corvida::test::artifacts;
using namespace corvida::test::prompt_metadata;

namespace {

constexpr qint64 kServerTeacher = 100;
constexpr qint64 kRemoteCourse = 40;

// Sets up one teacher with one course and the hash service under test. Members are initialised in
// the order they are declared, so the database, storage and artifact service must stay above
// hashes, which is built from them, and the users and folder above the course.
class TeacherCourseSyncHashTest : public ::testing::Test {
protected:
    PromptMetadataDatabase data;
    AppDatabase &db = *data.db;
    OpenedSecureStorage storage = makeOpenedSecureStorage();
    CourseArtifactService artifacts;
    TeacherCourseSyncHash hashes{db, artifacts, *storage.service,
                                 [] { return QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC); }};
    qint64 teacher = data.addUser(QStringLiteral("teach"), QStringLiteral("teacher"), kServerTeacher);
    qint64 student = data.addUser(QStringLiteral("sam"), QStringLiteral("student"), 201);
    QString folder = makeSmallCourse(QStringLiteral("course"));
    // Another spelling of the folder: prompt rows keep the normalised one.
    CourseVersion course = data.addCourse(teacher, folder + QStringLiteral("//./"));

    QString uploadZip() const { return courseDirectory(course.id) + QStringLiteral("/sync_upload_bundle.zip"); }

    // A remote id of 0 stands for a course that has no link to the server.
    QString resolve(qint64 remoteCourseId = kRemoteCourse)
    {
        return run(hashes.resolveLocalState1Hash(course, remoteCourseId, kServerTeacher, data.user(teacher)));
    }

    // Reads the entry under the domain, teacher and scope key of the linked course, so it stays
    // empty when a hash was returned but not stored.
    std::optional<SyncItemState> recorded()
    {
        return storage.service->readSyncItemState(QString::fromLatin1(enrollmentsync::kTeacherUploadDomain),
                                                  kServerTeacher, enrollmentsync::teacherCourseScopeKey(kRemoteCourse));
    }
};

TEST_F(TeacherCourseSyncHashTest, NoCachedArtifactsGiveAnEmptyHash)
{
    // The course row exists but its artifacts were never built, so linked and unlinked lookups
    // both answer with an empty hash and leave no entry behind.
    EXPECT_FALSE(run(hashes.hasCachedCourseArtifacts(course.id)));
    EXPECT_EQ(resolve(), QString());
    EXPECT_EQ(resolve(0), QString());
    EXPECT_FALSE(recorded().has_value());
}

TEST_F(TeacherCourseSyncHashTest, AnUnlinkedCourseHashesAFreshBundleWithoutRecordingIt)
{
    run(artifacts.rebuildCourseArtifacts(course.id, folder));
    // Without a server id the hash is still that of the zip left in the course directory, but
    // nothing is stored for it.
    const QString hash = resolve(0);
    EXPECT_EQ(hash, sha256Hex(readBytes(uploadZip())));
    EXPECT_FALSE(recorded().has_value());
}

TEST_F(TeacherCourseSyncHashTest, FingerprintsNameLinkedCoursesByServerIdAndOthersByVersion)
{
    run(artifacts.rebuildCourseArtifacts(course.id, folder));
    // This course is linked to 41 below but its artifacts are never built. Its fingerprint must
    // still be present, ending in an empty hash after the last bar.
    const CourseVersion uncached = data.addCourse(teacher, QStringLiteral("/courses/empty"));
    const CourseVersion unlinked = data.addCourse(teacher, folder);
    run(artifacts.rebuildCourseArtifacts(unlinked.id, folder));
    // The colleague's course uses the same folder. As the whole map is compared below, an entry
    // for it would fail the test.
    const qint64 otherTeacher = data.addUser(QStringLiteral("other"), QStringLiteral("teacher"), 101);
    data.addCourse(otherTeacher, folder);
    db.courseRemoteLinks().insert({.courseVersionId = course.id, .remoteCourseId = kRemoteCourse});
    db.courseRemoteLinks().insert({.courseVersionId = uncached.id, .remoteCourseId = 41});

    TeacherCourseFailures failures;
    const EnrollmentFingerprints fingerprints =
        run(hashes.buildTeacherCourseState1Fingerprints(data.user(teacher), kServerTeacher, failures));
    EXPECT_TRUE(failures.empty());
    // Building the fingerprints also records the linked course's hash, which is why the entry can
    // be read here without a resolve call of its own.
    const QString linkedHash = recorded()->contentHash;
    const QString unlinkedHash =
        sha256Hex(readBytes(courseDirectory(unlinked.id) + QStringLiteral("/sync_upload_bundle.zip")));
    const EnrollmentFingerprints expected{
        {QStringLiteral("remote-course:40"), QStringLiteral("teacher_course|remote:40|") + linkedHash},
        {QStringLiteral("remote-course:41"), QStringLiteral("teacher_course|remote:41|")},
        {QStringLiteral("local-course:%1").arg(unlinked.id),
         QStringLiteral("teacher_course|local:%1|%2").arg(unlinked.id).arg(unlinkedHash)},
    };
    EXPECT_EQ(fingerprints, expected);
    EXPECT_FALSE(linkedHash.isEmpty());
}

TEST_F(TeacherCourseSyncHashTest, TheHashIsPreparedAgainOnlyAfterANewerInput)
{
    run(artifacts.rebuildCourseArtifacts(course.id, folder));
    // The first call finds no recorded hash, so it has to prepare the zip and store the result.
    const QString first = resolve();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(first, sha256Hex(readBytes(uploadZip())));
    ASSERT_TRUE(recorded().has_value());
    EXPECT_EQ(recorded()->contentHash, first);
    // A hash worked out locally has not been synced yet, so its sync time starts at the epoch and
    // any real change time lies after it.
    EXPECT_EQ(recorded()->lastSyncedAt, QDateTime::fromSecsSinceEpoch(0, Qt::UTC));

    // With every input older, the stored hash is used and no zip is written.
    ASSERT_TRUE(QFile::remove(uploadZip()));
    // The removed zip serves as the probe from here on: if it is back after a call, the bundle was
    // prepared again.
    EXPECT_EQ(resolve(), first);
    EXPECT_FALSE(QFile::exists(uploadZip()));

    // Each case starts from a stale recorded hash stamped after every input
    // so far, then changes one input a minute after that stamp.
    const QDateTime base =
        QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + 86400, Qt::UTC);
    // The base lies a day ahead, past the times of files written now. Stamps are an hour apart and
    // changes follow a minute later: the first case stamps base+3600 and changes at base+3660, the
    // second stamps base+7200, which is later than everything the first one did.
    int step = 0;
    QDateTime stamp;
    // Captures stamp by reference, so the changes in the table see the stamp of the running case
    // and not the unset one from when the table was built.
    const auto later = [&] { return stamp.addSecs(60); };
    // The order matters because changes stay in the database. The unassigned student's profile
    // must come before the assignment, and the last two cases need that assignment. The assigned
    // student's profile has one time before the stamp and one after it, so the later of the two
    // has to count.
    const struct {
        const char *name;
        std::function<void()> change;
        bool recomputed;
    } cases[] = {
        {"an inactive template",
         [&] { data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, std::nullopt, std::nullopt, later(), false); },
         false},
        {"a template of another course",
         [&] { data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, QStringLiteral("/elsewhere"), std::nullopt, later()); },
         false},
        {"a profile of a student not assigned",
         [&] { data.addProfile(teacher, std::nullopt, student, QStringLiteral("7"), later()); },
         false},
        {"an assignment",
         [&] { db.studentCourseAssignments().insert({.studentId = student, .courseVersionId = course.id, .assignedAt = later()}); },
         true},
        {"an active teacher-wide template",
         [&] { data.addTemplate(teacher, QStringLiteral("learn"), kValidLearn, std::nullopt, std::nullopt, later()); },
         true},
        {"an active template of the course",
         [&] { data.addTemplate(teacher, QStringLiteral("review"), kValidReview, normalizePromptCourseKey(folder), std::nullopt, later()); },
         true},
        {"a profile of the assigned student",
         [&] { data.addProfile(teacher, std::nullopt, student, QStringLiteral("8"), stamp.addSecs(-3600), later()); },
         true},
        {"a pass config of the assigned student",
         [&] { data.addPassConfig(course.id, student, 0.4, later()); },
         true},
    };
    for (const auto &c : cases) {
        stamp = base.addSecs(3600 * ++step);
        // The text "stale" cannot be a SHA-256, so getting it back proves that the recorded value
        // was used unchanged.
        storage.service->writeSyncItemState(QString::fromLatin1(enrollmentsync::kTeacherUploadDomain), kServerTeacher,
                                            enrollmentsync::teacherCourseScopeKey(kRemoteCourse),
                                            {.contentHash = QStringLiteral("stale"),
                                             .lastChangedAt = stamp,
                                             .lastSyncedAt = stamp});
        QFile::remove(uploadZip());
        c.change();
        const QString hash = resolve();
        EXPECT_EQ(QFile::exists(uploadZip()), c.recomputed) << c.name;
        if (c.recomputed) {
            EXPECT_EQ(hash, sha256Hex(readBytes(uploadZip()))) << c.name;
            EXPECT_EQ(recorded()->contentHash, hash) << c.name;
            // The change time moves to that of the newest input, while the sync time is carried
            // over from the old entry. The course therefore reads as changed since its last sync.
            EXPECT_EQ(recorded()->lastChangedAt, later()) << c.name;
            EXPECT_EQ(recorded()->lastSyncedAt, stamp) << c.name;
        } else {
            EXPECT_EQ(hash, QStringLiteral("stale")) << c.name;
        }
    }
}

} // namespace
