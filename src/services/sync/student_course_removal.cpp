#include "services/sync/student_course_removal.h"

#include "db/app_database.h"

#include <optional>

namespace corvida {

void removeCourseVersionIfUnassigned(AppDatabase &database, qint64 courseVersionId)
{
    if (database.getAssignmentsForCourse(courseVersionId).empty()) {
        database.deleteCourseVersion(courseVersionId);
    }
}

void removeRemoteCourseFromStudent(AppDatabase &database, qint64 studentId, qint64 remoteCourseId)
{
    const std::optional<qint64> course = database.getCourseVersionIdForRemoteCourse(remoteCourseId);
    if (!course) {
        return;
    }
    database.deleteStudentCourseData({.studentId = studentId, .courseVersionId = *course});
    removeCourseVersionIfUnassigned(database, *course);
}

} // namespace corvida
