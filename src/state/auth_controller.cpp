/*
 * Signs users in and out, keeping the server's answer, stored tokens, local user row, study mode
 * and log key in step. Login and both registrations bind their own server call and share signIn(),
 * which hands the answer to persistAuth(); that either completes each step or takes the written
 * ones back. Recovery and password reset share runStatusCall(). These calls report ordinary
 * failures as an empty or false result with the text in m_lastError. The controller can be
 * destroyed during an await, so a method that needs its members afterwards first checks a QPointer
 * to itself.
 */
#include "state/auth_controller.h"

#include "db/app_database.h"
#include "security/log_crypto_service.h"
#include "security/password_hash.h"
#include "services/device/device_identity_service.h"
#include "services/device/secure_storage_service.h"
#include "state/study_mode_sync.h"

#include <QCoroFuture>
#include <QLoggingCategory>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

Q_LOGGING_CATEGORY(lcAuth, "corvida.auth")

namespace corvida {

namespace {

// Runs one step of undoing a sign-in; its failure must not keep the
// remaining steps from running.
template <typename Step>
void undoStep(const char *what, Step step)
{
    // TokenRollback's destructor runs through here, and an exception leaving a destructor ends the
    // program, so a std::exception is logged and goes no further.
    try {
        step();
    } catch (const std::exception &error) {
        qCWarning(lcAuth).noquote() << "Undoing a failed sign-in:" << what << "failed:" << errorText(error);
    }
}

// Takes the tokens a sign-in wrote back out of the store unless the sign-in
// completed: also when the controller goes away on the way, or the sign-in's
// coroutine is destroyed before it ends.
class TokenRollback {
public:
    explicit TokenRollback(std::shared_ptr<SecureStorageService> storage) : m_storage(std::move(storage)) {}
    TokenRollback(const TokenRollback &) = delete;
    TokenRollback &operator=(const TokenRollback &) = delete;
    ~TokenRollback()
    {
        if (m_armed) {
            undoStep("deleting the tokens", [this] { m_storage->deleteAuthTokens(); });
        }
    }

    void arm() { m_armed = true; }
    void dismiss() { m_armed = false; }

private:
    // A share of its own, because the guard may have to delete the tokens after the controller and
    // its members are gone.
    std::shared_ptr<SecureStorageService> m_storage;
    // Stays false until persistAuth() is about to write, so a controller that goes away during the
    // hashing leaves the stored tokens as they were.
    bool m_armed = false;
};

} // namespace

AuthController::AuthController(AppDatabase &database, std::shared_ptr<SecureStorageService> storage,
                               DeviceIdentityService &deviceIdentity, StudyModeSync &studyMode, Options options,
                               QObject *parent)
    : QObject(parent),
      m_database(database),
      m_storage(std::move(storage)),
      m_deviceIdentity(deviceIdentity),
      m_studyMode(studyMode)
{
    // An option of only white space counts as not given and selects the built-in address; either
    // one goes through the same check.
    const QString baseUrl = checkFirstPartyBaseUrl(options.baseUrl.trimmed().isEmpty() ? firstPartyBaseUrl()
                                                                                       : options.baseUrl);
    std::shared_ptr<ApiHttpClient> client =
        options.clientFactory ? options.clientFactory() : buildFirstPartyApiHttpClient();
    BusyServerWait wait;
    // The guarded pointer turns null when the controller is destroyed, so a late call emits
    // nothing. The signal carries plain milliseconds: a pause of two seconds arrives as 2000.
    wait.onWaiting = [self = QPointer<AuthController>(this)](std::chrono::milliseconds pause) {
        if (self) {
            emit self->waitingForServer(pause.count());
        }
    };
    m_authApi = std::make_unique<AuthApiService>(baseUrl, std::move(client), std::move(wait));
}

QCoro::Task<bool> AuthController::login(QString username, QString password)
{
    // The normalised name goes to the server as well as to the local row: " Pupil7 " is sent as
    // "pupil7". The password is passed on exactly as typed.
    const QString name = username.trimmed().toLower();
    // Named before the co_await: g++ 12 destroys temporaries inside a
    // co_await expression twice.
    SignInCall call = [name, password](AuthApiService &api, DeviceIdentitySnapshot device) {
        return api.login(name, password, std::move(device));
    };
    const QString prefix = QStringLiteral("Login failed: ");
    QCoro::Task<std::optional<User>> signingIn = signIn(std::move(call), name, password, prefix);
    const std::optional<User> user = co_await std::move(signingIn);
    co_return user.has_value();
}

QCoro::Task<std::optional<User>> AuthController::registerStudent(QString username, QString email, QString password)
{
    // The server gets the name as typed here; persistAuth() trims and lower-cases it for the local
    // row. The lambda copies its values because it runs inside signIn()'s coroutine, whose frame
    // keeps it.
    return signIn(
        [username, email, password](AuthApiService &api, DeviceIdentitySnapshot device) {
            return api.registerStudent(username, email, password, std::move(device));
        },
        username, password, QStringLiteral("Registration failed: "));
}

QCoro::Task<std::optional<User>> AuthController::registerTeacher(TeacherRegistration registration)
{
    const QString username = registration.username;
    const QString password = registration.password;
    return signIn(
        [registration](AuthApiService &api, DeviceIdentitySnapshot device) {
            return api.registerTeacher(registration, std::move(device));
        },
        username, password, QStringLiteral("Registration failed: "));
}

QCoro::Task<bool> AuthController::requestRecovery(QString email)
{
    // The lambda is itself a coroutine, and its captures live in the closure, not in its own
    // frame. runStatusCall() holds the closure in its by-value parameter until the answer is in,
    // which keeps the captured text valid across the await.
    return runStatusCall(
        [email](AuthApiService &api) -> QCoro::Task<QString> {
            QCoro::Task<RecoveryRequestResponse> requesting = api.requestRecovery(email);
            co_return (co_await std::move(requesting)).status;
        },
        QStringLiteral("Recovery request failed."), QStringLiteral("Recovery request failed: "));
}

QCoro::Task<bool> AuthController::resetPassword(QString email, QString recoveryToken, QString newPassword)
{
    return runStatusCall(
        [email, recoveryToken, newPassword](AuthApiService &api) -> QCoro::Task<QString> {
            QCoro::Task<StatusResponse> resetting = api.resetPassword(email, recoveryToken, newPassword);
            co_return (co_await std::move(resetting)).status;
        },
        QStringLiteral("Password reset failed."), QStringLiteral("Password reset failed: "));
}

QCoro::Task<std::optional<User>> AuthController::signIn(SignInCall call, QString username, QString password,
                                                        QString otherFailurePrefix)
{
    QPointer<AuthController> self(this);
    // Cleared first, so that text from an earlier attempt cannot be taken for the result of this
    // one.
    m_lastError.reset();
    std::exception_ptr failure;
    try {
        // Inside the try, so a failing device identity also ends as an error text and not as an
        // exception to the page.
        DeviceIdentitySnapshot device = m_deviceIdentity.snapshot();
        QCoro::Task<AuthResponse> request = call(*m_authApi, std::move(device));
        AuthResponse answer = co_await std::move(request);
        if (!self) {
            co_return std::nullopt;
        }
        QCoro::Task<User> persisted = persistAuth(std::move(answer), username, password);
        // The await stays inside the try: returning the task unawaited would let a failure of
        // persistAuth() slip past the handler below.
        co_return co_await std::move(persisted);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return std::nullopt;
    }
    try {
        // Rethrown only to sort the failure by type, now that the controller is known to be alive
        // and m_lastError may be written. An AuthApiException's message is shown as it stands;
        // another error gets the prefix, such as "Login failed: ".
        std::rethrow_exception(failure);
    } catch (const AuthApiException &error) {
        m_lastError = error.message();
    } catch (const std::exception &error) {
        m_lastError = otherFailurePrefix + errorText(error);
    }
    co_return std::nullopt;
}

QCoro::Task<bool> AuthController::runStatusCall(StatusCall call, QString refusedText, QString otherFailurePrefix)
{
    QPointer<AuthController> self(this);
    m_lastError.reset();
    std::optional<QString> error;
    try {
        QCoro::Task<QString> request = call(*m_authApi);
        const QString status = co_await std::move(request);
        // The comparison is exact and case-sensitive: an answer of "OK" counts as refused.
        if (status == QLatin1String("ok")) {
            co_return true;
        }
        error = refusedText;
    } catch (const AuthApiException &failure) {
        error = failure.message();
    } catch (const std::exception &failure) {
        error = otherFailurePrefix + errorText(failure);
    }
    // The text was collected in a local variable because the controller may have gone during the
    // await; only a living one receives it.
    if (self) {
        m_lastError = error;
    }
    co_return false;
}

QCoro::Task<User> AuthController::persistAuth(AuthResponse answer, QString username, QString password)
{
    QPointer<AuthController> self(this);
    TokenRollback tokens(m_storage);
    bool wrote = false;
    std::exception_ptr failure;
    try {
        // The local hash is slow by design: it runs on a worker, before
        // anything is written. The job is named before the co_await: g++ 12
        // destroys a lambda temporary inside a co_await expression twice,
        // and this one holds the typed password, whose buffer the page's
        // line edit still shares.
        QFuture<QString> hashing = QtConcurrent::run([password] { return PasswordHash::hash(password); });
        const QString passwordHash = co_await hashing;
        // Nothing has been written at this point, so ending here leaves nothing to undo.
        if (!self) {
            throw StateError(QStringLiteral("Sign-in ended: the controller is gone."));
        }
        // Both marks are set before the first write, so a write that fails halfway is undone too.
        wrote = true;
        tokens.arm();
        m_storage->writeAuthTokens(answer.accessToken, answer.refreshToken);
        m_storage->deleteRemoteStudyModePinHash();
        // A server id below 1 is stored as none: 0 gives no remote id, 42 gives 42. The user must
        // be set before the study mode and log key steps, which both read it.
        m_currentUser = m_database.upsertAuthenticatedUser(AuthenticatedUser{
            .pinHash = passwordHash,
            .remoteUserId = answer.userId >= 1 ? std::optional<qint64>(answer.userId) : std::nullopt,
            .role = answer.role,
            .username = username.trimmed().toLower(),
        });
        QCoro::Task<void> syncing = m_studyMode.syncAuthUser(m_currentUser);
        co_await std::move(syncing);
        // activateLogAccess() reads members, so it must not start once the controller is gone; the
        // branch after the handler then ends the sign-in.
        if (self) {
            QCoro::Task<void> activating = activateLogAccess(password);
            co_await std::move(activating);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Tested before the failure, because undoPersistedAuth() needs the controller's members. Here
    // the armed guard deletes the tokens through its own share as the exception leaves.
    if (!self) {
        // Nobody is signed in: the log key derived on the way goes too.
        if (wrote) {
            undoStep("clearing the log key", [] { LogCryptoService::instance().clear(); });
        }
        throw StateError(QStringLiteral("Sign-in ended: the controller is gone."));
    }
    if (failure) {
        // A half-finished sign-in must not look signed in: take back
        // everything written so far, and tell nobody.
        QCoro::Task<void> undoing = undoPersistedAuth();
        co_await std::move(undoing);
        // Passes the first failure on to signIn(), which turns it into the error text. The guard
        // is still armed, so the token deletion is tried once more on the way out.
        std::rethrow_exception(failure);
    }
    tokens.dismiss();
    emit changed();
    // A copy first: g++ 12 moves from the operand of co_return even when it
    // names a member.
    User signedIn = *m_currentUser;
    co_return signedIn;
}

// The steps that need members run before the only suspension, and nothing after it touches the
// controller. Failures of the single steps are logged, so the caller can still report what broke
// the sign-in.
QCoro::Task<void> AuthController::undoPersistedAuth()
{
    undoStep("clearing the log key", [] { LogCryptoService::instance().clear(); });
    m_currentUser.reset();
    undoStep("deleting the tokens", [this] { m_storage->deleteAuthTokens(); });
    try {
        QCoro::Task<void> clearing = m_studyMode.clear();
        co_await std::move(clearing);
    } catch (const std::exception &error) {
        qCWarning(lcAuth).noquote() << "Undoing a failed sign-in: clearing study mode failed:" << errorText(error);
    }
}

QCoro::Task<void> AuthController::logout()
{
    QPointer<AuthController> self(this);
    // The log key and the user go before the first suspension, so code that runs during the await
    // finds nobody signed in.
    LogCryptoService::instance().clear();
    m_currentUser.reset();
    m_lastError.reset();
    QCoro::Task<void> clearing = m_studyMode.clear();
    co_await std::move(clearing);
    if (!self) {
        co_return;
    }
    m_storage->deleteAuthTokens();
    m_storage->deleteRemoteStudyModePinHash();
    emit changed();
}

QCoro::Task<void> AuthController::refreshCurrentUser()
{
    // Without a signed-in user this does nothing and emits no signal. Otherwise the row is read
    // anew, study mode follows it, and only then do listeners hear of the change.
    if (!m_currentUser) {
        co_return;
    }
    QPointer<AuthController> self(this);
    m_currentUser = m_database.getUserById(m_currentUser->id);
    QCoro::Task<void> syncing = m_studyMode.syncAuthUser(m_currentUser);
    co_await std::move(syncing);
    if (self) {
        emit changed();
    }
}

QCoro::Task<void> AuthController::activateLogAccess(QString password)
{
    // The key is activated with the user's role and id besides the password, so persistAuth() must
    // have stored the user first. Thrown inside it, this error is undone like that of another
    // failed step.
    if (!m_currentUser) {
        throw StateError(QStringLiteral("Cannot activate log access without a signed-in user."));
    }
    QCoro::Task<void> activating = LogCryptoService::instance().activate(password, m_currentUser->role, m_currentUser->id);
    co_await std::move(activating);
}

} // namespace corvida
