// The teacher's courses on the server and the transfer of their bundles.

#include "services/client/marketplace_api_service.h"

#include "services/client/bundle_download.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace corvida {

namespace {

// Starts from an explicit array so that no ids give [] and not null, which a default-made Json
// would stay. Order and duplicates are kept.
Json idArray(const std::vector<qint64> &ids)
{
    Json array = Json::array();
    for (const qint64 id : ids) {
        array.push_back(id);
    }
    return array;
}

// The rest brings its own leading slash, unlike that of studentStudyModePath: course 12 with
// "/publish" gives "/api/teacher/courses/12/publish".
QString coursePath(qint64 courseId, const QString &rest = QString())
{
    return QStringLiteral("/api/teacher/courses/") + QString::number(courseId) + rest;
}

// A query value as it is: QUrlQuery would send "+" raw, which a server
// reads as a blank.
void addQueryValue(QUrlQuery &query, const QString &key, const QString &value)
{
    // "A+B C" is stored as "A%2BB%20C", and "&" or "=" in a value cannot split the query. The key
    // is not encoded, so it must be a plain name.
    query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
}

// A local file failure is a plain CorvidaError, so handlers of MarketplaceApiException do not
// catch it. Call it right after the failed operation, while the file still holds its error text.
// All three texts are filled in at once, so a "%1" in a file name stays as it is.
[[noreturn]] void throwFileError(const QString &action, const QFile &file)
{
    throw CorvidaError(QStringLiteral("Cannot %1 %2: %3").arg(action, file.fileName(), file.errorString()));
}

} // namespace

QCoro::Task<MarketplaceListResult<TeacherCourseSummary>> MarketplaceApiService::listTeacherCoursesDelta() const
{
    QCoro::Task<ApiHttpResponse> getting = _getResponse(m_runner, QStringLiteral("/api/teacher/courses"));
    const ApiHttpResponse answer = co_await std::move(getting);
    // Has to come before decoding: _decodeResponse turns a 304 into {}, which _decodeList would
    // reject because it is not an array.
    if (answer.status == 304) {
        co_return MarketplaceListResult<TeacherCourseSummary>{};
    }
    co_return MarketplaceListResult<TeacherCourseSummary>{
        _decodeList(_decodeResponse(answer), &TeacherCourseSummary::fromJson)};
}

QCoro::Task<std::vector<TeacherCourseSummary>> MarketplaceApiService::listTeacherCourses() const
{
    // The inner call copies the runner before it suspends, so this frame does not need the
    // instance afterwards. A 304 and a truly empty list both end as an empty vector.
    QCoro::Task<MarketplaceListResult<TeacherCourseSummary>> listing = listTeacherCoursesDelta();
    MarketplaceListResult<TeacherCourseSummary> result = co_await std::move(listing);
    co_return std::move(result.items);
}

QCoro::Task<TeacherCourseSummary> MarketplaceApiService::createTeacherCourse(QString subject,
                                                                          std::vector<qint64> subjectLabelIds) const
{
    Json body = Json::object();
    body["subject"] = toStd(subject.trimmed());
    body["grade"] = "";
    body["description"] = "Uploaded from Corvida.";
    // With no labels chosen the member is still sent, as [].
    body["subject_label_ids"] = idArray(subjectLabelIds);
    QCoro::Task<Json> posting = _post(m_runner, QStringLiteral("/api/teacher/courses"), std::move(body));
    const Json value = co_await std::move(posting);
    co_return TeacherCourseSummary::fromJson(_requireObject(value));
}

QCoro::Task<TeacherCourseSummary>
MarketplaceApiService::updateCourseSubjectLabels(qint64 courseId, std::vector<qint64> subjectLabelIds) const
{
    // The runner is copied before the first suspension: the instance may be
    // gone by the time the list is fetched.
    const MarketplaceApiService self = *this;
    Json body = {{"subject_label_ids", idArray(subjectLabelIds)}};
    QCoro::Task<Json> posting =
        _post(m_runner, coursePath(courseId, QStringLiteral("/subject-labels")), std::move(body));
    const Json updated = co_await std::move(posting);
    // Only the check is wanted here. It runs before the second request, and the fallback below
    // relies on it, since value() throws on anything but an object.
    _requireObject(updated);
    // The labels are already changed on the server by now. If this fetch fails, the caller gets
    // its exception all the same, so a failure of the whole call does not mean the update was
    // refused.
    QCoro::Task<std::vector<TeacherCourseSummary>> listing = self.listTeacherCourses();
    const std::vector<TeacherCourseSummary> courses = co_await std::move(listing);
    for (const TeacherCourseSummary &course : courses) {
        if (course.courseId == courseId) {
            co_return course;
        }
    }
    // Also reached when the list came back as a 304, which gives no courses. Only the id, the two
    // fixed words and the labels are real here; the other texts are blank, so this should not
    // overwrite fuller details the caller holds.
    co_return TeacherCourseSummary(courseId, QString(), QString(), QString(), QStringLiteral("private"), QString(),
                                   QString(), std::nullopt, QString(), QStringLiteral("updated"),
                                   _decodeSubjectLabelsList(updated.value("subject_labels", Json())));
}

QCoro::Task<void> MarketplaceApiService::updateCourseVisibility(qint64 courseId) const
{
    // The value is fixed, so this call can publish a course but not make it private again.
    Json body = {{"visibility", "public"}};
    QCoro::Task<Json> posting = _post(m_runner, coursePath(courseId, QStringLiteral("/publish")), std::move(body));
    co_await std::move(posting);
}

QCoro::Task<void> MarketplaceApiService::deleteTeacherCourse(qint64 courseId) const
{
    QCoro::Task<Json> posting = _post(m_runner, coursePath(courseId, QStringLiteral("/delete")), Json::object());
    co_await std::move(posting);
}

QCoro::Task<EnsureBundleResult> MarketplaceApiService::ensureBundle(qint64 courseId, QString courseName) const
{
    QUrlQuery params;
    if (!courseName.trimmed().isEmpty()) {
        addQueryValue(params, QStringLiteral("course_name"), courseName.trimmed());
    }
    // The name travels in the query, not in the body, which stays {}.
    QCoro::Task<Json> posting =
        _post(m_runner, coursePath(courseId, QStringLiteral("/bundles")), Json::object(), params);
    const Json value = co_await std::move(posting);
    const Json &answer = _requireObject(value);
    const EnsureBundleResult result{marketplacejson::integer(answer, "bundle_id"),
                                    marketplacejson::integer(answer, "course_id")};
    // Both ids must be above 0. An answer with bundle_id 0 fails here and not later, when an
    // upload would name a bundle that cannot exist.
    if (result.bundleId <= 0 || result.courseId <= 0) {
        throw MarketplaceApiException(QStringLiteral("Unexpected response format."));
    }
    co_return result;
}

QCoro::Task<Json> MarketplaceApiService::uploadBundle(QString filePath, qint64 bundleId, QString courseName) const
{
    // A file that cannot be read fails as itself, before anything is sent.
    QFile check(filePath);
    // Opened only to see that it can be read, then closed. The request carries the path, so the
    // file must stay in place until the upload is over.
    if (!check.open(QIODevice::ReadOnly)) {
        throwFileError(QStringLiteral("read"), check);
    }
    check.close();

    QUrlQuery params;
    params.addQueryItem(QStringLiteral("bundle_id"), QString::number(bundleId));
    // Sent even when the name is blank, unlike in ensureBundle, which leaves the parameter out.
    addQueryValue(params, QStringLiteral("course_name"), courseName.trimmed());
    const QUrl url = m_runner.urlFor(QStringLiteral("/api/bundles/upload"), params);
    const QByteArray fileName = QFileInfo(filePath).fileName().toUtf8();
    // Builds a whole request from a token, so a resend after a token refresh carries the new one.
    // It captures copies and no instance, so it stays usable after the service is dropped.
    const Runner::AuthorizedRequest build = [url, filePath, fileName](const QString &token) {
        ApiHttpRequest request{"POST", url, Runner::bearerHeaders(token, false), {}};
        MultipartField part{"bundle", {}, fileName, "application/octet-stream"};
        // Only the path is stored, so building the request loads none of the bundle into memory.
        part.filePath = filePath;
        request.multipart = std::vector<MultipartField>{std::move(part)};
        return request;
    };
    QCoro::Task<ApiHttpResponse> sending = m_runner.sendAuthorized(build);
    const ApiHttpResponse answer = co_await std::move(sending);
    // co_return copies the object while the decoded temporary still lives. Keeping the returned
    // reference in a variable would leave it dangling after the statement.
    co_return _requireObject(_decodeResponse(answer));
}

QCoro::Task<QString> MarketplaceApiService::downloadBundleToFile(qint64 bundleVersionId, QString targetPath) const
{
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("bundle_version_id"), QString::number(bundleVersionId));
    // None of the callbacks captures this instance; _extractError is static, so they work after it
    // is gone. The members must stay in the order the struct declares them.
    BundleDownload download{
        .url = m_runner.urlFor(QStringLiteral("/api/bundles/download"), params),
        .headers = [](const QString &token) { return Runner::bearerHeaders(token, false); },
        .targetPath = targetPath,
        .what = QStringLiteral("bundle_version_id=%1").arg(bundleVersionId),
        .refused =
            [](int status, const QByteArray &body) {
                // Handed back as a value, not thrown from the callback. The server's own text is
                // used when there is one, and the status goes along, so a caller can still tell a
                // 404 from a 403.
                return std::make_exception_ptr(MarketplaceApiException(
                    _extractError(status, body).value_or(QStringLiteral("Request failed.")), status));
            },
        .malformed =
            [](const QString &message, std::optional<int> status) {
                return std::make_exception_ptr(MarketplaceApiException(message, status));
            },
    };
    // Copies: this instance may be gone by the time a cut is tried again.
    QCoro::Task<BundleDownloaded> downloading = runBundleDownload(m_runner, std::move(download));
    // The result is not needed: getting past this line means the file is in place, and a failure
    // leaves as an exception.
    co_await std::move(downloading);
    co_return targetPath;
}

int MarketplaceApiService::removeStaleBundleFiles(const QString &folder)
{
    int removed = 0;
    // An empty folder name would mean the working directory. Subfolders are not searched.
    const QDir dir(folder);
    const QStringList names{QStringLiteral("bundle_*.zip"), QStringLiteral("bundle_*.part")};
    // The names are listed once before anything is removed, so deleting does not disturb the loop.
    // A matching file goes whatever its age, so this must not run while a transfer or a build uses
    // the folder.
    for (const QString &name : dir.entryList(names, QDir::Files | QDir::Hidden)) {
        // A file that cannot be removed is passed over and not counted; a missing folder gives 0.
        if (QFile::remove(dir.filePath(name))) {
            ++removed;
        }
    }
    return removed;
}

QCoro::Task<LatestCourseBundleInfo> MarketplaceApiService::getLatestCourseBundleInfo(qint64 courseId) const
{
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("course_id"), QString::number(courseId));
    QCoro::Task<Json> getting = _get(m_runner, QStringLiteral("/api/bundles/latest-info"), params);
    // A course without a bundle surfaces here as MarketplaceApiException with status 404, which
    // callers have to tell from real failures.
    const Json value = co_await std::move(getting);
    co_return LatestCourseBundleInfo::fromJson(_requireObject(value));
}

QCoro::Task<std::vector<TeacherBundleVersionSummary>>
MarketplaceApiService::listTeacherBundleVersions(qint64 courseId) const
{
    QCoro::Task<Json> getting = _get(m_runner, coursePath(courseId, QStringLiteral("/bundle-versions")));
    const Json value = co_await std::move(getting);
    // Nothing is sorted here: the order is the one the server sent.
    co_return _decodeList(value, &TeacherBundleVersionSummary::fromJson);
}

QCoro::Task<void> MarketplaceApiService::deleteTeacherBundleVersion(qint64 bundleVersionId, qint64 courseId) const
{
    // Version 40 of course 12 gives "/api/teacher/courses/12/bundle-versions/40/delete". The path
    // names the course first but the parameters the version first, and both are qint64, so a
    // swapped call compiles.
    const QString path =
        coursePath(courseId, QStringLiteral("/bundle-versions/") + QString::number(bundleVersionId) + QStringLiteral("/delete"));
    QCoro::Task<Json> posting = _post(m_runner, path, Json::object());
    co_await std::move(posting);
}

} // namespace corvida
