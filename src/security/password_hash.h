#pragma once

#include <QString>

namespace corvida {

// The salted slow hash the local users table keeps of a password:
// PBKDF2-HMAC-SHA256 of its UTF-8 bytes with a random 16-byte salt, stored
// with its parameters as "pbkdf2_sha256$<iterations>$<base64 salt>$<base64
// key>" (the form the server keeps). Rows written before keep the legacy
// form, an unsalted SHA-256 in 64 hex digits: it still matches, so that the
// next sign-in can replace it.
class PasswordHash {
public:
    PasswordHash() = delete;

    static constexpr unsigned int kIterations = 600000;

    enum class Match {
        No,
        Yes,
        YesLegacy, // matches, in the legacy form: to be replaced
    };

    // Slow by design (a fraction of a second): callers on the UI thread run
    // it on a worker. Throws CorvidaError when the library fails.
    static QString hash(const QString &password, unsigned int iterations = kIterations);
    // Compares in constant time; a malformed or unknown form matches nothing.
    // As slow as hash() for the salted form.
    static Match verify(const QString &password, const QString &stored);
};

} // namespace corvida
