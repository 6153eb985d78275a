#include "db/assignment_queries.h"

#include "db/app_database.h"

namespace corvida {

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

} // namespace corvida
