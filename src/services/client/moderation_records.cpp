/*
 * Builds the records an administrator decides on or manages: pending uploads and registrations,
 * labels with their admins, and users. Kept members are read with a default and dropped ones
 * checked for their type, so a wrong type in either ends the read. Nested label lists go through
 * the decoder of the marketplace records, and the admins of a label through their own fromJson. An
 * exception in a nested element therefore also ends the read of the record around it.
 */
#include "services/client/moderation_records.h"

#include "services/client/marketplace_json_reader.h"

namespace corvida {

using namespace marketplacejson;

namespace {

std::vector<SubjectLabelSummary> labelsOf(const Json &object, const char *key)
{
    // A missing key, a value that is not an array and an empty array look the same to the caller:
    // no labels.
    return _decodeSubjectLabelsList(object.value(key, Json()));
}

} // namespace

CourseUploadApprovalRequest CourseUploadApprovalRequest::fromJson(const Json &object)
{
    CourseUploadApprovalRequest request;
    request.requestId = integer(object, "request_id");
    // The course and bundle ids are not kept, so a decision on this record can refer to it by
    // request id alone.
    checkType(object, "course_id", JsonKind::Number);
    checkType(object, "bundle_id", JsonKind::Number);
    checkType(object, "bundle_version_id", JsonKind::Number);
    request.courseSubject = text(object, "course_subject");
    checkType(object, "teacher_id", JsonKind::Number);
    request.teacherName = text(object, "teacher_name");
    checkType(object, "status", JsonKind::String);
    checkType(object, "requested_visibility", JsonKind::String);
    checkType(object, "created_at", JsonKind::String);
    request.subjectLabels = labelsOf(object, "subject_labels");
    return request;
}

TeacherRegistrationApprovalRequest TeacherRegistrationApprovalRequest::fromJson(const Json &object)
{
    TeacherRegistrationApprovalRequest request;
    request.requestId = integer(object, "request_id");
    checkType(object, "user_id", JsonKind::Number);
    checkType(object, "teacher_id", JsonKind::Number);
    request.username = text(object, "username");
    request.displayName = text(object, "display_name");
    checkType(object, "status", JsonKind::String);
    checkType(object, "created_at", JsonKind::String);
    request.subjectLabels = labelsOf(object, "subject_labels");
    return request;
}

SubjectAdminAssignmentSummary SubjectAdminAssignmentSummary::fromJson(const Json &object)
{
    checkType(object, "teacher_id", JsonKind::Number);
    // The kept id is "user_id"; "teacher_id" is a separate member and must not take its place.
    return {integer(object, "user_id"), text(object, "username")};
}

AdminSubjectLabelSummary AdminSubjectLabelSummary::fromJson(const Json &object)
{
    AdminSubjectLabelSummary label;
    // Entries that are not objects are skipped, but an admin object with a wrong type throws
    // before the label's own members are read.
    label.subjectAdmins =
        objectElements(object.value("subject_admins", Json()), &SubjectAdminAssignmentSummary::fromJson);
    label.subjectLabelId = integer(object, "subject_label_id");
    label.slug = text(object, "slug");
    label.name = text(object, "name");
    // The fallback must be passed, since boolean's own default is false and would turn a label
    // without the flag into an inactive one. Missing or null gives true; a sent false stays false.
    label.isActive = boolean(object, "is_active", true);
    return label;
}

AdminUserSummary AdminUserSummary::fromJson(const Json &object)
{
    AdminUserSummary user;
    user.userId = integer(object, "user_id");
    user.username = text(object, "username");
    user.email = text(object, "email");
    // Kept as sent, without comparing it with the known roles; a missing role is "".
    user.role = text(object, "role");
    checkType(object, "teacher_id", JsonKind::Number);
    checkType(object, "teacher_status", JsonKind::String);
    user.teacherSubjectLabels = labelsOf(object, "teacher_subject_labels");
    return user;
}

} // namespace corvida
