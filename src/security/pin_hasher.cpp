/*
 * Hashes the UTF-8 bytes with the shared SHA-256 hex helper.
 */
#include "security/pin_hasher.h"

#include "common/hashing.h"

namespace corvida {

QString PinHasher::hash(const QString &text)
{
    return sha256Hex(text.toUtf8());
}

} // namespace corvida
