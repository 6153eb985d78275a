#include "server/credentials.h"

#include "common/errors.h"
#include "common/hashing.h"
#include "security/pbkdf2.h"

#include <openssl/crypto.h>

#include <QStringList>

namespace corvida::server {

namespace {

constexpr int kSaltBytes = 16;
constexpr int kKeyBytes = 32;
constexpr int kTokenBytes = 32;
// Stored hashes with more rounds than this are treated as damaged rather
// than allowed to stall a worker thread.
constexpr unsigned int kMaxIterations = 10'000'000;
const QLatin1String kScheme("pbkdf2_sha256");

QByteArray derive(const QString &password, const QByteArray &salt, unsigned int iterations)
{
    const QByteArray key = pbkdf2HmacSha256(password.toUtf8(), salt, iterations, kKeyBytes);
    if (key.size() != kKeyBytes) {
        throw CorvidaError(QStringLiteral("Password hashing failed."));
    }
    return key;
}

bool bytesEqual(const QByteArray &left, const QByteArray &right)
{
    return left.size() == right.size()
           && CRYPTO_memcmp(left.constData(), right.constData(), std::size_t(left.size())) == 0;
}

} // namespace

QString hashPassword(const QString &password, unsigned int iterations)
{
    const QByteArray salt = secureRandomBytes(kSaltBytes);
    const QByteArray key = derive(password, salt, iterations);
    return QStringLiteral("%1$%2$%3$%4")
        .arg(kScheme)
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(key.toBase64()));
}

bool verifyPassword(const QString &password, const QString &storedHash)
{
    const QStringList parts = storedHash.split(QLatin1Char('$'));
    bool numeric = false;
    const unsigned int iterations = parts.size() == 4 ? parts[1].toUInt(&numeric) : 0;
    if (parts.size() != 4 || parts[0] != kScheme || !numeric || iterations == 0 || iterations > kMaxIterations) {
        return false;
    }
    const auto salt = QByteArray::fromBase64Encoding(parts[2].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto key = QByteArray::fromBase64Encoding(parts[3].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!salt || !key || salt.decoded.isEmpty()) {
        return false;
    }
    return bytesEqual(derive(password, salt.decoded, iterations), key.decoded);
}

QString newToken()
{
    return QString::fromLatin1(
        secureRandomBytes(kTokenBytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString tokenDigest(const QString &token)
{
    return sha256Hex(token);
}

QString newRecoveryCode()
{
    // Rejection sampling keeps every code equally likely.
    constexpr quint32 kRange = 1'000'000;
    constexpr quint32 kLimit = (0xFFFFFFFFu / kRange) * kRange;
    for (;;) {
        const QByteArray bytes = secureRandomBytes(4);
        quint32 value = 0;
        for (const char byte : bytes) {
            value = (value << 8) | quint32(quint8(byte));
        }
        if (value < kLimit) {
            return QStringLiteral("%1").arg(value % kRange, 6, 10, QLatin1Char('0'));
        }
    }
}

bool constantTimeEquals(const QString &left, const QString &right)
{
    return bytesEqual(left.toUtf8(), right.toUtf8());
}

} // namespace corvida::server
