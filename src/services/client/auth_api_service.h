#pragma once

// The calls made without a token: sign-in, registration and password
// recovery. No token is kept and nothing is refreshed; a busy server's
// refusal is waited out (BusyServerWait), nothing else is sent again.

#include "common/errors.h"
#include "common/json.h"
#include "services/client/api_http_client.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvida {

struct DeviceIdentitySnapshot;

// The pause before a 503 without Retry-After is sent again. Such a refusal
// is a gateway's or a proxy's in front of the server, which turned the
// request away without passing it on (nginx's limit_conn answers so, at
// once) and names no pause; the server's own 503s all carry one.
inline constexpr std::chrono::milliseconds kGatewayBusyPause{std::chrono::seconds(2)};

// Waiting out a busy server for the calls that carry no token (sign-in,
// registration, recovery) and for the token refresh, the way the request
// runner waits for the token-bearing ones: a 429 or 503 with Retry-After, or
// a 503 without one, is sent again after its pause plus jitter while the
// pauses fit in the bound. A refusal whose pause does not fit (a sign-in
// lock-out asks for many minutes) is handed back at once, for the caller to
// say how long it lasts.
struct BusyServerWait {
    // How long one call may wait in all (the sum of its pauses).
    std::chrono::milliseconds bound{std::chrono::minutes(2)};
    // Waits out a pause; none: a timer. Tests pass one that records it.
    std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep{};
    // Told before each pause, with its length.
    std::function<void(std::chrono::milliseconds)> onWaiting{};
    // The pause after a 503 without Retry-After.
    std::chrono::milliseconds gatewayBusyPause{kGatewayBusyPause};
};

// Sends the request until its answer is not a busy refusal whose pause fits
// in what is left of the bound; returns that last answer. A failure below
// HTTP passes on as it was thrown. Touches nothing but its arguments after
// its first pause, so whoever called it may be gone by then.
QCoro::Task<ApiHttpResponse> sendWaitingOutBusyServer(std::shared_ptr<ApiHttpClient> client, ApiHttpRequest request,
                                                      BusyServerWait wait);

// A wait in words, rounded up to whole seconds under a minute, whole
// minutes under two hours, else whole hours: "15 minutes".
QString waitInWords(std::chrono::milliseconds wait);

// What the user is told of a 429 or 503 with Retry-After that was not
// waited out: how long to wait, in words ("Too many attempts. Try again in
// 15 minutes."); none for another answer.
std::optional<QString> busyRefusalText(const ApiHttpResponse &answer);

// A failed sign-in call; the message is shown as it is.
class AuthApiException : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

struct AuthResponse {
    QString accessToken;
    QString refreshToken;
    qint64 userId = 0; // 0: the server gave none
    QString role;

    // Missing or null: "", "", 0 and "student". A value of another JSON type
    // fails with JsonReadError, also for the checked keys that are not kept
    // ("token_type", "expires_in", "teacher_id").
    static AuthResponse fromJson(const Json &object);
};

struct RecoveryRequestResponse {
    QString status;
    static RecoveryRequestResponse fromJson(const Json &object);
};

struct StatusResponse {
    QString status;
    static StatusResponse fromJson(const Json &object);
};

struct TeacherRegistration {
    QString username{};
    QString email{};
    QString password{};
    QString displayName{};
    QString bio{};
    QString avatarUrl{};
    QString contact{};
    bool contactPublished = false;
    std::vector<qint64> subjectLabelIds{};
};

class AuthApiService {
public:
    // The base URL is normalised; the service owns the connection.
    AuthApiService(const QString &baseUrl, std::shared_ptr<ApiHttpClient> client, BusyServerWait wait = {});

    const QString &baseUrl() const { return m_baseUrl; }

    // Texts are sent trimmed, passwords exactly as given. Every failure is
    // an AuthApiException, except a 2xx body that is not JSON (JsonReadError)
    // and an answer of the wrong shape (JsonReadError). A refusal that was
    // not waited out says how long to wait (a sign-in lock-out).
    QCoro::Task<AuthResponse> login(QString username, QString password, DeviceIdentitySnapshot device);
    QCoro::Task<AuthResponse> registerStudent(QString username, QString email, QString password,
                                              DeviceIdentitySnapshot device);
    QCoro::Task<AuthResponse> registerTeacher(TeacherRegistration registration, DeviceIdentitySnapshot device);
    QCoro::Task<RecoveryRequestResponse> requestRecovery(QString email);
    QCoro::Task<StatusResponse> resetPassword(QString email, QString recoveryToken, QString newPassword);

    // The device's keys appended to every sign-in and registration body, in
    // this order: "device_key", "device_name", "platform",
    // "timezone_name", "timezone_offset_minutes", "app_version".
    static void appendDevicePayload(Json &body, const DeviceIdentitySnapshot &device);

private:
    QCoro::Task<Json> postJson(QString path, Json body);

    QString m_baseUrl;
    std::shared_ptr<ApiHttpClient> m_client;
    BusyServerWait m_wait;
};

} // namespace corvida
