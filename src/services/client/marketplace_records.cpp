/*
 * Builds the catalog, enrollment and request records from JSON objects. A fromJson copies the
 * members its record keeps and passes others through checkType, so a wrong type in a dropped
 * member fails the read just as one in a kept member does. Records returned as a braced list are
 * filled by position, so the order of the reads must match the order of the fields or constructor
 * parameters. The functions share no state, and an exception from one list element leaves no
 * partial list behind.
 */
#include "services/client/marketplace_records.h"

#include "services/client/marketplace_json_reader.h"

namespace corvida {

namespace {

using namespace marketplacejson;

// The student's enrollment and quit requests share every key but the one
// holding the student's words.
void checkStudentRequestTypes(const Json &object, const char *wordsKey)
{
    // "course_id" and "status" are left out because both callers read them with integer and text,
    // which check the type themselves.
    checkType(object, "request_id", JsonKind::Number);
    // The caller passes "message" for enrollment requests and "reason" for quit requests. A
    // misspelt key would count as missing and pass the check unnoticed.
    checkType(object, wordsKey, JsonKind::String);
    checkType(object, "created_at", JsonKind::String);
    checkType(object, "resolved_at", JsonKind::String);
    checkType(object, "course_subject", JsonKind::String);
    checkType(object, "teacher_id", JsonKind::Number);
    checkType(object, "teacher_name", JsonKind::String);
}

// So do the requests addressed to a teacher.
void checkTeacherRequestTypes(const Json &object)
{
    // The request id, course subject, username and words are not listed: both callers keep them,
    // and reading them checks them.
    checkType(object, "course_id", JsonKind::Number);
    checkType(object, "student_id", JsonKind::Number);
    checkType(object, "status", JsonKind::String);
    checkType(object, "created_at", JsonKind::String);
}

} // namespace

SubjectLabelSummary SubjectLabelSummary::fromJson(const Json &object)
{
    SubjectLabelSummary label{integer(object, "subject_label_id"), text(object, "slug"), text(object, "name")};
    // The flag is not kept, so an inactive label looks like an active one in this record;
    // AdminSubjectLabelSummary keeps it.
    checkType(object, "is_active", JsonKind::Boolean);
    return label;
}

std::vector<SubjectLabelSummary> _decodeSubjectLabelsList(const Json &value)
{
    // Skipping covers non-objects, not bad objects: in [7, {"name": 5}] the 7 is passed over, but
    // the object throws because its name is not a string.
    return objectElements(value, &SubjectLabelSummary::fromJson);
}

CatalogCourse CatalogCourse::fromJson(const Json &object)
{
    CatalogCourse course;
    course.courseId = integer(object, "course_id");
    course.subject = text(object, "subject");
    course.grade = text(object, "grade");
    course.description = text(object, "description");
    course.teacherId = integer(object, "teacher_id");
    course.teacherName = text(object, "teacher_name");
    checkType(object, "teacher_avatar_url", JsonKind::String);
    checkType(object, "visibility", JsonKind::String);
    checkType(object, "published_at", JsonKind::String);
    // Stays optional so that a course naming no bundle version differs from one whose version id
    // is 0.
    course.latestBundleVersionId = optionalInteger(object, "latest_bundle_version_id");
    // The Json() default is null, which is not an array, so a missing member gives no labels. A
    // string or number there also gives none instead of throwing.
    course.subjectLabels = _decodeSubjectLabelsList(object.value("subject_labels", Json()));
    return course;
}

// The parameters hide the fields of the same name: in status(std::move(status)) the outer name is
// the field and the inner one the parameter, so the text is moved out of the constructor's own
// copy.
EnrollmentSummary::EnrollmentSummary(qint64 enrollmentId, qint64 courseId, qint64 teacherId, QString status,
                                     QString assignedAt, QString courseSubject, QString teacherName,
                                     std::optional<qint64> latestBundleVersionId, QString latestBundleHash)
    : enrollmentId(enrollmentId),
      courseId(courseId),
      teacherId(teacherId),
      status(std::move(status)),
      assignedAt(std::move(assignedAt)),
      courseSubject(std::move(courseSubject)),
      teacherName(std::move(teacherName)),
      latestBundleVersionId(latestBundleVersionId),
      latestBundleHash(std::move(latestBundleHash))
{
}

EnrollmentSummary EnrollmentSummary::fromJson(const Json &object)
{
    // Five of the nine values are ids or version numbers and text of the same few types, so two
    // swapped lines could compile and silently mix up fields such as the subject and the teacher's
    // name.
    return {integer(object, "enrollment_id"),
            integer(object, "course_id"),
            integer(object, "teacher_id"),
            text(object, "status"),
            text(object, "assigned_at"),
            text(object, "course_subject"),
            text(object, "teacher_name"),
            optionalInteger(object, "latest_bundle_version_id"),
            text(object, "latest_bundle_hash")};
}

EnrollmentRequestSummary EnrollmentRequestSummary::fromJson(const Json &object)
{
    checkStudentRequestTypes(object, "message");
    return {integer(object, "course_id"), text(object, "status")};
}

StudentQuitRequestSummary StudentQuitRequestSummary::fromJson(const Json &object)
{
    checkStudentRequestTypes(object, "reason");
    return {integer(object, "course_id"), text(object, "status")};
}

TeacherEnrollmentSummary TeacherEnrollmentSummary::fromJson(const Json &object)
{
    checkType(object, "enrollment_id", JsonKind::Number);
    checkType(object, "assigned_at", JsonKind::String);
    checkType(object, "course_subject", JsonKind::String);
    checkType(object, "latest_bundle_version_id", JsonKind::Number);
    checkType(object, "latest_bundle_hash", JsonKind::String);
    return {integer(object, "course_id"), integer(object, "student_remote_user_id"),
            text(object, "student_username"), text(object, "status")};
}

TeacherRequestSummary TeacherRequestSummary::fromJson(const Json &object)
{
    checkTeacherRequestTypes(object);
    // The course and student ids are checked but not kept, which leaves the request id as the one
    // number identifying the request afterwards.
    return {integer(object, "request_id"), text(object, "course_subject"), text(object, "student_username"),
            text(object, "message")};
}

TeacherQuitRequestSummary TeacherQuitRequestSummary::fromJson(const Json &object)
{
    checkTeacherRequestTypes(object);
    // Same layout as TeacherRequestSummary, but the last field comes from "reason"; reading
    // "message" here would give "" without an error if the server sends no such member.
    return {integer(object, "request_id"), text(object, "course_subject"), text(object, "student_username"),
            text(object, "reason")};
}

} // namespace corvida
