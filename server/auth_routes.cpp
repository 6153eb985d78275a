#include "server/auth_routes.h"

#include "server/accounts.h"
#include "server/body_fields.h"
#include "server/credentials.h"
#include "server/http_error.h"
#include "server/outbox.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/server_database.h"

#include <memory>

namespace corvida::server {

namespace {

using body::Presence;

constexpr qint64 kRecoveryCodeLifetime = 15 * 60;
constexpr qint64 kRecoveryCodeMaxFailures = 5;

QString signInRefusal()
{
    return QStringLiteral("Invalid user name or password.");
}

QString recoveryRefusal()
{
    return QStringLiteral("The recovery code is invalid or has expired.");
}

QString recoveryCodeHash(const QString &salt, const QString &code)
{
    return tokenDigest(salt + QLatin1Char(':') + code);
}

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
    const QString passwordHash = hashPassword(registration.password, context.options().passwordIterations);
    return database.transact([&](ServerDatabase &db) {
        refuseTakenNames(db, registration.username, registration.email);
        const qint64 now = context.now();
        const qint64 userId = insertUser(db, registration.username, registration.email, passwordHash, role, now);
        store(db, userId);
        const std::optional<qint64> deviceId = upsertDevice(db, userId, registration.device, now);
        return Response::json(signInAnswer(issueTokens(db, context, userId, deviceId), userId, role));
    });
}

Response login(Request &request, const QString &decoyHash)
{
    const Json &body = request.jsonBody();
    const QString username = normaliseUsername(body::text(body, "username"));
    const QString password = body::secret(body, "password");
    const DevicePayload device = DevicePayload::fromBody(body);
    ServerContext &context = request.context();
    const std::optional<ServerUser> user =
        context.database().transact([&](ServerDatabase &db) { return findUserByName(db, username); });
    // An unknown name costs the same hashing as a wrong password, so timing
    // does not tell which names exist.
    const bool passwordMatches = verifyPassword(password, user ? user->passwordHash : decoyHash);
    const std::optional<Role> role = user ? parseRole(user->role) : std::nullopt;
    if (!user || !passwordMatches || !role) {
        throw HttpError(status::Unauthorized, signInRefusal());
    }
    return context.database().transact([&](ServerDatabase &db) {
        const std::optional<qint64> deviceId = upsertDevice(db, user->id, device, context.now());
        return Response::json(signInAnswer(issueTokens(db, context, user->id, deviceId), user->id, *role));
    });
}

Response registerTeacher(Request &request)
{
    const Json &body = request.jsonBody();
    const Registration registration = Registration::read(body);
    const QString displayName = body::text(body, "display_name", Presence::Optional, 200);
    const QString bio = body::text(body, "bio", Presence::Optional);
    const QString avatarUrl = body::text(body, "avatar_url", Presence::Optional);
    const QString contact = body::text(body, "contact", Presence::Optional, 500);
    const bool contactPublished = body::boolean(body, "contact_published");
    std::vector<qint64> labelIds;
    for (const qint64 id : body::integerList(body, "subject_label_ids")) {
        if (std::find(labelIds.begin(), labelIds.end(), id) == labelIds.end()) {
            labelIds.push_back(id);
        }
    }
    return registerAccount(request, registration, Role::TeacherPending, [&](ServerDatabase &db, qint64 userId) {
        const qint64 now = request.context().now();
        auto labels = db.table<SubjectLabels>();
        auto chosen = db.table<TeacherSubjectLabels>();
        for (std::size_t i = 0; i < labelIds.size(); ++i) {
            const std::optional<SubjectLabel> label = labels.selectFirst(labels.col.id == labelIds[i]);
            if (!label || !label->isActive) {
                throw HttpError(status::BadRequest,
                                QStringLiteral("There is no subject label with the id %1.").arg(labelIds[i]));
            }
            chosen.insert({.userId = userId, .subjectLabelId = labelIds[i], .position = qint64(i)});
        }
        db.table<ServerUsers>().update({.displayName = displayName,
                                        .bio = bio,
                                        .avatarUrl = avatarUrl,
                                        .contact = contact,
                                        .contactPublished = contactPublished},
                                       db.table<ServerUsers>().col.id == userId);
        db.table<TeacherRegistrationRequests>().insert({.userId = userId, .status = QStringLiteral("pending"),
                                                        .createdAt = now});
    });
}

Response refresh(Request &request)
{
    const QString refreshToken = body::text(request.jsonBody(), "refresh_token");
    ServerContext &context = request.context();
    const QString digest = tokenDigest(refreshToken);
    const std::optional<Json> answer = context.database().transact([&](ServerDatabase &db) -> std::optional<Json> {
        const qint64 now = context.now();
        auto tokens = db.table<Tokens>();
        const std::optional<TokenRow> row = tokens.selectFirst(tokens.col.refreshTokenHash == digest);
        if (!row) {
            return std::nullopt;
        }
        auto users = db.table<ServerUsers>();
        const std::optional<ServerUser> user = users.selectFirst(users.col.id == row->userId);
        const std::optional<Role> role = user ? parseRole(user->role) : std::nullopt;
        if (row->refreshExpiresAt <= now || !role) {
            tokens.deleteWhere(tokens.col.id == row->id);
            return std::nullopt;
        }
        const IssuedTokens issued = rotateTokens(db, context, row->id);
        return signInAnswer(issued, row->userId, *role);
    });
    if (!answer) {
        throw HttpError(status::Unauthorized, QStringLiteral("The refresh token is invalid or has expired."));
    }
    return Response::json(*answer);
}

Response requestRecovery(Request &request)
{
    const QString email = body::text(request.jsonBody(), "email").toLower();
    ServerContext &context = request.context();
    const QString code = newRecoveryCode();
    const bool known = context.database().transact([&](ServerDatabase &db) {
        const std::optional<ServerUser> user = findUserByEmail(db, email);
        if (!user) {
            return false;
        }
        const qint64 now = context.now();
        auto codes = db.table<RecoveryCodes>();
        codes.deleteWhere(codes.col.userId == user->id); // a new code voids the older ones
        const QString salt = newToken();
        codes.insert({.userId = user->id,
                      .salt = salt,
                      .codeHash = recoveryCodeHash(salt, code),
                      .expiresAt = now + kRecoveryCodeLifetime,
                      .createdAt = now});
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
    const QString passwordHash = hashPassword(newPassword, context.options().passwordIterations);
    // A refusal still commits: a wrong code must count as a try.
    const bool accepted = context.database().transact([&](ServerDatabase &db) {
        const std::optional<ServerUser> user = findUserByEmail(db, email);
        if (!user) {
            return false;
        }
        const qint64 now = context.now();
        auto codes = db.table<RecoveryCodes>();
        const std::optional<RecoveryCode> row =
            codes.selectFirst(codes.col.userId == user->id && codes.col.usedAt.isNull(), {codes.col.id.desc()});
        if (!row || row->expiresAt <= now || row->failedAttempts >= kRecoveryCodeMaxFailures) {
            return false;
        }
        if (!constantTimeEquals(recoveryCodeHash(row->salt, code), row->codeHash)) {
            codes.update({.failedAttempts = row->failedAttempts + 1}, codes.col.id == row->id);
            return false;
        }
        codes.update({.usedAt = now}, codes.col.id == row->id);
        auto users = db.table<ServerUsers>();
        users.update({.passwordHash = passwordHash}, users.col.id == user->id);
        revokeTokens(db, user->id);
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
