#pragma once

// Course bundles: one bundle per course, its uploaded versions with their
// files in the data folder, and the requests to put an uploaded course
// before the moderators. Times are whole Unix seconds from the server's clock.

#include "db/sql_record.h"

namespace corvida::server {

class ServerDatabase;

// lastVersion counts every version ever made, so a number is never reused
// after a version is deleted.
#define CORVIDA_COURSE_BUNDLES_COLUMNS(COLUMN)                                 \
    COLUMN(id,          "id",           Id,      NotNull, none())              \
    COLUMN(courseId,    "course_id",    Integer, NotNull, none())              \
    COLUMN(lastVersion, "last_version", Integer, NotNull, literal(0))          \
    COLUMN(createdAt,   "created_at",   Integer, NotNull, none())
CORVIDA_DB_TABLE(CourseBundles, "course_bundles", CourseBundle, CourseBundlesCompanion, CORVIDA_COURSE_BUNDLES_COLUMNS)
inline sql::TableKeys CourseBundles::keys() { return {.uniqueKeys = {{"course_id"}}}; }

// file: the path of the version's zip relative to the data folder.
#define CORVIDA_BUNDLE_VERSIONS_COLUMNS(COLUMN)                                \
    COLUMN(id,        "id",         Id,      NotNull, none())                  \
    COLUMN(bundleId,  "bundle_id",  Integer, NotNull, none())                  \
    COLUMN(version,   "version",    Integer, NotNull, none())                  \
    COLUMN(hash,      "hash",       Text,    NotNull, none())                  \
    COLUMN(sizeBytes, "size_bytes", Integer, NotNull, none())                  \
    COLUMN(file,      "file",       Text,    NotNull, none())                  \
    COLUMN(createdAt, "created_at", Integer, NotNull, none())
CORVIDA_DB_TABLE(BundleVersions, "bundle_versions", BundleVersion, BundleVersionsCompanion,
                 CORVIDA_BUNDLE_VERSIONS_COLUMNS)
inline sql::TableKeys BundleVersions::keys() { return {.uniqueKeys = {{"bundle_id", "version"}}}; }

// An upload to a course not yet approved asks the moderators to make it
// "public"; status "pending", then "approved"/"rejected" once.
#define CORVIDA_COURSE_UPLOAD_REQUESTS_COLUMNS(COLUMN)                                  \
    COLUMN(id,                  "id",                   Id,      NotNull,  none())      \
    COLUMN(courseId,            "course_id",            Integer, NotNull,  none())      \
    COLUMN(teacherId,           "teacher_id",           Integer, NotNull,  none())      \
    COLUMN(bundleVersionId,     "bundle_version_id",    Integer, NotNull,  none())      \
    COLUMN(requestedVisibility, "requested_visibility", Text,    NotNull,  literal("public")) \
    COLUMN(status,              "status",               Text,    NotNull,  literal("pending")) \
    COLUMN(createdAt,           "created_at",           Integer, NotNull,  none())      \
    COLUMN(resolvedAt,          "resolved_at",          Integer, Nullable, none())      \
    COLUMN(resolvedBy,          "resolved_by",          Integer, Nullable, none())
CORVIDA_DB_TABLE(CourseUploadRequests, "course_upload_requests", CourseUploadRequest, CourseUploadRequestsCompanion,
                 CORVIDA_COURSE_UPLOAD_REQUESTS_COLUMNS)
inline sql::TableKeys CourseUploadRequests::keys() { return {}; }

// Schema step 3: creates the tables above.
void createBundleTables(ServerDatabase &database);

} // namespace corvida::server
