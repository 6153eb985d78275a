#pragma once

// The signed-in user of the application and the last error text of a
// sign-in operation. Every process starts signed out: only a sign-in or a
// registration through the server signs a user in. Listeners hear changed()
// after a successful sign-in or registration, a logout and a re-read of the
// user, never after a failure.

#include "db/tables_accounts.h"
#include "services/client/api_http_client.h"
#include "services/client/auth_api_service.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace corvida {

class AppDatabase;
class DeviceIdentityService;
struct DeviceIdentitySnapshot;
class SecureStorageService;
class StudyModeSync;

struct AuthControllerOptions {
    QString baseUrl{};                    // "": firstPartyBaseUrl()
    ApiHttpClientFactory clientFactory{}; // none: buildFirstPartyApiHttpClient
};

class AuthController : public QObject {
    Q_OBJECT

public:
    using Options = AuthControllerOptions;

    AuthController(AppDatabase &database, std::shared_ptr<SecureStorageService> storage,
                   DeviceIdentityService &deviceIdentity, StudyModeSync &studyMode, Options options = {},
                   QObject *parent = nullptr);

    const std::optional<User> &currentUser() const { return m_currentUser; }
    const std::optional<QString> &lastError() const { return m_lastError; }

    // The name is trimmed and lower-cased. False on failure, with lastError
    // the server's text or "Login failed: " + the error's text.
    QCoro::Task<bool> login(QString username, QString password);
    // The new current user, or none on failure ("Registration failed: ").
    QCoro::Task<std::optional<User>> registerStudent(QString username, QString email, QString password);
    QCoro::Task<std::optional<User>> registerTeacher(TeacherRegistration registration);
    QCoro::Task<bool> requestRecovery(QString email);
    QCoro::Task<bool> resetPassword(QString email, QString recoveryToken, QString newPassword);

    // Forgets the log key, the user, the study-mode state, both tokens and
    // the study-mode PIN hash, signed in or not; no server call.
    QCoro::Task<void> logout();
    // Reads the signed-in user's row again (it may be gone).
    QCoro::Task<void> refreshCurrentUser();
    // Unlocks log encryption for the signed-in user with this password.
    QCoro::Task<void> activateLogAccess(QString password);

signals:
    void changed();
    // A sign-in, registration or recovery call found the server busy and
    // waits this long before it sends again.
    void waitingForServer(qint64 pauseMs);

private:
    using SignInCall = std::function<QCoro::Task<AuthResponse>(AuthApiService &api, DeviceIdentitySnapshot device)>;
    using StatusCall = std::function<QCoro::Task<QString>(AuthApiService &api)>;

    QCoro::Task<std::optional<User>> signIn(SignInCall call, QString username, QString password,
                                            QString otherFailurePrefix);
    QCoro::Task<bool> runStatusCall(StatusCall call, QString refusedText, QString otherFailurePrefix);
    QCoro::Task<User> persistAuth(AuthResponse answer, QString username, QString password);
    QCoro::Task<void> undoPersistedAuth();

    AppDatabase &m_database;
    std::shared_ptr<SecureStorageService> m_storage;
    std::unique_ptr<AuthApiService> m_authApi;
    DeviceIdentityService &m_deviceIdentity;
    StudyModeSync &m_studyMode;
    std::optional<User> m_currentUser;
    std::optional<QString> m_lastError;
};

} // namespace corvida
