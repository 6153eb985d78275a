/*
 * Builds and checks the stored text of a password. hash() draws a fresh salt, derives a key and
 * joins scheme, count, salt and key with "$"; verify() splits such a text, derives again with the
 * stored salt and count, and compares the two keys. A stored text of 64 lower-case hex digits
 * takes a separate path through PinHasher and is reported as YesLegacy.
 */
#include "security/password_hash.h"

#include "common/errors.h"
#include "common/hashing.h"
#include "security/pbkdf2.h"
#include "security/pin_hasher.h"

#include <openssl/crypto.h>

#include <QStringList>

#include <algorithm>

namespace corvida {

namespace {

constexpr int kSaltBytes = 16;
constexpr int kKeyBytes = 32;
// A stored count above this is taken for damage, not allowed to stall the program.
constexpr unsigned int kMaxIterations = 10'000'000;
const QLatin1String kScheme("pbkdf2_sha256");

QByteArray derive(const QString &password, const QByteArray &salt, unsigned int iterations)
{
    const QByteArray key = pbkdf2HmacSha256(password.toUtf8(), salt, iterations, kKeyBytes);
    // The derivation reports failure as an empty array; turning that into an exception keeps an
    // empty key from being stored or compared.
    if (key.size() != kKeyBytes) {
        throw CorvidaError(QStringLiteral("Password hashing failed."));
    }
    return key;
}

bool bytesEqual(const QByteArray &left, const QByteArray &right)
{
    // The sizes must agree first, because CRYPTO_memcmp reads the same number of bytes from both
    // sides.
    return left.size() == right.size() &&
           CRYPTO_memcmp(left.constData(), right.constData(), std::size_t(left.size())) == 0;
}

bool isLegacyForm(const QString &stored)
{
    // The salted form contains "$", so it can never be taken for this one.
    return stored.size() == 64 && std::all_of(stored.cbegin(), stored.cend(), [](QChar c) {
               return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                      (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
           });
}

} // namespace

QString PasswordHash::hash(const QString &password, unsigned int iterations)
{
    const QByteArray salt = secureRandomBytes(kSaltBytes);
    const QByteArray key = derive(password, salt, iterations);
    return QStringLiteral("%1$%2$%3$%4")
        .arg(kScheme)
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(key.toBase64()));
}

PasswordHash::Match PasswordHash::verify(const QString &password, const QString &stored)
{
    if (isLegacyForm(stored)) {
        return bytesEqual(PinHasher::hash(password).toLatin1(), stored.toLatin1()) ? Match::YesLegacy : Match::No;
    }
    const QStringList parts = stored.split(QLatin1Char('$'));
    bool numeric = false;
    // The count is read only when there are four parts; a negative or overflowing number leaves
    // `numeric` false.
    const unsigned int iterations = parts.size() == 4 ? parts[1].toUInt(&numeric) : 0;
    if (parts.size() != 4 || parts[0] != kScheme || !numeric || iterations == 0 || iterations > kMaxIterations) {
        return Match::No;
    }
    const auto salt = QByteArray::fromBase64Encoding(parts[2].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto key = QByteArray::fromBase64Encoding(parts[3].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // An empty key passes here but cannot match, since the derived one has 32 bytes.
    if (!salt || !key || salt.decoded.isEmpty()) {
        return Match::No;
    }
    return bytesEqual(derive(password, salt.decoded, iterations), key.decoded) ? Match::Yes : Match::No;
}

} // namespace corvida
