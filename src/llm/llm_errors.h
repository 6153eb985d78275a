#pragma once

#include "common/errors.h"

namespace corvida {

// A provider answered with a status outside 200..299: "HTTP <status>: <body>".
class LlmHttpError : public CorvidaError {
public:
    LlmHttpError(int status, const QString &body)
        : CorvidaError(QStringLiteral("HTTP %1: %2").arg(status).arg(body)), m_status(status), m_body(body) {}

    int status() const noexcept { return m_status; }
    const QString &body() const noexcept { return m_body; }

private:
    int m_status;
    QString m_body;
};

// The exchange failed below HTTP: connection refused or reset, TLS, protocol
// error, a time-out, or the HTTP client itself. Worth one more attempt.
class LlmTransportError : public CorvidaError {
public:
    explicit LlmTransportError(const QString &message, bool timedOut = false)
        : CorvidaError(message), m_timedOut(timedOut) {}

    bool timedOut() const noexcept { return m_timedOut; }

private:
    bool m_timedOut;
};

// A response body that is not valid UTF-8.
class LlmDecodeError : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

} // namespace corvida
