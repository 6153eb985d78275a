#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QString>

namespace corvida {

// Canonical JSON: compact text with object keys sorted by UTF-16 code units,
// so that equal values always give equal bytes (and equal hashes). Two users
// need slightly different forms; the differences are options of one writer.
//
// Common to every form:
//  - no white space; arrays keep their order;
//  - integers in decimal; other numbers in the shortest text that reads back to
//    the same double, positional from 1e-6 up to below 1e21 ("0.5", "1.0"),
//    exponential outside that range ("1e-7", "1e+21");
//  - strings in double quotes with only '"', '\' and the control characters
//    below U+0020 escaped (\b \t \n \f \r, the rest as \u00xx), every other
//    character as itself, in UTF-8.
struct CanonicalJsonOptions {
    // Objects leave out members whose value is null; arrays leave out null
    // elements (after their own values were made canonical).
    bool dropNulls = false;
    // A floating-point value without a fractional part is written as an
    // integer ("1" rather than "1.0") when it is within the 64-bit range.
    bool integralFloatsAsIntegers = false;
    // An unpaired surrogate (only reachable through WTF-8 bytes in a string)
    // is written as \uXXXX; otherwise it becomes U+FFFD.
    bool escapeUnpairedSurrogates = false;
    // Text of the error for a value the form cannot hold (binary data,
    // non-finite numbers); the value's type name follows it.
    QString unsupportedValueMessage = QStringLiteral("Unsupported JSON value type: ");

    // The prompt metadata entry of course bundles and its semantic hash:
    // nulls kept, integral floats as integers.
    static CanonicalJsonOptions promptMetadata();
    // Synchronisation payloads: nulls dropped, floats keep their fraction,
    // unpaired surrogates escaped.
    static CanonicalJsonOptions syncPayload();
};

// The canonical text as UTF-8 bytes. Throws StateError for a value the form
// cannot hold, and for strings that are not UTF-8; JsonReadError for a value
// nested deeper than kMaxJsonDepth.
QByteArray canonicalJsonUtf8(const Json &value, const CanonicalJsonOptions &options = {});
QString canonicalJson(const Json &value, const CanonicalJsonOptions &options = {});

// The shortest round-trip text of a finite double in the form above
// ("0.5", "1.0", "1e-7", "1e+21", "-0.0").
QByteArray formatCanonicalDouble(double value);

} // namespace corvida
