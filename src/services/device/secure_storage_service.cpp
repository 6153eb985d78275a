#include "services/device/secure_storage_service.h"

#include "common/json.h"
#include "common/legacy_brand.h"
#include "common/time_format.h"
#include "platform/system_identity.h"
#include "security/pin_hasher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>

namespace corvida {

Q_LOGGING_CATEGORY(lcSecureStorage, "corvida.securestorage")

namespace {

const QString kAccessToken = QStringLiteral("auth_access_token");
const QString kRefreshToken = QStringLiteral("auth_refresh_token");
const QString kDeviceKey = QStringLiteral("auth_device_key");
const QString kDeviceName = QStringLiteral("auth_device_name");
const QString kLegacyApiKey = QStringLiteral("openai_api_key");
const QString kStudyModePinHash = QStringLiteral("remote_study_mode_pin_hash");

// The company folder and the product folder under APPDATA.
const QString kCompanyFolder = QStringLiteral("Corvida");
const QString kProductFolder = QStringLiteral("Corvida");

QString domainPart(const QString &domain)
{
    return domain.trimmed().toLower();
}

QString userPart(qint64 remoteUserId)
{
    return QString::number(remoteUserId);
}

QString joinKey(std::initializer_list<QString> parts)
{
    return QStringList(parts).join(QLatin1Char(':'));
}

std::optional<qint64> parseDecimal(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<QDateTime> parseTime(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return parseIso(fromStd(it->get<std::string>()).trimmed());
}

void copyWithTime(const QString &source, const QString &target, const QDateTime &modified)
{
    if (!QFile::copy(source, target)) {
        throw CorvidaError(QStringLiteral("Could not copy %1 to %2").arg(source, target));
    }
    QFile copied(target);
    if (!copied.open(QIODevice::ReadWrite)
        || !copied.setFileTime(modified, QFileDevice::FileModificationTime)) {
        throw CorvidaError(QStringLiteral("Could not set the time of %1: %2").arg(target, copied.errorString()));
    }
}

} // namespace

QString SyncItemState::toJsonText() const
{
    const Json object{
        {"hash", toStd(contentHash.trimmed())},
        {"last_changed_at", toStd(formatIsoUtc(lastChangedAt))},
        {"last_synced_at", toStd(formatIsoUtc(lastSyncedAt))},
    };
    return dumpJson(object);
}

std::optional<SyncItemState> SyncItemState::fromJsonText(const QString &text)
{
    const std::optional<Json> object = tryParseJson(text);
    if (!object || !object->is_object()) {
        return std::nullopt;
    }
    const auto hash = object->find("hash");
    QString contentHash;
    if (hash != object->end() && !hash->is_null()) {
        if (!hash->is_string()) {
            return std::nullopt;
        }
        contentHash = fromStd(hash->get<std::string>()).trimmed();
    }
    const std::optional<QDateTime> changed = parseTime(*object, "last_changed_at");
    const std::optional<QDateTime> synced = parseTime(*object, "last_synced_at");
    if (contentHash.isEmpty() || !changed || !synced) {
        return std::nullopt;
    }
    return SyncItemState{contentHash, *changed, *synced};
}

SecureStorageService::SecureStorageService(std::shared_ptr<ProtectedStore> store) : m_store(std::move(store)) {}

QCoro::Task<void> SecureStorageService::ensureReadableOrReset()
{
    migrateWindowsRenamedProductStorage();
    QString original;
    try {
        co_await m_store->open();
        m_store->readAll();
        co_return;
    } catch (const ProtectedStoreUnreadable &error) {
        // Only damage is reset; an unavailable keyring passes on untouched.
        original = error.message();
    }
    qCWarning(lcSecureStorage).noquote()
        << QStringLiteral("Secure storage DPAPI decrypt failed. Resetting secure storage. error=") + original;
    m_store->setAsideUnreadable();
    QString verify;
    try {
        co_await m_store->open();
        m_store->readAll();
        co_return;
    } catch (const std::exception &error) {
        verify = errorText(error);
    }
    throw StateError(QStringLiteral("Secure storage reset verification failed after DPAPI decrypt error. original=")
                     + original + QStringLiteral(" verify=") + verify);
}

void SecureStorageService::clearLegacySyncCompatibilityState()
{
    removeKeysStartingWith({QStringLiteral("user_private_key:"), QStringLiteral("user_public_key:"),
                            QStringLiteral("session_sync_cursor:"), QStringLiteral("progress_sync_cursor:"),
                            QStringLiteral("enrollment_deletion_cursor:"),
                            QStringLiteral("course_prompt_bundle_version:")});
}

void SecureStorageService::copyLegacyApiKeyToBaseUrl(const QString &settingsBaseUrl)
{
    const std::optional<QString> legacy = readApiKey();
    if (!legacy || legacy->trimmed().isEmpty()) {
        return;
    }
    const QString baseUrl = settingsBaseUrl.trimmed();
    const std::optional<QString> current = readApiKeyForBaseUrl(baseUrl);
    if (current && !current->trimmed().isEmpty()) {
        return;
    }
    writeApiKeyForBaseUrl(baseUrl, legacy->trimmed());
}

void SecureStorageService::migrateWindowsRenamedProductStorage()
{
    const QString appData = qEnvironmentVariable("APPDATA");
    if (appData.trimmed().isEmpty()) {
        return;
    }
    const QDir company(QDir(appData).filePath(kCompanyFolder));
    const QDir former(company.filePath(buildLegacyBrandToken()));
    if (!former.exists()) {
        return;
    }
    const QString current = company.filePath(kProductFolder);
    if (!QDir().mkpath(current)) {
        throw CorvidaError(QStringLiteral("Could not create folder %1").arg(current));
    }
    const QFileInfoList entries =
        former.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo &source : entries) {
        if (!source.isFile() || source.isSymLink() || !source.fileName().endsWith(QStringLiteral(".secure"))) {
            continue;
        }
        const QDateTime sourceTime = source.lastModified();
        const QFileInfo target(QDir(current).filePath(source.fileName()));
        if (target.exists()) {
            if (target.lastModified() >= sourceTime) {
                continue;
            }
            if (!QFile::remove(target.filePath())) {
                throw CorvidaError(QStringLiteral("Could not replace %1").arg(target.filePath()));
            }
        }
        copyWithTime(source.filePath(), target.filePath(), sourceTime);
    }
}

void SecureStorageService::writeAuthTokens(const QString &accessToken, const QString &refreshToken)
{
    m_store->write(kAccessToken, accessToken.trimmed());
    m_store->write(kRefreshToken, refreshToken.trimmed());
}

void SecureStorageService::deleteAuthTokens()
{
    m_store->remove(kAccessToken);
    m_store->remove(kRefreshToken);
}

std::optional<QString> SecureStorageService::readAuthAccessToken() const
{
    return m_store->read(kAccessToken);
}

std::optional<QString> SecureStorageService::readAuthRefreshToken() const
{
    return m_store->read(kRefreshToken);
}

void SecureStorageService::writeAuthDeviceKey(const QString &deviceKey)
{
    m_store->write(kDeviceKey, deviceKey.trimmed());
}

void SecureStorageService::writeAuthDeviceName(const QString &deviceName)
{
    m_store->write(kDeviceName, deviceName.trimmed());
}

std::optional<QString> SecureStorageService::readAuthDeviceKey() const
{
    return m_store->read(kDeviceKey);
}

std::optional<QString> SecureStorageService::readAuthDeviceName() const
{
    return m_store->read(kDeviceName);
}

std::optional<QString> SecureStorageService::readApiKey() const
{
    return m_store->read(kLegacyApiKey);
}

std::optional<QString> SecureStorageService::readApiKeyForBaseUrl(const QString &baseUrl) const
{
    return m_store->read(baseUrlKey(baseUrl));
}

void SecureStorageService::writeApiKeyForBaseUrl(const QString &baseUrl, const QString &apiKey)
{
    m_store->write(baseUrlKey(baseUrl), apiKey.trimmed());
}

void SecureStorageService::deleteApiKeyForBaseUrl(const QString &baseUrl)
{
    m_store->remove(baseUrlKey(baseUrl));
}

void SecureStorageService::deleteRemoteStudyModePinHash()
{
    m_store->remove(kStudyModePinHash);
}

void SecureStorageService::writeSyncRunAt(const QString &domain, qint64 remoteUserId, const QDateTime &time)
{
    m_store->write(syncRunAtKey(domain, remoteUserId), formatIsoUtc(time));
}

std::optional<QDateTime> SecureStorageService::readSyncRunAt(const QString &domain, qint64 remoteUserId) const
{
    const std::optional<QString> text = readTrimmed(syncRunAtKey(domain, remoteUserId));
    return text ? parseIso(*text) : std::nullopt;
}

void SecureStorageService::writeLocalSyncState2(const QString &domain, qint64 remoteUserId, const QString &state2)
{
    m_store->write(localSyncState2Key(domain, remoteUserId), state2.trimmed());
}

std::optional<QString> SecureStorageService::readLocalSyncState2(const QString &domain, qint64 remoteUserId) const
{
    return m_store->read(localSyncState2Key(domain, remoteUserId));
}

void SecureStorageService::writeSyncItemState(const QString &domain, qint64 remoteUserId, const QString &scopeKey,
                                              const SyncItemState &state)
{
    m_store->write(syncItemStateKey(domain, remoteUserId, scopeKey), state.toJsonText());
}

std::optional<SyncItemState> SecureStorageService::readSyncItemState(const QString &domain, qint64 remoteUserId,
                                                                     const QString &scopeKey) const
{
    const std::optional<QString> text = readTrimmed(syncItemStateKey(domain, remoteUserId, scopeKey));
    return text ? SyncItemState::fromJsonText(*text) : std::nullopt;
}

void SecureStorageService::writeInstalledCourseBundleVersion(qint64 remoteCourseId, qint64 remoteUserId,
                                                             qint64 bundleVersionId)
{
    m_store->write(joinKey({QStringLiteral("installed_course_bundle_version"), userPart(remoteUserId),
                            QString::number(remoteCourseId)}),
                   QString::number(bundleVersionId));
}

std::optional<qint64> SecureStorageService::readInstalledCourseBundleVersion(qint64 remoteCourseId,
                                                                             qint64 remoteUserId) const
{
    const std::optional<QString> text = readTrimmed(joinKey(
        {QStringLiteral("installed_course_bundle_version"), userPart(remoteUserId), QString::number(remoteCourseId)}));
    return text ? parseDecimal(*text) : std::nullopt;
}

void SecureStorageService::writePromptMetadataAppliedAt(std::chrono::system_clock::time_point time,
                                                        qint64 remoteCourseId, qint64 remoteUserId)
{
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    m_store->write(joinKey({QStringLiteral("prompt_metadata_applied_at"), userPart(remoteUserId),
                            QString::number(remoteCourseId)}),
                   QString::number(static_cast<qint64>(millis)));
}

std::optional<QDateTime> SecureStorageService::readPromptMetadataAppliedAt(qint64 remoteCourseId,
                                                                           qint64 remoteUserId) const
{
    const std::optional<QString> text = readTrimmed(joinKey(
        {QStringLiteral("prompt_metadata_applied_at"), userPart(remoteUserId), QString::number(remoteCourseId)}));
    const std::optional<qint64> millis = text ? parseDecimal(*text) : std::nullopt;
    if (!millis || *millis <= 0) {
        return std::nullopt;
    }
    // A value past the range of dates reads as absent like any other bad value.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(*millis);
    return time.isValid() ? std::optional<QDateTime>(time) : std::nullopt;
}

void SecureStorageService::clearSyncDomainState(const QString &domain, qint64 remoteUserId)
{
    const QString user = userPart(remoteUserId);
    const QString normalised = domainPart(domain);
    removeKeysStartingWith({joinKey({QStringLiteral("sync_list_etag"), user, normalised, QString()}),
                            joinKey({QStringLiteral("sync_run_at"), user, normalised, QString()})});
}

QString SecureStorageService::syncRunDeviceHash()
{
    static const QString hash = PinHasher::hash(QStringList{
        systemidentity::platformName(),
        systemidentity::osVersionText(),
        systemidentity::hostName().trimmed(),
        QString::number(systemidentity::processorCount()),
        systemidentity::pathSeparator(),
    }.join(QLatin1Char('|')));
    return hash;
}

QString SecureStorageService::baseUrlKey(const QString &baseUrl)
{
    // Trimmed and lower-cased only: "…/v1" and "…/v1/" are two slots, as
    // keys stored by earlier releases expect.
    return QStringLiteral("api_key_base:") + PinHasher::hash(baseUrl.trimmed().toLower());
}

QString SecureStorageService::syncRunAtKey(const QString &domain, qint64 remoteUserId)
{
    return joinKey({QStringLiteral("sync_run_at"), userPart(remoteUserId), domainPart(domain), syncRunDeviceHash()});
}

QString SecureStorageService::localSyncState2Key(const QString &domain, qint64 remoteUserId)
{
    return joinKey({QStringLiteral("local_sync_state2"), userPart(remoteUserId), domainPart(domain)});
}

QString SecureStorageService::syncItemStateKey(const QString &domain, qint64 remoteUserId, const QString &scopeKey)
{
    return joinKey({QStringLiteral("sync_item_state"), userPart(remoteUserId), domainPart(domain),
                    PinHasher::hash(scopeKey.trimmed())});
}

std::optional<QString> SecureStorageService::readTrimmed(const QString &key) const
{
    const std::optional<QString> value = m_store->read(key);
    if (!value || value->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return value->trimmed();
}

void SecureStorageService::removeKeysStartingWith(const QStringList &prefixes)
{
    QStringList doomed;
    for (const QString &key : m_store->readAll().keys()) {
        if (std::any_of(prefixes.cbegin(), prefixes.cend(),
                        [&key](const QString &prefix) { return key.startsWith(prefix); })) {
            doomed.append(key);
        }
    }
    m_store->removeKeys(doomed);
}

} // namespace corvida
