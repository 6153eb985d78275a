// The teacher-home actions of the enrollment sync against the in-process
// server: pulling the latest server bundle of one course over a local
// version, and recording a finished upload as the course's synced state.

#include "teacher_sync_fixture.h"

#include "common/errors.h"
#include "prompt_metadata_test_support.h"

namespace corvida::test {
namespace {

// Runs two actions of the sync object, the pull of a course's latest bundle and the recording of
// an upload, and compares what they leave on the device with what the server holds. A test puts a
// bundle on the server, adds a local version, links it where the case wants a link, and then runs
// the action. A failed pull is reduced to its message, while a good pull or recording goes through
// one shared check of hash, times, installed bundle version and state digest. That check compares
// times for equality with the fixture's `now`, so the clock must not move between action and
// check.
class TeacherCourseActions : public TeacherSyncFixture {
protected:
    QString pullError(const CourseVersion &course, const User &user)
    {
        return bundles::errorOf([&] { run(sync.pullLatestTeacherCourse(course, user)); });
    }

    // The course's recorded state matches the upload in every part, stamped now.
    void expectInStep(qint64 remoteCourseId, const Uploaded &uploaded)
    {
        const std::optional<SyncItemState> state = device.itemState(remoteCourseId, serverTeacher());
        // A fatal failure leaves this helper before the dereferences below, but the calling test
        // still goes on with its next statement.
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->contentHash, uploaded.hash);
        EXPECT_EQ(state->lastChangedAt, now);
        EXPECT_EQ(state->lastSyncedAt, now);
        EXPECT_EQ(device.storage.service->readInstalledCourseBundleVersion(remoteCourseId, serverTeacher()),
                  uploaded.bundleVersionId);
        // The stored digest is the server's: the next run sees nothing to do.
        EXPECT_EQ(device.storedState2(serverTeacher()), serverState2());
    }
};

TEST_F(TeacherCourseActions, APullImportsTheLinkedCoursesLatestBundleOverTheVersionAndRecordsItInStep)
{
    const Uploaded uploaded = uploadPrepared(t.course);
    const CourseVersion local = device.addCourse(QStringLiteral("Algebra (draft)"));
    // The link alone leads to the server course here: "Algebra (draft)" would not match "Algebra"
    // by name.
    device.link(local.id, t.course);
    // The hook is wired as on a live device, so the import's own database writes could reach the
    // sync while the pull is running.
    device.db->setOnSyncRelevantChange(
        [this](const SyncRelevantChange &change) { sync.handleLocalSyncRelevantChange(change); });
    // Must be set before the pull starts: it stops the course list request on its way out and
    // freezes the pull at a point where its state can be read.
    recorder->holdBefore(QStringLiteral("/api/teacher/courses"));

    // A QCoro task starts at once, so the pull is already under way here; the task is kept so that
    // its result can be awaited after the release.
    QCoro::Task<CourseVersion> pulling = sync.pullLatestTeacherCourse(local, teacherUser());
    ASSERT_TRUE(waitUntil([&] { return recorder->heldCount() == 1; }));
    // The change hook is muted for the pull, which re-stores once at its end;
    // the running flag is not the pull's business.
    EXPECT_EQ(sync.suppressionDepth(), 1);
    EXPECT_FALSE(sync.isRunning());
    recorder->release();
    const CourseVersion pulled = run(std::move(pulling));

    // The pull keeps the local subject; the teacher pass renames.
    EXPECT_EQ(pulled.id, local.id);
    EXPECT_EQ(pulled.subject, local.subject);
    EXPECT_EQ(pulled.teacherId, device.teacher);
    // A version fresh from addCourse has no nodes, as the refused pulls further down show, so both
    // nodes come from the bundle.
    EXPECT_EQ(device.db->getCourseNodes(local.id).size(), 2u);
    EXPECT_EQ(device.db->getRemoteCourseId(local.id), t.course);
    expectInStep(t.course, uploaded);
    // The mute is a depth, not a flag: the pull has to give back exactly what it took, or later
    // local changes would stay muted.
    EXPECT_EQ(sync.suppressionDepth(), 0);
    EXPECT_TRUE(temporaryBundles().isEmpty());
}

TEST_F(TeacherCourseActions, APulledBundleWithPromptRulesIsInStepAfterItsImport)
{
    const QDateTime written = QDateTime(QDate(2024, 5, 1), QTime(8, 30), Qt::UTC);
    // The callback gets the scratch version behind the upload, whose source path serves as course
    // key for the first rule.
    const Uploaded uploaded = uploadPrepared(t.course, [&](const CourseVersion &scratch) {
        const auto add = [&](const QString &name, const QString &content, const std::optional<QString> &courseKey) {
            device.db->promptTemplates().insert({.teacherId = device.teacher,
                                                 .courseKey = courseKey,
                                                 .promptName = name,
                                                 .content = content,
                                                 .isActive = true,
                                                 .createdAt = written});
        };
        // One rule is bound to the scratch course's key and the other has none, so the import has
        // to rebind the first and leave the second without a course.
        add(QStringLiteral("learn"), prompt_metadata::kValidLearn, scratch.sourcePath);
        add(QStringLiteral("review"), prompt_metadata::kValidReview, std::nullopt);
    });
    const CourseVersion local = device.addCourse(QStringLiteral("Algebra"));
    device.link(local.id, t.course);

    const CourseVersion pulled = run(sync.pullLatestTeacherCourse(local, teacherUser()));

    // The rules came in under this version's own course key...
    auto &templates = device.db->promptTemplates();
    // The scratch rule was inserted into this same table, so name and active flag alone would not
    // prove an import; the pulled version's key does. A count of one also rules out a doubled
    // rule.
    EXPECT_EQ(templates
                  .select(templates.col.promptName == QStringLiteral("learn") && templates.col.isActive == true &&
                          templates.col.courseKey.is(pulled.sourcePath))
                  .size(),
              1u);
    // ...and the bundle prepared from the imported course is the server's.
    expectInStep(t.course, uploaded);
}

TEST_F(TeacherCourseActions, AnUnlinkedOrStaleLinkedVersionIsMatchedByNameAndKeepsTheNewLinkWhenThereIsNothingToPull)
{
    const Uploaded uploaded = uploadPrepared(t.course);
    // Gets no bundle, so a match by name succeeds and the pull then fails one step later.
    const qint64 geometry = t.server.seedCourse(t.teacher.userId, {.subject = QStringLiteral("Geometry")});
    // Has the same name as the teacher's own course but another owner. A pull that trusted the old
    // link, or matched beyond the teacher's list, would end up here instead of at t.course.
    const qint64 othersCourse = t.server.seedCourse(t.otherTeacher.userId, {.subject = QStringLiteral("Algebra")});

    struct Case {
        QString subject;
        std::optional<qint64> staleLink; // a server course the teacher's list does not hold
        std::optional<qint64> linkedAfter;
        QString error;
    };
    // Names match without regard to case and outer blanks: "\tGEOMETRY " finds "Geometry". That
    // row expects an error and a link together, because the link is stored before the missing
    // bundle stops the pull. Its message uses the server's spelling; the messages for unmatched
    // names quote the local subject.
    const std::vector<Case> cases = {
        {QStringLiteral("  aLGEBRA  "), std::nullopt, t.course, {}},
        {QStringLiteral("algebra"), othersCourse, t.course, {}},
        {QStringLiteral("\tGEOMETRY "), std::nullopt, geometry,
         QStringLiteral("Remote server course \"Geometry\" has no bundle to pull.")},
        {QStringLiteral("Calculus"), std::nullopt, std::nullopt,
         QStringLiteral("No remote server course found for \"Calculus\".")},
        // A version suffix is not stripped here.
        {QStringLiteral("Algebra_1700000000"), std::nullopt, std::nullopt,
         QStringLiteral("No remote server course found for \"Algebra_1700000000\".")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subject.toStdString());
        const CourseVersion local = device.addCourse(c.subject);
        if (c.staleLink) {
            device.link(local.id, *c.staleLink);
        }
        if (c.error.isEmpty()) {
            // The subject comes back as typed, blanks and case included, although the match
            // ignored both.
            EXPECT_EQ(run(sync.pullLatestTeacherCourse(local, teacherUser())).subject, c.subject);
            EXPECT_EQ(device.db->getCourseNodes(local.id).size(), 2u);
            expectInStep(t.course, uploaded);
        } else {
            EXPECT_EQ(pullError(local, teacherUser()), c.error);
        }
        EXPECT_EQ(device.db->getRemoteCourseId(local.id), c.linkedAfter);
    }
    // Covers the failing rounds too: a pull that ends in an exception must also lift its mute.
    EXPECT_EQ(sync.suppressionDepth(), 0);
}

TEST_F(TeacherCourseActions, OnlyASignedInTeacherWithAServerIdPullsOrRecords)
{
    const Uploaded uploaded = uploadCourse(t.course);
    const CourseVersion local = device.addCourse(QStringLiteral("Algebra"));
    device.link(local.id, t.course);
    // Starts from the valid teacher and changes just role and server id, so a refusal can be
    // traced to one of these two.
    const auto userWith = [&](const QString &role, std::optional<qint64> serverId) {
        User user = teacherUser();
        user.role = role;
        user.remoteUserId = serverId;
        return user;
    };
    const QString notTeacher = QStringLiteral("Only teachers can pull latest server course bundles.");
    const QString noServerId = QStringLiteral("Teacher remote user id is missing.");

    struct Case {
        User user;
        qint64 remoteCourseId;
        QString pullError;
    };
    // An id of 0 counts as missing, like no id at all. The last row has a valid teacher and a bad
    // course id; its empty pullError skips the pull, so that row tests the recording alone.
    const std::vector<Case> cases = {
        {userWith(QStringLiteral("student"), serverTeacher()), t.course, notTeacher},
        {userWith(QStringLiteral("admin"), serverTeacher()), t.course, notTeacher},
        {userWith(QStringLiteral("teacher"), std::nullopt), t.course, noServerId},
        {userWith(QStringLiteral("teacher"), 0), t.course, noServerId},
        {userWith(QStringLiteral("teacher"), serverTeacher()), 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user.role.toStdString() + " " + std::to_string(c.user.remoteUserId.value_or(-1)) + " " +
                     std::to_string(c.remoteCourseId));
        if (!c.pullError.isEmpty()) {
            EXPECT_EQ(pullError(local, c.user), c.pullError);
        }
        // The recording refuses silently where the pull throws: an exception here would leave run
        // and fail the test.
        run(sync.recordTeacherMarketplaceUpload(uploaded.hash, uploaded.bundleVersionId, c.user, c.remoteCourseId));
        EXPECT_FALSE(device.itemState(t.course, serverTeacher()));
        // Looks under course id 0 as well, where the last row would have left its state had the id
        // been taken as given.
        EXPECT_FALSE(device.itemState(0, serverTeacher()));
        EXPECT_FALSE(device.storedState2(serverTeacher()));
    }
    // Counted over all rounds: the user is checked before the course list is asked for.
    EXPECT_EQ(requests(QStringLiteral("/api/teacher/courses")), 0);
    EXPECT_EQ(device.db->getCourseNodes(local.id).size(), 0u);
}

TEST_F(TeacherCourseActions, ARecordedUploadIsTheCoursesSyncedStateAndItsDigestIsTheServers)
{
    const Uploaded uploaded = uploadCourse(t.course);
    const CourseVersion local = device.addCourse(QStringLiteral("Algebra"));
    device.link(local.id, t.course);

    // Hash and bundle version id come from the finished upload, and the server already holds that
    // bundle, so the digests can agree right after this call.
    run(sync.recordTeacherMarketplaceUpload(uploaded.hash, uploaded.bundleVersionId, teacherUser(), t.course));

    expectInStep(t.course, uploaded);
    // The matching digest is reached without fetching the course list.
    EXPECT_EQ(requests(QStringLiteral("/api/teacher/courses")), 0);
}

} // namespace
} // namespace corvida::test
