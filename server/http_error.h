#pragma once

#include "common/errors.h"

namespace corvida::server {

// The statuses the server answers with, one meaning each:
namespace status {
inline constexpr int Ok = 200;
inline constexpr int BadRequest = 400;      // malformed or invalid input
inline constexpr int Unauthorized = 401;    // missing, unknown or expired token; failed sign-in
inline constexpr int Forbidden = 403;       // the account's role may not do this
inline constexpr int NotFound = 404;        // an unknown path, or an id that is missing or not the caller's
inline constexpr int MethodNotAllowed = 405;
inline constexpr int Conflict = 409;        // the request conflicts with the stored state
inline constexpr int PayloadTooLarge = 413; // the body is over the limit
inline constexpr int TooManyRequests = 429; // too many failed attempts; try again later
inline constexpr int InternalError = 500;
} // namespace status

// A refusal that a handler throws; the router answers it as
// {"message": message} with the status. The message is shown to users.
class HttpError : public CorvidaError {
public:
    HttpError(int status, const QString &message) : CorvidaError(message), m_status(status) {}

    int status() const noexcept { return m_status; }

private:
    int m_status;
};

} // namespace corvida::server
