#pragma once

// Operations on students' course assignments, on the links of course versions
// to server courses, and on one student's data in one course version.

#include "db/query_params.h"
#include "db/query_stream.h"
#include "db/tables_accounts.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;

struct AssignOptions {
    // Whether the affected users of the course version are notified.
    bool notifySyncUsers = true;
};

// A course version and the server course it is linked to.
struct CourseRemoteLinkIds {
    qint64 courseVersionId = 0;
    qint64 remoteCourseId = 0;
};

// A student's data moving from one course version to another.
struct StudentCourseMove {
    qint64 studentId = 0;
    qint64 fromCourseVersionId = 0;
    qint64 toCourseVersionId = 0;
};

// One of a student's assigned courses that has a server course. Immutable.
struct AssignedRemoteCourseInfo {
    qint64 courseVersionId = 0;
    qint64 remoteCourseId = 0;

    // course_version_id and remote_course_id must be integers, course_subject
    // a text or NULL (not kept); DatabaseError otherwise.
    static AssignedRemoteCourseInfo fromRow(const SqlRow &row);
    bool operator==(const AssignedRemoteCourseInfo &) const = default;
};

// One student of one of a teacher's course versions. Immutable.
struct CourseStudentTreeInfo {
    qint64 courseVersionId = 0;
    QString courseSubject{};
    qint64 studentId = 0;
    QString studentUsername{};

    // The ids must be integers (DatabaseError otherwise); a NULL text reads
    // as the empty text.
    static CourseStudentTreeInfo fromRow(const SqlRow &row);
    bool operator==(const CourseStudentTreeInfo &) const = default;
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
    std::unique_ptr<QueryStream<std::vector<CourseVersion>>> watchAssignedCourses(qint64 studentId);
    // The student's assigned course versions that are linked to a server
    // course, by subject without regard to ASCII case.
    std::vector<AssignedRemoteCourseInfo> getAssignedRemoteCoursesForStudent(qint64 studentId);
    // Every student (whose user row exists) of every course version of the
    // teacher: by subject, then by user name, both without regard to ASCII case.
    std::unique_ptr<QueryStream<std::vector<CourseStudentTreeInfo>>> watchCourseStudentTrees(qint64 teacherId);

    // Links the course version to the server course, one to one: an earlier
    // link of either side goes (with no notice for another course version's
    // users) and the link row is new. Then notifies the course version's users.
    void upsertCourseRemoteLink(const CourseRemoteLinkIds &link);
    // Removes the course version's link; notifies its users even when there
    // was none.
    void deleteCourseRemoteLink(qint64 courseVersionId);
    std::optional<qint64> getRemoteCourseId(qint64 courseVersionId);
    std::optional<qint64> getRemoteCourseIdForCourseVersion(qint64 courseVersionId);
    std::optional<qint64> getCourseVersionIdForRemoteCourse(qint64 remoteCourseId);

    // Deletes the student's sessions (with their messages and recorded
    // calls), progress and assignment in the course version, in one
    // transaction; the pass configuration and calls outside those sessions
    // stay. Notifies the course version's users as they were before, after
    // the commit.
    void deleteStudentCourseData(const StudentCourseKey &key);
    // Moves the student's assignment, progress (merged into rows already
    // there) and sessions to the target course version in one transaction;
    // the target's users are notified inside it. Nothing when both are equal.
    void migrateStudentCourseData(const StudentCourseMove &move);

protected:
    AssignmentQueries() = default;
    ~AssignmentQueries() = default;

private:
    AppDatabase &db();
    SqlQuery assignedCoursesQuery(qint64 studentId);
};

} // namespace corvida
