/*
 * Accumulates transfer counts and bytes for each direction, refusing negative input so that the
 * totals only grow.
 */
#include "services/sync/sync_run_stats.h"

#include "common/errors.h"

namespace corvida {

namespace {

// Callers run this before touching a total, so a bad byte value cannot leave the count already
// raised.
void requireNotNegative(qint64 count, qint64 bytes)
{
    if (count < 0 || bytes < 0) {
        throw ArgumentError(QStringLiteral("Sync run stats cannot be negative."));
    }
}

} // namespace

bool SyncRunStats::isZero() const
{
    return m_uploadedCount == 0 && m_downloadedCount == 0 && m_uploadedBytes == 0 && m_downloadedBytes == 0;
}

void SyncRunStats::addUploaded(qint64 count, qint64 bytes)
{
    requireNotNegative(count, bytes);
    m_uploadedCount += count;
    m_uploadedBytes += bytes;
}

void SyncRunStats::addDownloaded(qint64 count, qint64 bytes)
{
    requireNotNegative(count, bytes);
    m_downloadedCount += count;
    m_downloadedBytes += bytes;
}

// Goes through the add methods, so merged values pass the same check. Values are passed by copy,
// so absorbing an object into itself doubles it.
void SyncRunStats::absorb(const SyncRunStats &other)
{
    addUploaded(other.m_uploadedCount, other.m_uploadedBytes);
    addDownloaded(other.m_downloadedCount, other.m_downloadedBytes);
}

} // namespace corvida
