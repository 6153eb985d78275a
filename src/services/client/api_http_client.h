#pragma once

// The one way the application talks HTTP to its own server: the base URL,
// the connection every first-party client sends through, its transport
// failures, and which of them earn one more attempt on a new connection.

#include "common/errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvida {

using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

// The server's base URL: the CORVIDA_SERVER_URL environment value when set,
// else the one fixed at build time, normalised. Throws StateError when the
// URL is unusable (see checkFirstPartyBaseUrl).
QString firstPartyBaseUrl();

// The URL normalised (trimmed, one trailing "/" removed). Plain "http" is
// accepted only for a loopback host (a server on this machine); anything
// else must be "https" with a host, so tokens and passwords never cross the
// network in the clear. Throws StateError naming the URL otherwise.
QString checkFirstPartyBaseUrl(const QString &url);

// One part of a multipart/form-data body.
struct MultipartField {
    QByteArray name;
    QByteArray data;
    std::optional<QByteArray> fileName{}; // set: a file part
    QByteArray contentType{};              // "" leaves the part without one
    // Set: the part's body is read from this file while the request goes
    // out, opened anew for each send (`data` is not used). A file that
    // cannot be opened fails the send with CorvidaError.
    QString filePath{};
};

struct ApiHttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers; // sent in this order
    QByteArray body;     // the JSON text, or empty
    // When set, the body is these parts instead of `body`, and the request's
    // Content-Type is the multipart one with its boundary.
    std::optional<std::vector<MultipartField>> multipart{};
    // Set: send() returns as soon as the status and headers are in, and the
    // body is read from the answer's bodyStream as it arrives.
    bool streamResponse = false;
};

// The body of a streamed answer, handed over chunk by chunk as it arrives.
// Dropping it aborts whatever is left of the transfer.
class ApiHttpBodyStream {
public:
    virtual ~ApiHttpBodyStream() = default;
    // The next chunk (at most kApiHttpStreamChunkBytes); none once the body
    // has ended. A connection lost mid-body throws FirstPartyTransportError.
    virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
    // The rest of the body appended to `body`, the one returned; a stream
    // that can reads it straight into `body`'s room.
    virtual QCoro::Task<QByteArray> readRest(QByteArray body);
};

inline constexpr qint64 kApiHttpStreamChunkBytes = 1024 * 1024;

struct ApiHttpResponse {
    int status = 0;
    HttpHeaders headers; // as received
    QByteArray body; // empty for a streamed answer
    // Streamed answers only: the body, still to be read.
    std::shared_ptr<ApiHttpBodyStream> bodyStream{};

    // The value of a header, name compared case-insensitively.
    std::optional<QByteArray> header(const QByteArray &name) const;
    QString bodyText() const { return QString::fromUtf8(body); }
};

// The whole body of an answer: `body`, or what is left of a streamed one.
QCoro::Task<QByteArray> readWholeBody(ApiHttpResponse answer);

// A request that got no HTTP answer.
class FirstPartyTransportError : public CorvidaError {
public:
    enum class Kind {
        HostLookup, // the text begins "Failed host lookup"
        Refused,
        ResetOrClosed,
        TimedOut,
        Tls,
        Protocol,
        Cancelled, // the connection was closed while the request ran
        Other,
    };

    FirstPartyTransportError(Kind kind, const QString &message) : CorvidaError(message), m_kind(kind) {}

    Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

// A connection to the server. Whoever builds one owns it and closes it when
// it is replaced; requests still running on it then fail as Cancelled.
class ApiHttpClient {
public:
    virtual ~ApiHttpClient() = default;

    // The answer of any status. Failures below HTTP throw
    // FirstPartyTransportError.
    virtual QCoro::Task<ApiHttpResponse> send(ApiHttpRequest request) = 0;
    // Aborts every running request; later sends fail as Cancelled.
    virtual void close() = 0;
};

using ApiHttpClientFactory = std::function<std::shared_ptr<ApiHttpClient>()>;

struct ApiHttpClientOptions {
    // From the start of a request until it has been written to an open
    // connection.
    std::chrono::milliseconds connectionTimeout = std::chrono::seconds(15);
    // After that, how long the request may go without a byte of its body
    // leaving or of its answer arriving; past it the request fails as
    // TimedOut. A long transfer goes on as long as bytes flow.
    std::chrono::milliseconds answerTimeout = std::chrono::seconds(90);
};

// A connection over its own network manager that never uses a proxy.
std::shared_ptr<ApiHttpClient> buildFirstPartyApiHttpClient(ApiHttpClientOptions options = {});

// Whether one more attempt on a new connection is worth it: every transport
// failure of a known kind but a time-out (its deadline has passed), and any
// failure whose text names a lost connection or a failed lookup.
bool isFreshFirstPartyApiClientRetryableError(std::exception_ptr error);

// The server's error text in an error answer of this status: a JSON
// object's non-blank "message" (else, when "message" is absent or null, its
// "error") as it is. Any other body (a proxy's or gateway's own page, a bare
// text) is never shown: the status is worded instead (describeHttpStatus),
// as it is for a blank body of a status a gateway answers (413, 502, 503,
// 504); none for a blank body of another status.
std::optional<QString> extractServerErrorText(int status, const QByteArray &body);

// An error status in words, for an answer that does not carry the server's
// own text, in the app's language.
QString describeHttpStatus(int status);

// What the user is told about a first-party request that got no answer,
// in one wording for every client (sign-in, registration, the marketplace,
// the sync): the host and what to check before retrying, never the socket
// library's own text where the kind of failure has words of its own.
QString describeTransportFailure(std::exception_ptr error, const QUrl &url);

} // namespace corvida
