#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <optional>

namespace corvida {

class SecureStorageService;

struct DeviceIdentitySnapshot {
    QString deviceKey;
    QString deviceName;
    QString platform;
    QString timezoneName;
    int timezoneOffsetMinutes = 0;
    int localWeekday = 1; // 1 Monday .. 7 Sunday
    int localMinuteOfDay = 0;
    QString appVersion; // always empty
};

// What the identity reads of the machine; tests replace any of them.
struct DeviceIdentityReaders {
    // The local host name; may throw or give "".
    std::function<QString()> hostName;
    std::function<QString()> platformName;
    // The device key's backup file, or nullopt when there is no place for it.
    std::function<std::optional<QString>()> backupFile;
    // The current instant and the local zone, read once per snapshot.
    std::function<QDateTime()> clock;
    std::function<QTimeZone()> zone;

    static DeviceIdentityReaders system();
};

// The installation's identity for the server: a device key made once and
// kept in the protected store with a backup file that survives a store reset,
// a device name the user may change, and the local time zone.
class DeviceIdentityService {
public:
    explicit DeviceIdentityService(std::shared_ptr<SecureStorageService> storage,
                                   DeviceIdentityReaders readers = DeviceIdentityReaders::system());

    DeviceIdentitySnapshot snapshot();
    // The stored key, else the backup's, else a new UUID v4; at most 128 characters.
    QString ensureDeviceKey();
    QString readDeviceNameOrDefault();
    void writeDeviceName(const QString &name);
    // The host name trimmed, or the platform name when it is empty or unreadable.
    QString defaultDeviceName() const;

    // "device_identity/auth_device_key.txt" in the application-data folder.
    static std::optional<QString> defaultDeviceKeyBackupFile();

private:
    QString readDeviceKeyBackup() const;
    void writeDeviceKeyBackup(const QString &key) const;
    QString readLocalHostnameSafely() const;

    std::shared_ptr<SecureStorageService> m_storage;
    DeviceIdentityReaders m_readers;
};

} // namespace corvida
