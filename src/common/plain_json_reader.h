#pragma once

#include "common/json.h"

#include <QByteArrayView>

#include <optional>

namespace corvida {

// A quick reader for the plain JSON the program writes itself: strings of
// valid UTF-8 with the short escapes and \u outside the surrogates, integers
// that fit 64 bits, true, false, null, and objects without a repeated key,
// nested no deeper than kMaxJsonDepth. It gives exactly the value
// parseJson() gives for such a text, and nullopt for any other text (a
// malformed one among them), which the caller then hands to parseJson()
// for its value or its error.
std::optional<Json> readPlainJson(QByteArrayView utf8);

} // namespace corvida
