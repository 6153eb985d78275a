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

HttpError invalidToken()
{
    return HttpError(status::Unauthorized, QStringLiteral("The access token is invalid or has expired."));
}

} // namespace

Account requireAccount(const Request &request, const Roles &roles)
{
    const std::optional<QString> token = bearerToken(request);
    if (!token) {
        throw HttpError(status::Unauthorized, QStringLiteral("Sign-in required."));
    }
    ServerContext &context = request.context();
    ServerDatabase &database = context.database();
    const qint64 now = context.now();
    // Every authenticated request comes here: one read on a reading
    // connection finds the token, its account and its device's last contact;
    // the device is written only when that contact moves on.
    auto tokens = database.table<Tokens>();
    auto users = database.table<ServerUsers>();
    auto devices = database.table<Devices>();
    const SqlQuery query = SqlJoin(tokens)
                               .innerJoin(users, users.col.id == tokens.col.userId)
                               .leftJoin(devices, devices.col.id == tokens.col.deviceId)
                               .where(tokens.col.accessTokenHash == tokenDigest(*token))
                               .query();
    const std::vector<SqlRow> rows = database.read([&](SqlDatabase &db) { return db.select(query); });
    if (rows.empty()) {
        throw invalidToken();
    }
    const TokenRow row = tokens.readRow(rows.front(), tokens.referencedName());
    const ServerUser user = users.readRow(rows.front(), users.referencedName());
    const std::optional<Role> role = parseRole(user.role);
    if (row.accessExpiresAt <= now || !role) {
        throw invalidToken();
    }
    // Every use of a token counts as contact from its device: the device
    // lists call a device online by it.
    const SqlValue *lastSeen = rows.front().find(devices.referencedName(), u"last_seen_at");
    if (row.deviceId && lastSeen && !lastSeen->isNull() && sqlread::integer(*lastSeen) < now) {
        database.transact([&](ServerDatabase &) {
            devices.update({.lastSeenAt = now}, devices.col.id == *row.deviceId && devices.col.lastSeenAt < now);
        });
    }
    const Account account{user.id, user.username, *role, row.deviceId, user.email};
    if (!roles.admits(account.role)) {
        throw HttpError(status::Forbidden, refusalText(account.role));
    }
    return account;
}

} // namespace corvida::server
