#pragma once

// Account operations shared by the sign-in endpoints, the create-admin
// command and the test server's seeding: name and e-mail rules, devices,
// token pairs.

#include "common/json.h"
#include "server/account_tables.h"
#include "server/roles.h"

#include <QString>

#include <optional>
#include <vector>

namespace corvida::server {

class ServerContext;
class ServerDatabase;

// The device fields a sign-in or registration body carries.
struct DevicePayload {
    QString deviceKey;
    QString deviceName;
    QString platform;
    QString timezoneName;
    qint64 timezoneOffsetMinutes = 0;
    QString appVersion;

    // Reads the payload's keys; all optional, wrong types are a 400.
    static DevicePayload fromBody(const Json &body);
};

struct IssuedTokens {
    QString accessToken;
    QString refreshToken;
    qint64 expiresIn = 0; // seconds until the access token expires
};

// A user name as stored and looked up: trimmed and lower-cased.
QString normaliseUsername(const QString &name);
// Checks a normalised name (not blank, at most 64 characters, no control
// characters) and an optional e-mail address; a 400 otherwise. Returns the
// address as stored (lower-cased), or none for a blank one.
void checkUsername(const QString &normalisedName);
std::optional<QString> normaliseEmail(const QString &email);

std::optional<ServerUser> findUserByName(ServerDatabase &db, const QString &normalisedName);
std::optional<ServerUser> findUserByEmail(ServerDatabase &db, const QString &normalisedEmail);
// A 409 when the name, or the e-mail address when given, belongs to an account.
void refuseTakenNames(ServerDatabase &db, const QString &normalisedName, const std::optional<QString> &email);

// Stores or refreshes the user's row for the device key; none for a blank key.
std::optional<qint64> upsertDevice(ServerDatabase &db, qint64 userId, const DevicePayload &device, qint64 now);

// A new access and refresh token pair for the user, bound to the device.
IssuedTokens issueTokens(ServerDatabase &db, const ServerContext &context, qint64 userId,
                         std::optional<qint64> deviceId);
// Replaces both tokens of a stored pair; the old ones stop working at once.
IssuedTokens rotateTokens(ServerDatabase &db, const ServerContext &context, qint64 pairId);
// Voids every token pair of the user.
void revokeTokens(ServerDatabase &db, qint64 userId);

// {"access_token", "refresh_token", "token_type": "bearer", "expires_in", "user_id", "role"}
Json signInAnswer(const IssuedTokens &tokens, qint64 userId, Role role);

// Removes the account with its tokens, devices, recovery codes, labels,
// subject admin assignments and registration request.
void deleteAccount(ServerDatabase &db, qint64 userId);

void setEmail(ServerDatabase &db, qint64 userId, const QString &normalisedEmail);
// The user's devices, last seen first.
std::vector<Device> devicesOf(ServerDatabase &db, qint64 userId);
// Removes the user's device of that key with every token issued to it;
// returns its id, or none when the user has no such device.
std::optional<qint64> deleteDevice(ServerDatabase &db, qint64 userId, const QString &deviceKey);

// Stores a new password hash for the user.
void setPasswordHash(ServerDatabase &db, qint64 userId, const QString &passwordHash);

// The answer to a refresh: the stored pair of the refresh token (its
// digest) rotated, or none when it is unknown, expired (the pair is then
// removed) or its user gone.
std::optional<Json> refreshTokenPair(ServerDatabase &db, const ServerContext &context, const QString &refreshDigest);

// What a teacher's registration tells about the teacher.
struct TeacherProfile {
    QString displayName;
    QString bio;
    QString avatarUrl;
    QString contact;
    bool contactPublished = false;
};
// Stores a new teacher's profile, chosen labels (in order) and pending
// registration request; returns the first label id that is not an active
// label (nothing stored then, as the caller's transaction rolls back).
std::optional<qint64> storeTeacherRegistration(ServerDatabase &db, qint64 userId, const TeacherProfile &profile,
                                               const std::vector<qint64> &labelIds, qint64 now);

// Inserts a user whose password hash is already computed; returns its id.
qint64 insertUser(ServerDatabase &db, const QString &normalisedName, const std::optional<QString> &email,
                  const QString &passwordHash, Role role, qint64 now);

} // namespace corvida::server
