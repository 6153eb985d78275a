// A teacher's list of one student's sessions, fetched from the server for
// viewing: a session deleted on the teacher's device comes back with the
// next fetch, and a failed fetch still lists what the device has.

#include "session_sync_fixture.h"

#include "services/sync/teacher_course_admin.h"

using namespace corvida;
using namespace corvida::test;

namespace {

class TeacherSessionView : public ::testing::Test {
protected:
    SyncWorld world;
    SyncDevice sam{world, world.student, QStringLiteral("sam")};
    qint64 samAlgebra = sam.course(world.course);
    SyncDevice teacher{world, world.teacher, QStringLiteral("ada")};
    qint64 algebra = teacher.course(world.course);
    // The device's sync service, not owned here.
    TeacherCourseAdmin admin{teacher.db(), nullptr,
                             std::shared_ptr<SessionSyncService>(teacher.sync.get(), [](SessionSyncService *) {})};

    void SetUp() override
    {
        sam.addSession(samAlgebra, QStringLiteral("1.1"), QStringLiteral("a1"));
        sam.addSession(samAlgebra, QStringLiteral("1.2"), QStringLiteral("a2"));
        sam.syncNow();
        teacher.syncNow();
    }

    qint64 samHere()
    {
        const std::optional<User> placeholder = teacher.db().findUserByRemoteId(world.student.userId);
        return placeholder ? placeholder->id : 0;
    }
    StudentSessionsListing load(std::optional<qint64> courseVersionId)
    {
        return run(admin.loadStudentSessions(teacher.user, samHere(), courseVersionId));
    }
};

TEST_F(TeacherSessionView, ADeletedSessionComesBackWithTheNextFetch)
{
    StudentSessionsListing first = load(algebra);
    EXPECT_FALSE(first.fetchFailure);
    ASSERT_EQ(first.sessions.size(), 2u);
    const StudentSessionInfo gone = first.sessions.front();
    teacher.db().deleteSession(gone.sessionId);
    EXPECT_EQ(teacher.db().getSessionsForStudent(samHere()).size(), 1u);

    const StudentSessionsListing again = load(std::nullopt);
    EXPECT_FALSE(again.fetchFailure);
    ASSERT_EQ(again.sessions.size(), 2u);
    QStringList keys;
    for (const StudentSessionInfo &session : again.sessions) {
        keys << session.kpKey;
    }
    EXPECT_TRUE(keys.contains(gone.kpKey));
}

TEST_F(TeacherSessionView, AFailedFetchStillListsTheSessionsOnTheDevice)
{
    load(std::nullopt);
    const qint64 unlinked = teacher.db().createCourseVersion(
        {.teacherId = teacher.teacherId, .subject = QStringLiteral("Local"), .granularity = 1, .textbookText = "t"});
    const StudentSessionsListing listing = load(unlinked);
    ASSERT_TRUE(listing.fetchFailure.has_value());
    EXPECT_EQ(*listing.fetchFailure,
              QStringLiteral("Bad state: Course version %1 is missing its remote course link.").arg(unlinked));
    EXPECT_EQ(listing.sessions.size(), 2u);

    // Nobody signed in as a teacher: nothing is fetched, nothing failed.
    User student = sam.user;
    const StudentSessionsListing unfetched = run(admin.loadStudentSessions(student, samHere(), std::nullopt));
    EXPECT_FALSE(unfetched.fetchFailure);
    EXPECT_EQ(unfetched.sessions.size(), 2u);
}

} // namespace
