// The teacher's upload step against our own server: which server course a
// local course version goes to, the upload, the publish rule and the log line.

#include "services/sync/teacher_marketplace_upload_service.h"

#include "db/app_database.h"
#include "services/sync/sync_log_repository.h"
#include "teacher_course_client_fixture.h"

#include <QDir>
#include <QFileInfo>

namespace corvida {
namespace {

using test::FakeHttpResponse;
using UploadService = corvida::TeacherMarketplaceUploadService;

// Named as the service: the suite is its tests.
class TeacherMarketplaceUploadService : public test::TeacherCourseClientFixture {
protected:
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    // Must be declared before syncLog, whose callback reads this member, and the tests that count
    // log lines rely on the folder holding no log when they start.
    QString logFolder = test::testRoot() + QStringLiteral("/logs");
    // The repository gets a callback instead of a fixed path and captures this, so it may only be
    // used while the fixture is alive.
    std::shared_ptr<SyncLogRepository> syncLog =
        std::make_shared<SyncLogRepository>(SyncLogRepository::LogFolderSource([this] { return logFolder; }));
    // A local user id, separate from teacher.account.userId, which owns the courses on the server.
    // The log row is expected to carry this local one.
    qint64 localTeacher = 1;
    qint64 courseVersion =
        db->createCourseVersion({.teacherId = localTeacher, .subject = QStringLiteral("Algebra One")});

    // Builds a new service for each call, so what one call leaves for the next lies in the
    // database, on the server or in the log.
    UploadService service() { return UploadService(*db, api(), syncLog); }

    // Puts a course on the server without going through the create request, so coursesCreated()
    // counts only what the service made. It starts private, which lets a later public visibility
    // prove a publish.
    qint64 serverCourse(const QString &subject, const QString &approval = QStringLiteral("pending"))
    {
        return server.seedCourse(teacher.account.userId,
                                 {.subject = subject,
                                  .visibility = QStringLiteral("private"),
                                  .approvalStatus = approval});
    }

    int coursesCreated() const { return server.requestCount("POST", "/api/teacher/courses"); }

    std::vector<TeacherCourseSummary> serverCourses() { return test::run(api().listTeacherCourses()); }

    // Returns one entry per log row. A missing file gives an empty list, so a log that was never
    // written shows as a wrong count, and skipping empty parts drops the piece after a final
    // newline.
    QStringList logLines() const
    {
        QFile file(logFolder + QStringLiteral("/sync_logs.jsonl"));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

TEST(TeacherMarketplaceUploadServiceKey, TrimsLowerCasesAndCollapsesWhiteSpace)
{
    // The outer blanks go, the run of blanks and a tab inside becomes one space, and the case is
    // folded. The next check shows that a name of blanks only gives an empty key.
    EXPECT_EQ(normalizeCourseNameKey(QStringLiteral("  Algebra \t  ONE\n")), "algebra one");
    EXPECT_EQ(normalizeCourseNameKey(QStringLiteral(" ")), "");
}

TEST_F(TeacherMarketplaceUploadService, TheTargetIsFoundByNameOrLinkElseMadeAndLinked)
{
    struct Case {
        const char *name;
        const char *localName;
        // Server courses by subject and approval; the first is linked when `linked`.
        std::vector<std::pair<QString, QString>> courses;
        bool linked;
        // Deletes the course on the server after linking, so the local link points to an id the
        // server no longer lists.
        bool linkedCourseDeleted;
        int expectedCourse; // index into courses, -1: a new one
        const char *approval;
    };
    // In the first row the link points to "Other", but the local name has the key "algebra one"
    // and matches index 1, so a name match beats an existing link. In the second row no name
    // matches and the link decides, even for a rejected course.
    const Case cases[] = {
        {"a name differing in case and inner blanks matches and relinks", "  algebra   ONE ",
         {{"Other", "approved"}, {"Algebra One", "approved"}}, true, false, 1, "approved"},
        {"a linked course still listed under another name is kept", "Algebra One",
         {{"Renamed on the server", "rejected"}}, true, false, 0, "rejected"},
        {"a linked course that is gone makes a new one", "Algebra One", {{"Renamed", "approved"}}, true, true, -1,
         "pending"},
        {"no link and no match make a new one", "Algebra One", {{"Geometry", "approved"}}, false, false, -1,
         "pending"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<qint64> ids;
        for (const auto &[subject, approval] : c.courses) {
            ids.push_back(serverCourse(subject, approval));
        }
        if (c.linked) {
            db->upsertCourseRemoteLink({courseVersion, ids[0]});
        } else {
            // Each resolve ends by linking the course version, so the row before has left a link.
            // Without this the last row would start with a link to a deleted course and repeat the
            // third case.
            db->deleteCourseRemoteLink(courseVersion);
        }
        if (c.linkedCourseDeleted) {
            test::run(api().deleteTeacherCourse(ids[0]));
        }
        // The request count runs on across the rows, so only the difference belongs to this one.
        const int createdBefore = coursesCreated();

        const ResolvedUploadTarget target =
            test::run(service().resolveUploadTarget(QString::fromUtf8(c.localName), courseVersion, {label}));

        EXPECT_EQ(coursesCreated() - createdBefore, c.expectedCourse < 0 ? 1 : 0);
        if (c.expectedCourse >= 0) {
            EXPECT_EQ(target.courseId, ids[std::size_t(c.expectedCourse)]);
        } else {
            // The new id must differ from every seeded one, including the deleted course that the
            // link still named.
            EXPECT_EQ(std::count(ids.begin(), ids.end(), target.courseId), 0);
            const std::vector<TeacherCourseSummary> listed = serverCourses();
            const auto made = std::find_if(listed.begin(), listed.end(), [&](const TeacherCourseSummary &s) {
                return s.courseId == target.courseId;
            });
            ASSERT_NE(made, listed.end());
            // A new course takes the local name with its capitals, not the lower-case key used for
            // matching.
            EXPECT_EQ(made->subject, QString::fromUtf8(c.localName).trimmed());
            EXPECT_EQ(made->subjectLabels.size(), 1u);
        }
        EXPECT_EQ(target.approvalStatus, c.approval);
        EXPECT_GT(target.bundleId, 0);
        // The link must follow the result in every row. In the first it moves from ids[0] to
        // ids[1].
        EXPECT_EQ(db->getRemoteCourseId(courseVersion), target.courseId);

        // Empties the server for the next row. Otherwise the "Algebra One" of the first row would
        // match by name in all the later ones.
        for (const TeacherCourseSummary &course : serverCourses()) {
            test::run(api().deleteTeacherCourse(course.courseId));
        }
    }
}

TEST_F(TeacherMarketplaceUploadService, ACourseGoneBeforeItsSlotIsMadeAgainOnceAndASecond404ReachesTheCaller)
{
    // Deleted on the server between the list and the slot request.
    const qint64 listed = serverCourse(QStringLiteral("Algebra One"), QStringLiteral("approved"));
    const QString slotPath = QStringLiteral("/api/teacher/courses/%1/bundles").arg(listed);
    recorder->holdBefore(slotPath);
    QCoro::Task<ResolvedUploadTarget> resolving =
        service().resolveUploadTarget(QStringLiteral("Algebra One"), courseVersion, {});
    // Once the slot request is held, the service has already picked the course from the list.
    // Deleting it earlier would only test the case of a course that is not listed.
    ASSERT_TRUE(test::waitUntil([&] { return recorder->heldCount() == 1; }));
    test::run(api().deleteTeacherCourse(listed));
    recorder->release();
    const ResolvedUploadTarget target = test::run(std::move(resolving));
    EXPECT_NE(target.courseId, listed);
    EXPECT_EQ(target.approvalStatus, "pending"); // the new course's own
    EXPECT_EQ(db->getRemoteCourseId(courseVersion), target.courseId);
    // The seeded course is not counted, so this is the single replacement made after the 404.
    EXPECT_EQ(coursesCreated(), 1);

    // A scripted peer whose new course is gone at once too.
    test::FakeLlmProvider peer;
    // This path is queued twice: the first answer serves the course list and the second, further
    // down, the create request. Course 5 matches by name, loses its slot to a 404 and is replaced
    // by course 6.
    peer.enqueueFor("/api/teacher/courses",
                    FakeHttpResponse::json(200, Json::array({Json{{"course_id", 5}, {"subject", "Algebra One"}}})));
    peer.enqueueFor("/api/teacher/courses/5/bundles",
                    FakeHttpResponse::json(404, Json{{"message", "Course not found."}}));
    peer.enqueueFor("/api/teacher/courses",
                    FakeHttpResponse::json(200, Json{{"course_id", 6}, {"subject", "Algebra One"}}));
    peer.enqueueFor("/api/teacher/courses/6/bundles", FakeHttpResponse::json(404, Json{{"message", "Gone again."}}));
    UploadService scripted(*db, scriptedApi(peer), syncLog);
    const MarketplaceApiException failure =
        apiFailureOf(scripted.resolveUploadTarget(QStringLiteral("Algebra One"), courseVersion, {}));
    EXPECT_EQ(failure.statusCode(), 404);
    // The text tells the second 404 from the first, which said "Course not found."
    EXPECT_EQ(failure.message(), "Gone again.");
    // List, slot of 5, create, slot of 6. A further attempt would raise the count.
    EXPECT_EQ(peer.requestCount(), 4u);
    EXPECT_EQ(db->getRemoteCourseId(courseVersion), 6); // links made before the failure stay
}

TEST_F(TeacherMarketplaceUploadService, OnlyAnApprovedCourseIsPublishedAndEachUploadLogsOneLine)
{
    const QString zip = writeBundle(test::testRoot() + QStringLiteral("/upload/algebra.zip"), QStringLiteral("1 Sets"));
    const struct {
        const char *approval;
        bool publishes;
    } cases[] = {{"approved", true}, {"pending", false}, {"", false}};
    int line = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.approval);
        // The server's course is pending in every row, so the publish decision can only come from
        // the status carried in the target. The number keeps the subjects apart.
        const qint64 course = serverCourse(QStringLiteral("Algebra %1").arg(line));
        const qint64 bundle = test::run(api().ensureBundle(course, QString())).bundleId;
        const ResolvedUploadTarget target{course, bundle, QString::fromUtf8(c.approval)};

        const Json answer = test::run(service().uploadBundleAndPublish(QStringLiteral("teacher"), localTeacher, zip,
                                                                       QStringLiteral("Algebra"), target));
        EXPECT_EQ(answer.value("status", ""), "uploaded");
        // The last row passes an empty status and still expects "pending", so the answer does not
        // just echo the target.
        EXPECT_EQ(answer.value("approval_status", ""), c.publishes ? "approved" : "pending");
        const std::vector<TeacherCourseSummary> listed = serverCourses();
        const auto it = std::find_if(listed.begin(), listed.end(),
                                     [&](const TeacherCourseSummary &s) { return s.courseId == course; });
        ASSERT_NE(it, listed.end());
        EXPECT_EQ(it->visibility, c.publishes ? "public" : "private");

        const QStringList lines = logLines();
        // Row n must leave n lines, for example three when line is 2. It has to be an assertion,
        // because last() needs a list that is not empty.
        ASSERT_EQ(lines.size(), line + 1);
        const Json row = parseJson(lines.last().toUtf8());
        EXPECT_EQ(row.at("event"), "sync_summary");
        EXPECT_EQ(row.at("domain"), "teacher_marketplace_upload");
        EXPECT_EQ(row.at("actor_role"), "teacher");
        EXPECT_EQ(row.at("actor_user_id"), localTeacher);
        EXPECT_EQ(row.at("uploaded_count"), 1);
        EXPECT_EQ(row.at("uploaded_bytes"), QFileInfo(zip).size());
        // Compares the whole entry, so an added or dropped field fails too. The subject is the one
        // passed to the upload, not the server's "Algebra 0", and hash is present as null.
        EXPECT_EQ(row.at("uploaded"),
                  Json::array({Json{{"direction", "upload"},
                                    {"file_name", "algebra.zip"},
                                    {"size_bytes", QFileInfo(zip).size()},
                                    {"course_subject", "Algebra"},
                                    {"remote_course_id", course},
                                    {"bundle_id", bundle},
                                    {"bundle_version_id", answer.at("bundle_version_id")},
                                    {"hash", nullptr},
                                    {"source", "teacher_marketplace_upload"}}}));
        ++line;
    }
}

TEST_F(TeacherMarketplaceUploadService, TheSameBytesAgainAreUnchangedYetAnApprovedCourseIsStillPublished)
{
    const QString zip = writeBundle(test::testRoot() + QStringLiteral("/algebra.zip"), QStringLiteral("1 Sets"));
    const qint64 course = serverCourse(QStringLiteral("Algebra One"), QStringLiteral("approved"));
    const ResolvedUploadTarget target =
        test::run(service().resolveUploadTarget(QStringLiteral("Algebra One"), courseVersion, {}));
    ASSERT_EQ(target.courseId, course);
    // Sends the same file to the same target each time, so the two calls differ only in what the
    // first one left behind.
    const auto upload = [&] {
        return test::run(service().uploadBundleAndPublish("teacher", localTeacher, zip, "Algebra One", target));
    };
    const Json first = upload();
    const Json second = upload();
    EXPECT_EQ(second.value("status", ""), "unchanged");
    EXPECT_EQ(second.at("bundle_version_id"), first.at("bundle_version_id"));
    EXPECT_EQ(second.value("approval_status", ""), "approved");
    const std::string publishPath = "/api/teacher/courses/" + std::to_string(course) + "/publish";
    // One publish request per upload: the unchanged answer does not skip it.
    EXPECT_EQ(server.requestCount("POST", publishPath), 2);
    EXPECT_EQ(test::run(api().listTeacherBundleVersions(course)).size(), 1u);
    // An unchanged upload is logged as well, although the server still has a single version.
    EXPECT_EQ(logLines().size(), 2);
}

} // namespace
} // namespace corvida
