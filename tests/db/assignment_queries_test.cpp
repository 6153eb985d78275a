#include "db/app_database.h"

#include "course_fixture.h"
#include "db_test_util.h"
#include "notice_recorder.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace corvida;
using Ids = std::vector<qint64>;

namespace {

class AssignmentQueriesTest : public test::CourseFixture {};

} // namespace

TEST_F(AssignmentQueriesTest, AssigningTwiceKeepsOneRowWithTheFirstTime)
{
    const qint64 math = course(1);
    db->studentCourseAssignments().insert({.studentId = 5, .courseVersionId = math, .assignedAt = at(1000)});
    db->assignStudent({.studentId = 5, .courseVersionId = math});
    db->assignStudent({.studentId = 6, .courseVersionId = math});
    const auto rows = db->getAssignmentsForCourse(math);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.front().assignedAt, at(1000));
    EXPECT_EQ(db->getAssignedCoursesForStudent(5).front().id, math);
    EXPECT_TRUE(db->getAssignedCoursesForStudent(7).empty());
}

TEST_F(AssignmentQueriesTest, RemoteLinkIsOneToOne)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    const qint64 a = course(teacher, QStringLiteral("A"));
    const qint64 b = course(teacher, QStringLiteral("B"));
    const qint64 student = user(QStringLiteral("sam"));
    db->studentCourseAssignments().insert({.studentId = student, .courseVersionId = b});
    db->upsertCourseRemoteLink({.courseVersionId = b, .remoteCourseId = 7});
    db->upsertCourseRemoteLink({.courseVersionId = a, .remoteCourseId = 5});
    const qint64 oldLinkId = db->courseRemoteLinks().select(db->courseRemoteLinks().col.courseVersionId == a).front().id;

    test::NoticeRecorder recorder(*db);
    db->upsertCourseRemoteLink({.courseVersionId = a, .remoteCourseId = 7});
    EXPECT_EQ(db->getRemoteCourseId(a), 7);
    EXPECT_EQ(db->getRemoteCourseIdForCourseVersion(a), 7);
    EXPECT_EQ(db->getCourseVersionIdForRemoteCourse(7), a);
    EXPECT_EQ(db->getRemoteCourseId(b), std::nullopt);
    EXPECT_EQ(db->getCourseVersionIdForRemoteCourse(5), std::nullopt);
    const auto links = db->courseRemoteLinks().select();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_NE(links.front().id, oldLinkId);
    // Only the linked course version's users hear of it, not B's student.
    EXPECT_EQ(recorder.userIds(), (std::vector<Ids>{{teacher}}));

    db->deleteCourseRemoteLink(a);
    db->deleteCourseRemoteLink(a);
    EXPECT_EQ(db->getRemoteCourseId(a), std::nullopt);
    EXPECT_EQ(recorder.notices.size(), 3u);
}

TEST_F(AssignmentQueriesTest, LinkedCoursesOfAStudentComeBySubjectIgnoringCase)
{
    const qint64 student = user(QStringLiteral("sam"));
    const qint64 biology = course(1, QStringLiteral("Biology"));
    const qint64 algebra = course(1, QStringLiteral("algebra"));
    const qint64 chemistry = course(1, QStringLiteral("Chemistry"));
    const qint64 unlinked = course(1, QStringLiteral("Art"));
    for (const qint64 c : {biology, algebra, chemistry, unlinked}) {
        db->studentCourseAssignments().insert({.studentId = student, .courseVersionId = c});
    }
    db->upsertCourseRemoteLink({.courseVersionId = biology, .remoteCourseId = 11});
    db->upsertCourseRemoteLink({.courseVersionId = algebra, .remoteCourseId = 12});
    db->upsertCourseRemoteLink({.courseVersionId = chemistry, .remoteCourseId = 13});
    db->upsertCourseRemoteLink({.courseVersionId = 999, .remoteCourseId = 14}); // no course version row
    db->studentCourseAssignments().insert({.studentId = student, .courseVersionId = 999});

    EXPECT_EQ(db->getAssignedRemoteCoursesForStudent(student),
              (std::vector<AssignedRemoteCourseInfo>{{algebra, 12}, {biology, 11}, {chemistry, 13}}));
    EXPECT_TRUE(db->getAssignedRemoteCoursesForStudent(student + 1).empty());
}

TEST_F(AssignmentQueriesTest, CourseStudentTreesOrderBySubjectThenNameIgnoringCase)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    const qint64 biology = course(teacher, QStringLiteral("Biology"));
    const qint64 algebra = course(teacher, QStringLiteral("algebra"));
    const qint64 foreign = course(teacher + 100, QStringLiteral("Other teacher's"));
    const qint64 zoe = user(QStringLiteral("Zoe"));
    const qint64 adam = user(QStringLiteral("adam"));
    const qint64 ben = user(QStringLiteral("Ben"));
    for (const auto &[s, c] : std::vector<std::pair<qint64, qint64>>{
             {zoe, biology}, {ben, biology}, {adam, biology}, {zoe, algebra}, {ben, foreign}, {9999, algebra}}) {
        db->studentCourseAssignments().insert({.studentId = s, .courseVersionId = c});
    }
    auto stream = db->watchCourseStudentTrees(teacher);
    QObject context;
    std::vector<std::vector<CourseStudentTreeInfo>> seen;
    stream->listen(&context, [&](const std::vector<CourseStudentTreeInfo> &rows) { seen.push_back(rows); });
    test::settle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.back(), (std::vector<CourseStudentTreeInfo>{{algebra, QStringLiteral("algebra"), zoe, QStringLiteral("Zoe")},
                                                               {biology, QStringLiteral("Biology"), adam, QStringLiteral("adam")},
                                                               {biology, QStringLiteral("Biology"), ben, QStringLiteral("Ben")},
                                                               {biology, QStringLiteral("Biology"), zoe, QStringLiteral("Zoe")}}));

    // A renamed user wakes it (the query reads users too).
    db->users().update({.username = QStringLiteral("aaron")}, db->users().col.id == zoe);
    test::settle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back()[1].studentUsername, QStringLiteral("aaron"));
}

TEST(AssignmentResultRows, IntegerColumnsMustHoldIntegers)
{
    const auto row = [](SqlValue courseVersionId, SqlValue subject) {
        return SqlRow(std::make_shared<const SqlColumnNames>(
                          QStringList{QStringLiteral("course_version_id"), QStringLiteral("remote_course_id"),
                                      QStringLiteral("course_subject"), QStringLiteral("student_id"),
                                      QStringLiteral("student_username")}),
                      {courseVersionId, SqlValue(qint64(7)), subject, SqlValue(qint64(3)), SqlValue()});
    };
    EXPECT_EQ(AssignedRemoteCourseInfo::fromRow(row(qint64(2), SqlValue())), (AssignedRemoteCourseInfo{2, 7}));
    EXPECT_EQ(CourseStudentTreeInfo::fromRow(row(qint64(2), SqlValue())),
              (CourseStudentTreeInfo{2, QString(), 3, QString()}));
    EXPECT_THROW(AssignedRemoteCourseInfo::fromRow(row(QStringLiteral("2"), SqlValue())), DatabaseError);
    EXPECT_THROW(AssignedRemoteCourseInfo::fromRow(row(SqlValue(), SqlValue())), DatabaseError);
    EXPECT_THROW(AssignedRemoteCourseInfo::fromRow(row(qint64(2), SqlValue(qint64(4)))), DatabaseError);
    EXPECT_THROW(CourseStudentTreeInfo::fromRow(row(2.0, SqlValue())), DatabaseError);
}

TEST_F(AssignmentQueriesTest, DeleteStudentCourseDataTouchesOnlyThatStudentInThatCourse)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    const qint64 ann = user(QStringLiteral("ann"));
    const qint64 bob = user(QStringLiteral("bob"));
    const qint64 math = course(teacher);
    const qint64 art = course(teacher, QStringLiteral("Art"));
    std::map<std::pair<qint64, qint64>, qint64> sessions;
    for (const qint64 s : {ann, bob}) {
        for (const qint64 c : {math, art}) {
            db->studentCourseAssignments().insert({.studentId = s, .courseVersionId = c});
            sessions[{s, c}] = session(s, c);
            message(sessions[{s, c}]);
            call(c, sessions[{s, c}]);
            progress(s, c);
        }
    }
    db->upsertTreeViewState({.studentId = ann, .courseVersionId = math}, QStringLiteral("{}"));
    const qint64 looseCall = call(math, std::nullopt);
    db->upsertStudentPassConfig({.studentId = ann, .courseVersionId = math}, {});

    test::NoticeRecorder recorder(*db);
    db->deleteStudentCourseData({.studentId = ann, .courseVersionId = math});

    EXPECT_EQ(recorder.userIds(), (std::vector<Ids>{{teacher, ann, bob}}));
    const qint64 gone = sessions[{ann, math}];
    EXPECT_FALSE(db->getSession(gone));
    EXPECT_EQ(count(QStringLiteral("chat_messages"), QStringLiteral("session_id"), gone), 0u);
    EXPECT_EQ(count(QStringLiteral("llm_calls"), QStringLiteral("session_id"), gone), 0u);
    EXPECT_TRUE(db->getProgressForCourse({.studentId = ann, .courseVersionId = math}).empty());
    EXPECT_EQ(db->getAssignmentsForCourse(math).size(), 1u);
    for (const auto &[key, id] : sessions) {
        if (id != gone) {
            EXPECT_TRUE(db->getSession(id));
            EXPECT_EQ(count(QStringLiteral("chat_messages"), QStringLiteral("session_id"), id), 1u);
            EXPECT_EQ(db->getProgressForCourse({.studentId = key.first, .courseVersionId = key.second}).size(), 1u);
        }
    }
    EXPECT_EQ(count(QStringLiteral("llm_calls"), QStringLiteral("id"), looseCall), 1u);
    EXPECT_TRUE(db->getStudentPassConfig({.studentId = ann, .courseVersionId = math}));
}

TEST_F(AssignmentQueriesTest, MigrationMovesAssignmentProgressAndSessionsToTheTarget)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    const qint64 ann = user(QStringLiteral("ann"));
    const qint64 from = course(teacher, QStringLiteral("Old"));
    const qint64 to = course(teacher, QStringLiteral("New"));
    db->studentCourseAssignments().insert({.studentId = ann, .courseVersionId = from});
    auto &progress = db->progressEntries();
    // Only in the source: copied with a derived percent and no level.
    progress.insert({.studentId = ann,
                     .courseVersionId = from,
                     .kpKey = QStringLiteral("1"),
                     .lit = true,
                     .litPercent = 20,
                     .questionLevel = QStringLiteral("easy"),
                     .mediumPassedCount = 1,
                     .summaryText = QStringLiteral("old summary"),
                     .updatedAt = at(1000)});
    // In both, the target newer: the target keeps its summary and takes the larger counts.
    progress.insert({.studentId = ann, .courseVersionId = from, .kpKey = QStringLiteral("2"), .hardPassedCount = 2,
                     .summaryText = QStringLiteral("source"), .updatedAt = at(1000)});
    progress.insert({.studentId = ann, .courseVersionId = to, .kpKey = QStringLiteral("2"), .easyPassedCount = 3,
                     .summaryText = QStringLiteral("target"), .updatedAt = at(2000)});
    const qint64 moved = session(ann, from, QStringLiteral("2"));
    message(moved);
    const qint64 otherStudent = session(99, from);
    const qint64 sessionCall = call(from, moved);

    test::NoticeRecorder recorder(*db);
    std::vector<bool> noticeInsideTransaction;
    db->setOnSyncRelevantChange([&](const SyncRelevantChange &change) {
        noticeInsideTransaction.push_back(db->inTransaction());
        recorder.notices.push_back(change);
    });
    db->migrateStudentCourseData({.studentId = ann, .fromCourseVersionId = from, .toCourseVersionId = to});

    EXPECT_EQ(recorder.userIds(), (std::vector<Ids>{{teacher, ann}}));
    EXPECT_EQ(noticeInsideTransaction, std::vector<bool>{true});
    EXPECT_TRUE(db->getProgressForCourse({.studentId = ann, .courseVersionId = from}).empty());
    const ProgressEntry copied = *db->getProgress({.studentId = ann, .courseVersionId = to, .kpKey = QStringLiteral("1")});
    EXPECT_TRUE(copied.lit);
    EXPECT_EQ(copied.litPercent, 66);
    EXPECT_EQ(copied.mediumPassedCount, 1);
    EXPECT_EQ(copied.questionLevel, std::nullopt);
    EXPECT_EQ(copied.summaryText, QStringLiteral("old summary"));
    EXPECT_EQ(copied.updatedAt, at(1000));
    const ProgressEntry merged = *db->getProgress({.studentId = ann, .courseVersionId = to, .kpKey = QStringLiteral("2")});
    EXPECT_EQ(merged.easyPassedCount, 3);
    EXPECT_EQ(merged.hardPassedCount, 2);
    EXPECT_EQ(merged.litPercent, 100);
    EXPECT_EQ(merged.summaryText, QStringLiteral("target"));
    EXPECT_EQ(merged.updatedAt, at(2000));

    EXPECT_EQ(db->getSession(moved)->courseVersionId, to);
    EXPECT_EQ(db->getSession(otherStudent)->courseVersionId, from);
    EXPECT_EQ(db->getMessagesForSession(moved).size(), 1u);
    EXPECT_EQ(db->llmCalls().select(db->llmCalls().col.id == sessionCall).front().courseVersionId, from);
    EXPECT_EQ(db->getAssignedCoursesForStudent(ann).size(), 1u);
    EXPECT_EQ(db->getAssignedCoursesForStudent(ann).front().id, to);
}

TEST_F(AssignmentQueriesTest, MigrationToItselfDoesNothingAndAFailingHookUndoesIt)
{
    const qint64 teacher = user(QStringLiteral("tess"), QStringLiteral("teacher"));
    const qint64 from = course(teacher);
    const qint64 to = course(teacher, QStringLiteral("New"));
    db->studentCourseAssignments().insert({.studentId = 5, .courseVersionId = from});
    progress(5, from);
    test::NoticeRecorder recorder(*db);
    QStringList statements;
    db->setStatementObserver([&](const QString &sql) { statements << sql; });
    db->migrateStudentCourseData({.studentId = 5, .fromCourseVersionId = from, .toCourseVersionId = from});
    EXPECT_TRUE(statements.isEmpty());
    EXPECT_TRUE(recorder.notices.empty());

    db->setOnSyncRelevantChange([](const SyncRelevantChange &) { throw std::runtime_error("receiver failed"); });
    EXPECT_THROW(db->migrateStudentCourseData({.studentId = 5, .fromCourseVersionId = from, .toCourseVersionId = to}),
                 std::runtime_error);
    EXPECT_EQ(db->getAssignedCoursesForStudent(5).front().id, from);
    EXPECT_EQ(db->getProgressForCourse({.studentId = 5, .courseVersionId = from}).size(), 1u);
}
