#pragma once

// Operations on teachers' course versions and their knowledge points.
// Knowledge points and edges are written by course loading through their
// companions; nothing here inserts them.

#include "db/query_stream.h"
#include "db/tables_accounts.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;

// The five values a new course version is made with; the other columns take
// their defaults (status "pending", not valid, created now).
struct NewCourseVersion {
    qint64 teacherId = 0;
    QString subject{};
    qint64 granularity = 0;
    QString textbookText{};
    std::optional<QString> sourcePath{};
};

// A course version handed to a teacher.
struct CourseVersionTeacher {
    qint64 courseVersionId = 0;
    qint64 teacherId = 0;
};

// A base of AppDatabase: call these on the database object. The writers
// notify the users the course version concerns (its teacher and students).
class CourseQueries {
public:
    // Inserts the course version and notifies its teacher; returns its id.
    qint64 createCourseVersion(const NewCourseVersion &course);
    // The course version with that id, or none.
    std::optional<CourseVersion> getCourseVersionById(qint64 courseVersionId);
    // The teacher's course versions, in no particular order.
    std::vector<CourseVersion> getCourseVersionsForTeacher(qint64 teacherId);
    std::unique_ptr<QueryStream<std::vector<CourseVersion>>> watchCourseVersions(qint64 teacherId);

    // Sets the subject as given (not trimmed) and updated_at; notifies the
    // course version's users as they were before.
    void updateCourseVersionSubject(qint64 courseVersionId, const QString &subject);
    // Sets the teacher and updated_at; notifies the users before and after
    // (the old and the new teacher and the students).
    void updateCourseVersionTeacherId(const CourseVersionTeacher &change);
    // Deletes the course version and everything that hangs on it (sessions
    // with their messages and recorded calls, progress with the view state,
    // assignments, nodes, edges, the remote link, recorded calls of the
    // course version) in one transaction; pass configurations, prompt
    // templates and profiles stay. The users it concerned before the delete
    // are notified once, after the commit.
    void deleteCourseVersion(qint64 courseVersionId);

    // The knowledge points in outline order (order_index ascending).
    std::vector<CourseNode> getCourseNodes(qint64 courseVersionId);
    // The knowledge point with exactly that key (case-sensitive), or none.
    std::optional<CourseNode> getCourseNodeByKey(qint64 courseVersionId, const QString &kpKey);

protected:
    CourseQueries() = default;
    ~CourseQueries() = default;

private:
    AppDatabase &db();
};

} // namespace corvida
