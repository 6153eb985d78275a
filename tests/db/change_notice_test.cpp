#include "db/app_database.h"

#include "db_test_util.h"
#include "notice_recorder.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvida {

// Reaches the database's private notice operations.
class SyncNoticeProbe {
public:
    explicit SyncNoticeProbe(AppDatabase &db) : m_db(db) {}

    std::vector<qint64> forUser(qint64 id) { return m_db.syncAffectedUsersForUser(id).values(); }
    std::vector<qint64> forStudent(qint64 id) { return m_db.syncAffectedUsersForStudent(id).values(); }
    std::vector<qint64> forTeacher(qint64 id) { return m_db.syncAffectedUsersForTeacher(id).values(); }
    std::vector<qint64> forCourseVersion(qint64 id) { return m_db.syncAffectedUsersForCourseVersion(id).values(); }
    std::vector<qint64> forCourseTeacherOnly(qint64 id)
    {
        return m_db.syncAffectedUsersForCourseTeacherOnly(id).values();
    }
    std::vector<qint64> forTeacherOnly(qint64 id) { return AppDatabase::syncAffectedUsersForTeacherOnly(id).values(); }
    void notify(const OrderedIdSet &ids) { m_db.notifySyncRelevantUsers(ids); }

private:
    AppDatabase &m_db;
};

} // namespace corvida

using namespace corvida;
using Ids = std::vector<qint64>;

namespace {

class ChangeNoticeTest : public ::testing::Test {
protected:
    void SetUp() override { db = AppDatabase::open(); }

    qint64 user(const QString &name, const QString &role, std::optional<qint64> teacherId = std::nullopt)
    {
        return db->users().insert(
            {.username = name, .pinHash = QStringLiteral("h"), .role = role, .teacherId = teacherId});
    }

    qint64 course(qint64 teacherId, const QString &subject = QStringLiteral("Math"))
    {
        return db->courseVersions().insert(
            {.teacherId = teacherId, .subject = subject, .granularity = 1, .textbookText = QString()});
    }

    void assign(qint64 studentId, qint64 courseVersionId)
    {
        db->studentCourseAssignments().insert({.studentId = studentId, .courseVersionId = courseVersionId});
    }

    std::unique_ptr<AppDatabase> db;
};

} // namespace

TEST(SyncRelevantChange, KeepsFirstOrderAndDropsRepeatsAndIdsOfZeroOrLess)
{
    const SyncRelevantChange change(OrderedIdSet{5, 0, 3, -2, 5, 9, 3}, true, false);
    EXPECT_EQ(change.userIds(), (Ids{5, 3, 9}));
    EXPECT_TRUE(change.enrollmentRelevant());
    EXPECT_FALSE(change.sessionRelevant());
    EXPECT_FALSE(change.isEmpty());
    EXPECT_TRUE(SyncRelevantChange(OrderedIdSet{0, -1}, true, true).isEmpty());

    OrderedIdSet ids{4, 2};
    ids.unite(OrderedIdSet{2, 7, 4, 1});
    EXPECT_EQ(ids.values(), (Ids{4, 2, 7, 1}));
    EXPECT_FALSE(ids.insert(7));
}

TEST_F(ChangeNoticeTest, AffectedUsersFollowTheRoleAndTheCourseAssignments)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    const qint64 otherTeacher = user(QStringLiteral("otto"), QStringLiteral("teacher"));
    // Linked to the teacher only through the users row: never named through it.
    const qint64 linkedOnly = user(QStringLiteral("lina"), QStringLiteral("student"), teacher);
    const qint64 student = user(QStringLiteral("sam"), QStringLiteral("student"), otherTeacher);
    const qint64 classmate = user(QStringLiteral("cleo"), QStringLiteral("student"));
    const qint64 admin = user(QStringLiteral("ada"), QStringLiteral("admin"));
    const qint64 pending = user(QStringLiteral("pat"), QStringLiteral("teacher_pending"));
    const qint64 unassigned = user(QStringLiteral("una"), QStringLiteral("student"));
    const qint64 math = course(teacher);
    const qint64 art = course(teacher, QStringLiteral("Art"));
    const qint64 music = course(otherTeacher, QStringLiteral("Music"));
    const qint64 orphan = course(0, QStringLiteral("Orphan"));
    assign(student, math);
    assign(classmate, art);
    assign(student, music);
    assign(classmate, orphan);
    assign(0, art);           // a broken row names nobody
    assign(student, 999);     // a missing course version
    assign(classmate, 998);

    SyncNoticeProbe probe(*db);
    struct Case {
        const char *label;
        Ids actual;
        Ids expected;
    };
    const Case cases[] = {
        {"teacher by role", probe.forUser(teacher), {teacher, student, classmate}},
        {"student by role", probe.forUser(student), {student, teacher, otherTeacher}},
        {"teacher of the users row is not named", probe.forUser(linkedOnly), {linkedOnly}},
        {"student without assignments", probe.forUser(unassigned), {unassigned}},
        {"admin alone", probe.forUser(admin), {admin}},
        {"pending teacher alone", probe.forUser(pending), {pending}},
        {"missing user", probe.forUser(12345), {}},
        {"student whose course has no teacher", probe.forStudent(classmate), {classmate, teacher}},
        {"teacher computed for any id", probe.forTeacher(otherTeacher), {otherTeacher, student}},
        {"teacher id 0", probe.forTeacher(0), {classmate}},
        {"course version", probe.forCourseVersion(art), {teacher, classmate}},
        {"course version without teacher", probe.forCourseVersion(orphan), {classmate}},
        {"missing course version still lists assignments", probe.forCourseVersion(998), {classmate}},
        {"course teacher only", probe.forCourseTeacherOnly(music), {otherTeacher}},
        {"course teacher only, no teacher", probe.forCourseTeacherOnly(orphan), {}},
        {"course teacher only, missing", probe.forCourseTeacherOnly(999), {}},
        {"teacher only", probe.forTeacherOnly(7), {7}},
        {"teacher only, id 0", probe.forTeacherOnly(0), {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.label;
    }
}

TEST_F(ChangeNoticeTest, NoticeIsSentOnlyForANonEmptySetAndOnlyWithAHook)
{
    SyncNoticeProbe probe(*db);
    probe.notify({3, 1}); // no hook: nothing happens

    test::NoticeRecorder recorder(*db);
    probe.notify({});
    probe.notify({0, -4});
    EXPECT_TRUE(recorder.notices.empty());

    probe.notify({3, 0, 1, 3});
    ASSERT_EQ(recorder.notices.size(), 1u);
    EXPECT_EQ(recorder.notices.front().userIds(), (Ids{3, 1}));
    EXPECT_TRUE(recorder.notices.front().enrollmentRelevant());
    EXPECT_FALSE(recorder.notices.front().sessionRelevant());
}

TEST_F(ChangeNoticeTest, AssignStudentNotifiesTheCourseAfterTheInsertUnlessToldNot)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    const qint64 math = course(teacher);
    const qint64 old = user(QStringLiteral("old"), QStringLiteral("student"));
    assign(old, math);
    const qint64 student = user(QStringLiteral("sam"), QStringLiteral("student"));

    db->assignStudent({.studentId = student, .courseVersionId = math}); // no hook yet: still works
    test::NoticeRecorder recorder(*db);
    const qint64 late = user(QStringLiteral("late"), QStringLiteral("student"));
    db->assignStudent({.studentId = late, .courseVersionId = math}, {.notifySyncUsers = false});
    EXPECT_TRUE(recorder.notices.empty());

    // A pair that exists changes nothing and is still announced.
    db->assignStudent({.studentId = student, .courseVersionId = math});
    EXPECT_EQ(recorder.userIds(), (std::vector<Ids>{{teacher, old, student, late}}));
    EXPECT_EQ(db->getAssignmentsForCourse(math).size(), 3u);
}

TEST_F(ChangeNoticeTest, HookFailureKeepsAWriteMadeBeforeButRollsBackTheTransactionItRunsIn)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    const qint64 math = course(teacher);
    std::vector<size_t> assignmentsSeen;
    db->setOnSyncRelevantChange([&](const SyncRelevantChange &) {
        // The receiver's own reads see the writer's row, committed or not.
        assignmentsSeen.push_back(db->getAssignmentsForCourse(math).size());
        throw std::runtime_error("receiver failed");
    });

    EXPECT_THROW(db->assignStudent({.studentId = 5, .courseVersionId = math}), std::runtime_error);
    EXPECT_EQ(db->getAssignmentsForCourse(math).size(), 1u);

    EXPECT_THROW(db->transaction([&] { db->assignStudent({.studentId = 6, .courseVersionId = math}); }),
                 std::runtime_error);
    EXPECT_EQ(db->getAssignmentsForCourse(math).size(), 1u);
    EXPECT_EQ(assignmentsSeen, (std::vector<size_t>{1, 2}));
}
