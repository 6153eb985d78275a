#include "server/credentials.h"

#include "common/errors.h"
#include "common/hashing.h"
#include "security/password_hash.h"

#include <openssl/crypto.h>

namespace corvida::server {

namespace {

constexpr int kTokenBytes = 32;

} // namespace

// One form for passwords on both sides: the app keeps its local hash in it too.
// The server never accepts the app's legacy unsalted form.
QString hashPassword(const QString &password, unsigned int iterations)
{
    return PasswordHash::hash(password, iterations);
}

bool verifyPassword(const QString &password, const QString &storedHash)
{
    return PasswordHash::verify(password, storedHash) == PasswordHash::Match::Yes;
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
    const QByteArray a = left.toUtf8();
    const QByteArray b = right.toUtf8();
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), std::size_t(a.size())) == 0;
}

} // namespace corvida::server
