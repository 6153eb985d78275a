/*
 * Checks how course versions are created, changed, deleted, read and watched, and who is told
 * about each change. The tests build their rows with the fixture's helpers, install a change hook
 * or statement observer only after that setup, then run the operation and compare both the tables
 * and the recorded notices. Deletion gets the most attention: it must clear the dependent tables
 * in one transaction, leave a second course untouched, and send its notice only once the commit is
 * done.
 */
#include "db/app_database.h"

#include "course_fixture.h"
#include "notice_recorder.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;
using Ids = std::vector<qint64>;

namespace {

class CourseQueriesTest : public test::CourseFixture {};

} // namespace

TEST_F(CourseQueriesTest, CreateNotifiesTheTeacherAloneAndLeavesTheDefaults)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    // Installed after the teacher is inserted, so only what follows can be recorded.
    test::NoticeRecorder recorder(*db);
    const qint64 id = db->createCourseVersion({.teacherId = teacher,
                                               .subject = QStringLiteral(" Math "),
                                               .granularity = 3,
                                               .textbookText = QStringLiteral("# Outline"),
                                               .sourcePath = QStringLiteral("/courses/math")});
    const CourseVersion created = *db->getCourseVersionById(id);
    // The spaces around the subject survive: it is stored as given, not trimmed.
    EXPECT_EQ(created.subject, QStringLiteral(" Math "));
    EXPECT_EQ(created.granularity, 3);
    EXPECT_EQ(created.sourcePath, QStringLiteral("/courses/math"));
    EXPECT_EQ(created.treeGenStatus, QStringLiteral("pending"));
    EXPECT_FALSE(created.treeGenValid);
    EXPECT_FALSE(created.updatedAt.has_value());
    // One notice, holding one user id: the teacher's.
    EXPECT_EQ(recorder.userIds(), (std::vector<Ids>{{teacher}}));

    // Teacher id 0 means there is nobody to tell, so the count below stays at the one notice from
    // the first creation.
    db->createCourseVersion({.teacherId = 0, .subject = QStringLiteral("Nobody's")});
    EXPECT_EQ(recorder.notices.size(), 1u);
    EXPECT_FALSE(db->getCourseVersionById(id + 100));
}

TEST_F(CourseQueriesTest, UpdatesNotifyTheUsersBeforeAndAfter)
{
    const qint64 teacherA = user(QStringLiteral("anna"), QStringLiteral("teacher"));
    const qint64 teacherB = user(QStringLiteral("bert"), QStringLiteral("teacher"));
    const qint64 student = user(QStringLiteral("sam"));
    const qint64 math = course(teacherA);
    db->studentCourseAssignments().insert({.studentId = student, .courseVersionId = math});
    test::NoticeRecorder recorder(*db);

    db->updateCourseVersionSubject(math, QStringLiteral(" Algebra "));
    db->updateCourseVersionTeacherId({.courseVersionId = math, .teacherId = teacherB});
    // The user lists from before and after the write are joined without repeats. The subject
    // change finds the teacher and the student both times, so it gives {teacherA, student}. The
    // teacher change finds {teacherA, student} before and teacherB with the same student after, so
    // only teacherB is appended. The old teacher must be included, or they would not learn that
    // the course has left them.
    EXPECT_EQ(recorder.userIds(), (std::vector<Ids>{{teacherA, student}, {teacherA, student, teacherB}}));

    const CourseVersion updated = *db->getCourseVersionById(math);
    EXPECT_EQ(updated.subject, QStringLiteral(" Algebra "));
    EXPECT_EQ(updated.teacherId, teacherB);
    // A new course version has no update time; the first update sets it.
    EXPECT_TRUE(updated.updatedAt.has_value());
    EXPECT_TRUE(db->getCourseVersionsForTeacher(teacherA).empty());
    EXPECT_EQ(db->getCourseVersionsForTeacher(teacherB).size(), 1u);

    // A missing course version: nothing written, nobody to tell.
    db->updateCourseVersionSubject(9999, QStringLiteral("x"));
    EXPECT_EQ(recorder.notices.size(), 2u);
}

TEST_F(CourseQueriesTest, DeleteRemovesEverythingHangingOnTheCourseAndNotifiesOnceAfterCommit)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    const qint64 ann = user(QStringLiteral("ann"));
    const qint64 bob = user(QStringLiteral("bob"));
    const qint64 math = course(teacher);
    const qint64 art = course(teacher, QStringLiteral("Art"));
    // Both courses get the same kinds of rows. Art is the control: a delete that forgot its course
    // condition would empty art's rows too.
    for (const qint64 c : {math, art}) {
        db->studentCourseAssignments().insert({.studentId = ann, .courseVersionId = c});
        db->courseNodes().insert(
            {.courseVersionId = c, .kpKey = QStringLiteral("1"), .title = QStringLiteral("t"), .description = QString(), .orderIndex = 0});
        db->courseEdges().insert({.courseVersionId = c, .fromKpKey = QStringLiteral("1"), .toKpKey = QStringLiteral("2")});
        db->upsertStudentPassConfig({.studentId = ann, .courseVersionId = c}, {});
        progress(ann, c);
        call(c, std::nullopt);
    }
    // Bob is assigned to math only, so the expected notice has two students to list.
    db->studentCourseAssignments().insert({.studentId = bob, .courseVersionId = math});
    // The view state is kept as a progress row, so math now has two rows in that table while art
    // keeps one.
    db->upsertTreeViewState({.studentId = ann, .courseVersionId = math}, QStringLiteral("{}"));
    db->upsertCourseRemoteLink({.courseVersionId = math, .remoteCourseId = 70});
    db->upsertCourseRemoteLink({.courseVersionId = art, .remoteCourseId = 71});
    // Two sessions in the deleted course, by different students, show that the rows of more than
    // one session are removed.
    const qint64 first = session(ann, math);
    const qint64 second = session(bob, math, QStringLiteral("2"));
    const qint64 kept = session(ann, art);
    for (const qint64 s : {first, second, kept}) {
        message(s);
        call(std::nullopt, s); // a session's call without the course version's id
    }

    bool committedBeforeNotice = false;
    std::vector<Ids> notices;
    // The hook queries the database from inside the notice. Outside a transaction and with the
    // course already gone, the flag becomes true; a notice sent before the commit would leave it
    // false.
    db->setOnSyncRelevantChange([&](const SyncRelevantChange &change) {
        committedBeforeNotice = !db->inTransaction() && !db->getCourseVersionById(math);
        notices.push_back(change.userIds());
    });
    db->deleteCourseVersion(math);

    // Read before the delete, as the assignments that name the students are gone afterwards. A
    // single entry also proves that the many deleted rows did not cause a notice each.
    EXPECT_EQ(notices, (std::vector<Ids>{{teacher, ann, bob}}));
    EXPECT_TRUE(committedBeforeNotice);
    // Each pair names a table and the column that ties it to the course. Math must have no rows
    // left and art exactly one, so a row added to art in the setup above changes the expected
    // count. Art's session call has no course version id and is therefore not counted here.
    for (const auto &[table, column] : std::vector<std::pair<QString, QString>>{
             {QStringLiteral("course_versions"), QStringLiteral("id")},
             {QStringLiteral("chat_sessions"), QStringLiteral("course_version_id")},
             {QStringLiteral("progress_entries"), QStringLiteral("course_version_id")},
             {QStringLiteral("student_course_assignments"), QStringLiteral("course_version_id")},
             {QStringLiteral("course_nodes"), QStringLiteral("course_version_id")},
             {QStringLiteral("course_edges"), QStringLiteral("course_version_id")},
             {QStringLiteral("course_remote_links"), QStringLiteral("course_version_id")},
             {QStringLiteral("llm_calls"), QStringLiteral("course_version_id")}}) {
        EXPECT_EQ(count(table, column, math), 0u) << table.toStdString();
        EXPECT_EQ(count(table, column, art), 1u) << table.toStdString();
    }
    // Messages, and calls that carry only a session id, cannot be found by the course's id. They
    // have to go by way of the course's sessions, so they are checked by session.
    for (const qint64 s : {first, second}) {
        EXPECT_EQ(count(QStringLiteral("chat_messages"), QStringLiteral("session_id"), s), 0u);
        EXPECT_EQ(count(QStringLiteral("llm_calls"), QStringLiteral("session_id"), s), 0u);
    }
    EXPECT_EQ(count(QStringLiteral("chat_messages"), QStringLiteral("session_id"), kept), 1u);
    EXPECT_EQ(count(QStringLiteral("llm_calls"), QStringLiteral("session_id"), kept), 1u);
    // Pass configurations outlive the course version.
    EXPECT_TRUE(db->getStudentPassConfig({.studentId = ann, .courseVersionId = math}));
}

TEST_F(CourseQueriesTest, DeleteWithoutSessionsSkipsTheSessionStatementsAndFailureRollsBackWithoutNotice)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    const qint64 math = course(teacher);
    progress(5, math);
    // The observer is set after the rows are written, so the list holds what the delete runs and
    // nothing from the setup.
    QStringList statements;
    db->setStatementObserver([&](const QString &sql) { statements << sql; });
    db->deleteCourseVersion(math);
    // Without sessions there are no messages to look for, so no statement may even mention their
    // table.
    EXPECT_FALSE(statements.join(QLatin1Char('\n')).contains(QStringLiteral("chat_messages")));
    EXPECT_FALSE(db->getCourseVersionById(math));
    EXPECT_EQ(count(QStringLiteral("progress_entries"), QStringLiteral("course_version_id"), math), 0u);

    // A failing statement rolls the whole delete back, and nobody is told.
    const qint64 art = course(teacher, QStringLiteral("Art"));
    progress(5, art);
    // A SQLite trigger fires once per affected row, so it refuses nothing until the edge inserted
    // next gives the delete a row to hit.
    db->execute(QStringLiteral("CREATE TRIGGER refuse BEFORE DELETE ON course_edges BEGIN SELECT RAISE(ABORT, "
                               "'edges are locked'); END"));
    db->courseEdges().insert({.courseVersionId = art, .fromKpKey = QStringLiteral("1"), .toKpKey = QStringLiteral("2")});
    test::NoticeRecorder recorder(*db);
    EXPECT_THROW(db->deleteCourseVersion(art), DatabaseError);
    EXPECT_TRUE(db->getCourseVersionById(art));
    // The progress row must be present whether or not its own delete ran before the refused one,
    // because the rollback covers the whole operation.
    EXPECT_EQ(count(QStringLiteral("progress_entries"), QStringLiteral("course_version_id"), art), 1u);
    EXPECT_TRUE(recorder.notices.empty());
}

TEST_F(CourseQueriesTest, ManySessionsAreDeletedAcrossSeveralStatements)
{
    const qint64 math = course(1);
    std::vector<qint64> sessions;
    // One transaction around the 2406 inserts (1203 sessions with a message each) saves a commit
    // per row.
    db->transaction([&] {
        for (int i = 0; i < 1203; ++i) {
            sessions.push_back(session(5, math));
            message(sessions.back());
        }
    });
    db->deleteCourseVersion(math);
    // The tables held only this course's rows, so any session or message missed between two
    // statements would show here.
    EXPECT_TRUE(db->chatSessions().select().empty());
    EXPECT_TRUE(db->chatMessages().select().empty());
}

TEST_F(CourseQueriesTest, NodesComeInOutlineOrderAndKeysMatchExactly)
{
    const qint64 math = course(1);
    const auto node = [&](const QString &key, qint64 order) {
        db->courseNodes().insert({.courseVersionId = math, .kpKey = key, .title = key, .description = QString(), .orderIndex = order});
    };
    // Inserted out of order on purpose of the check: reading in insertion order would give 1.2
    // first, while the order indexes 0, 1, 2, 3 give 1, 1.1, 1.2, A.
    node(QStringLiteral("1.2"), 2);
    node(QStringLiteral("1"), 0);
    node(QStringLiteral("1.1"), 1);
    node(QStringLiteral("A"), 3);
    QStringList keys;
    for (const CourseNode &n : db->getCourseNodes(math)) {
        keys << n.kpKey;
    }
    EXPECT_EQ(keys, (QStringList{QStringLiteral("1"), QStringLiteral("1.1"), QStringLiteral("1.2"), QStringLiteral("A")}));
    EXPECT_TRUE(db->getCourseNodes(math + 1).empty());
    ASSERT_TRUE(db->getCourseNodeByKey(math, QStringLiteral("A")));
    // Keys are case-sensitive: "a" does not find "A".
    EXPECT_FALSE(db->getCourseNodeByKey(math, QStringLiteral("a")));
    EXPECT_FALSE(db->getCourseNodeByKey(math + 1, QStringLiteral("A")));
}

TEST_F(CourseQueriesTest, WatchCourseVersionsFollowsTheTeachersCourses)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    auto stream = db->watchCourseVersions(teacher);
    QObject context;
    std::vector<size_t> sizes;
    stream->listen(&context, [&](const std::vector<CourseVersion> &courses) { sizes.push_back(courses.size()); });
    // Delivers the first result, an empty list, before anything is written. Without a pause after
    // each step, several changes could be reported as one and sizes would be missing from the
    // list.
    test::settle();
    const qint64 math = db->createCourseVersion({.teacherId = teacher, .subject = QStringLiteral("Math")});
    test::settle();
    db->deleteCourseVersion(math);
    test::settle();
    EXPECT_EQ(sizes, (std::vector<size_t>{0, 1, 0}));
}
