#pragma once

#include <QtGlobal>

namespace corvida {

// What one sync run moved: counts and bytes each way. Never negative.
class SyncRunStats {
public:
    qint64 uploadedCount() const { return m_uploadedCount; }
    qint64 downloadedCount() const { return m_downloadedCount; }
    qint64 uploadedBytes() const { return m_uploadedBytes; }
    qint64 downloadedBytes() const { return m_downloadedBytes; }

    bool isZero() const;

    // Both values must be 0 or more, else ArgumentError "Sync run stats
    // cannot be negative." and nothing changes.
    void addUploaded(qint64 count, qint64 bytes);
    void addDownloaded(qint64 count, qint64 bytes);
    // Adds another run's values.
    void absorb(const SyncRunStats &other);

    bool operator==(const SyncRunStats &) const = default;

private:
    qint64 m_uploadedCount = 0;
    qint64 m_downloadedCount = 0;
    qint64 m_uploadedBytes = 0;
    qint64 m_downloadedBytes = 0;
};

} // namespace corvida
