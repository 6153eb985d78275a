#pragma once

// The client of the server's artifact endpoints ("/api/artifacts/"): the
// state digest and list, single and batch download, single and batch upload
// (each based on the server hash it read, so a conflicting write is refused)
// and delete. Ids, classes, hashes, digests and zip bytes are opaque here.
//
// Every call sends the access token and "X-Device-Id", and follows the
// shared request rules (one resend on a fresh connection after a transport
// failure, one token refresh and resend on a 401, a busy server's refusal
// sent again after its Retry-After until the wait is spent, then failing
// with the "server is busy" text). Failures are
// ArtifactSyncApiException (a message for the user, a detail for the sync
// log), except a 409 to an upload or a delete, which is
// ArtifactConflictException; a member of the wrong JSON type in an answer
// throws JsonReadError. Operations use the instance only until their first
// suspension.

#include "common/errors.h"
#include "common/json.h"
#include "services/client/api_http_client.h"
#include "services/client/artifact_sync_records.h"
#include "services/client/bundle_download.h"
#include "services/client/first_party_request_runner.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class SecureStorageService;

// Shown as text, it reads as its message; the sync log records the detail.
class ArtifactSyncApiException : public CorvidaError {
public:
    // The detail, trimmed, is the message (trimmed) unless given.
    explicit ArtifactSyncApiException(const QString &message, const QString &detail = QString())
        : CorvidaError(message), m_detail(detail.trimmed().isEmpty() ? message.trimmed() : detail.trimmed())
    {
    }

    const QString &detail() const noexcept { return m_detail; }

private:
    QString m_detail;
};

// The server answered a download with 404: it lists no such artifact, or it
// has lost the artifact's stored file.
class ArtifactNotFoundException : public ArtifactSyncApiException {
public:
    using ArtifactSyncApiException::ArtifactSyncApiException;
};

// The server refused an upload or a delete with 409: the artifact changed
// there since the hash the write was based on.
class ArtifactConflictException : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

// An artifact downloaded into a file: the answer's id and hash headers and
// the file.
struct DownloadedArtifactFile {
    QString artifactId;
    QString sha256; // as the server's header names it
    QString path;
    QString fileSha256; // of the file's bytes, taken as they arrived
};

class ArtifactSyncApiService {
public:
    // Base URL, connection factory and retry pause; tests inject them.
    using Options = FirstPartyRequestRunnerOptions;

    explicit ArtifactSyncApiService(std::shared_ptr<SecureStorageService> storage, Options options = {});

    // The digest of the artifacts the server holds for this account, of one
    // class or ("") of all; "" when the answer has none.
    QCoro::Task<QString> getState2(QString artifactClass = QString()) const;
    QCoro::Task<ArtifactState1Result> getState1(ArtifactState1Filter filter = {}) const;
    // The id and hash are the answer's headers, not the requested id. A 404
    // is ArtifactNotFoundException.
    QCoro::Task<DownloadedArtifact> downloadArtifact(QString artifactId) const;
    // The artifact's bytes streamed into `targetPath`, sent again after a cut
    // and resumed under the server's hash tag, as bundle_download.h tells;
    // `onProgress` hears how far it is. A 404 is ArtifactNotFoundException,
    // another error answer or a body not whole ArtifactSyncApiException, the
    // last of its cuts DownloadCutOffError; none leaves a file.
    QCoro::Task<DownloadedArtifactFile> downloadArtifactToFile(QString artifactId, QString targetPath,
                                                               BundleDownloadCallback onProgress = {}) const;
    // In the order of the answer's manifest; ids the server left out are absent.
    QCoro::Task<std::vector<DownloadedArtifact>> downloadArtifactBatch(QStringList artifactIds) const;
    QCoro::Task<UploadArtifactResult> uploadArtifact(QString artifactId, QString sha256, QByteArray bytes,
                                                     QString baseSha256, bool overwriteServer) const;
    QCoro::Task<void> uploadArtifactBatch(std::vector<PendingArtifactUpload> uploads) const;
    QCoro::Task<void> deleteArtifact(QString artifactId, QString baseSha256) const;

    // The file name an uploaded artifact's part carries: the id with each run
    // of characters other than ASCII letters, digits, ".", "_" and "-" made
    // one "_", and ".zip".
    static QString _artifactFilename(const QString &artifactId);
    // The server's error text: a JSON object's non-blank "error", else its
    // "status" unless "ok" (trimmed); otherwise as extractServerErrorText
    // (its "message", or the status in words for a body not the server's).
    static std::optional<QString> _extractError(int status, const QByteArray &body);
    // {} for a blank body; "Invalid server response: <error>" for one that is
    // not JSON.
    static Json _decodeJsonBody(const QByteArray &body);
    // The batch download's zip read in memory, in manifest order.
    static std::vector<DownloadedArtifact> _decodeBatchDownload(const QByteArray &body);

private:
    using Runner = FirstPartyRequestRunner;

    static QString _requireAccessToken(const Runner &runner);
    // "Authorization", "X-Device-Id", then "Content-Type": "application/json"
    // when asked (multipart requests set their own).
    static HttpHeaders _authHeaders(const QString &token, bool includeContentType = true);
    static QCoro::Task<bool> _refreshAccessToken(Runner runner);
    static void _rebuildClient(const Runner &runner);
    // The request steps: token, guarded send, and on a 401 one refresh and resend.
    static QCoro::Task<ApiHttpResponse> _runRequest(Runner runner, Runner::AuthorizedRequest build);
    static QCoro::Task<Json> _get(Runner runner, QString path, QUrlQuery query);
    static QCoro::Task<ApiHttpResponse> _postJson(Runner runner, QString path, Json body);
    // 2xx: the decoded body; otherwise the server's error text or "Request failed.".
    static Json _decodeResponse(const ApiHttpResponse &answer);
    // A 409 to an upload or a delete.
    [[noreturn]] static void _throwConflict(const ApiHttpResponse &answer);

    static FirstPartyClientErrors clientErrors();

    Runner m_runner;
};

} // namespace corvida
