#include "services/client/auth_api_service.h"

#include "platform/system_identity.h"
#include "services/device/device_identity_service.h"
#include "llm/base_url.h"

#include <cmath>
#include <limits>

namespace corvida {

namespace {

std::string trimmed(const QString &text)
{
    return toStd(text.trimmed());
}

// A number read as a whole number; a fraction is cut off.
qint64 integerOr(const Json &object, std::string_view key, qint64 fallback)
{
    if (const auto found = object.find(key); found != object.end() && found->is_number_float()) {
        const double value = found->get<double>();
        if (!std::isfinite(value) || std::abs(value) >= 9.2e18) {
            throw JsonReadError(QStringLiteral("\"%1\" must be an integer in range").arg(QString::fromUtf8(key.data(), int(key.size()))));
        }
        return static_cast<qint64>(value);
    }
    return json::optionalInt(object, key).value_or(fallback);
}

} // namespace

AuthResponse AuthResponse::fromJson(const Json &object)
{
    AuthResponse response;
    response.accessToken = json::optionalString(object, "access_token").value_or(QString());
    response.refreshToken = json::optionalString(object, "refresh_token").value_or(QString());
    response.userId = integerOr(object, "user_id", 0);
    response.role = json::optionalString(object, "role").value_or(QStringLiteral("student"));
    (void)json::optionalString(object, "token_type");
    (void)json::optionalNumber(object, "expires_in");
    (void)json::optionalNumber(object, "teacher_id");
    return response;
}

RecoveryRequestResponse RecoveryRequestResponse::fromJson(const Json &object)
{
    RecoveryRequestResponse response{json::optionalString(object, "status").value_or(QString())};
    (void)json::optionalNumber(object, "expires_in");
    return response;
}

StatusResponse StatusResponse::fromJson(const Json &object)
{
    return {json::optionalString(object, "status").value_or(QString())};
}

AuthApiService::AuthApiService(const QString &baseUrl, std::shared_ptr<ApiHttpClient> client)
    : m_baseUrl(normalizeBaseUrl(baseUrl)), m_client(std::move(client))
{
}

void AuthApiService::appendDevicePayload(Json &body, const DeviceIdentitySnapshot &device)
{
    body["device_key"] = trimmed(device.deviceKey);
    body["device_name"] = trimmed(device.deviceName);
    body["platform"] = toStd(systemidentity::platformName());
    body["timezone_name"] = trimmed(device.timezoneName);
    body["timezone_offset_minutes"] = device.timezoneOffsetMinutes;
    body["app_version"] = "";
}

QCoro::Task<AuthResponse> AuthApiService::login(QString username, QString password, DeviceIdentitySnapshot device)
{
    Json body{{"username", trimmed(username)}, {"password", toStd(password)}};
    appendDevicePayload(body, device);
    QCoro::Task<Json> posting = postJson(QStringLiteral("/api/auth/login"), std::move(body));
    co_return AuthResponse::fromJson(co_await std::move(posting));
}

QCoro::Task<AuthResponse> AuthApiService::registerStudent(QString username, QString email, QString password,
                                                          DeviceIdentitySnapshot device)
{
    Json body{{"username", trimmed(username)}, {"email", trimmed(email)}, {"password", toStd(password)}};
    appendDevicePayload(body, device);
    QCoro::Task<Json> posting = postJson(QStringLiteral("/api/auth/register-student"), std::move(body));
    co_return AuthResponse::fromJson(co_await std::move(posting));
}

QCoro::Task<AuthResponse> AuthApiService::registerTeacher(TeacherRegistration registration,
                                                          DeviceIdentitySnapshot device)
{
    Json body{{"username", trimmed(registration.username)},
              {"email", trimmed(registration.email)},
              {"password", toStd(registration.password)},
              {"display_name", trimmed(registration.displayName)},
              {"bio", trimmed(registration.bio)},
              {"avatar_url", trimmed(registration.avatarUrl)},
              {"contact", trimmed(registration.contact)},
              {"contact_published", registration.contactPublished},
              {"subject_label_ids", registration.subjectLabelIds}};
    appendDevicePayload(body, device);
    QCoro::Task<Json> posting = postJson(QStringLiteral("/api/auth/register-teacher"), std::move(body));
    co_return AuthResponse::fromJson(co_await std::move(posting));
}

QCoro::Task<RecoveryRequestResponse> AuthApiService::requestRecovery(QString email)
{
    Json body{{"email", trimmed(email)}};
    QCoro::Task<Json> posting = postJson(QStringLiteral("/api/auth/request-recovery"), std::move(body));
    co_return RecoveryRequestResponse::fromJson(co_await std::move(posting));
}

QCoro::Task<StatusResponse> AuthApiService::resetPassword(QString email, QString recoveryToken, QString newPassword)
{
    Json body{{"email", trimmed(email)}, {"recovery_token", trimmed(recoveryToken)}, {"new_password", toStd(newPassword)}};
    QCoro::Task<Json> posting = postJson(QStringLiteral("/api/auth/reset-password"), std::move(body));
    co_return StatusResponse::fromJson(co_await std::move(posting));
}

QCoro::Task<Json> AuthApiService::postJson(QString path, Json body)
{
    ApiHttpRequest request;
    request.method = "POST";
    request.url = QUrl(m_baseUrl + path);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dumpJsonUtf8(body);
    const QUrl url = request.url;
    ApiHttpResponse response;
    try {
        QCoro::Task<ApiHttpResponse> sending = m_client->send(std::move(request));
        response = co_await std::move(sending);
    } catch (const std::exception &) {
        throw AuthApiException(describeTransportFailure(std::current_exception(), url));
    }
    if (response.status < 200 || response.status > 299) {
        throw AuthApiException(extractServerErrorText(response.body).value_or(QStringLiteral("Request failed.")));
    }
    Json decoded = parseJson(response.body);
    if (!decoded.is_object()) {
        throw AuthApiException(QStringLiteral("Unexpected response format."));
    }
    co_return decoded;
}

} // namespace corvida
