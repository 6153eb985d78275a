/*
 * Posts sign-in, registration and account recovery requests as JSON and turns the answers into
 * typed records. Each request method builds a body and hands it to postJson, which sends it
 * through sendWaitingOutBusyServer; that loop repeats a refused request while the pauses fit the
 * wait's bound. A failed send, an error status or an answer that is no JSON object leaves as
 * AuthApiException with a text for the user, and an object goes to the record's fromJson. The
 * service's members are read only before the send first suspends.
 */
#include "services/client/auth_api_service.h"

#include "common/outside_waits.h"
#include "platform/system_identity.h"
#include "services/client/first_party_request_runner.h"
#include "services/device/device_identity_service.h"
#include "llm/base_url.h"

#include <QCoreApplication>
#include <QCoroTimer>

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
        // A cast of NaN, an infinity or a value outside qint64 is undefined, so these are refused
        // first. The limit 9.2e18 lies just under the largest qint64, about 9.223e18.
        if (!std::isfinite(value) || std::abs(value) >= 9.2e18) {
            throw JsonReadError(QStringLiteral("\"%1\" must be an integer in range").arg(QString::fromUtf8(key.data(), int(key.size()))));
        }
        // Cuts toward zero: 7.9 gives 7 and -7.9 gives -7.
        return static_cast<qint64>(value);
    }
    return json::optionalInt(object, key).value_or(fallback);
}

// The context is fixed, so a translation of any text passed here must be filed under this same
// name.
QString waitText(const char *text)
{
    return QCoreApplication::translate("corvida::BusyServerWait", text);
}

// A sleep set in the wait replaces the real pause, so the loop can be run without spending the
// time.
QCoro::Task<void> pauseFor(const BusyServerWait &wait, std::chrono::milliseconds pause)
{
    return wait.sleep ? wait.sleep(pause) : pauseUnlessCut(pause);
}

} // namespace

// Hands back the first answer that is no busy refusal, or the last refusal once another pause
// would pass the bound, so callers must still check the status. Only pauses count toward the
// bound, not the time the sends take. An exception from a send is not caught and ends the loop.
// The arguments are held by value because they are used again after each suspension.
QCoro::Task<ApiHttpResponse> sendWaitingOutBusyServer(std::shared_ptr<ApiHttpClient> client, ApiHttpRequest request,
                                                      BusyServerWait wait)
{
    std::chrono::milliseconds waited{0};
    while (true) {
        // A request's body is sent once: each attempt goes out as a copy.
        ApiHttpRequest attempt = request;
        QCoro::Task<ApiHttpResponse> sending = client->send(std::move(attempt));
        ApiHttpResponse answer = co_await std::move(sending);
        const std::optional<std::chrono::milliseconds> asked = busyRefusalPause(answer, wait.gatewayBusyPause);
        // Success and ordinary errors both leave here; only a refusal with a pause goes on.
        if (!asked) {
            co_return answer;
        }
        const std::chrono::milliseconds pause = withJitter(*asked);
        // Tested before sleeping and with the jitter included: with a bound of 60 s and 50 s
        // already waited, a 12 s pause is not begun, while one of exactly 10 s still is.
        if (waited + pause > wait.bound) {
            co_return answer;
        }
        // Told before the pause starts, with the length that will really be slept.
        if (wait.onWaiting) {
            wait.onWaiting(pause);
        }
        waited += pause;
        QCoro::Task<void> pausing = pauseFor(wait, pause);
        co_await std::move(pausing);
    }
}

// Rounds up at each step, so the text never names less than the wait given: 1001 ms reads as 2
// seconds, and 61 s as 2 minutes.
QString waitInWords(std::chrono::milliseconds wait)
{
    // A zero or negative wait still reads as 1 second.
    const qint64 seconds = std::max<qint64>(1, (wait.count() + 999) / 1000);
    if (seconds < 60) {
        return seconds == 1 ? waitText("1 second") : waitText("%1 seconds").arg(seconds);
    }
    const qint64 minutes = (seconds + 59) / 60;
    // Minutes run up to 119, so hours begin at 2 and need no singular; 121 minutes read as 3
    // hours.
    if (minutes < 120) {
        return minutes == 1 ? waitText("1 minute") : waitText("%1 minutes").arg(minutes);
    }
    return waitText("%1 hours").arg((minutes + 59) / 60);
}

// Gives nothing when the answer names no busy wait, and postJson then turns to the server's own
// error text.
std::optional<QString> busyRefusalText(const ApiHttpResponse &answer)
{
    const std::optional<std::chrono::milliseconds> asked = busyRetryAfter(answer);
    if (!asked) {
        return std::nullopt;
    }
    // The server answers 429 to too many attempts (wrong passwords,
    // registrations from one address) and 503 while it is full.
    if (answer.status == 429) {
        return waitText("Too many attempts. Try again in %1.").arg(waitInWords(*asked));
    }
    return waitText("The server is busy. Try again in %1.").arg(waitInWords(*asked));
}

// Absent members become defaults, not errors: "" for a token, 0 for the user id and "student" for
// the role.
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

AuthApiService::AuthApiService(const QString &baseUrl, std::shared_ptr<ApiHttpClient> client, BusyServerWait wait)
    : m_baseUrl(normalizeBaseUrl(baseUrl)), m_client(std::move(client)), m_wait(std::move(wait))
{
}

// Writes into the caller's body, replacing members of the same name. Login and both registrations
// send these; the recovery calls do not.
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
    // The user name is trimmed but the password goes as typed, since spaces at its ends may belong
    // to it.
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
    // The recovery token loses spaces or line ends picked up in copying; the new password keeps
    // its own, as in login and registration, so that the same typing matches later.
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
    // Kept apart because the request is moved into the send, and the failure text still needs the
    // address.
    const QUrl url = request.url;
    ApiHttpResponse response;
    try {
        // The client pointer and the wait are copied into the coroutine, which keeps the client
        // alive through the pauses even when the service is gone.
        QCoro::Task<ApiHttpResponse> sending = sendWaitingOutBusyServer(m_client, std::move(request), m_wait);
        // Awaited inside the try, because a failed send throws here and not where the task is
        // made.
        response = co_await std::move(sending);
    } catch (const std::exception &) {
        throw AuthApiException(describeTransportFailure(std::current_exception(), url));
    }
    // Nothing of this service is used from here on: it may have gone while
    // the call waited for a busy server.
    if (response.status < 200 || response.status > 299) {
        // A refusal that outlasted the wait comes first, so the user reads how long to hold off;
        // otherwise the server's error text is used, then the fixed one.
        const std::optional<QString> refused = busyRefusalText(response);
        throw AuthApiException(refused ? *refused
                                       : extractServerErrorText(response.status, response.body)
                                             .value_or(QStringLiteral("Request failed.")));
    }
    // Outside the try above, so whatever parseJson throws reaches the caller unchanged.
    Json decoded = parseJson(response.body);
    // The records look members up by name, so an array, a bare text or null stops here even with a
    // 2xx status.
    if (!decoded.is_object()) {
        throw AuthApiException(QStringLiteral("Unexpected response format."));
    }
    co_return decoded;
}

} // namespace corvida
