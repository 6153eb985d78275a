#pragma once

// The marketplace tables: teachers' courses with their subject labels,
// students' enrollments, enrollment requests and quit requests. Times are
// whole Unix seconds from the server's clock.

#include "db/sql_record.h"

namespace corvida::server {

class ServerDatabase;

// visibility: "private" or "public"; approval_status: "pending", "approved"
// or "rejected"; status: "active", or "deleted" once the teacher removed it.
// A course is in the catalog while it is active, public and approved and
// its teacher is an approved teacher.
#define CORVIDA_SERVER_COURSES_COLUMNS(COLUMN)                                         \
    COLUMN(id,             "id",              Id,      NotNull,  none())               \
    COLUMN(teacherId,      "teacher_id",      Integer, NotNull,  none())               \
    COLUMN(subject,        "subject",         Text,    NotNull,  none())               \
    COLUMN(grade,          "grade",           Text,    NotNull,  literal(""))          \
    COLUMN(description,    "description",     Text,    NotNull,  literal(""))          \
    COLUMN(visibility,     "visibility",      Text,    NotNull,  literal("private"))   \
    COLUMN(approvalStatus, "approval_status", Text,    NotNull,  literal("pending"))   \
    COLUMN(publishedAt,    "published_at",    Integer, Nullable, none())               \
    COLUMN(status,         "status",          Text,    NotNull,  literal("active"))    \
    COLUMN(createdAt,      "created_at",      Integer, NotNull,  none())
CORVIDA_DB_TABLE(ServerCourses, "courses", ServerCourse, ServerCoursesCompanion, CORVIDA_SERVER_COURSES_COLUMNS)
inline sql::TableKeys ServerCourses::keys() { return {}; }

// The labels of a course, in the order the teacher gave them.
#define CORVIDA_COURSE_SUBJECT_LABELS_COLUMNS(COLUMN)                          \
    COLUMN(id,             "id",               Id,      NotNull, none())       \
    COLUMN(courseId,       "course_id",        Integer, NotNull, none())       \
    COLUMN(subjectLabelId, "subject_label_id", Integer, NotNull, none())       \
    COLUMN(position,       "position",         Integer, NotNull, none())
CORVIDA_DB_TABLE(CourseSubjectLabels, "course_subject_labels", CourseSubjectLabel, CourseSubjectLabelsCompanion,
                 CORVIDA_COURSE_SUBJECT_LABELS_COLUMNS)
inline sql::TableKeys CourseSubjectLabels::keys() { return {.uniqueKeys = {{"course_id", "subject_label_id"}}}; }

// status: "active", or "ended" once a quit request was approved. Ended rows
// stay as history; a student enrols again with a new row.
#define CORVIDA_ENROLLMENTS_COLUMNS(COLUMN)                                    \
    COLUMN(id,         "id",          Id,      NotNull,  none())               \
    COLUMN(courseId,   "course_id",   Integer, NotNull,  none())               \
    COLUMN(studentId,  "student_id",  Integer, NotNull,  none())               \
    COLUMN(status,     "status",      Text,    NotNull,  literal("active"))    \
    COLUMN(assignedAt, "assigned_at", Integer, NotNull,  none())               \
    COLUMN(endedAt,    "ended_at",    Integer, Nullable, none())
CORVIDA_DB_TABLE(Enrollments, "enrollments", EnrollmentRow, EnrollmentsCompanion, CORVIDA_ENROLLMENTS_COLUMNS)
inline sql::TableKeys Enrollments::keys() { return {}; }

// status: "pending", "approved" or "rejected"; decided once.
#define CORVIDA_ENROLLMENT_REQUESTS_COLUMNS(COLUMN)                            \
    COLUMN(id,         "id",          Id,      NotNull,  none())               \
    COLUMN(courseId,   "course_id",   Integer, NotNull,  none())               \
    COLUMN(studentId,  "student_id",  Integer, NotNull,  none())               \
    COLUMN(message,    "message",     Text,    NotNull,  literal(""))          \
    COLUMN(status,     "status",      Text,    NotNull,  literal("pending"))   \
    COLUMN(createdAt,  "created_at",  Integer, NotNull,  none())               \
    COLUMN(resolvedAt, "resolved_at", Integer, Nullable, none())               \
    COLUMN(resolvedBy, "resolved_by", Integer, Nullable, none())
CORVIDA_DB_TABLE(EnrollmentRequests, "enrollment_requests", EnrollmentRequestRow, EnrollmentRequestsCompanion,
                 CORVIDA_ENROLLMENT_REQUESTS_COLUMNS)
inline sql::TableKeys EnrollmentRequests::keys() { return {}; }

// A student's request to leave one enrollment; the same statuses.
#define CORVIDA_QUIT_REQUESTS_COLUMNS(COLUMN)                                  \
    COLUMN(id,           "id",            Id,      NotNull,  none())           \
    COLUMN(enrollmentId, "enrollment_id", Integer, NotNull,  none())           \
    COLUMN(courseId,     "course_id",     Integer, NotNull,  none())           \
    COLUMN(studentId,    "student_id",    Integer, NotNull,  none())           \
    COLUMN(reason,       "reason",        Text,    NotNull,  literal(""))      \
    COLUMN(status,       "status",        Text,    NotNull,  literal("pending")) \
    COLUMN(createdAt,    "created_at",    Integer, NotNull,  none())           \
    COLUMN(resolvedAt,   "resolved_at",   Integer, Nullable, none())           \
    COLUMN(resolvedBy,   "resolved_by",   Integer, Nullable, none())
CORVIDA_DB_TABLE(QuitRequests, "quit_requests", QuitRequestRow, QuitRequestsCompanion, CORVIDA_QUIT_REQUESTS_COLUMNS)
inline sql::TableKeys QuitRequests::keys() { return {}; }

// Schema step 2: creates the tables above.
void createMarketplaceTables(ServerDatabase &database);

} // namespace corvida::server
