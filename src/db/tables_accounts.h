/*
 * Declares six tables as column lists that are passed to CORVIDA_DB_TABLE together with a table
 * name, a row type and a companion type. Each list takes a macro as its parameter and applies it
 * once per column, giving the member name, SQL name, value type, nullability and default, so a
 * column is described in one place. The keys() definition after each table adds what single
 * columns cannot express, namely uniqueness over one or more columns. A separate index statement
 * at the end covers the server user id.
 */
#pragma once

// Users, course versions with their knowledge points and edges, the links of
// course versions to server courses, and student assignments.

#include "db/sql_record.h"

namespace corvida {

// The list is one logical line joined by backslashes. A new last column needs a backslash added to
// the line before it, and a line comment inside the list would swallow the columns after it.
#define CORVIDA_USERS_COLUMNS(COLUMN)                                          \
    COLUMN(id,           "id",             Id,       NotNull,  none())         \
    COLUMN(username,     "username",       Text,     NotNull,  none())         \
    COLUMN(pinHash,      "pin_hash",       Text,     NotNull,  none())         \
    COLUMN(role,         "role",           Text,     NotNull,  none())         \
    COLUMN(teacherId,    "teacher_id",     Integer,  Nullable, none())         \
    COLUMN(remoteUserId, "remote_user_id", Integer,  Nullable, none())         \
    COLUMN(createdAt,    "created_at",     DateTime, NotNull,  now())
// keys() names only username as unique. The rule for remote_user_id is in the index statement at
// the end of the file, which skips NULL so that many users can lack a server id. That statement
// spells out the table and column names again, so a rename must change both places.
CORVIDA_DB_TABLE(Users, "users", User, UsersCompanion, CORVIDA_USERS_COLUMNS)
inline sql::TableKeys Users::keys() { return {.uniqueKeys = {{"username"}}}; }

// A new version starts as "pending" with tree_gen_valid false unless the insert says otherwise.
// The raw response, the parse error and updated_at are nullable with no default, so readers have
// to expect NULL there.
#define CORVIDA_COURSE_VERSIONS_COLUMNS(COLUMN)                                          \
    COLUMN(id,                 "id",                    Id,       NotNull,  none())      \
    COLUMN(teacherId,          "teacher_id",            Integer,  NotNull,  none())      \
    COLUMN(subject,            "subject",               Text,     NotNull,  none())      \
    COLUMN(sourcePath,         "source_path",           Text,     Nullable, none())      \
    COLUMN(granularity,        "granularity",           Integer,  NotNull,  none())      \
    COLUMN(textbookText,       "textbook_text",         Text,     NotNull,  none())      \
    COLUMN(treeGenStatus,      "tree_gen_status",       Text,     NotNull,  literal("pending")) \
    COLUMN(treeGenRawResponse, "tree_gen_raw_response", Text,     Nullable, none())      \
    COLUMN(treeGenValid,       "tree_gen_valid",        Boolean,  NotNull,  literal(false)) \
    COLUMN(treeGenParseError,  "tree_gen_parse_error",  Text,     Nullable, none())      \
    COLUMN(createdAt,          "created_at",            DateTime, NotNull,  now())       \
    COLUMN(updatedAt,          "updated_at",            DateTime, Nullable, none())
CORVIDA_DB_TABLE(CourseVersions, "course_versions", CourseVersion, CourseVersionsCompanion,
                 CORVIDA_COURSE_VERSIONS_COLUMNS)
inline sql::TableKeys CourseVersions::keys() { return {}; }

// Nodes carry a text kp_key beside their numeric id, and the edges name their ends by such text
// keys instead of by node id.
#define CORVIDA_COURSE_NODES_COLUMNS(COLUMN)                                   \
    COLUMN(id,              "id",                Id,      NotNull, none())     \
    COLUMN(courseVersionId, "course_version_id", Integer, NotNull, none())     \
    COLUMN(kpKey,           "kp_key",            Text,    NotNull, none())     \
    COLUMN(title,           "title",             Text,    NotNull, none())     \
    COLUMN(description,     "description",       Text,    NotNull, none())     \
    COLUMN(orderIndex,      "order_index",       Integer, NotNull, none())
// The inner braces hold one key of two columns: kp_key may repeat across course versions but not
// within one. Key "a" can exist in versions 1 and 2, but not twice in version 1.
CORVIDA_DB_TABLE(CourseNodes, "course_nodes", CourseNode, CourseNodesCompanion, CORVIDA_COURSE_NODES_COLUMNS)
inline sql::TableKeys CourseNodes::keys() { return {.uniqueKeys = {{"course_version_id", "kp_key"}}}; }

// Both ends are plain text next to a single course_version_id, so an edge stays within one
// version. Changing a node's kp_key means changing the edges that use it too.
#define CORVIDA_COURSE_EDGES_COLUMNS(COLUMN)                                   \
    COLUMN(id,              "id",                Id,      NotNull, none())     \
    COLUMN(courseVersionId, "course_version_id", Integer, NotNull, none())     \
    COLUMN(fromKpKey,       "from_kp_key",       Text,    NotNull, none())     \
    COLUMN(toKpKey,         "to_kp_key",         Text,    NotNull, none())
// No unique key is declared, so this declaration does not rule out the same pair of ends appearing
// twice in a version.
CORVIDA_DB_TABLE(CourseEdges, "course_edges", CourseEdge, CourseEdgesCompanion, CORVIDA_COURSE_EDGES_COLUMNS)
inline sql::TableKeys CourseEdges::keys() { return {}; }

#define CORVIDA_COURSE_REMOTE_LINKS_COLUMNS(COLUMN)                            \
    COLUMN(id,              "id",                Id,       NotNull, none())    \
    COLUMN(courseVersionId, "course_version_id", Integer,  NotNull, none())    \
    COLUMN(remoteCourseId,  "remote_course_id",  Integer,  NotNull, none())    \
    COLUMN(createdAt,       "created_at",        DateTime, NotNull, now())
CORVIDA_DB_TABLE(CourseRemoteLinks, "course_remote_links", CourseRemoteLink, CourseRemoteLinksCompanion,
                 CORVIDA_COURSE_REMOTE_LINKS_COLUMNS)
inline sql::TableKeys CourseRemoteLinks::keys()
{
    // These are two keys of one column each, not one key of two, which makes the link one to one.
    // With version 1 linked to course 10, both (1, 11) and (2, 10) conflict.
    return {.uniqueKeys = {{"course_version_id"}, {"remote_course_id"}}};
}

#define CORVIDA_STUDENT_COURSE_ASSIGNMENTS_COLUMNS(COLUMN)                     \
    COLUMN(id,              "id",                Id,       NotNull, none())    \
    COLUMN(studentId,       "student_id",        Integer,  NotNull, none())    \
    COLUMN(courseVersionId, "course_version_id", Integer,  NotNull, none())    \
    COLUMN(assignedAt,      "assigned_at",       DateTime, NotNull, now())
CORVIDA_DB_TABLE(StudentCourseAssignments, "student_course_assignments", StudentCourseAssignment,
                 StudentCourseAssignmentsCompanion, CORVIDA_STUDENT_COURSE_ASSIGNMENTS_COLUMNS)
inline sql::TableKeys StudentCourseAssignments::keys()
{
    // One key over both columns: a student may have many courses and a course many students, but
    // each pair occurs once.
    return {.uniqueKeys = {{"student_id", "course_version_id"}}};
}

// Beside the users table: a server user id belongs to at most one local user.
inline constexpr const char *kUsersRemoteUserIdIndexStatement =
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_users_remote_user_id ON users(remote_user_id) "
    "WHERE remote_user_id IS NOT NULL";

} // namespace corvida
