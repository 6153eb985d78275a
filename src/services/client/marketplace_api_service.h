#pragma once

// The application's client of its own server for everything but sign-in
// and artifacts: so far the catalog, enrollments and requests. Every call
// reads the access token from the protected store, goes out through the
// shared request runner (one resend on a fresh connection after a transport
// failure, one token refresh and resend on a 401) and fails with
// MarketplaceApiException, except a 2xx body that is not JSON and a record
// member of the wrong type, which fail with JsonReadError.
//
// Instances are cheap: pages build their own. Operations use the instance
// only until their first suspension, so one may be dropped while its calls
// run.

#include "common/errors.h"
#include "common/json.h"
#include "services/client/account_records.h"
#include "services/client/api_http_client.h"
#include "services/client/bundle_download.h"
#include "services/client/first_party_request_runner.h"
#include "services/client/marketplace_json_reader.h"
#include "services/client/marketplace_records.h"
#include "services/client/moderation_records.h"
#include "services/client/student_device_heartbeat_response.h"
#include "services/client/study_mode_records.h"
#include "services/client/teacher_course_records.h"

#include <QCoroTask>
#include <QString>
#include <QUrlQuery>

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class SecureStorageService;
struct DeviceIdentitySnapshot;

// Shown as text, it reads as its message.
class MarketplaceApiException : public CorvidaError {
public:
    explicit MarketplaceApiException(const QString &message, std::optional<int> statusCode = std::nullopt)
        : CorvidaError(message), m_statusCode(statusCode.value_or(0))
    {
        // Emptied after a defined value: a comparison such as
        // `statusCode() != 404`, which the optimiser may order value first,
        // then reads no uninitialised word (valgrind runs these paths).
        if (!statusCode) {
            m_statusCode.reset();
        }
    }

    // The status of the answer that failed; none when no answer failed.
    std::optional<int> statusCode() const noexcept { return m_statusCode; }

private:
    std::optional<int> m_statusCode;
};

// The result of a delta list call: a 304 answer gives no items.
template <typename T>
struct MarketplaceListResult {
    std::vector<T> items{};
};

class MarketplaceApiService {
public:
    // Base URL, connection factory and retry pause; tests inject them.
    using Options = FirstPartyRequestRunnerOptions;

    explicit MarketplaceApiService(std::shared_ptr<SecureStorageService> storage, Options options = {});

    // Catalog, the student's enrollments and requests.
    // The public label list: no token, no "Authorization", no refresh.
    QCoro::Task<std::vector<SubjectLabelSummary>> listSubjectLabels() const;
    // Only ids above 0 filter; with none the whole catalog.
    QCoro::Task<std::vector<CatalogCourse>> listCourses(std::vector<qint64> subjectLabelIds = {}) const;
    QCoro::Task<MarketplaceListResult<EnrollmentSummary>> listEnrollmentsDelta() const;
    QCoro::Task<std::vector<EnrollmentSummary>> listEnrollments() const;
    // The message and reason go out as given, untrimmed.
    QCoro::Task<void> createEnrollmentRequest(qint64 courseId, QString message) const;
    QCoro::Task<void> createQuitRequest(qint64 enrollmentId, QString reason) const;
    QCoro::Task<std::vector<EnrollmentRequestSummary>> listStudentRequests() const;
    // A 404 means none.
    QCoro::Task<std::vector<StudentQuitRequestSummary>> listStudentQuitRequests() const;

    // The teacher's enrollments and the requests addressed to the teacher.
    QCoro::Task<std::vector<TeacherEnrollmentSummary>> listTeacherEnrollments() const;
    QCoro::Task<std::vector<TeacherRequestSummary>> listTeacherRequests() const;
    QCoro::Task<void> approveRequest(qint64 requestId) const;
    QCoro::Task<void> rejectRequest(qint64 requestId) const;
    QCoro::Task<std::vector<TeacherQuitRequestSummary>> listTeacherQuitRequests() const;
    QCoro::Task<void> approveQuitRequest(qint64 requestId) const;
    QCoro::Task<void> rejectQuitRequest(qint64 requestId) const;

    // The signed-in account and its devices (marketplace_api_service_account.cpp).
    QCoro::Task<AccountProfileSummary> getAccountProfile() const;
    // The password goes out exactly as typed, the address trimmed. A wrong
    // password is the server's refusal (403).
    QCoro::Task<void> updateRecoveryEmail(QString currentPassword, QString email) const;
    QCoro::Task<std::vector<AccountDeviceSummary>> listAccountDevices() const;
    // The key is trimmed and sent as one path segment, whatever it holds.
    QCoro::Task<DeleteAccountDeviceResult> deleteAccountDevice(QString deviceKey) const;

    // Moderation (marketplace_api_service_moderation.cpp): the administrators'
    // paths, then the subject admins' paths over the labels in their care.
    // Every decision posts {} and reads nothing back.
    QCoro::Task<std::vector<CourseUploadApprovalRequest>> listAdminCourseUploadRequests() const;
    QCoro::Task<void> approveAdminCourseUpload(qint64 requestId) const;
    QCoro::Task<void> rejectAdminCourseUpload(qint64 requestId) const;
    QCoro::Task<std::vector<TeacherRegistrationApprovalRequest>> listAdminTeacherRegistrationRequests() const;
    QCoro::Task<void> approveAdminTeacherRegistration(qint64 requestId) const;
    QCoro::Task<void> rejectAdminTeacherRegistration(qint64 requestId) const;
    QCoro::Task<std::vector<AdminSubjectLabelSummary>> listAdminSubjectLabels() const;
    // Names go out trimmed; the server makes the slug.
    QCoro::Task<void> createAdminSubjectLabel(QString name) const;
    QCoro::Task<void> updateAdminSubjectLabel(bool isActive, QString name, qint64 labelId) const;
    QCoro::Task<void> assignSubjectAdmin(qint64 labelId, qint64 teacherUserId) const;
    QCoro::Task<void> removeSubjectAdmin(qint64 labelId, qint64 teacherUserId) const;
    QCoro::Task<std::vector<AdminUserSummary>> listAdminUsers() const;
    QCoro::Task<void> deleteAdminTeacher(qint64 userId) const;
    QCoro::Task<std::vector<CourseUploadApprovalRequest>> listSubjectAdminCourseUploadRequests() const;
    QCoro::Task<void> approveSubjectAdminCourseUpload(qint64 requestId) const;
    QCoro::Task<void> rejectSubjectAdminCourseUpload(qint64 requestId) const;
    QCoro::Task<std::vector<TeacherRegistrationApprovalRequest>> listSubjectAdminTeacherRegistrationRequests() const;
    QCoro::Task<void> approveSubjectAdminTeacherRegistration(qint64 requestId) const;
    QCoro::Task<void> rejectSubjectAdminTeacherRegistration(qint64 requestId) const;

    // The teacher's courses and their bundles.
    QCoro::Task<MarketplaceListResult<TeacherCourseSummary>> listTeacherCoursesDelta() const;
    QCoro::Task<std::vector<TeacherCourseSummary>> listTeacherCourses() const;
    // A private course awaiting approval; the subject goes out trimmed, with
    // an empty grade and the fixed description.
    QCoro::Task<TeacherCourseSummary> createTeacherCourse(QString subject, std::vector<qint64> subjectLabelIds) const;
    // The course as the list gives it after the update; when the list lacks
    // it, a summary made here ("private", "updated") with the answer's labels.
    QCoro::Task<TeacherCourseSummary> updateCourseSubjectLabels(qint64 courseId,
                                                                std::vector<qint64> subjectLabelIds) const;
    // Makes the course public.
    QCoro::Task<void> updateCourseVisibility(qint64 courseId) const;
    QCoro::Task<void> deleteTeacherCourse(qint64 courseId) const;
    // The course's bundle slot, made when it has none; the course id is the
    // one the server settled on. A blank name is left out. A 404: the course
    // is gone.
    QCoro::Task<EnsureBundleResult> ensureBundle(qint64 courseId, QString courseName) const;
    // Uploads the zip file as the "bundle" part, read from disk as it goes
    // out (again on a resend). The answer object as the server sent it:
    // "status" ("unchanged" for the latest version's bytes), "bundle_version_id", ...
    QCoro::Task<Json> uploadBundle(QString filePath, qint64 bundleId, QString courseName) const;
    // Streams the version's bytes into bundleDownloadPartPath(target) and
    // renames it over the target once they are whole, sent again and resumed
    // after a cut as bundle_download.h tells. Returns the target's path. A
    // failure (an error answer, an empty, short or mismatched body, a failure
    // while receiving, the last of its cuts DownloadCutOffError) leaves
    // neither file.
    QCoro::Task<QString> downloadBundleToFile(qint64 bundleVersionId, QString targetPath) const;
    // At start-up: removes the temporary bundle files ("bundle_*.zip", built,
    // downloaded or imported, and their partial downloads "bundle_*.part")
    // that a program stopped midway left in `folder`; returns how many.
    static int removeStaleBundleFiles(const QString &folder);
    // A 404: the course has no bundle yet.
    QCoro::Task<LatestCourseBundleInfo> getLatestCourseBundleInfo(qint64 courseId) const;
    // Newest first.
    QCoro::Task<std::vector<TeacherBundleVersionSummary>> listTeacherBundleVersions(qint64 courseId) const;
    QCoro::Task<void> deleteTeacherBundleVersion(qint64 bundleVersionId, qint64 courseId) const;

    // Study mode (marketplace_api_service_study_mode.cpp). Every PIN and
    // text goes out trimmed.
    // The device's report and the server's verdict for it; the device goes
    // out with "platform" "linux" and an empty "app_version".
    QCoro::Task<StudentDeviceHeartbeatResponse> heartbeatStudentDevice(bool currentStudyModeEnabled,
                                                                       DeviceIdentitySnapshot device) const;
    // Completes when the PIN was accepted; a refusal carries its status
    // (403: wrong PIN, 409: study mode no longer on, 429: too many tries).
    QCoro::Task<void> verifyStudentStudyModeControlPin(QString pin, DeviceLocalClock clock) const;
    QCoro::Task<void> upsertTeacherControlPin(QString pin) const;
    QCoro::Task<void> setStudentStudyModeOverride(QString pin, bool enabled, qint64 studentUserId) const;
    QCoro::Task<std::vector<StudyModeScheduleSummary>> listStudentStudyModeSchedules(qint64 studentUserId) const;
    QCoro::Task<void> createStudentStudyModeSchedule(QString pin, StudyModeScheduleRequest schedule) const;
    QCoro::Task<void> deleteStudentStudyModeSchedule(QString pin, qint64 scheduleId, qint64 studentUserId) const;
    QCoro::Task<std::vector<TeacherStudentDeviceSummary>> listTeacherStudentDevices() const;

private:
    using Runner = FirstPartyRequestRunner;

    // The stored access token, trimmed; "Missing auth token." without one.
    static QString _requireAccessToken(const Runner &runner);
    // "Content-Type": "application/json", then "Authorization": "Bearer <token>".
    static HttpHeaders _authHeaders(const QString &token);
    // One request with the transport retry and this client's failure texts.
    static QCoro::Task<ApiHttpResponse> _runRequest(Runner runner, Runner::PlainRequest send);
    // An authenticated GET, answer undecoded.
    static QCoro::Task<ApiHttpResponse> _getResponse(Runner runner, QString path, QUrlQuery params = {});
    static QCoro::Task<Json> _get(Runner runner, QString path, QUrlQuery params = {});
    // An authenticated POST of the body's JSON text, keys in the body's order.
    static QCoro::Task<Json> _post(Runner runner, QString path, Json body, QUrlQuery params = {});
    static QCoro::Task<Json> _getPublic(Runner runner);
    // True when new tokens were stored.
    static QCoro::Task<bool> _refreshAccessToken(Runner runner);
    // 304: {}; 2xx: the body's JSON ({} when blank); else the server's failure.
    static Json _decodeResponse(const ApiHttpResponse &answer);
    // The object elements of an array read in order; anything but an array
    // is "Unexpected response format.".
    template <typename Reader>
    static auto _decodeList(const Json &value, Reader reader);
    // An authenticated GET whose answer is a list of records.
    template <typename Record>
    static QCoro::Task<std::vector<Record>> _getList(Runner runner, QString path, Record (*reader)(const Json &));
    // An authenticated POST of {} whose answer only has to be a success.
    static QCoro::Task<void> _postEmpty(Runner runner, QString path);
    // A single-object answer; anything else is "Unexpected response format.".
    static const Json &_requireObject(const Json &value);
    static std::optional<QString> _extractError(int status, const QByteArray &body);

    static FirstPartyClientErrors clientErrors();

    Runner m_runner;
};

// Here rather than in a source file: every file of operations reads lists.
template <typename Reader>
auto MarketplaceApiService::_decodeList(const Json &value, Reader reader)
{
    if (!value.is_array()) {
        throw MarketplaceApiException(QStringLiteral("Unexpected response format."));
    }
    return marketplacejson::objectElements(value, reader);
}

template <typename Record>
QCoro::Task<std::vector<Record>> MarketplaceApiService::_getList(Runner runner, QString path,
                                                                  Record (*reader)(const Json &))
{
    QCoro::Task<Json> getting = _get(std::move(runner), std::move(path));
    const Json value = co_await std::move(getting);
    co_return _decodeList(value, reader);
}

} // namespace corvida
