#include "server/accounts.h"

#include "server/body_fields.h"
#include "server/credentials.h"
#include "server/http_error.h"
#include "server/row_status.h"
#include "server/server_context.h"
#include "server/server_database.h"

#include <QRegularExpression>

namespace corvida::server {

namespace {

constexpr int kMaxUsernameLength = 64;
constexpr int kMaxEmailLength = 254;
constexpr int kMaxDeviceTextLength = 200;

} // namespace

DevicePayload DevicePayload::fromBody(const Json &body)
{
    using body::Presence;
    DevicePayload device;
    device.deviceKey = body::text(body, "device_key", Presence::Optional, kMaxDeviceTextLength);
    device.deviceName = body::text(body, "device_name", Presence::Optional, kMaxDeviceTextLength);
    device.platform = body::text(body, "platform", Presence::Optional, kMaxDeviceTextLength);
    device.timezoneName = body::text(body, "timezone_name", Presence::Optional, kMaxDeviceTextLength);
    device.timezoneOffsetMinutes = body::integer(body, "timezone_offset_minutes");
    device.appVersion = body::text(body, "app_version", Presence::Optional, kMaxDeviceTextLength);
    return device;
}

QString normaliseUsername(const QString &name)
{
    return name.trimmed().toLower();
}

void checkUsername(const QString &normalisedName)
{
    if (normalisedName.isEmpty()) {
        throw HttpError(status::BadRequest, QStringLiteral("\"username\" must not be blank."));
    }
    if (normalisedName.size() > kMaxUsernameLength) {
        throw HttpError(status::BadRequest, QStringLiteral("\"username\" is too long."));
    }
    for (const QChar c : normalisedName) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            throw HttpError(status::BadRequest, QStringLiteral("\"username\" holds a control character."));
        }
    }
}

std::optional<QString> normaliseEmail(const QString &email)
{
    const QString address = email.trimmed().toLower();
    if (address.isEmpty()) {
        return std::nullopt;
    }
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    const bool wellFormed = at > 0 && at == address.lastIndexOf(QLatin1Char('@')) && at < address.size() - 1
                            && !address.contains(QRegularExpression(QStringLiteral("[\\s\\x00-\\x1f]")));
    if (!wellFormed || address.size() > kMaxEmailLength) {
        throw HttpError(status::BadRequest, QStringLiteral("\"email\" is not a valid e-mail address."));
    }
    return address;
}

std::optional<ServerUser> findUserByName(ServerDatabase &db, const QString &normalisedName)
{
    auto users = db.table<ServerUsers>();
    return users.selectFirst(users.col.username == normalisedName);
}

std::optional<ServerUser> findUserByEmail(ServerDatabase &db, const QString &normalisedEmail)
{
    auto users = db.table<ServerUsers>();
    return users.selectFirst(users.col.email == normalisedEmail);
}

void refuseTakenNames(ServerDatabase &db, const QString &normalisedName, const std::optional<QString> &email)
{
    if (findUserByName(db, normalisedName)) {
        throw HttpError(status::Conflict, QStringLiteral("This user name is already taken."));
    }
    if (email && findUserByEmail(db, *email)) {
        throw HttpError(status::Conflict, QStringLiteral("This e-mail address is already in use."));
    }
}

std::optional<qint64> upsertDevice(ServerDatabase &db, qint64 userId, const DevicePayload &device, qint64 now)
{
    if (device.deviceKey.isEmpty()) {
        return std::nullopt;
    }
    auto devices = db.table<Devices>();
    DevicesCompanion fields{.deviceName = device.deviceName,
                            .platform = device.platform,
                            .timezoneName = device.timezoneName,
                            .timezoneOffsetMinutes = device.timezoneOffsetMinutes,
                            .appVersion = device.appVersion,
                            .lastSeenAt = now};
    const SqlCondition same = devices.col.userId == userId && devices.col.deviceKey == device.deviceKey;
    if (const std::optional<Device> existing = devices.selectFirst(same)) {
        devices.update(fields, devices.col.id == existing->id);
        return existing->id;
    }
    fields.userId = userId;
    fields.deviceKey = device.deviceKey;
    fields.createdAt = now;
    return devices.insert(fields);
}

namespace {

// A new pair, and the columns that keep it: the hashes and expiry times.
IssuedTokens newPair(const ServerContext &context)
{
    return {newToken(), newToken(), qint64(context.options().accessTokenLifetime.count())};
}

TokensCompanion pairColumns(const IssuedTokens &tokens, const ServerContext &context, qint64 now)
{
    return {.accessTokenHash = tokenDigest(tokens.accessToken),
            .accessExpiresAt = now + tokens.expiresIn,
            .refreshTokenHash = tokenDigest(tokens.refreshToken),
            .refreshExpiresAt = now + qint64(context.options().refreshTokenLifetime.count())};
}

} // namespace

IssuedTokens issueTokens(ServerDatabase &db, const ServerContext &context, qint64 userId,
                         std::optional<qint64> deviceId)
{
    const qint64 now = context.now();
    auto table = db.table<Tokens>();
    // Pairs whose refresh token has run out can never be used again.
    table.deleteWhere(table.col.userId == userId && table.col.refreshExpiresAt <= now);
    const IssuedTokens tokens = newPair(context);
    TokensCompanion columns = pairColumns(tokens, context, now);
    columns.userId = userId;
    columns.deviceId = deviceId;
    columns.createdAt = now;
    table.insert(columns);
    return tokens;
}

IssuedTokens rotateTokens(ServerDatabase &db, const ServerContext &context, qint64 pairId)
{
    const IssuedTokens tokens = newPair(context);
    auto table = db.table<Tokens>();
    table.update(pairColumns(tokens, context, context.now()), table.col.id == pairId);
    return tokens;
}

void revokeTokens(ServerDatabase &db, qint64 userId)
{
    auto tokens = db.table<Tokens>();
    tokens.deleteWhere(tokens.col.userId == userId);
}

Json signInAnswer(const IssuedTokens &tokens, qint64 userId, Role role)
{
    Json answer = Json::object();
    answer["access_token"] = tokens.accessToken.toStdString();
    answer["refresh_token"] = tokens.refreshToken.toStdString();
    answer["token_type"] = "bearer";
    answer["expires_in"] = tokens.expiresIn;
    answer["user_id"] = userId;
    answer["role"] = roleText(role).toStdString();
    return answer;
}

qint64 insertUser(ServerDatabase &db, const QString &normalisedName, const std::optional<QString> &email,
                  const QString &passwordHash, Role role, qint64 now)
{
    return db.table<ServerUsers>().insert({.username = normalisedName,
                                           .email = email,
                                           .passwordHash = passwordHash,
                                           .role = roleText(role),
                                           .createdAt = now});
}

namespace {

// Deletes the user's rows of each table (each has a user_id column).
template <typename... Tables>
void deleteRowsOfUser(ServerDatabase &db, qint64 userId)
{
    (
        [&] {
            auto table = db.table<Tables>();
            table.deleteWhere(table.col.userId == userId);
        }(),
        ...);
}

} // namespace

void deleteAccount(ServerDatabase &db, qint64 userId)
{
    revokeTokens(db, userId);
    deleteRowsOfUser<Devices, RecoveryCodes, SubjectAdminAssignments, TeacherSubjectLabels,
                     TeacherRegistrationRequests>(db, userId);
    auto users = db.table<ServerUsers>();
    users.deleteWhere(users.col.id == userId);
}

void setEmail(ServerDatabase &db, qint64 userId, const QString &normalisedEmail)
{
    auto users = db.table<ServerUsers>();
    users.update({.email = normalisedEmail}, users.col.id == userId);
}

std::vector<Device> devicesOf(ServerDatabase &db, qint64 userId)
{
    auto devices = db.table<Devices>();
    return devices.select(devices.col.userId == userId, {devices.col.lastSeenAt.desc(), devices.col.id.asc()});
}

std::optional<qint64> deleteDevice(ServerDatabase &db, qint64 userId, const QString &deviceKey)
{
    auto devices = db.table<Devices>();
    const std::optional<Device> device =
        devices.selectFirst(devices.col.userId == userId && devices.col.deviceKey == deviceKey);
    if (!device) {
        return std::nullopt;
    }
    auto tokens = db.table<Tokens>();
    tokens.deleteWhere(tokens.col.deviceId == device->id);
    devices.deleteWhere(devices.col.id == device->id);
    return device->id;
}

void setPasswordHash(ServerDatabase &db, qint64 userId, const QString &passwordHash)
{
    auto users = db.table<ServerUsers>();
    users.update({.passwordHash = passwordHash}, users.col.id == userId);
}

std::optional<Json> refreshTokenPair(ServerDatabase &db, const ServerContext &context, const QString &refreshDigest)
{
    auto tokens = db.table<Tokens>();
    const std::optional<TokenRow> row = tokens.selectFirst(tokens.col.refreshTokenHash == refreshDigest);
    if (!row) {
        return std::nullopt;
    }
    auto users = db.table<ServerUsers>();
    const std::optional<ServerUser> user = users.selectFirst(users.col.id == row->userId);
    const std::optional<Role> role = user ? parseRole(user->role) : std::nullopt;
    if (row->refreshExpiresAt <= context.now() || !role) {
        tokens.deleteWhere(tokens.col.id == row->id);
        return std::nullopt;
    }
    const IssuedTokens issued = rotateTokens(db, context, row->id);
    return signInAnswer(issued, row->userId, *role);
}

std::optional<qint64> storeTeacherRegistration(ServerDatabase &db, qint64 userId, const TeacherProfile &profile,
                                               const std::vector<qint64> &labelIds, qint64 now)
{
    auto labels = db.table<SubjectLabels>();
    auto chosen = db.table<TeacherSubjectLabels>();
    for (std::size_t i = 0; i < labelIds.size(); ++i) {
        const std::optional<SubjectLabel> label = labels.selectFirst(labels.col.id == labelIds[i]);
        if (!label || !label->isActive) {
            return labelIds[i];
        }
        chosen.insert({.userId = userId, .subjectLabelId = labelIds[i], .position = qint64(i)});
    }
    auto users = db.table<ServerUsers>();
    users.update({.displayName = profile.displayName,
                  .bio = profile.bio,
                  .avatarUrl = profile.avatarUrl,
                  .contact = profile.contact,
                  .contactPublished = profile.contactPublished},
                 users.col.id == userId);
    db.table<TeacherRegistrationRequests>().insert({.userId = userId, .status = kStatusPending, .createdAt = now});
    return std::nullopt;
}

} // namespace corvida::server
