#pragma once

#include <QByteArray>

#include <optional>

namespace corvida::aesgcm {

// AES-256-GCM with a 12-byte nonce and the full 16-byte tag. Shortened tags
// are refused when opening: GCM would accept them, which makes forgeries cheap.
inline constexpr int kKeyLength = 32;
inline constexpr int kNonceLength = 12;
inline constexpr int kTagLength = 16;

struct Sealed {
    QByteArray cipher;
    QByteArray tag;
};

// Nullopt when the key or nonce has the wrong length, the text is too long
// for the library, or the library fails.
std::optional<Sealed> seal(const QByteArray &key, const QByteArray &nonce, const QByteArray &plain,
                           const QByteArray &associated = {});

// The plain bytes, or nullopt when anything (key, nonce, tag, cipher bytes or
// associated data) does not match.
std::optional<QByteArray> open(const QByteArray &key, const QByteArray &nonce, const QByteArray &cipher,
                               const QByteArray &tag, const QByteArray &associated = {});

} // namespace corvida::aesgcm
