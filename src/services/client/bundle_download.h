#pragma once

// A large download of our server's (a marketplace bundle version, a course
// bundle artifact) streamed into "<target>.part" and renamed over the target
// only when it is whole: not empty, as long as a "Content-Length" said, and
// of the SHA-256 its "ETag" names, when it names one. A connection closed
// under the body is sent again, up to kBundleDownloadSends sends in all,
// after the runner's pause for a server it could not reach; a server that
// tagged the bytes is asked only for the rest of them under that tag
// ("Range" from the next byte, "If-Range"), and any other answer starts the
// file again. A failure leaves neither file; a program killed meanwhile
// leaves only the partial one (see MarketplaceApiService::removeStaleBundleFiles).

#include "common/errors.h"
#include "services/client/api_http_client.h"
#include "services/client/first_party_request_runner.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <optional>

namespace corvida {

// How often a download whose connection is closed under it is sent in all.
inline constexpr int kBundleDownloadSends = 5;

// How far a download has come, as it reports itself.
struct BundleDownloadStatus {
    // The bytes kept so far: after a cut, those the next send goes on from.
    qint64 received = 0;
    // The whole body's length, when an answer declared it.
    std::optional<qint64> total;
    // The send under way (or, after a cut, the next one), from 1.
    int send = 1;
    int sends = kBundleDownloadSends;
    // From the second send on: whether it goes on from the bytes kept or
    // starts again from the first byte.
    bool resuming = false;

    bool retrying() const { return send > 1; }
    bool operator==(const BundleDownloadStatus &) const = default;
};

// Told when an answer starts, as bytes arrive, and after a cut.
using BundleDownloadCallback = std::function<void(const BundleDownloadStatus &)>;

// Every send of a download lost its connection under the body.
class DownloadCutOffError : public CorvidaError {
public:
    // `lastFailure`: the last cut's own text, for logs.
    DownloadCutOffError(int sends, QString lastFailure);

    int sends() const noexcept { return m_sends; }
    const QString &lastFailure() const noexcept { return m_lastFailure; }

private:
    int m_sends;
    QString m_lastFailure;
};

struct BundleDownload {
    QUrl url;
    // The request's headers for one send with the access token of that moment.
    std::function<HttpHeaders(const QString &accessToken)> headers;
    QString targetPath;
    // Names the download in the failures' texts ("bundle_version_id=3").
    QString what;
    BundleDownloadCallback onProgress{};
    // The client's exception for an answer outside 2xx (its body read whole).
    std::function<std::exception_ptr(int status, const QByteArray &body)> refused;
    // The client's exception for a body that is not whole or not the bytes
    // it was tagged as; the status of the answer at fault, none for the body.
    std::function<std::exception_ptr(const QString &message, std::optional<int> status)> malformed;
};

// "<target>.part": where a download's bytes lie until they are whole.
QString bundleDownloadPartPath(const QString &targetPath);

// What a finished download gives back: the head of the answer whose body
// completed the file (status and headers, no body), and the SHA-256 of the
// file's bytes, taken as they arrived.
struct BundleDownloaded {
    ApiHttpResponse head;
    QString sha256;
};

// Runs the download through the runner's authorized sends (each one's
// failures before the answer are the runner's). The last of
// kBundleDownloadSends cuts is DownloadCutOffError; a silence past its
// deadline or a client closed on purpose passes on unchanged.
QCoro::Task<BundleDownloaded> runBundleDownload(FirstPartyRequestRunner runner, BundleDownload download);

} // namespace corvida
