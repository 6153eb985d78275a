#pragma once

#include <QByteArray>

namespace corvida {

// PBKDF2-HMAC-SHA256 of the raw password bytes; `length` bytes of key.
// Returns an empty array when the library fails.
QByteArray pbkdf2HmacSha256(const QByteArray &password, const QByteArray &salt, unsigned int iterations,
                            int length);

} // namespace corvida
