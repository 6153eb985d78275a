#pragma once

// The user-name search both identity services share.

#include <QString>

#include <optional>

namespace corvida {

class AppDatabase;

// The first of base, base + "_1", base + "_2", ... that no user holds, or
// that only `freeFor` holds.
QString firstFreeUsername(AppDatabase &database, const QString &base, std::optional<qint64> freeFor = std::nullopt);

} // namespace corvida
