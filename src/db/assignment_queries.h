#pragma once

// Operations on students' course assignments, on the links of course versions
// to server courses, and on one student's data in one course version.

#include "db/query_params.h"
#include "db/query_stream.h"
#include "db/tables_accounts.h"

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;

struct AssignOptions {
    // Whether the affected users of the course version are notified.
    bool notifySyncUsers = true;
};

// A base of AppDatabase: call these on the database object.
class AssignmentQueries {
public:
    // Assigns the student to the course version unless already assigned (an
    // existing assignment keeps its time), then, unless told not to, notifies
    // the course version's teacher and students, also when nothing changed.
    void assignStudent(const StudentCourseKey &assignment, AssignOptions options = {});
    // The course version's assignments, in no particular order.
    std::vector<StudentCourseAssignment> getAssignmentsForCourse(qint64 courseVersionId);
    // The course versions assigned to the student, in no particular order.
    std::vector<CourseVersion> getAssignedCoursesForStudent(qint64 studentId);

protected:
    AssignmentQueries() = default;
    ~AssignmentQueries() = default;

private:
    AppDatabase &db();
    SqlQuery assignedCoursesQuery(qint64 studentId);
};

} // namespace corvida
