#include "server/auth_routes.h"

#include "server/account_tables.h"
#include "server/accounts.h"
#include "server/body_fields.h"
#include "server/credentials.h"
#include "server/http_error.h"
#include "server/outbox.h"
#include "server/recovery_codes.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/server_database.h"
#include "server/sign_in_door.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvida::server {

namespace {

using body::Presence;
using Budget = AttemptLimiter::Budget;

constexpr qint64 kRecoveryCodeLifetime = 15 * 60;

QString signInRefusal()
{
    return QStringLiteral("Invalid user name or password.");
}

QString recoveryRefusal()
{
    return QStringLiteral("The recovery code is invalid or has expired.");
}

// The 429 of a key locked out (`refusal`, from the limiter, of `budgets`),
// with a line in the log naming the address.
HttpError lockedOut(const Request &request, std::span<const Budget> budgets, const AttemptLimiter::Refusal &refusal,
                    const char *what, const QString &message)
{
    const std::string &key = budgets[refusal.budget].key;
    request.context().log(QStringLiteral("locked out %1 from %2 for %3 s (limit: %4)")
                              .arg(QLatin1String(what), QString::fromStdString(request.remoteAddress()))
                              .arg(refusal.wait)
                              .arg(QString::fromStdString(key.substr(0, key.find('\n')))));
    return HttpError::tooManyRequests(message, refusal.wait);
}

// One attempt counted against every budget before it is made, or refused
// with a 429 when one is locked out, or with the 503 of the hashing queue
// (`busy`, for a caller of `rank`) while the budgets are full only of
// attempts still being made. Unless given back, it stays counted once done.
class CountedAttempt {
public:
    CountedAttempt(Request &request, std::vector<Budget> budgets, const char *what, const QString &refusal,
                   ServerContext::Hashing busy = ServerContext::Hashing::Shared,
                   BoundedPool::Rank rank = BoundedPool::kFront)
        : m_context(request.context()), m_budgets(std::move(budgets)), m_takenAt(m_context.now())
    {
        if (const auto refused = m_context.attempts().take(m_budgets, m_takenAt)) {
            m_done = true;
            if (refused->busy) {
                throw m_context.hashingBusy(busy, rank);
            }
            throw lockedOut(request, m_budgets, *refused, what, refusal);
        }
    }
    ~CountedAttempt()
    {
        if (!m_done) {
            m_context.attempts().settle(m_budgets);
        }
    }
    CountedAttempt(const CountedAttempt &) = delete;
    CountedAttempt &operator=(const CountedAttempt &) = delete;

    // The attempt turned out not to count (a right password, one that
    // failed before it was made, or one the server was too busy to make).
    void giveBack()
    {
        m_context.attempts().giveBack(m_budgets, m_takenAt);
        m_done = true;
    }

private:
    ServerContext &m_context;
    std::vector<Budget> m_budgets;
    qint64 m_takenAt;
    bool m_done = false;
};

// The fields every registration shares.
struct Registration {
    QString username;
    std::optional<QString> email;
    QString password;
    DevicePayload device;

    static Registration read(const Json &body)
    {
        Registration registration;
        registration.username = normaliseUsername(body::text(body, "username"));
        checkUsername(registration.username);
        registration.email = normaliseEmail(body::text(body, "email", Presence::Optional));
        registration.password = body::secret(body, "password");
        registration.device = DevicePayload::fromBody(body);
        return registration;
    }
};

// Checks for taken names before the slow hashing and again, under the
// lock, before writing; `store` writes the account's own rows.
Response registerAccount(Request &request, const Registration &registration, Role role,
                         const std::function<void(ServerDatabase &, qint64 userId)> &store)
{
    ServerContext &context = request.context();
    ServerDatabase &database = context.database();
    database.transact([&](ServerDatabase &db) { refuseTakenNames(db, registration.username, registration.email); });
    const ServerOptions &options = context.options();
    const std::string client = request.countedAddress();
    CountedAttempt attempt(request,
                           {Budget::of("registration address", client, options.maxRegistrationsPerAddress,
                                       options.registrationWindow)},
                           "registrations", QStringLiteral("Too many registrations from this address. Try again later."),
                           ServerContext::Hashing::Registrations);
    QString passwordHash;
    try {
        passwordHash = context.hashNewAccountPassword(registration.password, client);
    } catch (...) {
        // Refused before any hashing (the server was busy): no account was
        // attempted, and a class registering together must not lock out its
        // own address with its retries.
        attempt.giveBack();
        throw;
    }
    return database.transact([&](ServerDatabase &db) {
        refuseTakenNames(db, registration.username, registration.email);
        const qint64 now = context.now();
        const qint64 userId = insertUser(db, registration.username, registration.email, passwordHash, role, now);
        store(db, userId);
        const std::optional<qint64> deviceId = upsertDevice(db, userId, registration.device, now);
        return Response::json(signInAnswer(issueTokens(db, context, userId, deviceId), userId, role));
    });
}

// Whether the account has signed in from this device before.
bool isKnownDevice(ServerDatabase &db, qint64 userId, const QString &deviceKey)
{
    auto devices = db.table<Devices>();
    return !deviceKey.isEmpty()
           && devices.selectFirst(devices.col.userId == userId && devices.col.deviceKey == deviceKey).has_value();
}

Response login(Request &request, const QString &decoyHash)
{
    const Json &body = request.jsonBody();
    const QString username = normaliseUsername(body::text(body, "username"));
    const QString password = body::secret(body, "password");
    const DevicePayload device = DevicePayload::fromBody(body);
    ServerContext &context = request.context();
    const SignInDoor door(context.options(), context.attempts(), context.now());
    SignInDoor::Caller caller{
        .account = username.toStdString(), .address = request.countedAddress(), .knownDevice = {}};
    const QString tooMany = QStringLiteral("Too many failed sign-ins. Try again later.");
    // A locked-out address is refused before anything costly is done for it,
    // unless the sign-in names a device, which the account may know: a known
    // device counts against nothing but itself.
    if (device.deviceKey.isEmpty()) {
        const Budget address = door.addressBudget(caller.address);
        if (const auto refused = context.attempts().lockedOut({&address, 1}, context.now())) {
            throw lockedOut(request, {&address, 1}, *refused, "sign-ins", tooMany);
        }
    }
    const std::optional<ServerUser> user = context.database().transact([&](ServerDatabase &db) {
        std::optional<ServerUser> found = findUserByName(db, username);
        if (found && isKnownDevice(db, found->id, device.deviceKey)) {
            caller.knownDevice = device.deviceKey;
        }
        return found;
    });
    const BoundedPool::Rank rank = door.rank(caller);
    // Counted before the slow hash: concurrent guesses never pass a limit,
    // and a guesser cannot spend the hashing either.
    CountedAttempt attempt(request, door.budgets(caller), "sign-ins", tooMany, ServerContext::Hashing::Shared,
                           rank);
    // An unknown name costs the same hashing as a wrong password, so timing
    // does not tell which names exist.
    std::optional<bool> passwordMatches;
    try {
        passwordMatches = context.tryVerifyPassword(password, user ? user->passwordHash : decoyHash, caller.address,
                                                    rank);
    } catch (...) {
        // The check itself failed: nothing was tried.
        attempt.giveBack();
        throw;
    }
    if (!passwordMatches) {
        attempt.giveBack();
        throw context.hashingBusy(ServerContext::Hashing::Shared, rank);
    }
    const std::optional<Role> role = user ? parseRole(user->role) : std::nullopt;
    if (!user || !*passwordMatches || !role) {
        throw HttpError(status::Unauthorized, signInRefusal());
    }
    attempt.giveBack();
    door.signedIn(caller, rank);
    return context.database().transact([&](ServerDatabase &db) {
        const std::optional<qint64> deviceId = upsertDevice(db, user->id, device, context.now());
        return Response::json(signInAnswer(issueTokens(db, context, user->id, deviceId), user->id, *role));
    });
}

Response registerTeacher(Request &request)
{
    const Json &body = request.jsonBody();
    const Registration registration = Registration::read(body);
    const TeacherProfile profile{.displayName = body::text(body, "display_name", Presence::Optional, 200),
                                 .bio = body::text(body, "bio", Presence::Optional),
                                 .avatarUrl = body::text(body, "avatar_url", Presence::Optional),
                                 .contact = body::text(body, "contact", Presence::Optional, 500),
                                 .contactPublished = body::boolean(body, "contact_published")};
    std::vector<qint64> labelIds;
    for (const qint64 id : body::integerList(body, "subject_label_ids")) {
        if (std::find(labelIds.begin(), labelIds.end(), id) == labelIds.end()) {
            labelIds.push_back(id);
        }
    }
    return registerAccount(request, registration, Role::TeacherPending, [&](ServerDatabase &db, qint64 userId) {
        if (const std::optional<qint64> unknown = storeTeacherRegistration(db, userId, profile, labelIds,
                                                                           request.context().now())) {
            throw HttpError(status::BadRequest, QStringLiteral("There is no subject label with the id %1.").arg(*unknown));
        }
    });
}

Response refresh(Request &request)
{
    const QString refreshToken = body::text(request.jsonBody(), "refresh_token");
    ServerContext &context = request.context();
    const QString digest = tokenDigest(refreshToken);
    const std::optional<Json> answer = context.database().transact(
        [&](ServerDatabase &db) { return refreshTokenPair(db, context, digest); });
    if (!answer) {
        throw HttpError(status::Unauthorized, QStringLiteral("The refresh token is invalid or has expired."));
    }
    return Response::json(*answer);
}

Response requestRecovery(Request &request)
{
    const QString email = body::text(request.jsonBody(), "email").toLower();
    ServerContext &context = request.context();
    const ServerOptions &options = context.options();
    const qint64 window = options.recoveryWindow.count();
    const std::string address = request.countedAddress();
    // Counted for unknown e-mail addresses too, so the answer tells nothing.
    // Nothing counts per account alone: requests from elsewhere must not use
    // up the rightful user's.
    const CountedAttempt attempt(request,
                                 {Budget::of("recovery account from address", email.toStdString() + '\n' + address,
                                             options.maxRecoveryRequestsPerAccount, options.recoveryWindow),
                                  Budget::of("recovery address", address, options.maxRecoveryRequestsPerAddress,
                                             options.recoveryWindow)},
                                 "recovery requests", QStringLiteral("Too many recovery requests. Try again later."));
    const QString code = newRecoveryCode();
    const bool known = context.database().transact([&](ServerDatabase &db) {
        const std::optional<ServerUser> user = findUserByEmail(db, email);
        if (!user) {
            return false;
        }
        // A new code voids the older ones of this address but not their
        // wrong tries.
        storeRecoveryCode(db, user->id, QString::fromStdString(address), code, context.now() + kRecoveryCodeLifetime,
                          window, context.now());
        return true;
    });
    if (known) {
        Outbox(context.dataDir())
            .write(email, QStringLiteral("Your Corvida password recovery code"),
                   QStringLiteral("Your password recovery code is %1.\n"
                                  "It is valid for 15 minutes and can be used once.\n"
                                  "If you did not ask to reset your password, ignore this message.\n")
                       .arg(code),
                   context.now());
    }
    Json answer = Json::object();
    answer["status"] = "ok";
    answer["expires_in"] = kRecoveryCodeLifetime;
    return Response::json(answer);
}

Response resetPassword(Request &request)
{
    const Json &body = request.jsonBody();
    const QString email = body::text(body, "email").toLower();
    const QString code = body::text(body, "recovery_token");
    const QString newPassword = body::secret(body, "new_password");
    ServerContext &context = request.context();
    const qint64 maxFailures = context.options().maxRecoveryCodeFailures;
    const std::string client = request.countedAddress();
    const QString address = QString::fromStdString(client);
    // The code is checked before the slow hash; a refusal still commits, as a
    // wrong code must count as a try.
    const std::optional<std::pair<qint64, qint64>> codeAndUser =
        context.database().transact([&](ServerDatabase &db) -> std::optional<std::pair<qint64, qint64>> {
            const std::optional<ServerUser> user = findUserByEmail(db, email);
            const std::optional<qint64> codeId =
                user ? checkRecoveryCode(db, user->id, address, code, maxFailures, context.now()) : std::nullopt;
            return codeId ? std::optional(std::make_pair(*codeId, user->id)) : std::nullopt;
        });
    if (!codeAndUser) {
        throw HttpError(status::BadRequest, recoveryRefusal());
    }
    const QString passwordHash = context.hashPassword(newPassword, client);
    // The code is used once: of two resets racing with it, one wins.
    const bool accepted = context.database().transact([&](ServerDatabase &db) {
        if (!spendRecoveryCode(db, codeAndUser->second, codeAndUser->first, context.now())) {
            return false;
        }
        setPasswordHash(db, codeAndUser->second, passwordHash);
        revokeTokens(db, codeAndUser->second);
        return true;
    });
    if (!accepted) {
        throw HttpError(status::BadRequest, recoveryRefusal());
    }
    Json answer = Json::object();
    answer["status"] = "ok";
    return Response::json(answer);
}

} // namespace

void registerAuthRoutes(Router &router, unsigned int passwordIterations)
{
    // Compared against when the name is unknown; never matches a real password.
    auto decoyHash = std::make_shared<const QString>(hashPassword(newToken(), passwordIterations));
    router.publicPost("/api/auth/login", [decoyHash](Request &request) { return login(request, *decoyHash); });
    router.publicPost("/api/auth/register-student", [](Request &request) {
        return registerAccount(request, Registration::read(request.jsonBody()), Role::Student,
                               [](ServerDatabase &, qint64) {});
    });
    router.publicPost("/api/auth/register-teacher", registerTeacher);
    router.publicPost("/api/auth/refresh", refresh);
    router.publicPost("/api/auth/request-recovery", requestRecovery);
    router.publicPost("/api/auth/reset-password", resetPassword);
}

} // namespace corvida::server
