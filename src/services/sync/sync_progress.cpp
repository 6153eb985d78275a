/*
 * Derives the bar position and the detail text of a progress event from its optional counts. Both
 * share one test for usable counts, so the fraction and the "done / total" part appear or vanish
 * together.
 */
#include "services/sync/sync_progress.h"

#include <QStringList>

#include <algorithm>

namespace corvida {

namespace {

// The total must be above zero, which also protects value() from dividing by zero.
bool hasCounts(const SyncProgress &progress)
{
    return progress.done && progress.total && *progress.total > 0;
}

// Uses 1024-based units: 1572864 bytes gives "1.5".
QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
}

QString formatMegabytes(qint64 bytes)
{
    return megabytes(bytes) + QStringLiteral(" MB");
}

} // namespace

std::optional<double> SyncProgress::value() const
{
    if (!hasCounts(*this)) {
        return std::nullopt;
    }
    // Only the fraction is clamped: 12 of 10 gives 1.0 here, while detail() still shows "12 / 10".
    return double(std::clamp(*done, qint64(0), *total)) / double(*total);
}

std::optional<QString> SyncProgress::detail() const
{
    QStringList parts;
    if (hasCounts(*this)) {
        parts << (byteCounts ? QStringLiteral("%1 / %2 MB").arg(megabytes(*done), megabytes(*total))
                             : QStringLiteral("%1 / %2").arg(*done).arg(*total));
    }
    // Independent of the counts: done 3, total 10 and 1572864 bytes give "3 / 10 | 1.5 MB". Zero
    // bytes still shows as "0.0 MB".
    if (bytes && *bytes >= 0) {
        parts << formatMegabytes(*bytes);
    }
    if (parts.isEmpty()) {
        return std::nullopt;
    }
    return parts.join(QStringLiteral(" | "));
}

} // namespace corvida
