// Moderation: course uploads, teacher registrations, subject labels with
// their subject admins, and users, for administrators; the same decisions
// over the labels in their care for subject admins.

#include "services/client/marketplace_api_service.h"

namespace corvida {

namespace {

// "<prefix>/<id><suffix>", the id as a decimal integer.
QString idPath(const char *prefix, qint64 id, const char *suffix = "")
{
    // The id goes in as plain decimal, unchecked: 0 or a negative number reaches the server as it
    // is. idPath("/api/admin/users", 7, "/delete") gives "/api/admin/users/7/delete". Prefix and
    // suffix are read as Latin-1 and not percent-encoded, so they have to be plain ASCII path
    // text.
    return QLatin1String(prefix) + QLatin1Char('/') + QString::number(id) + QLatin1String(suffix);
}

// None of these ends in a slash, because idPath puts one before the id. The bare constant is also
// the path of the list call, and for labels that of the create call.
const char *const kAdminUploads = "/api/admin/course-upload-requests";
const char *const kAdminRegistrations = "/api/admin/teacher-registration-requests";
const char *const kAdminLabels = "/api/admin/subject-labels";
const char *const kSubjectAdminUploads = "/api/subject-admin/course-upload-requests";
const char *const kSubjectAdminRegistrations = "/api/subject-admin/teacher-registration-requests";

} // namespace

// ---- administrators ----

QCoro::Task<std::vector<CourseUploadApprovalRequest>> MarketplaceApiService::listAdminCourseUploadRequests() const
{
    // Not a coroutine itself: it hands on the task of _getList, which takes the runner by value.
    // The copy is made before this returns, so the instance may be dropped while the request runs.
    // The reader's return type picks the Record type.
    return _getList(m_runner, QLatin1String(kAdminUploads), &CourseUploadApprovalRequest::fromJson);
}

QCoro::Task<void> MarketplaceApiService::approveAdminCourseUpload(qint64 requestId) const
{
    // Request 12 posts to "/api/admin/course-upload-requests/12/approve". A refusal comes out as
    // the exception of the returned task.
    return _postEmpty(m_runner, idPath(kAdminUploads, requestId, "/approve"));
}

QCoro::Task<void> MarketplaceApiService::rejectAdminCourseUpload(qint64 requestId) const
{
    return _postEmpty(m_runner, idPath(kAdminUploads, requestId, "/reject"));
}

QCoro::Task<std::vector<TeacherRegistrationApprovalRequest>>
MarketplaceApiService::listAdminTeacherRegistrationRequests() const
{
    return _getList(m_runner, QLatin1String(kAdminRegistrations), &TeacherRegistrationApprovalRequest::fromJson);
}

QCoro::Task<void> MarketplaceApiService::approveAdminTeacherRegistration(qint64 requestId) const
{
    // Upload and registration requests share the "/approve" and "/reject" suffixes, so the
    // constant alone decides which kind of request the id is looked up in.
    return _postEmpty(m_runner, idPath(kAdminRegistrations, requestId, "/approve"));
}

QCoro::Task<void> MarketplaceApiService::rejectAdminTeacherRegistration(qint64 requestId) const
{
    return _postEmpty(m_runner, idPath(kAdminRegistrations, requestId, "/reject"));
}

QCoro::Task<std::vector<AdminSubjectLabelSummary>> MarketplaceApiService::listAdminSubjectLabels() const
{
    return _getList(m_runner, QLatin1String(kAdminLabels), &AdminSubjectLabelSummary::fromJson);
}

QCoro::Task<void> MarketplaceApiService::createAdminSubjectLabel(QString name) const
{
    // A name of blanks is trimmed to nothing and still sent; refusing it is left to the server. A
    // new label starts out active.
    Json body = {{"name", toStd(name.trimmed())}, {"is_active", true}};
    QCoro::Task<Json> posting = _post(m_runner, QLatin1String(kAdminLabels), std::move(body));
    // The decoded answer is dropped, so the caller has to list the labels again to learn the new
    // one's id.
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::updateAdminSubjectLabel(bool isActive, QString name, qint64 labelId) const
{
    // Both members go out on every update. To rename a label the caller must pass its present
    // active state too, and to switch it on or off its present name.
    Json body = {{"name", toStd(name.trimmed())}, {"is_active", isActive}};
    QCoro::Task<Json> posting = _post(m_runner, idPath(kAdminLabels, labelId), std::move(body));
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::assignSubjectAdmin(qint64 labelId, qint64 teacherUserId) const
{
    // Here the teacher goes in the body, while removeSubjectAdmin names the teacher in the path.
    Json body = {{"teacher_user_id", teacherUserId}};
    QCoro::Task<Json> posting = _post(m_runner, idPath(kAdminLabels, labelId, "/subject-admins"), std::move(body));
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::removeSubjectAdmin(qint64 labelId, qint64 teacherUserId) const
{
    // idPath places one id per call, so a path with two ids is joined from two results: first the
    // label's, then the teacher's. Both are qint64, so swapping them would compile and address
    // another pair.
    const QString path = idPath(kAdminLabels, labelId, "/subject-admins") + idPath("", teacherUserId, "/delete");
    return _postEmpty(m_runner, path);
}

QCoro::Task<std::vector<AdminUserSummary>> MarketplaceApiService::listAdminUsers() const
{
    return _getList(m_runner, QStringLiteral("/api/admin/users"), &AdminUserSummary::fromJson);
}

QCoro::Task<void> MarketplaceApiService::deleteAdminTeacher(qint64 userId) const
{
    return _postEmpty(m_runner, idPath("/api/admin/users", userId, "/delete"));
}

// ---- subject admins ----

QCoro::Task<std::vector<CourseUploadApprovalRequest>>
MarketplaceApiService::listSubjectAdminCourseUploadRequests() const
{
    // The same record and reader as the administrators' list: both routes have to answer with the
    // same shape, and a change to the reader touches both.
    return _getList(m_runner, QLatin1String(kSubjectAdminUploads), &CourseUploadApprovalRequest::fromJson);
}

QCoro::Task<void> MarketplaceApiService::approveSubjectAdminCourseUpload(qint64 requestId) const
{
    // The id belongs to the subject admins' route here; only the prefix sets this apart from
    // approveAdminCourseUpload.
    return _postEmpty(m_runner, idPath(kSubjectAdminUploads, requestId, "/approve"));
}

QCoro::Task<void> MarketplaceApiService::rejectSubjectAdminCourseUpload(qint64 requestId) const
{
    return _postEmpty(m_runner, idPath(kSubjectAdminUploads, requestId, "/reject"));
}

QCoro::Task<std::vector<TeacherRegistrationApprovalRequest>>
MarketplaceApiService::listSubjectAdminTeacherRegistrationRequests() const
{
    return _getList(m_runner, QLatin1String(kSubjectAdminRegistrations), &TeacherRegistrationApprovalRequest::fromJson);
}

QCoro::Task<void> MarketplaceApiService::approveSubjectAdminTeacherRegistration(qint64 requestId) const
{
    // As with the administrators' decisions, nothing is read back: the caller fetches the list
    // again to see the request gone.
    return _postEmpty(m_runner, idPath(kSubjectAdminRegistrations, requestId, "/approve"));
}

QCoro::Task<void> MarketplaceApiService::rejectSubjectAdminTeacherRegistration(qint64 requestId) const
{
    return _postEmpty(m_runner, idPath(kSubjectAdminRegistrations, requestId, "/reject"));
}

} // namespace corvida
