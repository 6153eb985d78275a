#pragma once

#include "common/errors.h"

#include <algorithm>

namespace corvida::server {

// The statuses the server answers with, one meaning each:
namespace status {
inline constexpr int Ok = 200;
inline constexpr int BadRequest = 400;      // malformed or invalid input
inline constexpr int Unauthorized = 401;    // missing, unknown or expired token; failed sign-in
inline constexpr int Forbidden = 403;       // the account's role may not do this
inline constexpr int NotFound = 404;        // an unknown path, or an id that is missing or not the caller's
inline constexpr int MethodNotAllowed = 405;
inline constexpr int RequestTimeout = 408;  // the request arrived too slowly
inline constexpr int Conflict = 409;        // the request conflicts with the stored state
inline constexpr int LengthRequired = 411;  // a body without a Content-Length or chunks
inline constexpr int PayloadTooLarge = 413; // the body is over the limit
inline constexpr int TooManyRequests = 429; // too many attempts or connections; try again later
inline constexpr int HeadersTooLarge = 431; // the request headers are over the limit
inline constexpr int InternalError = 500;
inline constexpr int NotImplemented = 501;  // a transfer coding or method the server does not speak
inline constexpr int ServiceUnavailable = 503; // too busy for now; try again shortly
} // namespace status

// A refusal that a handler throws; the router answers it as
// {"message": message} with the status. The message is shown to users.
class HttpError : public CorvidaError {
public:
    HttpError(int status, const QString &message) : CorvidaError(message), m_status(status) {}

    // A 429: the caller may try again after this many seconds (Retry-After).
    static HttpError tooManyRequests(const QString &message, qint64 retryAfterSeconds)
    {
        return retryLater(status::TooManyRequests, message, retryAfterSeconds);
    }
    // A 503, with the same Retry-After.
    static HttpError serviceUnavailable(const QString &message, qint64 retryAfterSeconds)
    {
        return retryLater(status::ServiceUnavailable, message, retryAfterSeconds);
    }

    int status() const noexcept { return m_status; }
    qint64 retryAfterSeconds() const noexcept { return m_retryAfterSeconds; } // 0: none

private:
    static HttpError retryLater(int status, const QString &message, qint64 retryAfterSeconds)
    {
        HttpError error(status, message);
        error.m_retryAfterSeconds = std::max<qint64>(1, retryAfterSeconds);
        return error;
    }

    int m_status;
    qint64 m_retryAfterSeconds = 0;
};

} // namespace corvida::server
