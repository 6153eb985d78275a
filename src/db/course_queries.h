#pragma once

// Operations on teachers' course versions and their knowledge points.

#include "db/query_stream.h"
#include "db/tables_accounts.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;

// A base of AppDatabase: call these on the database object.
class CourseQueries {
public:
    // The course version with that id, or none.
    std::optional<CourseVersion> getCourseVersionById(qint64 courseVersionId);
    // The teacher's course versions, in no particular order.
    std::vector<CourseVersion> getCourseVersionsForTeacher(qint64 teacherId);

protected:
    CourseQueries() = default;
    ~CourseQueries() = default;

private:
    AppDatabase &db();
};

} // namespace corvida
