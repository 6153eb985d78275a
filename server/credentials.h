#pragma once

#include <QString>

namespace corvida::server {

// A new salted slow hash of a password's UTF-8 bytes:
// "pbkdf2_sha256$<iterations>$<base64 salt>$<base64 key>", 16-byte random salt.
QString hashPassword(const QString &password, unsigned int iterations);
// Checks a password against a stored hash in constant time; a malformed
// hash matches nothing. Costs one hashing either way.
bool verifyPassword(const QString &password, const QString &storedHash);

// 32 random bytes, base64url without padding.
QString newToken();
// What the database keeps of a token or code: lower-case hex SHA-256.
QString tokenDigest(const QString &token);

// Six random decimal digits, evenly drawn.
QString newRecoveryCode();

// Equality of two texts that takes the same time wherever they differ.
bool constantTimeEquals(const QString &left, const QString &right);

} // namespace corvida::server
