/*
 * Turns the server's JSON objects into artifact sync records, trimming the texts it keeps; an
 * upload answer is only checked, member by member, for JSON types.
 */
#include "services/client/artifact_sync_records.h"

#include "services/client/marketplace_json_reader.h"

namespace corvida {

using namespace marketplacejson;

ArtifactState1Item ArtifactState1Item::fromJson(const Json &object)
{
    ArtifactState1Item item;
    // Trimming makes an id of spaces only read as "", the same as a missing one.
    item.artifactId = text(object, "artifact_id").trimmed();
    item.artifactClass = text(object, "artifact_class").trimmed();
    item.courseId = integer(object, "course_id");
    item.teacherUserId = integer(object, "teacher_user_id");
    item.studentUserId = integer(object, "student_user_id");
    checkType(object, "kp_key", JsonKind::String);
    item.bundleVersionId = integer(object, "bundle_version_id");
    item.sha256 = text(object, "sha256").trimmed();
    item.lastModified = text(object, "last_modified").trimmed();
    return item;
}

UploadArtifactResult UploadArtifactResult::fromJson(const Json &object)
{
    // The result has no fields, so a bad answer shows only as the throw from these checks.
    checkType(object, "artifact_id", JsonKind::String);
    checkType(object, "sha256", JsonKind::String);
    checkType(object, "bundle_version_id", JsonKind::Number);
    checkType(object, "state2", JsonKind::String);
    return {};
}

} // namespace corvida
