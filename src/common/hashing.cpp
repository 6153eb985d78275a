#include "common/hashing.h"

#include "common/errors.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace corvida {

QByteArray sha256(const QByteArray &bytes)
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()),
                   reinterpret_cast<unsigned char *>(digest.data()), &length, EVP_sha256(), nullptr) != 1
        || length != 32) {
        throw CorvidaError(QStringLiteral("SHA-256 failed"));
    }
    return digest;
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(sha256(bytes).toHex());
}

QString sha256Hex(const QString &text)
{
    return sha256Hex(text.toUtf8());
}

QByteArray secureRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1) {
        throw CorvidaError(QStringLiteral("Secure random generator failed"));
    }
    return bytes;
}

} // namespace corvida
