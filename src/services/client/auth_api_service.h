#pragma once

// The calls made without a token: sign-in, registration and password
// recovery. No token is kept, nothing is refreshed or retried.

#include "common/errors.h"
#include "common/json.h"
#include "services/client/api_http_client.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <vector>

namespace corvida {

struct DeviceIdentitySnapshot;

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
    AuthApiService(const QString &baseUrl, std::shared_ptr<ApiHttpClient> client);

    const QString &baseUrl() const { return m_baseUrl; }

    // Texts are sent trimmed, passwords exactly as given. Every failure is
    // an AuthApiException, except a 2xx body that is not JSON (JsonReadError)
    // and an answer of the wrong shape (JsonReadError).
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
};

} // namespace corvida
