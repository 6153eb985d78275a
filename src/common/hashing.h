#pragma once

#include <QByteArray>
#include <QString>

namespace corvida {

// Lower-case hex SHA-256 of raw bytes.
QString sha256Hex(const QByteArray &bytes);
// Lower-case hex SHA-256 of a text's UTF-8 bytes.
QString sha256Hex(const QString &text);
// Raw 32-byte SHA-256 digest.
QByteArray sha256(const QByteArray &bytes);

// Cryptographically secure random bytes; throws when the generator fails.
QByteArray secureRandomBytes(int count);

} // namespace corvida
