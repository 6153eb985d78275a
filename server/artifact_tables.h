#pragma once

// Students' synced artifacts: one row per artifact id, its zip in the data
// folder. Only the "student_kp" class is stored; "course_bundle" artifacts
// are derived from the bundle tables when they are listed or read.

#include "db/sql_record.h"

namespace corvida::server {

class ServerDatabase;

// artifact_id: "student_kp:<student id>:<course id>:<kp key>", unique.
// owner_user_id: the account that wrote it (the student). sha256: lower-case
// hex of the file's bytes. last_modified: ISO-8601 UTC text with
// milliseconds of the last write. file: the zip's path relative to the data
// folder, named by the artifact and its content so a new version never
// overwrites the file a committed row still names.
#define CORVIDA_ARTIFACTS_COLUMNS(COLUMN)                                              \
    COLUMN(id,            "id",              Id,      NotNull, none())                 \
    COLUMN(artifactId,    "artifact_id",     Text,    NotNull, none())                 \
    COLUMN(artifactClass, "artifact_class",  Text,    NotNull, none())                 \
    COLUMN(ownerUserId,   "owner_user_id",   Integer, NotNull, none())                 \
    COLUMN(courseId,      "course_id",       Integer, NotNull, none())                 \
    COLUMN(studentUserId, "student_user_id", Integer, NotNull, none())                 \
    COLUMN(kpKey,         "kp_key",          Text,    NotNull, none())                 \
    COLUMN(sha256,        "sha256",          Text,    NotNull, none())                 \
    COLUMN(sizeBytes,     "size_bytes",      Integer, NotNull, none())                 \
    COLUMN(lastModified,  "last_modified",   Text,    NotNull, none())                 \
    COLUMN(file,          "file",            Text,    NotNull, none())
CORVIDA_DB_TABLE(Artifacts, "artifacts", ArtifactRow, ArtifactsCompanion, CORVIDA_ARTIFACTS_COLUMNS)
inline sql::TableKeys Artifacts::keys() { return {.uniqueKeys = {{"artifact_id"}}}; }

// Schema step 4: creates the table above and the indexes its listings use.
void createArtifactTables(ServerDatabase &database);

} // namespace corvida::server
