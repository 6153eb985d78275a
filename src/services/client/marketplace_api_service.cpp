/*
 * Turns the marketplace's HTTP routes into typed lists for the reads, and into plain success or an
 * exception for the posts. A public method picks the path, query and body, the static helpers send
 * them through a copy of the runner, and _decodeResponse makes the final answer into JSON or a
 * MarketplaceApiException with the status. Token refresh, retries and busy waits happen inside the
 * runner, which words its failures through the functions from clientErrors. Copies of the runner
 * share one state, so a connection replaced during one call serves the next ones, and a running
 * call keeps that state alive without the service.
 */
#include "services/client/marketplace_api_service.h"

#include "services/client/marketplace_json_reader.h"
#include "services/device/secure_storage_service.h"

namespace corvida {

// The runner opens its first connection here, so constructing the service already calls the client
// factory. clientErrors() runs before m_runner exists and must not depend on the object.
MarketplaceApiService::MarketplaceApiService(std::shared_ptr<SecureStorageService> storage, Options options)
    : m_runner(std::move(storage), clientErrors(), std::move(options))
{
}

FirstPartyClientErrors MarketplaceApiService::clientErrors()
{
    FirstPartyClientErrors errors;
    // The guard throws the serverBusy exception inside its own try block and catches it again;
    // this test is what lets it through unchanged. Without a match it would be handled as a
    // transport failure and could lose its text and status.
    errors.isOwn = FirstPartyClientErrors::ownType<MarketplaceApiException>();
    errors.missingToken = [] {
        return std::make_exception_ptr(MarketplaceApiException(QStringLiteral("Missing auth token.")));
    };
    // The user's words for the last failure, as the sync gives them: a
    // certificate the system does not trust fails the fresh connection too.
    errors.transportFailed = [](const FirstPartyTransportFailure &failure) {
        // The guard also calls this just for the text when it is about to try again, so it must
        // only build the exception and have no side effects.
        return std::make_exception_ptr(MarketplaceApiException(describeTransportFailure(failure.error, failure.url)));
    };
    errors.refreshFailed = [](const AuthTokenRefreshException &failure) {
        // The status is passed on so that a caller can tell a refresh the server refused from one
        // that failed without an answer.
        return std::make_exception_ptr(MarketplaceApiException(failure.message(), failure.statusCode()));
    };
    // Reached when the next pause would exceed busyWait. With the default two minutes, a 429 with
    // "Retry-After: 180" fails at once, since 180 s plus jitter is over 120 s. A 429 without a
    // usable Retry-After never gets here: it comes back as an answer and fails in _decodeResponse.
    errors.serverBusy = [](const ApiHttpResponse &answer) {
        return std::make_exception_ptr(MarketplaceApiException(firstPartyServerBusyText(), answer.status));
    };
    return errors;
}

// ---- request helpers ----

QString MarketplaceApiService::_requireAccessToken(const Runner &runner)
{
    return runner.requireAccessToken();
}

HttpHeaders MarketplaceApiService::_authHeaders(const QString &token)
{
    return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token.toUtf8()}};
}

// The runner and the callback are taken by value because the coroutine can outlive the caller's
// arguments once it suspends.
QCoro::Task<ApiHttpResponse> MarketplaceApiService::_runRequest(Runner runner, Runner::PlainRequest send)
{
    co_return co_await runner.sendGuarded(std::move(send));
}

QCoro::Task<ApiHttpResponse> MarketplaceApiService::_getResponse(Runner runner, QString path, QUrlQuery params)
{
    const QUrl url = runner.urlFor(path, params);
    // The runner calls this once per attempt, possibly with a renewed token after a 401, so the
    // token must come from the parameter and the URL is captured by copy.
    const Runner::AuthorizedRequest build = [url](const QString &token) {
        return ApiHttpRequest{"GET", url, _authHeaders(token), {}};
    };
    co_return co_await runner.sendAuthorized(build);
}

QCoro::Task<Json> MarketplaceApiService::_get(Runner runner, QString path, QUrlQuery params)
{
    const ApiHttpResponse answer = co_await _getResponse(std::move(runner), std::move(path), std::move(params));
    co_return _decodeResponse(answer);
}

QCoro::Task<Json> MarketplaceApiService::_post(Runner runner, QString path, Json body, QUrlQuery params)
{
    const QUrl url = runner.urlFor(path, params);
    // Serialized once, before the first attempt, so a resend carries exactly the same bytes; each
    // request gets its own copy of the text.
    const QByteArray text = dumpJsonUtf8(body);
    const Runner::AuthorizedRequest build = [url, text](const QString &token) {
        return ApiHttpRequest{"POST", url, _authHeaders(token), text};
    };
    const ApiHttpResponse answer = co_await runner.sendAuthorized(build);
    co_return _decodeResponse(answer);
}

// Goes through the guard without reading a token, so it works with nobody signed in; a 401 here is
// not followed by a refresh but fails in _decodeResponse.
QCoro::Task<Json> MarketplaceApiService::_getPublic(Runner runner)
{
    const QUrl url = runner.urlFor(QStringLiteral("/api/subject-labels"));
    const Runner::PlainRequest send = [url] { return ApiHttpRequest{"GET", url, {}, {}}; };
    const ApiHttpResponse answer = co_await _runRequest(std::move(runner), send);
    co_return _decodeResponse(answer);
}

QCoro::Task<bool> MarketplaceApiService::_refreshAccessToken(Runner runner)
{
    co_return co_await runner.refreshAccessToken();
}

Json MarketplaceApiService::_decodeResponse(const ApiHttpResponse &answer)
{
    // A 304 carries no body and lies outside 200 to 299, so without this case it would be thrown
    // as a failure.
    if (answer.status == 304) {
        return Json::object();
    }
    if (answer.status >= 200 && answer.status <= 299) {
        // A success without content, such as a 204, becomes an empty object instead of going to
        // the parser; the posts that ignore their result rely on this.
        if (answer.body.trimmed().isEmpty()) {
            return Json::object();
        }
        return parseJson(answer.body);
    }
    // A 401 that remains after the runner's refresh and resend ends here too. The status goes
    // along because callers choose by it, as listStudentQuitRequests does for 404.
    throw MarketplaceApiException(_extractError(answer.status, answer.body).value_or(QStringLiteral("Request failed.")),
                                  answer.status);
}

// The decoded answer is dropped, but decoding still matters: it is what turns a refused post into
// an exception.
QCoro::Task<void> MarketplaceApiService::_postEmpty(Runner runner, QString path)
{
    QCoro::Task<Json> posting = _post(std::move(runner), std::move(path), Json::object());
    co_await std::move(posting);
}

// Returns the same object it was given, not a copy, so the argument must outlive the use of the
// result.
const Json &MarketplaceApiService::_requireObject(const Json &value)
{
    if (!value.is_object()) {
        throw MarketplaceApiException(QStringLiteral("Unexpected response format."));
    }
    return value;
}

std::optional<QString> MarketplaceApiService::_extractError(int status, const QByteArray &body)
{
    return extractServerErrorText(status, body);
}

// ---- catalog, the student's enrollments and requests ----

QCoro::Task<std::vector<SubjectLabelSummary>> MarketplaceApiService::listSubjectLabels() const
{
    const Json value = co_await _getPublic(m_runner);
    co_return _decodeList(value, &SubjectLabelSummary::fromJson);
}

QCoro::Task<std::vector<CatalogCourse>> MarketplaceApiService::listCourses(std::vector<qint64> subjectLabelIds) const
{
    QStringList ids;
    for (const qint64 id : subjectLabelIds) {
        // Ids of zero or below are dropped: {3, 0, -1, 7} is sent as "3,7". If nothing is left,
        // the parameter is omitted altogether and the request carries no label filter.
        if (id > 0) {
            ids.append(QString::number(id));
        }
    }
    QUrlQuery params;
    if (!ids.isEmpty()) {
        params.addQueryItem(QStringLiteral("subject_label_ids"), ids.join(QLatin1Char(',')));
    }
    const Json value = co_await _get(m_runner, QStringLiteral("/api/catalog/courses"), params);
    co_return _decodeList(value, &CatalogCourse::fromJson);
}

QCoro::Task<MarketplaceListResult<EnrollmentSummary>> MarketplaceApiService::listEnrollmentsDelta() const
{
    // Takes the raw answer instead of using _get, which would turn a 304 into an empty object
    // before the status could be checked.
    const ApiHttpResponse answer = co_await _getResponse(m_runner, QStringLiteral("/api/enrollments"));
    if (answer.status == 304) {
        co_return MarketplaceListResult<EnrollmentSummary>{};
    }
    co_return MarketplaceListResult<EnrollmentSummary>{
        _decodeList(_decodeResponse(answer), &EnrollmentSummary::fromJson)};
}

QCoro::Task<std::vector<EnrollmentSummary>> MarketplaceApiService::listEnrollments() const
{
    MarketplaceListResult<EnrollmentSummary> result = co_await listEnrollmentsDelta();
    // A member of a local is not moved implicitly on return, so without std::move the whole list
    // would be copied.
    co_return std::move(result.items);
}

QCoro::Task<void> MarketplaceApiService::createEnrollmentRequest(qint64 courseId, QString message) const
{
    // The body is built before the first suspension and owns its text. The server's reply is
    // ignored, so success means only that no exception was thrown.
    Json body = {{"course_id", courseId}, {"message", toStd(message)}};
    co_await _post(m_runner, QStringLiteral("/api/enrollment-requests"), std::move(body));
}

QCoro::Task<void> MarketplaceApiService::createQuitRequest(qint64 enrollmentId, QString reason) const
{
    Json body = {{"reason", toStd(reason)}};
    co_await _post(m_runner, QStringLiteral("/api/enrollments/%1/quit-request").arg(QString::number(enrollmentId)),
                   std::move(body));
}

QCoro::Task<std::vector<EnrollmentRequestSummary>> MarketplaceApiService::listStudentRequests() const
{
    const Json value = co_await _get(m_runner, QStringLiteral("/api/enrollment-requests"));
    co_return _decodeList(value, &EnrollmentRequestSummary::fromJson);
}

QCoro::Task<std::vector<StudentQuitRequestSummary>> MarketplaceApiService::listStudentQuitRequests() const
{
    // Declared outside the try so that the list is decoded after it; only a failure of the request
    // itself can be taken for the 404 case.
    Json value;
    try {
        value = co_await _get(m_runner, QStringLiteral("/api/enrollments/quit-requests"));
    } catch (const MarketplaceApiException &failure) {
        // A 404 from this route counts as having no quit requests. Any other status, and failures
        // without one, are rethrown unchanged so that they don't pass for an empty list.
        if (failure.statusCode() != 404) {
            throw;
        }
        co_return std::vector<StudentQuitRequestSummary>{};
    }
    co_return _decodeList(value, &StudentQuitRequestSummary::fromJson);
}

// ---- the teacher's enrollments and requests ----

QCoro::Task<std::vector<TeacherEnrollmentSummary>> MarketplaceApiService::listTeacherEnrollments() const
{
    const Json value = co_await _get(m_runner, QStringLiteral("/api/teacher/enrollments"));
    co_return _decodeList(value, &TeacherEnrollmentSummary::fromJson);
}

QCoro::Task<std::vector<TeacherRequestSummary>> MarketplaceApiService::listTeacherRequests() const
{
    const Json value = co_await _get(m_runner, QStringLiteral("/api/teacher/enrollment-requests"));
    co_return _decodeList(value, &TeacherRequestSummary::fromJson);
}

// The id travels in the path and the body is an empty object. A refusal by the server surfaces as
// MarketplaceApiException with its status; the reply to a success is not returned, so a caller
// that needs the new state must list again.
QCoro::Task<void> MarketplaceApiService::approveRequest(qint64 requestId) const
{
    co_await _post(m_runner, QStringLiteral("/api/teacher/enrollment-requests/%1/approve").arg(QString::number(requestId)),
                   Json::object());
}

QCoro::Task<void> MarketplaceApiService::rejectRequest(qint64 requestId) const
{
    co_await _post(m_runner, QStringLiteral("/api/teacher/enrollment-requests/%1/reject").arg(QString::number(requestId)),
                   Json::object());
}

QCoro::Task<std::vector<TeacherQuitRequestSummary>> MarketplaceApiService::listTeacherQuitRequests() const
{
    const Json value = co_await _get(m_runner, QStringLiteral("/api/teacher/quit-requests"));
    co_return _decodeList(value, &TeacherQuitRequestSummary::fromJson);
}

// Uses the quit-request routes, so the id must be that of a quit request, not of an enrollment
// request as in approveRequest.
QCoro::Task<void> MarketplaceApiService::approveQuitRequest(qint64 requestId) const
{
    co_await _post(m_runner, QStringLiteral("/api/teacher/quit-requests/%1/approve").arg(QString::number(requestId)),
                   Json::object());
}

QCoro::Task<void> MarketplaceApiService::rejectQuitRequest(qint64 requestId) const
{
    co_await _post(m_runner, QStringLiteral("/api/teacher/quit-requests/%1/reject").arg(QString::number(requestId)),
                   Json::object());
}

} // namespace corvida
