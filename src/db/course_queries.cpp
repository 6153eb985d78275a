#include "db/course_queries.h"

#include "db/app_database.h"

namespace corvida {

AppDatabase &CourseQueries::db()
{
    return static_cast<AppDatabase &>(*this);
}

std::optional<CourseVersion> CourseQueries::getCourseVersionById(qint64 courseVersionId)
{
    auto &courses = db().courseVersions();
    return courses.selectFirst(courses.col.id == courseVersionId);
}

std::vector<CourseVersion> CourseQueries::getCourseVersionsForTeacher(qint64 teacherId)
{
    auto &courses = db().courseVersions();
    return courses.select(courses.col.teacherId == teacherId);
}

} // namespace corvida
