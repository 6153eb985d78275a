/*
 * Trims an optional text and drops blank results: "  " gives nullopt, " a " gives "a".
 */
#include "common/optional_text.h"

namespace corvida {

std::optional<QString> trimmedOrNull(const std::optional<QString> &value)
{
    if (!value) {
        return std::nullopt;
    }
    QString trimmed = value->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return trimmed;
}

} // namespace corvida
