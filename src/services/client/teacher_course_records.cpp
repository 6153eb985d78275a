/*
 * Turns the server's JSON about a teacher's courses and their bundle versions into plain value
 * records. The fromJson functions look members up by name through the marketplacejson readers but
 * fill the record by position, so the order of the arguments has to follow the order of the
 * fields. Nothing is kept between calls.
 */
#include "services/client/teacher_course_records.h"

#include "services/client/marketplace_json_reader.h"

namespace corvida {

using namespace marketplacejson;

TeacherCourseSummary::TeacherCourseSummary(qint64 courseId, QString subject, QString grade, QString description,
                                           QString visibility, QString approvalStatus, QString publishedAt,
                                           std::optional<qint64> latestBundleVersionId, QString latestBundleHash,
                                           QString status, std::vector<SubjectLabelSummary> subjectLabels)
    : courseId(courseId),
      subject(std::move(subject)),
      grade(std::move(grade)),
      description(std::move(description)),
      visibility(std::move(visibility)),
      approvalStatus(std::move(approvalStatus)),
      publishedAt(std::move(publishedAt)),
      latestBundleVersionId(latestBundleVersionId),
      latestBundleHash(std::move(latestBundleHash)),
      status(std::move(status)),
      subjectLabels(std::move(subjectLabels))
{
}

TeacherCourseSummary TeacherCourseSummary::fromJson(const Json &object)
{
    // A missing subject_labels goes to the decoder as a JSON null, so that case is decided there
    // and not here.
    return TeacherCourseSummary(integer(object, "course_id"), text(object, "subject"), text(object, "grade"),
                                text(object, "description"), text(object, "visibility"),
                                text(object, "approval_status"), text(object, "published_at"),
                                optionalInteger(object, "latest_bundle_version_id"),
                                text(object, "latest_bundle_hash"), text(object, "status"),
                                _decodeSubjectLabelsList(object.value("subject_labels", Json())));
}

LatestCourseBundleInfo LatestCourseBundleInfo::fromJson(const Json &object)
{
    // The record keeps none of these four members, yet their types are checked along with the two
    // that are read.
    checkType(object, "course_id", JsonKind::Number);
    checkType(object, "bundle_id", JsonKind::Number);
    checkType(object, "version", JsonKind::Number);
    checkType(object, "file_missing", JsonKind::Boolean);
    return {integer(object, "bundle_version_id"), text(object, "hash")};
}

TeacherBundleVersionSummary TeacherBundleVersionSummary::fromJson(const Json &object)
{
    // Checked for its type although the record has no field for it.
    checkType(object, "bundle_id", JsonKind::Number);
    // Version id and version number are both qint64, so swapping them would still compile.
    return {integer(object, "bundle_version_id"), integer(object, "version"), text(object, "hash"),
            text(object, "created_at"),           integer(object, "size_bytes"), boolean(object, "is_latest"),
            boolean(object, "file_missing")};
}

} // namespace corvida
