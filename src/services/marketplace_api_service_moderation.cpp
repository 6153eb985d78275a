// Moderation: course uploads, teacher registrations, subject labels with
// their subject admins, and users, for administrators; the same decisions
// over the labels in their care for subject admins.

#include "services/marketplace_api_service.h"

namespace corvida {

namespace {

// "<prefix>/<id><suffix>", the id as a decimal integer.
QString idPath(const char *prefix, qint64 id, const char *suffix = "")
{
    // For example, request 12 under kAdminUploads with "/approve" gives
    // "/api/admin/course-upload-requests/12/approve".
    return QLatin1String(prefix) + QLatin1Char('/') + QString::number(id) + QLatin1String(suffix);
}

// Each root serves both the listing and, with an id and an action appended, the decisions. The
// subject admin roots differ from the administrator ones only in the role segment, so a method
// must take the root of its own role.
const char *const kAdminUploads = "/api/admin/course-upload-requests";
const char *const kAdminRegistrations = "/api/admin/teacher-registration-requests";
const char *const kAdminLabels = "/api/admin/subject-labels";
const char *const kSubjectAdminUploads = "/api/subject-admin/course-upload-requests";
const char *const kSubjectAdminRegistrations = "/api/subject-admin/teacher-registration-requests";

} // namespace

// ---- administrators ----

QCoro::Task<std::vector<CourseUploadApprovalRequest>> MarketplaceApiService::listAdminCourseUploadRequests() const
{
    // The listings here share one pattern: fetch the JSON, then turn it into a list through the
    // record type's fromJson. Nothing is caught, so an exception from the request or the decoding
    // reaches the caller.
    QCoro::Task<Json> getting = _get(m_runner, QLatin1String(kAdminUploads));
    const Json value = co_await std::move(getting);
    co_return _decodeList(value, &CourseUploadApprovalRequest::fromJson);
}

QCoro::Task<void> MarketplaceApiService::approveAdminCourseUpload(qint64 requestId) const
{
    // The path alone carries the decision, so the body is an empty object. The reply is dropped;
    // the caller learns of success by the task finishing without an exception.
    QCoro::Task<Json> posting = _post(m_runner, idPath(kAdminUploads, requestId, "/approve"), Json::object());
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::rejectAdminCourseUpload(qint64 requestId) const
{
    // Differs from approval only in the last path segment, and sends no reason for the rejection.
    QCoro::Task<Json> posting = _post(m_runner, idPath(kAdminUploads, requestId, "/reject"), Json::object());
    co_await std::move(posting);
}

QCoro::Task<std::vector<TeacherRegistrationApprovalRequest>>
MarketplaceApiService::listAdminTeacherRegistrationRequests() const
{
    // Pending teacher accounts have their own root and record type; their request ids are not
    // interchangeable with those of course uploads.
    QCoro::Task<Json> getting = _get(m_runner, QLatin1String(kAdminRegistrations));
    const Json value = co_await std::move(getting);
    co_return _decodeList(value, &TeacherRegistrationApprovalRequest::fromJson);
}

QCoro::Task<void> MarketplaceApiService::approveAdminTeacherRegistration(qint64 requestId) const
{
    // Takes the id of the registration request, not the user id of the teacher.
    QCoro::Task<Json> posting = _post(m_runner, idPath(kAdminRegistrations, requestId, "/approve"), Json::object());
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::rejectAdminTeacherRegistration(qint64 requestId) const
{
    QCoro::Task<Json> posting = _post(m_runner, idPath(kAdminRegistrations, requestId, "/reject"), Json::object());
    co_await std::move(posting);
}

QCoro::Task<std::vector<AdminSubjectLabelSummary>> MarketplaceApiService::listAdminSubjectLabels() const
{
    QCoro::Task<Json> getting = _get(m_runner, QLatin1String(kAdminLabels));
    const Json value = co_await std::move(getting);
    co_return _decodeList(value, &AdminSubjectLabelSummary::fromJson);
}

QCoro::Task<void> MarketplaceApiService::createAdminSubjectLabel(QString name) const
{
    // A new label is sent as active. The name is trimmed but not checked, so a blank one goes out
    // as empty text and accepting it is up to the server.
    Json body = {{"name", toStd(name.trimmed())}, {"is_active", true}};
    QCoro::Task<Json> posting = _post(m_runner, QLatin1String(kAdminLabels), std::move(body));
    co_await std::move(posting);
}

// Mind the argument order: the flag comes first and the label id last.
QCoro::Task<void> MarketplaceApiService::updateAdminSubjectLabel(bool isActive, QString name, qint64 labelId) const
{
    // Both fields are sent on every update, so a caller that only switches the flag must still
    // pass the current name, or the label is sent with a different one.
    Json body = {{"name", toStd(name.trimmed())}, {"is_active", isActive}};
    QCoro::Task<Json> posting = _post(m_runner, idPath(kAdminLabels, labelId), std::move(body));
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::assignSubjectAdmin(qint64 labelId, qint64 teacherUserId) const
{
    // The label is named by the path and the teacher by the body, unlike removal, where both ids
    // are in the path.
    Json body = {{"teacher_user_id", teacherUserId}};
    QCoro::Task<Json> posting = _post(m_runner, idPath(kAdminLabels, labelId, "/subject-admins"), std::move(body));
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::removeSubjectAdmin(qint64 labelId, qint64 teacherUserId) const
{
    // Two id paths are joined, the label's first and the teacher's after it: label 5 and teacher 9
    // give a path ending in "/5/subject-admins/9/delete". Swapping the ids would still form a
    // valid path, but for another pair.
    const QString path = idPath(kAdminLabels, labelId, "/subject-admins") + idPath("", teacherUserId, "/delete");
    QCoro::Task<Json> posting = _post(m_runner, path, Json::object());
    co_await std::move(posting);
}

QCoro::Task<std::vector<AdminUserSummary>> MarketplaceApiService::listAdminUsers() const
{
    QCoro::Task<Json> getting = _get(m_runner, QStringLiteral("/api/admin/users"));
    const Json value = co_await std::move(getting);
    co_return _decodeList(value, &AdminUserSummary::fromJson);
}

QCoro::Task<void> MarketplaceApiService::deleteAdminTeacher(qint64 userId) const
{
    // Deletion is a POST to a "/delete" action, as with subject admins above. The id is that of
    // the user account, not of a registration request.
    QCoro::Task<Json> posting = _post(m_runner, idPath("/api/admin/users", userId, "/delete"), Json::object());
    co_await std::move(posting);
}

// ---- subject admins ----

QCoro::Task<std::vector<CourseUploadApprovalRequest>>
MarketplaceApiService::listSubjectAdminCourseUploadRequests() const
{
    // Decodes into the same record type as the administrators' listing, so callers can treat both
    // results alike; only the root differs.
    QCoro::Task<Json> getting = _get(m_runner, QLatin1String(kSubjectAdminUploads));
    const Json value = co_await std::move(getting);
    co_return _decodeList(value, &CourseUploadApprovalRequest::fromJson);
}

QCoro::Task<void> MarketplaceApiService::approveSubjectAdminCourseUpload(qint64 requestId) const
{
    // The request id must be approved through this root when the caller acts as subject admin; the
    // administrators' method would post to the other one.
    QCoro::Task<Json> posting = _post(m_runner, idPath(kSubjectAdminUploads, requestId, "/approve"), Json::object());
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::rejectSubjectAdminCourseUpload(qint64 requestId) const
{
    QCoro::Task<Json> posting = _post(m_runner, idPath(kSubjectAdminUploads, requestId, "/reject"), Json::object());
    co_await std::move(posting);
}

QCoro::Task<std::vector<TeacherRegistrationApprovalRequest>>
MarketplaceApiService::listSubjectAdminTeacherRegistrationRequests() const
{
    // Takes no label argument: nothing sent from here narrows the list to the labels in the
    // caller's care.
    QCoro::Task<Json> getting = _get(m_runner, QLatin1String(kSubjectAdminRegistrations));
    const Json value = co_await std::move(getting);
    co_return _decodeList(value, &TeacherRegistrationApprovalRequest::fromJson);
}

QCoro::Task<void> MarketplaceApiService::approveSubjectAdminTeacherRegistration(qint64 requestId) const
{
    // Follows the administrators' approval step for step, with an empty body and the reply
    // dropped.
    QCoro::Task<Json> posting = _post(m_runner, idPath(kSubjectAdminRegistrations, requestId, "/approve"), Json::object());
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::rejectSubjectAdminTeacherRegistration(qint64 requestId) const
{
    // As with the other decisions, the await must stay even though its result is unused: it is
    // what passes a failed request on to the caller.
    QCoro::Task<Json> posting = _post(m_runner, idPath(kSubjectAdminRegistrations, requestId, "/reject"), Json::object());
    co_await std::move(posting);
}

} // namespace corvida
