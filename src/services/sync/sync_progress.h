#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace corvida {

// One progress event of a sync step, for the sync overlay: a message, and
// for counted steps how far the step has come.
struct SyncProgress {
    QString message{};
    std::optional<qint64> done{};
    std::optional<qint64> total{};
    std::optional<qint64> bytes{};
    // A phase announcement without counts.
    bool indeterminate = false;
    // `done` and `total` count bytes: shown as megabytes.
    bool byteCounts = false;

    static SyncProgress phase(const QString &message) { return {.message = message, .indeterminate = true}; }

    // done / total clamped to 0..1; absent unless both are given and total > 0.
    std::optional<double> value() const;
    // "<done> / <total>" ("<megabytes> / <megabytes> MB" for byte counts)
    // and "<megabytes> MB" (one decimal), joined with " | "; absent when
    // neither applies.
    std::optional<QString> detail() const;

    bool operator==(const SyncProgress &) const = default;
};

// The optional progress callback of the sync operations.
using SyncProgressCallback = std::function<void(const SyncProgress &)>;

} // namespace corvida
