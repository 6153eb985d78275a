#include "db/assignment_queries.h"

#include "db/app_database.h"
#include "db/row_fields.h"

namespace corvida {

namespace {

const QString kAssignedRemoteCoursesSql = QStringLiteral(
    "SELECT a.course_version_id AS course_version_id,\n"
    "r.remote_course_id AS remote_course_id,\n"
    "c.subject AS course_subject\n"
    "FROM student_course_assignments a\n"
    "JOIN course_remote_links r ON r.course_version_id = a.course_version_id\n"
    "JOIN course_versions c ON c.id = a.course_version_id\n"
    "WHERE a.student_id = ?\n"
    "ORDER BY c.subject COLLATE NOCASE ASC");

const QString kCourseStudentTreesSql = QStringLiteral(
    "SELECT a.course_version_id AS course_version_id,\n"
    "      c.subject AS course_subject,\n"
    "      a.student_id AS student_id,\n"
    "      u.username AS student_username\n"
    "      FROM student_course_assignments a\n"
    "      JOIN course_versions c ON c.id = a.course_version_id\n"
    "      JOIN users u ON u.id = a.student_id\n"
    "      WHERE c.teacher_id = ?\n"
    "      ORDER BY c.subject COLLATE NOCASE ASC, u.username COLLATE NOCASE ASC");

} // namespace

AssignedRemoteCourseInfo AssignedRemoteCourseInfo::fromRow(const SqlRow &row)
{
    rowfield::textOrNull(row, u"course_subject");
    return {.courseVersionId = rowfield::integer(row, u"course_version_id"),
            .remoteCourseId = rowfield::integer(row, u"remote_course_id")};
}

CourseStudentTreeInfo CourseStudentTreeInfo::fromRow(const SqlRow &row)
{
    return {.courseVersionId = rowfield::integer(row, u"course_version_id"),
            .courseSubject = rowfield::textOrNull(row, u"course_subject").value_or(QString()),
            .studentId = rowfield::integer(row, u"student_id"),
            .studentUsername = rowfield::textOrNull(row, u"student_username").value_or(QString())};
}

AppDatabase &AssignmentQueries::db()
{
    return static_cast<AppDatabase &>(*this);
}

SqlQuery AssignmentQueries::assignedCoursesQuery(qint64 studentId)
{
    AppDatabase &database = db();
    auto &courses = database.courseVersions();
    auto &assignments = database.studentCourseAssignments();
    return SqlJoin(courses)
        .innerJoin(assignments, assignments.col.courseVersionId == courses.col.id)
        .where(assignments.col.studentId == studentId)
        .query();
}

void AssignmentQueries::assignStudent(const StudentCourseKey &assignment, AssignOptions options)
{
    AppDatabase &database = db();
    database.studentCourseAssignments().insert(
        {.studentId = assignment.studentId, .courseVersionId = assignment.courseVersionId},
        InsertMode::InsertOrIgnore);
    if (options.notifySyncUsers) {
        database.notifySyncRelevantUsers(database.syncAffectedUsersForCourseVersion(assignment.courseVersionId));
    }
}

std::vector<StudentCourseAssignment> AssignmentQueries::getAssignmentsForCourse(qint64 courseVersionId)
{
    auto &assignments = db().studentCourseAssignments();
    return assignments.select(assignments.col.courseVersionId == courseVersionId);
}

std::vector<CourseVersion> AssignmentQueries::getAssignedCoursesForStudent(qint64 studentId)
{
    AppDatabase &database = db();
    auto &courses = database.courseVersions();
    return courses.readRows(database.select(assignedCoursesQuery(studentId)), courses.referencedName());
}

std::unique_ptr<QueryStream<std::vector<CourseVersion>>> AssignmentQueries::watchAssignedCourses(qint64 studentId)
{
    AppDatabase &database = db();
    const QString prefix = database.courseVersions().referencedName();
    return database.watch<std::vector<CourseVersion>>(assignedCoursesQuery(studentId), [prefix](std::vector<SqlRow> rows) {
        return sql::readRecords<CourseVersion>(rows, prefix);
    });
}

std::vector<AssignedRemoteCourseInfo> AssignmentQueries::getAssignedRemoteCoursesForStudent(qint64 studentId)
{
    const std::vector<SqlRow> rows = db().select({kAssignedRemoteCoursesSql,
                                                  {studentId},
                                                  {QStringLiteral("student_course_assignments"),
                                                   QStringLiteral("course_remote_links"),
                                                   QStringLiteral("course_versions")}});
    std::vector<AssignedRemoteCourseInfo> courses;
    courses.reserve(rows.size());
    for (const SqlRow &row : rows) {
        courses.push_back(AssignedRemoteCourseInfo::fromRow(row));
    }
    return courses;
}

std::unique_ptr<QueryStream<std::vector<CourseStudentTreeInfo>>>
AssignmentQueries::watchCourseStudentTrees(qint64 teacherId)
{
    return db().watch<std::vector<CourseStudentTreeInfo>>(
        {kCourseStudentTreesSql,
         {teacherId},
         {QStringLiteral("student_course_assignments"), QStringLiteral("course_versions"), QStringLiteral("users")}},
        [](std::vector<SqlRow> rows) {
            std::vector<CourseStudentTreeInfo> trees;
            trees.reserve(rows.size());
            for (const SqlRow &row : rows) {
                trees.push_back(CourseStudentTreeInfo::fromRow(row));
            }
            return trees;
        });
}

void AssignmentQueries::upsertCourseRemoteLink(const CourseRemoteLinkIds &link)
{
    AppDatabase &database = db();
    database.courseRemoteLinks().insert({.courseVersionId = link.courseVersionId, .remoteCourseId = link.remoteCourseId},
                                        InsertMode::InsertOrReplace);
    database.notifySyncRelevantUsers(database.syncAffectedUsersForCourseVersion(link.courseVersionId));
}

void AssignmentQueries::deleteCourseRemoteLink(qint64 courseVersionId)
{
    AppDatabase &database = db();
    database.courseRemoteLinks().deleteWhere(database.courseRemoteLinks().col.courseVersionId == courseVersionId);
    database.notifySyncRelevantUsers(database.syncAffectedUsersForCourseVersion(courseVersionId));
}

std::optional<qint64> AssignmentQueries::getRemoteCourseId(qint64 courseVersionId)
{
    auto &links = db().courseRemoteLinks();
    const std::optional<CourseRemoteLink> link = links.selectFirst(links.col.courseVersionId == courseVersionId);
    return link ? std::optional(link->remoteCourseId) : std::nullopt;
}

std::optional<qint64> AssignmentQueries::getRemoteCourseIdForCourseVersion(qint64 courseVersionId)
{
    return getRemoteCourseId(courseVersionId);
}

std::optional<qint64> AssignmentQueries::getCourseVersionIdForRemoteCourse(qint64 remoteCourseId)
{
    auto &links = db().courseRemoteLinks();
    const std::optional<CourseRemoteLink> link = links.selectFirst(links.col.remoteCourseId == remoteCourseId);
    return link ? std::optional(link->courseVersionId) : std::nullopt;
}

void AssignmentQueries::deleteStudentCourseData(const StudentCourseKey &key)
{
    AppDatabase &database = db();
    const OrderedIdSet affected = database.syncAffectedUsersForCourseVersion(key.courseVersionId);
    database.transaction([&] {
        auto &sessions = database.chatSessions();
        std::vector<qint64> sessionIds;
        for (const ChatSession &session : sessions.select(sessions.col.studentId == key.studentId &&
                                                          sessions.col.courseVersionId == key.courseVersionId)) {
            sessionIds.push_back(session.id);
        }
        database.deleteSessionsWithRecords(sessionIds);
        auto &progress = database.progressEntries();
        progress.deleteWhere(progress.col.studentId == key.studentId &&
                             progress.col.courseVersionId == key.courseVersionId);
        auto &assignments = database.studentCourseAssignments();
        assignments.deleteWhere(assignments.col.studentId == key.studentId &&
                                assignments.col.courseVersionId == key.courseVersionId);
    });
    database.notifySyncRelevantUsers(affected);
}

void AssignmentQueries::migrateStudentCourseData(const StudentCourseMove &move)
{
    if (move.fromCourseVersionId == move.toCourseVersionId) {
        return;
    }
    AppDatabase &database = db();
    database.transaction([&] {
        assignStudent({.studentId = move.studentId, .courseVersionId = move.toCourseVersionId});
        auto &progress = database.progressEntries();
        const SqlCondition sourceProgress =
            progress.col.studentId == move.studentId && progress.col.courseVersionId == move.fromCourseVersionId;
        for (const ProgressEntry &row : progress.select(sourceProgress)) {
            database.foldProgressRowInto(row, move.toCourseVersionId);
        }
        progress.deleteWhere(sourceProgress);
        auto &sessions = database.chatSessions();
        sessions.update({.courseVersionId = move.toCourseVersionId},
                        sessions.col.studentId == move.studentId &&
                            sessions.col.courseVersionId == move.fromCourseVersionId);
        auto &assignments = database.studentCourseAssignments();
        assignments.deleteWhere(assignments.col.studentId == move.studentId &&
                                assignments.col.courseVersionId == move.fromCourseVersionId);
    });
}

} // namespace corvida
