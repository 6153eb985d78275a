#pragma once

#include <QString>

namespace corvida {

// The application's one hash for PINs, passwords and short identifiers.
class PinHasher {
public:
    PinHasher() = delete;

    // Lower-case hexadecimal SHA-256 (64 digits) of the text's UTF-8 bytes.
    // Never fails.
    static QString hash(const QString &text);
};

} // namespace corvida
