#include "services/device/device_identity_service.h"

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "platform/standard_folders.h"
#include "platform/system_identity.h"
#include "services/device/secure_storage_service.h"

#include <QDir>
#include <QFile>
#include <QUuid>

namespace corvida {

namespace {

constexpr qsizetype kMaxDeviceKeyLength = 128;

QString normalizeDeviceKey(const std::optional<QString> &key)
{
    return key.value_or(QString()).trimmed().left(kMaxDeviceKeyLength);
}

} // namespace

DeviceIdentityReaders DeviceIdentityReaders::system()
{
    return {
        .hostName = &systemidentity::hostName,
        .platformName = &systemidentity::platformName,
        .backupFile = &DeviceIdentityService::defaultDeviceKeyBackupFile,
        .clock = &QDateTime::currentDateTimeUtc,
        .zone = &QTimeZone::systemTimeZone,
    };
}

DeviceIdentityService::DeviceIdentityService(std::shared_ptr<SecureStorageService> storage,
                                             DeviceIdentityReaders readers)
    : m_storage(std::move(storage)), m_readers(std::move(readers))
{
}

DeviceIdentitySnapshot DeviceIdentityService::snapshot()
{
    // One reading of the clock, before the key and name.
    const QDateTime now = m_readers.clock().toUTC();
    const QTimeZone zone = m_readers.zone();
    const QDateTime local = now.toTimeZone(zone);

    DeviceIdentitySnapshot result;
    result.deviceKey = ensureDeviceKey();
    result.deviceName = readDeviceNameOrDefault();
    result.platform = m_readers.platformName();
    result.timezoneName = zone.abbreviation(now).trimmed();
    // Seconds to whole minutes, truncated toward zero.
    result.timezoneOffsetMinutes = zone.offsetFromUtc(now) / 60;
    result.localWeekday = local.date().dayOfWeek();
    result.localMinuteOfDay = local.time().hour() * 60 + local.time().minute();
    return result;
}

QString DeviceIdentityService::ensureDeviceKey()
{
    const QString stored = normalizeDeviceKey(m_storage->readAuthDeviceKey());
    if (!stored.isEmpty()) {
        writeDeviceKeyBackup(stored);
        return stored;
    }
    const QString backup = readDeviceKeyBackup();
    if (!backup.isEmpty()) {
        m_storage->writeAuthDeviceKey(backup);
        return backup;
    }
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_storage->writeAuthDeviceKey(fresh);
    writeDeviceKeyBackup(fresh);
    return fresh;
}

QString DeviceIdentityService::readDeviceNameOrDefault()
{
    const QString stored = m_storage->readAuthDeviceName().value_or(QString()).trimmed();
    if (!stored.isEmpty()) {
        return stored;
    }
    const QString fallback = defaultDeviceName();
    m_storage->writeAuthDeviceName(fallback);
    return fallback;
}

void DeviceIdentityService::writeDeviceName(const QString &name)
{
    const QString trimmed = name.trimmed();
    m_storage->writeAuthDeviceName(trimmed.isEmpty() ? defaultDeviceName() : trimmed);
}

QString DeviceIdentityService::defaultDeviceName() const
{
    const QString host = readLocalHostnameSafely();
    return host.isEmpty() ? m_readers.platformName() : host;
}

std::optional<QString> DeviceIdentityService::defaultDeviceKeyBackupFile()
{
    const QString folder = StandardFolders::applicationData();
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    return QDir(folder).filePath(QStringLiteral("device_identity/auth_device_key.txt"));
}

QString DeviceIdentityService::readDeviceKeyBackup() const
{
    const std::optional<QString> file = m_readers.backupFile();
    if (!file || !QFile::exists(*file)) {
        return QString();
    }
    return normalizeDeviceKey(QString::fromUtf8(readFileBytes(*file)));
}

void DeviceIdentityService::writeDeviceKeyBackup(const QString &key) const
{
    const QString normalised = normalizeDeviceKey(key);
    if (normalised.isEmpty()) {
        throw StateError(QStringLiteral("Device key backup cannot be empty."));
    }
    const std::optional<QString> file = m_readers.backupFile();
    if (!file) {
        return;
    }
    writeFileAtomically(*file, (normalised + QLatin1Char('\n')).toUtf8());
}

QString DeviceIdentityService::readLocalHostnameSafely() const
{
    try {
        return m_readers.hostName().trimmed();
    } catch (...) {
        return QString();
    }
}

} // namespace corvida
