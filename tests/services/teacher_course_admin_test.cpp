// The teacher home's course actions against the in-process server and a
// temporary database: the confirmation sentence, the first labels, the
// bundle version rows, the link found by name, the labels of a course not
// yet on the server, and the deletion (server first) as the student's
// marketplace and next sync see it.

#include "enrollment_sync_fixture.h"

#include "services/sync/teacher_course_admin.h"

namespace corvida::test {
namespace {

// Checks the rules behind the teacher home's course actions, first as plain functions on values,
// then through a TeacherCourseAdmin working on a real database and the in-process server. The
// admin has its own database, token storage and recorded HTTP client, separate from the student's
// device of the base fixture, and the two meet at the server. Tests create a local course, linked
// or not, run one admin action, and then look at the local row, the stored link, the recorded
// requests and the server's own list. The last test runs the student's sync before and after a
// deletion to see it arrive there.
TEST(TeacherCourseRules, TheDeletionSentenceMustBeTypedExactlyUpToSurroundingBlanks)
{
    const QString subject = QStringLiteral("Algebra_1712345678901");
    const QString sentence = courseDeletionSentence(subject);
    EXPECT_EQ(sentence, QStringLiteral("I understand students Algebra_1712345678901 progress will be deleted"));
    struct Case {
        QString typed;
        bool confirmed;
    };
    // Blanks and line breaks at the ends are forgiven, but case is not, and neither is a subject
    // without its number suffix: "Algebra" does not confirm the deletion of
    // "Algebra_1712345678901".
    const Case cases[] = {
        {sentence, true},
        {sentence + QStringLiteral(" "), true},
        {sentence + QStringLiteral("\n"), true},
        {QStringLiteral("  ") + sentence, true},
        {sentence.toLower(), false},
        {QStringLiteral("I understand students Algebra progress will be deleted"), false},
        {QString(), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(courseDeletionConfirmed(c.typed, subject), c.confirmed) << c.typed.toStdString();
    }
}

TEST(TeacherCourseRules, TheFirstLabelsAreTheServerCoursesElseOthers)
{
    const std::vector<SubjectLabelSummary> labels = {{1, QStringLiteral("math"), QStringLiteral("Mathematics")},
                                                     {2, QStringLiteral("others"), QStringLiteral("Others")},
                                                     {3, QStringLiteral("art"), QStringLiteral("Art")}};
    TeacherCourseSummary course;
    // Deliberately not in the order of `labels`: the result {3, 1} shows that the course's own
    // order is kept.
    course.subjectLabels = {labels[2], labels[0]};
    EXPECT_EQ(initialSubjectLabelSelection(course, labels), (std::vector<qint64>{3, 1}));
    // A server course without labels is treated like no server course: both fall back to the
    // Others label, id 2.
    course.subjectLabels.clear();
    EXPECT_EQ(initialSubjectLabelSelection(course, labels), (std::vector<qint64>{2}));
    EXPECT_EQ(initialSubjectLabelSelection(std::nullopt, labels), (std::vector<qint64>{2}));
    // With no Others label to fall back on, the selection stays empty rather than taking the first
    // label.
    EXPECT_EQ(initialSubjectLabelSelection(std::nullopt, {labels[0], labels[2]}), std::vector<qint64>{});
}

TEST(TeacherCourseRules, BundleVersionRowsShowTwelveCharactersOfTheHash)
{
    TeacherBundleVersionSummary version;
    version.bundleVersionId = 31;
    version.version = 4;
    // Exactly twelve characters, so it is shown whole; the 64 characters set further down are cut
    // to twelve.
    version.hash = QStringLiteral("0123456789ab");
    version.sizeBytes = 2048;
    version.createdAt = QStringLiteral("2025-03-07T09:05:00Z");
    EXPECT_EQ(bundleVersionTitle(version), QStringLiteral("v4"));
    EXPECT_EQ(bundleVersionSubtitle(version),
              QStringLiteral("id=31, hash=0123456789ab, size=2048 bytes, created=2025-03-07T09:05:00Z"));
    version.hash = QString(64, QLatin1Char('f'));
    version.isLatest = true;
    version.fileMissing = true;
    EXPECT_EQ(bundleVersionTitle(version), QStringLiteral("v4 (latest)"));
    EXPECT_EQ(bundleVersionSubtitle(version), QStringLiteral("id=31, hash=ffffffffffff, size=2048 bytes, "
                                                             "created=2025-03-07T09:05:00Z [file missing]"));
}

// The teacher's device beside the student's of the fixture.
class TeacherCourseAdminTest : public EnrollmentSyncFixture {
protected:
    // Members are built in declaration order, and the later ones use the earlier: the API client
    // needs this storage and the recorder, the admin needs the database and the client. The tokens
    // are written here so that the client finds a signed-in teacher.
    OpenedSecureStorage teacherStorage = [this] {
        OpenedSecureStorage opened = makeOpenedSecureStorage();
        opened.service->writeAuthTokens(t.teacher.accessToken, t.teacher.refreshToken);
        return opened;
    }();
    std::shared_ptr<RecordingApiHttpClient> teacherRecorder = std::make_shared<RecordingApiHttpClient>();
    // A file of its own, so that deleting the teacher's course cannot touch the student's copy
    // directly.
    std::unique_ptr<AppDatabase> teacherDb = AppDatabase::open(
        {.locateFile = [] { return testRoot() + QStringLiteral("/teacher.db"); }});
    std::shared_ptr<MarketplaceApiService> teacherApi = std::make_shared<MarketplaceApiService>(
        teacherStorage.service,
        MarketplaceApiService::Options{.baseUrl = t.server.baseUrl(), .clientFactory = teacherRecorder->factory()});
    TeacherCourseAdmin admin{*teacherDb, teacherApi};
    // Carries the server account's id, which ties this local user to the teacher who is signed in
    // above.
    qint64 localTeacher = teacherDb->createUser(
        {.username = QStringLiteral("ada"), .pinHash = QStringLiteral("h"), .role = QStringLiteral("teacher"),
         .remoteUserId = t.teacher.userId});

    // Without `linkedTo` the course has no server link, which is the starting point for the name
    // match and for the local-only deletion.
    CourseVersion localCourse(const QString &subject, std::optional<qint64> linkedTo = std::nullopt)
    {
        const qint64 id = teacherDb->createCourseVersion(
            {.teacherId = localTeacher, .subject = subject, .granularity = 1, .textbookText = QStringLiteral("t")});
        if (linkedTo) {
            teacherDb->upsertCourseRemoteLink({.courseVersionId = id, .remoteCourseId = *linkedTo});
        }
        return *teacherDb->getCourseVersionById(id);
    }
    // Compares the path without its query and the exact method, so listing (GET) and creating
    // (POST) on the same path are counted apart.
    int teacherRequests(const QString &path, const QByteArray &method = "GET") const
    {
        int count = 0;
        for (const auto &sent : teacherRecorder->requests()) {
            count += sent.request.url.path() == path && sent.request.method == method ? 1 : 0;
        }
        return count;
    }
    // Asks the server directly and not through the recorded client, so using it does not change
    // the request counts. A course missing from the teacher's list gives a null Json.
    Json serverCourse(qint64 id)
    {
        const HttpAnswer answer = t.server.get("/api/teacher/courses", t.teacher.accessToken);
        for (const Json &course : answer.json) {
            if (course.value("course_id", qint64(0)) == id) {
                return course;
            }
        }
        return Json();
    }
};

TEST_F(TeacherCourseAdminTest, AnUnlinkedCourseIsLinkedToTheServerCourseOfItsNameKey)
{
    // Differs from the local subject in case, in blanks at the ends and within, and in the
    // 13-digit suffix. Both names reduce to the same key, so they match.
    const qint64 algebra = t.server.seedCourse(t.teacher.userId, {.subject = QStringLiteral(" ALGEBRA  basics ")});
    const CourseVersion local = localCourse(QStringLiteral("Algebra basics_1712345678901"));
    EXPECT_EQ(run(admin.linkServerCourse(local)), algebra);
    EXPECT_EQ(teacherDb->getRemoteCourseId(local.id), algebra);
    // Linked now: the server is not asked again.
    EXPECT_EQ(run(admin.linkServerCourse(local)), algebra);
    EXPECT_EQ(teacherRequests(QStringLiteral("/api/teacher/courses")), 1);

    // Nine digits are not taken for a version suffix, so the name keeps them and matches nothing.
    // That is an empty result, not an error, and no link is stored.
    const CourseVersion nameless = localCourse(QStringLiteral("Algebra basics_123456789"));
    EXPECT_EQ(run(admin.linkServerCourse(nameless)), std::nullopt);
    EXPECT_EQ(teacherDb->getRemoteCourseId(nameless.id), std::nullopt);
}

TEST_F(TeacherCourseAdminTest, LabelsOfACourseNotOnTheServerCreateItLinkItAndSetThemInOrder)
{
    const qint64 art = t.server.seedSubjectLabel(QStringLiteral("art"), QStringLiteral("Art"));
    const CourseVersion local = localCourse(QStringLiteral("Painting"));
    // No server id is passed, so the course is created first; the returned id is the new one. The
    // label ids are given with art first to make the order visible.
    const qint64 created = run(admin.saveSubjectLabels(local, std::nullopt, {art, t.label}));
    EXPECT_GT(created, 0);
    EXPECT_EQ(teacherDb->getRemoteCourseId(local.id), created);
    const Json course = serverCourse(created);
    EXPECT_EQ(course.value("subject", std::string()), "Painting");
    // Fatal, because the next check indexes into the array.
    ASSERT_EQ(course["subject_labels"].size(), 2u);
    EXPECT_EQ(course["subject_labels"][0].value("subject_label_id", qint64(0)), art);
    EXPECT_EQ(teacherRequests(QStringLiteral("/api/teacher/courses"), "POST"), 1);

    // An existing course only has its labels replaced.
    EXPECT_EQ(run(admin.saveSubjectLabels(local, created, {t.label})), created);
    EXPECT_EQ(serverCourse(created)["subject_labels"].size(), 1u);
    // Still the one POST from the creation: passing a server id must not create a second course.
    EXPECT_EQ(teacherRequests(QStringLiteral("/api/teacher/courses"), "POST"), 1);
}

TEST_F(TeacherCourseAdminTest, DeletionGoesToTheServerFirstAndAFailureThereKeepsTheLocalCourse)
{
    // Another teacher's course id: the server refuses, the local course stays.
    const qint64 foreign = t.server.seedCourse(t.otherTeacher.userId, {.subject = QStringLiteral("Foreign")});
    const CourseVersion refused = localCourse(QStringLiteral("Foreign"), foreign);
    const CourseDeletionResult failed = run(admin.deleteCourse(refused));
    // The refusal comes back as text in the result instead of an exception, so the caller can show
    // it while the local row is still there.
    ASSERT_TRUE(failed.serverFailure.has_value());
    EXPECT_FALSE(failed.serverFailure->isEmpty());
    EXPECT_TRUE(teacherDb->getCourseVersionById(refused.id));

    // No link: deleted here only, the server is not asked.
    const int deletesBefore = int(teacherRecorder->requests().size());
    const CourseVersion local = localCourse(QStringLiteral("Scratch"));
    EXPECT_FALSE(run(admin.deleteCourse(local)).serverFailure);
    EXPECT_FALSE(teacherDb->getCourseVersionById(local.id));
    EXPECT_EQ(int(teacherRecorder->requests().size()), deletesBefore);
}

TEST_F(TeacherCourseAdminTest, ADeletedCourseLeavesTheStudentsMarketplaceAndTheStudentsNextSync)
{
    const qint64 course = addServerCourse(QStringLiteral("Geometry"));
    uploadCourse(course);
    // The first sync gives the student a local copy; without it the check after the deletion would
    // pass with nothing to remove.
    run(service.syncIfReady(studentUser()));
    const std::optional<CourseVersion> studentCopy = linkedCourse(course);
    ASSERT_TRUE(studentCopy);
    const auto listed = [&] {
        const HttpAnswer catalog = t.server.get("/api/catalog/courses", t.student.accessToken);
        // Checked so that a failed catalog request, which would also list no course, is not
        // mistaken for a deletion.
        EXPECT_EQ(catalog.status, 200) << catalog.body;
        for (const Json &item : catalog.json) {
            if (item.value("course_id", qint64(0)) == course) {
                return true;
            }
        }
        return false;
    };
    // Seen in the catalog beforehand, so that its absence later is the effect of the deletion.
    EXPECT_TRUE(listed());

    const CourseVersion local = localCourse(QStringLiteral("Geometry_1712345678901"), course);
    EXPECT_FALSE(run(admin.deleteCourse(local)).serverFailure);
    EXPECT_FALSE(teacherDb->getCourseVersionById(local.id));
    EXPECT_EQ(serverCourse(course), Json());
    EXPECT_FALSE(listed());

    now = now.addSecs(60);
    // The teacher's deletion did not touch this database; the student's copy goes when the sync
    // finds the course gone from the server.
    run(service.syncIfReady(studentUser()));
    EXPECT_FALSE(db->getCourseVersionById(studentCopy->id));
    EXPECT_FALSE(linkedCourse(course));
}

} // namespace
} // namespace corvida::test
