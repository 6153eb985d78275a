/*
 * Checks how a teacher's device turns a student's synced artifacts into local session and progress
 * rows when the teacher opens that student's work. Sam's device uploads to a test server, and the
 * teacher's device learns of the artifacts through a full sync or through a listing without bytes.
 * The view then fetches what it lacks and rewrites the local rows. Counts of server requests show
 * whether bytes were reused or downloaded. The manifest and the running flag are shared between
 * view and sync run, so the order in which they start matters.
 */
#include "session_sync_fixture.h"

#include "common/errors.h"

#include <QDirIterator>
#include <QFile>

using namespace corvida;
using namespace corvida::test;

namespace {

// Sam has worked on two knowledge points of Algebra and one of Geometry; his
// teacher's device has both courses installed.
class TeacherArtifactView : public ::testing::Test {
protected:
    // Declared before the devices because they are constructed from it; members are built in this
    // order and destroyed in reverse.
    SyncWorld world;
    SyncDevice sam{world, world.student, QStringLiteral("sam")};
    qint64 samAlgebra = sam.course(world.course);
    qint64 samGeometry = sam.course(world.otherCourse);
    SyncDevice teacher{world, world.teacher, QStringLiteral("ada")};
    qint64 algebra = teacher.course(world.course);
    qint64 geometry = teacher.course(world.otherCourse);

    void SetUp() override
    {
        // Gives three artifacts, one for each course and knowledge point. Only Algebra 1.1 has
        // progress as well as a session. They are on the server before a test body starts, but the
        // teacher's device has not synced yet.
        sam.addSession(samAlgebra, QStringLiteral("1.1"), QStringLiteral("a1"));
        sam.addProgress(samAlgebra, QStringLiteral("1.1"));
        sam.addSession(samAlgebra, QStringLiteral("1.2"), QStringLiteral("a2"));
        sam.addSession(samGeometry, QStringLiteral("1.1"), QStringLiteral("g1"));
        sam.syncNow();
    }

    QString idOf(qint64 courseId, const QString &key) const
    {
        // Takes the server's course id, such as world.course, and not a device's local id such as
        // algebra.
        return artifactIdOf(world.student.userId, courseId, key);
    }

    // The placeholder student the teacher's device made for Sam.
    qint64 samHere()
    {
        const std::optional<User> placeholder = teacher.db().findUserByRemoteId(world.student.userId);
        // Zero means that this device has no row for Sam yet; loginPath relies on that to decide
        // whether to add one.
        return placeholder ? placeholder->id : 0;
    }

    void view(std::optional<qint64> courseVersionId)
    {
        // Without a course version the view covers all of the student's courses. Sam's local id is
        // looked up for each call, since the row may appear only after a sync.
        run(teacher.sync->materializeTeacherArtifactsForView(courseVersionId, teacher.user, samHere()));
    }

    // The teacher's copies recorded without bytes, as the login path leaves them.
    void loginPath()
    {
        const std::vector<ArtifactState1Item> listed = run(teacher.api->getState1({})).items;
        run(teacher.sync->syncFromCanonicalState1(teacher.user, {}, listed));
        if (samHere() == 0) {
            teacher.addUser(QStringLiteral("sam"), QStringLiteral("student"), world.student.userId);
        }
        // Only the files go; the manifest entries stay, so the next view knows the artifacts but
        // has to fetch their bytes. Files left by an earlier view are removed too.
        for (const QString &file : teacher.artifactFiles()) {
            QFile::remove(teacher.folder() + QStringLiteral("/store/%1/artifacts/").arg(world.teacher.userId) + file);
        }
    }

    void deleteOnServer(qint64 courseId, const QString &key)
    {
        const QString id = idOf(courseId, key);
        // The delete names the hash Sam's manifest holds, so Sam must have synced the artifact
        // first.
        run(sam.api->deleteArtifact(id, sam.manifest().items.value(id).sha256));
    }
};

TEST_F(TeacherArtifactView, PreconditionsOfTheView)
{
    teacher.syncNow();
    // A student calling it: nothing happens.
    const int lists = world.requests("GET", "/api/artifacts/sync/state1");
    run(sam.sync->materializeTeacherArtifactsForView(samAlgebra, sam.user, sam.user.id));
    EXPECT_EQ(world.requests("GET", "/api/artifacts/sync/state1"), lists);

    const qint64 unsynced = teacher.addUser(QStringLiteral("kim"), QStringLiteral("student"), 0);
    // Clears the link by SQL, so that the column is NULL and not merely zero.
    teacher.db().execute(QStringLiteral("UPDATE users SET remote_user_id = NULL WHERE id = ?"), {unsynced});
    // An unlinked student, a user who is a teacher and an id for which no user was added all end
    // in the same error.
    for (const qint64 who : {unsynced, teacher.teacherId, qint64(999)}) {
        EXPECT_EQ(errorOf([&] { run(teacher.sync->materializeTeacherArtifactsForView(algebra, teacher.user, who)); }),
                  "Teacher artifact materialization requires a synced local student.");
    }
    const qint64 unlinked = teacher.db().createCourseVersion(
        {.teacherId = teacher.teacherId, .subject = QStringLiteral("Local"), .granularity = 1, .textbookText = "t"});
    EXPECT_EQ(errorOf([&] { view(unlinked); }),
              QStringLiteral("Course version %1 is missing its remote course link.").arg(unlinked));
    // The refused views must give the flag back; if one kept it, later runs on this device would
    // be turned away.
    EXPECT_FALSE(teacher.sync->isRunning());
}

TEST_F(TeacherArtifactView, AViewRewritesTheStudentsScopesAndASecondOneDownloadsNothing)
{
    teacher.syncNow();
    // The sync has already stored the bytes, so this count must not move during either view.
    const int downloads = world.requests("GET", "/api/artifacts/download");
    view(std::nullopt);
    EXPECT_EQ(teacher.sessionsOf(algebra, QStringLiteral("1.1"), samHere()), QStringList{QStringLiteral("a1")});
    EXPECT_EQ(teacher.sessionsOf(algebra, QStringLiteral("1.2"), samHere()), QStringList{QStringLiteral("a2")});
    EXPECT_EQ(teacher.sessionsOf(geometry, QStringLiteral("1.1"), samHere()), QStringList{QStringLiteral("g1")});
    EXPECT_TRUE(teacher.db().getProgress({.studentId = samHere(), .courseVersionId = algebra, .kpKey = QStringLiteral("1.1")}));
    const qint64 firstId = teacher.db().getSessionsForNode(
        {.studentId = samHere(), .courseVersionId = algebra, .kpKey = QStringLiteral("1.1")})[0].id;

    view(std::nullopt);
    EXPECT_EQ(world.requests("GET", "/api/artifacts/download"), downloads);
    EXPECT_EQ(world.requests("POST", "/api/artifacts/download-batch"), 0);
    const std::vector<ChatSession> again = teacher.db().getSessionsForNode(
        {.studentId = samHere(), .courseVersionId = algebra, .kpKey = QStringLiteral("1.1")});
    ASSERT_EQ(again.size(), 1u);
    // The rows are deleted and inserted again, so a session id must not be kept across views. The
    // message count below shows that the old content is replaced and not doubled.
    EXPECT_NE(again[0].id, firstId);
    EXPECT_EQ(teacher.db().getMessagesForSession(again[0].id).size(), 2u);
}

TEST_F(TeacherArtifactView, ScopesTheServerNoLongerListsAreDeleted)
{
    teacher.syncNow();
    view(std::nullopt);
    deleteOnServer(world.course, QStringLiteral("1.1"));
    deleteOnServer(world.course, QStringLiteral("1.2"));
    // Only Algebra is viewed, so both of its scopes are emptied while the Geometry rows, manifest
    // entry and file survive.
    view(algebra);
    EXPECT_TRUE(teacher.sessionsOf(algebra, QStringLiteral("1.1"), samHere()).isEmpty());
    EXPECT_TRUE(teacher.sessionsOf(algebra, QStringLiteral("1.2"), samHere()).isEmpty());
    EXPECT_FALSE(teacher.db().getProgress({.studentId = samHere(), .courseVersionId = algebra, .kpKey = QStringLiteral("1.1")}));
    // Another course of the student is left as it was.
    EXPECT_EQ(teacher.sessionsOf(geometry, QStringLiteral("1.1"), samHere()), QStringList{QStringLiteral("g1")});
    EXPECT_EQ(teacher.manifest().items.keys(), QStringList{idOf(world.otherCourse, QStringLiteral("1.1"))});
    EXPECT_EQ(teacher.artifactFiles().size(), 1);
}

TEST_F(TeacherArtifactView, EntriesWithoutBytesAreFetchedThreeAsFilesFourAsOnePack)
{
    loginPath();
    const int downloads = world.requests("GET", "/api/artifacts/download");
    view(std::nullopt);
    // Three missing artifacts are fetched one by one, each into a file of its own.
    EXPECT_EQ(world.requests("GET", "/api/artifacts/download"), downloads + 3);
    EXPECT_EQ(teacher.artifactFiles().filter(QStringLiteral(".pack.zip")).size(), 0);
    EXPECT_EQ(teacher.artifactFiles().size(), 3);
    EXPECT_EQ(teacher.sessionsOf(geometry, QStringLiteral("1.1"), samHere()), QStringList{QStringLiteral("g1")});

    sam.addSession(samGeometry, QStringLiteral("1.2"), QStringLiteral("g2"));
    sam.syncNow();
    // Strips the bytes of the first three again. Otherwise only the new artifact would be missing,
    // and the four needed for a batch would not be reached.
    loginPath();
    view(std::nullopt);
    EXPECT_EQ(world.requests("POST", "/api/artifacts/download-batch"), 1);
    // The filter keeps pack names only, so equality means no single files are left. All four
    // entries share the one pack.
    EXPECT_EQ(teacher.artifactFiles(), teacher.artifactFiles().filter(QStringLiteral(".pack.zip")));
    EXPECT_EQ(teacher.artifactFiles().size(), 1);
    EXPECT_EQ(teacher.sessionsOf(geometry, QStringLiteral("1.2"), samHere()), QStringList{QStringLiteral("g2")});
}

TEST_F(TeacherArtifactView, AnotherCoursesTeacherReceivesNothing)
{
    SyncDevice otto(world, world.otherTeacher, QStringLiteral("otto"));
    otto.course(world.foreignCourse);
    // Sam is added with his real server id, so the view passes its checks, and the empty result
    // comes from what the server lists for Otto.
    const qint64 samThere = otto.addUser(QStringLiteral("sam"), QStringLiteral("student"), world.student.userId);
    run(otto.sync->materializeTeacherArtifactsForView(std::nullopt, otto.user, samThere));
    EXPECT_EQ(otto.sessionRows(), 0);
    EXPECT_TRUE(otto.manifest().items.isEmpty());
}

// A copy whose bytes do not hash to what the server listed is left out
// before anything is stored or written; the view still opens.
TEST_F(TeacherArtifactView, ATamperedDownloadIsLeftOut)
{
    loginPath();
    // Overwrites the stored files directly, leaving the hashes the server lists unchanged. With no
    // local bytes after loginPath, the view has to download the altered content.
    QDirIterator files(world.server.dataDir() + QStringLiteral("/artifacts"), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("not the artifact");
    }
    view(algebra);
    EXPECT_EQ(teacher.sessionRows(), 0);
    EXPECT_TRUE(teacher.artifactFiles().isEmpty());
    for (const StudentKpArtifactManifestItem &item : teacher.manifest().items) {
        // The entries may stay in the manifest, but none may point to a stored file.
        EXPECT_EQ(item.storageFile, "");
    }
}

// The view and a sync run load, change and save the same manifest; the view
// waits for the run and holds the flag while it works.
TEST_F(TeacherArtifactView, AViewStartedDuringARunWaitsForIt)
{
    // Brings the teacher up to date first, so the session added next is the only thing left to
    // download.
    teacher.syncNow();
    sam.addSession(samAlgebra, QStringLiteral("1.3"), QStringLiteral("a3"));
    sam.syncNow();
    world.server.clearRequests();

    // A task starts running when it is called, so the run takes the flag first and the view finds
    // it held.
    QCoro::Task<SyncRunStats> runTask = teacher.sync->syncNow(teacher.user);
    QCoro::Task<void> viewTask = teacher.sync->materializeTeacherArtifactsForView(algebra, teacher.user, samHere());
    EXPECT_EQ(run(std::move(runTask)).downloadedCount(), 1);
    run(std::move(viewTask));

    std::vector<std::string> paths;
    for (const server::RequestRecord &record : world.server.requests()) {
        paths.push_back(record.method + " " + record.path);
    }
    // The view's listing comes after the run's download, which shows that it waited. It adds no
    // download because the run has already stored the new artifact.
    EXPECT_EQ(paths, (std::vector<std::string>{"GET /api/artifacts/sync/state1", "GET /api/artifacts/download",
                                               "GET /api/artifacts/sync/state1"}));
    EXPECT_EQ(teacher.sessionsOf(algebra, QStringLiteral("1.3"), samHere()), QStringList{QStringLiteral("a3")});
    // While the view holds the flag, a run gets zeros.
    QCoro::Task<void> second = teacher.sync->materializeTeacherArtifactsForView(algebra, teacher.user, samHere());
    // The waiting goes one way only: a view waits for a run, but a run started during a view
    // returns at once without syncing.
    EXPECT_TRUE(run(teacher.sync->syncNow(teacher.user)).isZero());
    // Lets the view finish while the devices it works on still exist.
    run(std::move(second));
}

} // namespace
