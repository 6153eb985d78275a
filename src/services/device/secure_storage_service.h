#pragma once

#include "platform/protected_store.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace corvida {

// The protected store's record of one synced item.
struct SyncItemState {
    QString contentHash;
    QDateTime lastChangedAt;
    QDateTime lastSyncedAt;

    // {"hash", "last_changed_at", "last_synced_at"}, times in UTC.
    QString toJsonText() const;
    // Nullopt for anything but an object with a non-empty hash and two
    // readable times.
    static std::optional<SyncItemState> fromJsonText(const QString &text);
};

// The only access to the protected store: it builds every key kept there and
// fixes each value's format. Everything but the start-up repair is
// synchronous and may run inside a database transaction; the store must have
// been opened (ensureReadableOrReset does it).
class SecureStorageService {
public:
    explicit SecureStorageService(std::shared_ptr<ProtectedStore> store);

    ProtectedStore &store() { return *m_store; }

    // Start-up: carries the store over from the product's former folder,
    // opens it and, only when its entries cannot be decrypted, sets them
    // aside and starts empty. An unavailable keyring fails with its text and
    // changes nothing.
    QCoro::Task<void> ensureReadableOrReset();
    void clearLegacySyncCompatibilityState();
    // Copies the legacy single API key into the slot of the settings' base
    // URL when that slot is empty; the legacy entry stays.
    void copyLegacyApiKeyToBaseUrl(const QString &settingsBaseUrl);
    // Copies the ".secure" files of the former product folder under APPDATA;
    // nothing happens while APPDATA is unset.
    static void migrateWindowsRenamedProductStorage();

    void writeAuthTokens(const QString &accessToken, const QString &refreshToken);
    void deleteAuthTokens();
    std::optional<QString> readAuthAccessToken() const;
    std::optional<QString> readAuthRefreshToken() const;

    void writeAuthDeviceKey(const QString &deviceKey);
    void writeAuthDeviceName(const QString &deviceName);
    std::optional<QString> readAuthDeviceKey() const;
    std::optional<QString> readAuthDeviceName() const;

    std::optional<QString> readApiKey() const;
    std::optional<QString> readApiKeyForBaseUrl(const QString &baseUrl) const;
    void writeApiKeyForBaseUrl(const QString &baseUrl, const QString &apiKey);
    void deleteApiKeyForBaseUrl(const QString &baseUrl);

    void deleteRemoteStudyModePinHash();

    void writeSyncRunAt(const QString &domain, qint64 remoteUserId, const QDateTime &time);
    std::optional<QDateTime> readSyncRunAt(const QString &domain, qint64 remoteUserId) const;

    void writeLocalSyncState2(const QString &domain, qint64 remoteUserId, const QString &state2);
    std::optional<QString> readLocalSyncState2(const QString &domain, qint64 remoteUserId) const;

    void writeSyncItemState(const QString &domain, qint64 remoteUserId, const QString &scopeKey,
                            const SyncItemState &state);
    std::optional<SyncItemState> readSyncItemState(const QString &domain, qint64 remoteUserId,
                                                   const QString &scopeKey) const;

    void writeInstalledCourseBundleVersion(qint64 remoteCourseId, qint64 remoteUserId, qint64 bundleVersionId);
    std::optional<qint64> readInstalledCourseBundleVersion(qint64 remoteCourseId, qint64 remoteUserId) const;

    // Kept as whole milliseconds since the epoch, rounded down.
    void writePromptMetadataAppliedAt(std::chrono::system_clock::time_point time, qint64 remoteCourseId,
                                      qint64 remoteUserId);
    // Local time; nullopt for a missing, non-numeric, zero or negative value.
    std::optional<QDateTime> readPromptMetadataAppliedAt(qint64 remoteCourseId, qint64 remoteUserId) const;

    // Removes the domain's run-time and list-etag keys (its item states stay).
    void clearSyncDomainState(const QString &domain, qint64 remoteUserId);

    // 64 hex digits naming this machine for sync; the same for every user,
    // computed once per process.
    static QString syncRunDeviceHash();

private:
    static QString baseUrlKey(const QString &baseUrl);
    static QString syncRunAtKey(const QString &domain, qint64 remoteUserId);
    static QString localSyncState2Key(const QString &domain, qint64 remoteUserId);
    static QString syncItemStateKey(const QString &domain, qint64 remoteUserId, const QString &scopeKey);

    std::optional<QString> readTrimmed(const QString &key) const;
    void removeKeysStartingWith(const QStringList &prefixes);

    std::shared_ptr<ProtectedStore> m_store;
};

} // namespace corvida
