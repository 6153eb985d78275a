#pragma once

// One access-token refresh in flight per server for the whole process: every
// token-bearing client that meets a 401 goes through refresh(), and calls
// that meet one while a refresh runs wait for its outcome.

#include "common/errors.h"
#include "services/client/auth_api_service.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace corvida {

class ApiHttpClient;
class SecureStorageService;

// A refresh that failed for another reason than a missing or refused
// refresh token.
class AuthTokenRefreshException : public CorvidaError {
public:
    explicit AuthTokenRefreshException(const QString &message, std::optional<int> statusCode = std::nullopt)
        : CorvidaError(message), m_statusCode(statusCode) {}

    // Set only for an unexpected HTTP status.
    std::optional<int> statusCode() const noexcept { return m_statusCode; }

private:
    std::optional<int> m_statusCode;
};

class AuthTokenRefreshCoordinator {
public:
    AuthTokenRefreshCoordinator() = delete;

    // True when new tokens were stored; false when there is no refresh token
    // or the server refused it (both tokens are then deleted, unless another
    // sign-in or refresh stored new ones meanwhile). Throws
    // AuthTokenRefreshException for a failure of the network or the server
    // (no answer, an unexpected status, a malformed answer), to every waiter
    // alike; a refresh whose own request failed in transport is reported, not
    // retried, and a busy server is waited out within `wait` (the starter's).
    // Any other failure (a fault of ours, the secret store) reaches every
    // waiter as it was thrown.
    static QCoro::Task<bool> refresh(QString baseUrl, std::shared_ptr<ApiHttpClient> client,
                                     std::shared_ptr<SecureStorageService> storage, BusyServerWait wait = {});
};

} // namespace corvida
