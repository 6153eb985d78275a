/*
 * Fetches, uploads and deletes artifacts over HTTP and turns the answers into result values or
 * typed exceptions. An operation prepares a URL and a callable that makes the request for a given
 * token; the runner built in the constructor sends it, and the answer's status then decides
 * between decoding and throwing. Operations are const and hand the runner on by value, so none
 * relies on an earlier one having run. Where a 409 stands for a conflict, it must be tested before
 * the general decoding, which turns any status outside 200 to 299 into a plain
 * ArtifactSyncApiException.
 */
#include "services/client/artifact_sync_api_service.h"

#include "common/archive_path.h"
#include "common/json_text.h"
#include "common/zip_archive.h"
#include "services/client/marketplace_json_reader.h"
#include "services/device/secure_storage_service.h"

#include <QSet>

#include <map>

namespace corvida {

namespace {

// Thrown when a successful answer is valid JSON but not an object.
const QString kUnexpectedFormat = QStringLiteral("Unexpected response format.");
// Last resort, used when no error text can be drawn from a failed answer.
const QString kRequestFailed = QStringLiteral("Request failed.");

// Both ends count: 200 and 299 succeed, while 199, 304 and 409 do not.
bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

// An exception_ptr does not reveal its type, so the exception is thrown again and sorted by the
// catch clauses. The pointer must not be null, as rethrowing a null one is undefined. Errors of
// other kinds, such as JsonReadError or ZipError, give false unless they derive from one of the
// two types.
bool isOwnError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ArtifactSyncApiException &) {
        return true;
    } catch (const ArtifactConflictException &) {
        return true;
    } catch (...) {
        return false;
    }
}

MultipartField textField(const char *name, const QString &value)
{
    return {name, value.toUtf8()};
}

// The bytes travel as a named file of opaque binary type; the file name is derived from the id by
// _artifactFilename, so the raw id is never used as a name.
MultipartField filePart(const QByteArray &name, const QString &artifactId, const QByteArray &bytes)
{
    return {name, bytes, ArtifactSyncApiService::_artifactFilename(artifactId).toUtf8(),
            "application/octet-stream"};
}

} // namespace

ArtifactSyncApiService::ArtifactSyncApiService(std::shared_ptr<SecureStorageService> storage, Options options)
    : m_runner(std::move(storage), clientErrors(), std::move(options))
{
}

// Tells the generic runner how to express its failures in this service's exception types. The
// callbacks return exception pointers instead of throwing, and they capture nothing, so they stay
// valid whatever becomes of the service object.
FirstPartyClientErrors ArtifactSyncApiService::clientErrors()
{
    FirstPartyClientErrors errors;
    errors.isOwn = &isOwnError;
    errors.missingToken = [] {
        return std::make_exception_ptr(ArtifactSyncApiException(QStringLiteral("Missing auth token.")));
    };
    errors.transportFailed = [](const FirstPartyTransportFailure &failure) {
        const QString url = failure.url.toString(QUrl::FullyEncoded);
        // The values go into one arg() call because the encoded URL can itself hold place markers:
        // with "artifact_id=a%2Bb" in it, a second chained arg() would replace the "%2" inside the
        // URL. A single call substitutes all of them in one pass. After a retry both errors are
        // reported, the first one first.
        const QString detail =
            failure.retried()
                ? QStringLiteral("Transport request to %1 failed after fresh-client retry. first_error=%2; "
                                 "retry_error=%3")
                      .arg(url, errorText(failure.firstError), errorText(failure.error))
                : QStringLiteral("Transport request to %1 failed: %2").arg(url, errorText(failure.error));
        // Two texts are passed: the description made from the error and URL, and the detail with
        // the full URL and the raw error texts.
        return std::make_exception_ptr(
            ArtifactSyncApiException(describeTransportFailure(failure.error, failure.url), detail));
    };
    errors.refreshFailed = [](const AuthTokenRefreshException &failure) {
        return std::make_exception_ptr(ArtifactSyncApiException(failure.message(), failure.message()));
    };
    errors.serverBusy = [](const ApiHttpResponse &answer) {
        // A missing Retry-After header or a body without error text leaves an empty gap in the
        // detail rather than failing. One arg() call is used here too, since the server's text may
        // contain percent signs.
        const QString detail = QStringLiteral("The server answered %1 with Retry-After %2 until the wait for it was spent: %3")
                                   .arg(QString::number(answer.status),
                                        QString::fromLatin1(answer.header("Retry-After").value_or(QByteArray())),
                                        _extractError(answer.status, answer.body).value_or(QString()));
        return std::make_exception_ptr(ArtifactSyncApiException(firstPartyServerBusyText(), detail));
    };
    return errors;
}

// ---- request helpers ----

QString ArtifactSyncApiService::_requireAccessToken(const Runner &runner)
{
    return runner.requireAccessToken();
}

// Pass false for includeContentType with a multipart body: its Content-Type must name the boundary
// that separates the parts, which is not known here, and "application/json" would make the body
// unreadable to the server.
HttpHeaders ArtifactSyncApiService::_authHeaders(const QString &token, bool includeContentType)
{
    HttpHeaders headers{{"Authorization", "Bearer " + token.toUtf8()},
                        {"X-Device-Id", SecureStorageService::syncRunDeviceHash().toUtf8()}};
    if (includeContentType) {
        headers.emplace_back("Content-Type", "application/json");
    }
    return headers;
}

// The runner is taken by value so that the coroutine frame holds its own copy while it is
// suspended; a reference could outlive the object it points to.
QCoro::Task<bool> ArtifactSyncApiService::_refreshAccessToken(Runner runner)
{
    QCoro::Task<bool> refreshing = runner.refreshAccessToken();
    co_return co_await std::move(refreshing);
}

void ArtifactSyncApiService::_rebuildClient(const Runner &runner)
{
    runner.rebuildClient();
}

// The callable receives the token as an argument and holds everything else by value, so it can be
// called again with another token and still give the same request.
QCoro::Task<ApiHttpResponse> ArtifactSyncApiService::_runRequest(Runner runner, Runner::AuthorizedRequest build)
{
    QCoro::Task<ApiHttpResponse> sending = runner.sendAuthorized(std::move(build));
    co_return co_await std::move(sending);
}

QCoro::Task<Json> ArtifactSyncApiService::_get(Runner runner, QString path, QUrlQuery query)
{
    // The URL has to be made before the runner is moved into _runRequest below.
    const QUrl url = runner.urlFor(path, query);
    Runner::AuthorizedRequest build = [url](const QString &token) {
        return ApiHttpRequest{"GET", url, _authHeaders(token), {}};
    };
    QCoro::Task<ApiHttpResponse> sending = _runRequest(std::move(runner), std::move(build));
    const ApiHttpResponse answer = co_await std::move(sending);
    Json value = _decodeResponse(answer);
    // An empty successful body passes this test, because _decodeJsonBody turns it into an empty
    // object. A list or a bare value is refused.
    if (!value.is_object()) {
        throw ArtifactSyncApiException(kUnexpectedFormat);
    }
    co_return value;
}

// Returns the raw answer without looking at its status, so that the caller can treat a 409 as a
// conflict before it decodes the rest.
QCoro::Task<ApiHttpResponse> ArtifactSyncApiService::_postJson(Runner runner, QString path, Json body)
{
    const QUrl url = runner.urlFor(path);
    // Serialized once, outside the callable, so that each request built from it carries identical
    // bytes.
    const QByteArray text = dumpJsonUtf8(body);
    Runner::AuthorizedRequest build = [url, text](const QString &token) {
        return ApiHttpRequest{"POST", url, _authHeaders(token), text};
    };
    QCoro::Task<ApiHttpResponse> sending = _runRequest(std::move(runner), std::move(build));
    co_return co_await std::move(sending);
}

// A body of nothing but white space counts as an empty object, so an answer without content is not
// an error. Malformed JSON is reported as ArtifactSyncApiException, which keeps JsonReadError from
// leaving this method.
Json ArtifactSyncApiService::_decodeJsonBody(const QByteArray &body)
{
    if (body.trimmed().isEmpty()) {
        return Json::object();
    }
    try {
        return parseJson(body);
    } catch (const JsonReadError &error) {
        throw ArtifactSyncApiException(QStringLiteral("Invalid server response: ") + error.message());
    }
}

// Returns whatever JSON a successful answer holds, object or not; callers that need an object test
// for it themselves. Any other status throws with the best error text found.
Json ArtifactSyncApiService::_decodeResponse(const ApiHttpResponse &answer)
{
    if (isSuccess(answer.status)) {
        return _decodeJsonBody(answer.body);
    }
    throw ArtifactSyncApiException(_extractError(answer.status, answer.body).value_or(kRequestFailed));
}

// Looks for text in "error" first, then in "status", and leaves everything else to
// extractServerErrorText. For example, {"error":"","status":"expired"} gives "expired", because
// blank text is passed over. The result may be empty, so callers supply their own fallback.
std::optional<QString> ArtifactSyncApiService::_extractError(int status, const QByteArray &body)
{
    const QString trimmed = QString::fromUtf8(body).trimmed();
    const std::optional<Json> value = trimmed.isEmpty() ? std::nullopt : tryParseJson(trimmed);
    if (value && value->is_object()) {
        for (const char *key : {"error", "status"}) {
            const auto found = value->find(key);
            if (found == value->end() || !found->is_string()) {
                continue;
            }
            const QString text = fromStd(found->get<std::string>()).trimmed();
            // A "status" of "ok" is no error description and is skipped, while an "error" of "ok"
            // would be returned. The string_view makes this a comparison of characters; two plain
            // char pointers would be compared by address.
            if (!text.isEmpty() && !(key == std::string_view("status") && text == QLatin1String("ok"))) {
                return text;
            }
        }
    }
    return extractServerErrorText(status, body);
}

// Never returns: every path ends in an exception, so code after a call to it runs only for
// statuses other than 409. An empty body is accepted and gives the bare text "Artifact conflict.";
// a conflict_type of "stale" gives "Artifact conflict: stale".
void ArtifactSyncApiService::_throwConflict(const ApiHttpResponse &answer)
{
    const Json value = _decodeJsonBody(answer.body);
    if (!value.is_object()) {
        throw ArtifactSyncApiException(QStringLiteral("Unexpected conflict response format."));
    }
    const QString type = marketplacejson::text(value, "conflict_type").trimmed();
    // These two values are checked for their type only; the exception's text carries just the
    // conflict type.
    marketplacejson::checkType(value, "server_sha256", marketplacejson::JsonKind::String);
    marketplacejson::checkType(value, "expected_base", marketplacejson::JsonKind::String);
    throw ArtifactConflictException(type.isEmpty() ? QStringLiteral("Artifact conflict.")
                                                   : QStringLiteral("Artifact conflict: ") + type);
}

QString ArtifactSyncApiService::_artifactFilename(const QString &artifactId)
{
    return safeFileNamePart(artifactId) + QStringLiteral(".zip");
}

// Works in two passes, since the manifest may stand anywhere in the archive: first all entries are
// gathered by name, then the manifest's items are matched to them. The result follows the
// manifest's order, and entries that no item names are dropped.
std::vector<DownloadedArtifact> ArtifactSyncApiService::_decodeBatchDownload(const QByteArray &body)
{
    ZipReader zip = ZipReader::openBytes(body);
    std::map<QString, QByteArray> entries;
    std::optional<Json> manifest;
    for (const ZipEntryInfo &entry : zip.entries()) {
        if (entry.isDirectory()) {
            continue;
        }
        // Trimmed here just as entry_name is below, so that both sides of the lookup agree.
        const QString name = entry.name.trimmed();
        const bool isManifest = name == QLatin1String("manifest.json");
        QByteArray bytes;
        try {
            // The artifacts stay pieces of the answer's buffer: a batch of
            // thousands is not copied a second time.
            bytes = isManifest ? zip.read(entry) : zip.readShared(entry);
        } catch (const ZipError &) {
            throw ArtifactSyncApiException(QStringLiteral("Artifact batch entry is unreadable."));
        }
        if (isManifest) {
            Json decoded = parseJson(bytes);
            if (!decoded.is_object()) {
                throw ArtifactSyncApiException(QStringLiteral("Artifact batch manifest is invalid."));
            }
            manifest = std::move(decoded);
        } else {
            // If two entries have the same trimmed name, the later one replaces the earlier.
            entries[name] = std::move(bytes);
        }
    }
    if (!manifest) {
        throw ArtifactSyncApiException(QStringLiteral("Artifact batch manifest is missing."));
    }
    std::vector<DownloadedArtifact> artifacts;
    const auto items = manifest->find("items");
    // A missing or null list means a batch without artifacts, whereas a value of another type is
    // an error.
    if (items == manifest->end() || items->is_null()) {
        return artifacts;
    }
    if (!items->is_array()) {
        throw JsonReadError(QStringLiteral("\"items\" is not a list."));
    }
    for (const Json &item : *items) {
        // Elements that are not objects are skipped, but an object without an id or entry name
        // fails the whole batch.
        if (!item.is_object()) {
            continue;
        }
        const QString id = marketplacejson::text(item, "artifact_id").trimmed();
        marketplacejson::checkType(item, "artifact_class", marketplacejson::JsonKind::String);
        marketplacejson::checkType(item, "last_modified", marketplacejson::JsonKind::String);
        const QString entryName = marketplacejson::text(item, "entry_name").trimmed();
        if (id.isEmpty() || entryName.isEmpty()) {
            throw ArtifactSyncApiException(QStringLiteral("Artifact batch manifest item is invalid."));
        }
        const auto found = entries.find(entryName);
        if (found == entries.end()) {
            throw ArtifactSyncApiException(QStringLiteral("Artifact batch entry missing for %1.").arg(id));
        }
        // The bytes are copied from the map, not moved, so two items may name the same entry and
        // both receive its content. The sha256 is the one the manifest states; nothing is hashed
        // here.
        artifacts.push_back({id, marketplacejson::text(item, "sha256").trimmed(), found->second});
    }
    return artifacts;
}

// ---- operations ----

QCoro::Task<QString> ArtifactSyncApiService::getState2(QString artifactClass) const
{
    QUrlQuery query;
    // A blank class leaves the parameter out of the query altogether instead of sending it empty.
    if (!artifactClass.trimmed().isEmpty()) {
        query.addQueryItem(QStringLiteral("artifact_class"), artifactClass.trimmed());
    }
    QCoro::Task<Json> getting = _get(m_runner, QStringLiteral("/api/artifacts/sync/state2"), query);
    const Json value = co_await std::move(getting);
    co_return marketplacejson::text(value, "state2").trimmed();
}

// Only the filters that are set reach the query: a blank class and ids of zero or below are left
// out. A filter with courseId 7 and nothing else sends just course_id=7.
QCoro::Task<ArtifactState1Result> ArtifactSyncApiService::getState1(ArtifactState1Filter filter) const
{
    QUrlQuery query;
    if (!filter.artifactClass.trimmed().isEmpty()) {
        query.addQueryItem(QStringLiteral("artifact_class"), filter.artifactClass.trimmed());
    }
    if (filter.studentUserId > 0) {
        query.addQueryItem(QStringLiteral("student_user_id"), QString::number(filter.studentUserId));
    }
    if (filter.courseId > 0) {
        query.addQueryItem(QStringLiteral("course_id"), QString::number(filter.courseId));
    }
    QCoro::Task<Json> getting = _get(m_runner, QStringLiteral("/api/artifacts/sync/state1"), query);
    const Json value = co_await std::move(getting);
    // The field's type is checked although its value is not part of the result; getState2 is the
    // call that returns it.
    marketplacejson::checkType(value, "state2", marketplacejson::JsonKind::String);
    ArtifactState1Result result;
    const auto items = value.find("items");
    if (items != value.end() && !items->is_null()) {
        if (!items->is_array()) {
            throw JsonReadError(QStringLiteral("\"items\" is not a list."));
        }
        result.items = marketplacejson::objectElements(*items, &ArtifactState1Item::fromJson);
    }
    co_return result;
}

namespace {

// Encoded by hand: QUrlQuery would pass "+" and "%XX" through, and the
// server would read them as a space and a decoded byte.
QUrlQuery artifactQuery(const QString &artifactId)
{
    // An id of "a+b" becomes "artifact_id=a%2Bb". Percent-encoding leaves nothing but ASCII, so
    // the Latin-1 conversion loses nothing even for ids with other letters.
    return QUrlQuery(QStringLiteral("artifact_id=") + QString::fromLatin1(QUrl::toPercentEncoding(artifactId)));
}

} // namespace

// Holds the whole artifact in memory; downloadArtifactToFile is the variant that writes to a path.
// The id and checksum in the result come from the answer's headers, not from the argument, and are
// empty when the server leaves the header out.
QCoro::Task<DownloadedArtifact> ArtifactSyncApiService::downloadArtifact(QString artifactId) const
{
    const QUrl url = m_runner.urlFor(QStringLiteral("/api/artifacts/download"), artifactQuery(artifactId));
    Runner::AuthorizedRequest build = [url](const QString &token) {
        return ApiHttpRequest{"GET", url, _authHeaders(token), {}};
    };
    QCoro::Task<ApiHttpResponse> sending = _runRequest(m_runner, std::move(build));
    const ApiHttpResponse answer = co_await std::move(sending);
    // _decodeResponse does not fit here: a successful body is the artifact itself, not JSON, and a
    // 404 needs a type of its own so that callers can tell an absent artifact from a failed
    // request.
    if (!isSuccess(answer.status)) {
        const QString message = _extractError(answer.status, answer.body).value_or(QStringLiteral("Artifact download failed."));
        if (answer.status == 404) {
            throw ArtifactNotFoundException(message);
        }
        throw ArtifactSyncApiException(message);
    }
    const auto header = [&answer](const QByteArray &name) {
        return QString::fromUtf8(answer.header(name).value_or(QByteArray())).trimmed();
    };
    header("x-artifact-class");
    header("x-artifact-last-modified");
    co_return DownloadedArtifact{header("x-artifact-id"), header("x-artifact-sha256"), answer.body};
}

QCoro::Task<DownloadedArtifactFile> ArtifactSyncApiService::downloadArtifactToFile(QString artifactId,
                                                                                   QString targetPath,
                                                                                   BundleDownloadCallback onProgress) const
{
    // targetPath is copied into the download, not moved, because the result below needs it again.
    // The callbacks capture nothing, so they do not depend on this object while the download runs.
    BundleDownload download{
        .url = m_runner.urlFor(QStringLiteral("/api/artifacts/download"), artifactQuery(artifactId)),
        .headers = [](const QString &token) { return _authHeaders(token); },
        .targetPath = targetPath,
        .what = QStringLiteral("artifact_id=%1").arg(artifactId),
        .onProgress = std::move(onProgress),
        .refused =
            [](int status, const QByteArray &body) {
                // Sorts refusals the same way as downloadArtifact, so both ways of downloading
                // report a 404 with the same exception type.
                const QString message = _extractError(status, body).value_or(QStringLiteral("Artifact download failed."));
                return status == 404 ? std::make_exception_ptr(ArtifactNotFoundException(message))
                                     : std::make_exception_ptr(ArtifactSyncApiException(message));
            },
        .malformed = [](const QString &message,
                        std::optional<int>) { return std::make_exception_ptr(ArtifactSyncApiException(message)); },
    };
    QCoro::Task<BundleDownloaded> downloading = runBundleDownload(m_runner, std::move(download));
    const BundleDownloaded done = co_await std::move(downloading);
    const auto header = [&done](const QByteArray &name) {
        return QString::fromUtf8(done.head.header(name).value_or(QByteArray())).trimmed();
    };
    // Returns the checksum from the server's header next to the one delivered by the download,
    // without comparing the two.
    co_return DownloadedArtifactFile{header("x-artifact-id"), header("x-artifact-sha256"), targetPath, done.sha256};
}

QCoro::Task<std::vector<DownloadedArtifact>> ArtifactSyncApiService::downloadArtifactBatch(QStringList artifactIds) const
{
    Json ids = Json::array();
    // A set, as a batch may name thousands of ids.
    QSet<QString> seen;
    seen.reserve(artifactIds.size());
    // Ids are trimmed, blanks dropped and repeats removed, with the first occurrence keeping its
    // place: " a", "b", "a", "" is sent as "a", "b". The set only answers whether an id was seen;
    // the order lives in the JSON list.
    for (const QString &id : artifactIds) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty() && !seen.contains(trimmed)) {
            seen.insert(trimmed);
            ids.push_back(toStd(trimmed));
        }
    }
    // With no usable id there is nothing to ask for, so the result is empty and no request is
    // sent.
    if (seen.isEmpty()) {
        co_return std::vector<DownloadedArtifact>{};
    }
    const QUrl url = m_runner.urlFor(QStringLiteral("/api/artifacts/download-batch"));
    const QByteArray text = dumpJsonUtf8(Json{{"artifact_ids", std::move(ids)}});
    Runner::AuthorizedRequest build = [url, text](const QString &token) {
        ApiHttpRequest request{"POST", url, _authHeaders(token), text};
        // A batch of thousands of artifacts is read on a connection of its
        // own into one buffer of the answer's length, not piece by piece
        // through the network manager's thread.
        request.streamResponse = true;
        return request;
    };
    QCoro::Task<ApiHttpResponse> sending = _runRequest(m_runner, std::move(build));
    const ApiHttpResponse answer = co_await std::move(sending);
    // The answer is streamed, so its content has to be read here before use. This comes ahead of
    // the status check because a refusal's error text is in that same body.
    QCoro::Task<QByteArray> reading = readWholeBody(answer);
    const QByteArray body = co_await std::move(reading);
    if (!isSuccess(answer.status)) {
        throw ArtifactSyncApiException(
            _extractError(answer.status, body).value_or(QStringLiteral("Artifact batch download failed.")));
    }
    co_return _decodeBatchDownload(body);
}

QCoro::Task<UploadArtifactResult> ArtifactSyncApiService::uploadArtifact(QString artifactId, QString sha256,
                                                                         QByteArray bytes, QString baseSha256,
                                                                         bool overwriteServer) const
{
    // The fields say which server version the upload builds on (base_sha256) and whether it may
    // replace what is there; a 409 in reply is raised as ArtifactConflictException.
    const QUrl url = m_runner.urlFor(QStringLiteral("/api/artifacts/upload"));
    std::vector<MultipartField> parts{
        textField("artifact_id", artifactId.trimmed()),
        textField("sha256", sha256.trimmed()),
        textField("base_sha256", baseSha256.trimmed()),
        textField("overwrite_server", overwriteServer ? QStringLiteral("true") : QStringLiteral("false")),
        filePart("artifact", artifactId, bytes),
    };
    // The multipart parts are copied into each request rather than moved, so the callable can
    // build the request more than once.
    Runner::AuthorizedRequest build = [url, parts](const QString &token) {
        return ApiHttpRequest{"POST", url, _authHeaders(token, false), {}, parts};
    };
    QCoro::Task<ApiHttpResponse> sending = _runRequest(m_runner, std::move(build));
    const ApiHttpResponse answer = co_await std::move(sending);
    // Must come before _decodeResponse, which would report the conflict as an ordinary failure.
    if (answer.status == 409) {
        _throwConflict(answer);
    }
    const Json value = _decodeResponse(answer);
    if (!value.is_object()) {
        throw ArtifactSyncApiException(kUnexpectedFormat);
    }
    co_return UploadArtifactResult::fromJson(value);
}

QCoro::Task<void> ArtifactSyncApiService::uploadArtifactBatch(std::vector<PendingArtifactUpload> uploads) const
{
    // Holds only file parts until the manifest is added at the very end; the numbering and the
    // comma logic in the loop rely on that.
    std::vector<MultipartField> parts;
    // The manifest's text is written as it goes: a JSON tree of a batch's
    // items cost more than the rest of building the request.
    QByteArray manifest = R"({"items":[)";
    for (const PendingArtifactUpload &upload : uploads) {
        if (upload.artifactId.trimmed().isEmpty()) {
            continue;
        }
        // The number is the count of parts so far, so it must be taken before push_back. Skipped
        // uploads use up no number: ids "a", "" and "b" yield artifact_0 and artifact_1.
        const QByteArray field = "artifact_" + QByteArray::number(qsizetype(parts.size()));
        // Also has to precede push_back: an empty list marks the first item, which takes no
        // leading comma.
        manifest += parts.empty() ? R"({"artifact_id":)" : R"(,{"artifact_id":)";
        parts.push_back(filePart(field, upload.artifactId, upload.bytes));
        json_text::appendString(manifest, upload.artifactId.trimmed());
        manifest += R"(,"sha256":)";
        json_text::appendString(manifest, upload.sha256.trimmed());
        manifest += R"(,"base_sha256":)";
        json_text::appendString(manifest, upload.baseSha256.trimmed());
        // The literal ends with the opening quote of file_field's value, and the next append
        // closes it. The field name needs no escaping, as it is made of fixed letters, an
        // underscore and digits. An item thus ends in "file_field":"artifact_0"}.
        manifest += upload.overwriteServer ? R"(,"overwrite_server":true,"file_field":")"
                                           : R"(,"overwrite_server":false,"file_field":")";
        manifest += field + R"("})";
    }
    // When every upload was skipped, the call succeeds without sending anything.
    if (parts.empty()) {
        co_return;
    }
    manifest += "]}";
    // Each file_field in this text names the multipart field of its file, which is how the server
    // can pair items with parts.
    parts.push_back({"manifest", std::move(manifest)});
    const QUrl url = m_runner.urlFor(QStringLiteral("/api/artifacts/upload-batch"));
    Runner::AuthorizedRequest build = [url, parts](const QString &token) {
        return ApiHttpRequest{"POST", url, _authHeaders(token, false), {}, parts};
    };
    QCoro::Task<ApiHttpResponse> sending = _runRequest(m_runner, std::move(build));
    const ApiHttpResponse answer = co_await std::move(sending);
    // What the answer lists is not used: it need only be JSON.
    if (!isSuccess(answer.status) || !Json::accept(answer.body.constBegin(), answer.body.constEnd())) {
        // Called only for the exception it throws. An empty successful body also lands here, since
        // it is not valid JSON, but is decoded as an empty object and so passes. A 409 is not
        // singled out in a batch and surfaces as ArtifactSyncApiException.
        _decodeResponse(answer);
    }
}

QCoro::Task<void> ArtifactSyncApiService::deleteArtifact(QString artifactId, QString baseSha256) const
{
    // overwrite_server is fixed to true for deletions, yet the base checksum is still sent and a
    // 409 is still handled as a conflict.
    Json body{{"artifact_id", toStd(artifactId.trimmed())},
              {"base_sha256", toStd(baseSha256.trimmed())},
              {"overwrite_server", true}};
    QCoro::Task<ApiHttpResponse> sending = _postJson(m_runner, QStringLiteral("/api/artifacts/delete"), std::move(body));
    const ApiHttpResponse answer = co_await std::move(sending);
    if (answer.status == 409) {
        _throwConflict(answer);
    }
    // The decoded value is dropped; the call is there to throw on a failed status or malformed
    // JSON. An empty successful body is accepted.
    _decodeResponse(answer);
}

} // namespace corvida
