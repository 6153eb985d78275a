#pragma once

// What the catalog and enrollment endpoints share: which courses are in the
// catalog, how courses, labels, people and times are written in answers.

#include "common/json.h"
#include "server/account_tables.h"
#include "server/marketplace_tables.h"

#include <QString>

#include <optional>

namespace corvida {
class SqlDatabase;
}

namespace corvida::server {

class ServerDatabase;

// A course with the teacher who owns it.
struct OwnedCourse {
    ServerCourse course;
    ServerUser teacher;
};

// Courses in the catalog: active, public and approved, of approved teachers;
// newest publication first. `where` narrows the courses further.
std::vector<OwnedCourse> catalogCourses(ServerDatabase &db, const SqlCondition &where = {});
std::optional<OwnedCourse> findCatalogCourse(ServerDatabase &db, qint64 courseId);

std::optional<ServerCourse> findCourse(ServerDatabase &db, qint64 courseId);
// On the server's own connection or on a reading one (ServerDatabase::read).
std::optional<ServerUser> findUser(SqlDatabase &db, qint64 userId);

// Takes the course out of every list: marked deleted, its enrollments
// ended and its open requests refused by `resolvedBy`.
void retireCourse(ServerDatabase &db, qint64 courseId, qint64 resolvedBy, qint64 now);

// {"subject_label_id", "slug", "name", "is_active"}
Json subjectLabelJson(const SubjectLabel &label);
// The course's active labels in the teacher's order.
Json courseLabelsJson(ServerDatabase &db, qint64 courseId);
// The teacher's chosen active labels in the teacher's order.
Json teacherLabelsJson(ServerDatabase &db, qint64 userId);

// The name students see: the display name, else the user name.
QString teacherName(const std::optional<ServerUser> &teacher);
// ISO-8601 UTC text of server seconds; null for none.
Json isoTime(std::optional<qint64> seconds);

} // namespace corvida::server
