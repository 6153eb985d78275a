#include "server/account_check.h"

#include "server/account_tables.h"
#include "server/credentials.h"
#include "server/http_error.h"
#include "server/router.h"
#include "server/server_context.h"
#include "server/server_database.h"

namespace corvida::server {

namespace {

std::optional<QString> bearerToken(const Request &request)
{
    const std::optional<std::string> header = request.header("Authorization");
    if (!header) {
        return std::nullopt;
    }
    const QString value = QString::fromStdString(*header).trimmed();
    const QLatin1String scheme("Bearer ");
    if (!value.startsWith(scheme, Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    const QString token = value.mid(scheme.size()).trimmed();
    if (token.isEmpty()) {
        return std::nullopt;
    }
    return token;
}

QString refusalText(Role role)
{
    switch (role) {
    case Role::TeacherPending:
        return QStringLiteral("Your teacher registration is awaiting approval.");
    case Role::TeacherRejected:
        return QStringLiteral("Your teacher registration was rejected.");
    default:
        return QStringLiteral("Your account may not do this.");
    }
}

} // namespace

Account requireAccount(const Request &request, const Roles &roles)
{
    const std::optional<QString> token = bearerToken(request);
    if (!token) {
        throw HttpError(status::Unauthorized, QStringLiteral("Sign-in required."));
    }
    ServerContext &context = request.context();
    const qint64 now = context.now();
    const QString digest = tokenDigest(*token);
    const std::optional<Account> account = context.database().transact([&](ServerDatabase &db) -> std::optional<Account> {
        auto tokens = db.table<Tokens>();
        const std::optional<TokenRow> row = tokens.selectFirst(tokens.col.accessTokenHash == digest);
        if (!row || row->accessExpiresAt <= now) {
            return std::nullopt;
        }
        auto users = db.table<ServerUsers>();
        const std::optional<ServerUser> user = users.selectFirst(users.col.id == row->userId);
        const std::optional<Role> role = user ? parseRole(user->role) : std::nullopt;
        if (!role) {
            return std::nullopt;
        }
        if (row->deviceId) {
            // Every use of a token counts as contact from its device: the
            // device lists call a device online by it.
            auto devices = db.table<Devices>();
            devices.update({.lastSeenAt = now}, devices.col.id == *row->deviceId && devices.col.lastSeenAt < now);
        }
        return Account{user->id, user->username, *role, row->deviceId};
    });
    if (!account) {
        throw HttpError(status::Unauthorized, QStringLiteral("The access token is invalid or has expired."));
    }
    if (!roles.admits(account->role)) {
        throw HttpError(status::Forbidden, refusalText(account->role));
    }
    return *account;
}

} // namespace corvida::server
