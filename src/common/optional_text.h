#pragma once

#include <QString>

#include <optional>

namespace corvida {

// The trimmed text; null, and blank after trimming, count as no value.
std::optional<QString> trimmedOrNull(const std::optional<QString> &value);

} // namespace corvida
