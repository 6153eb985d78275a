#include "platform/file_protected_store.h"

#include "common/aes_gcm.h"
#include "common/atomic_file.h"
#include "common/file_io.h"
#include "common/hashing.h"
#include "common/json.h"
#include "platform/standard_folders.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>

namespace corvida {

namespace {

constexpr char kFormatVersion = 1;
constexpr int kHeaderLength = 1 + aesgcm::kNonceLength;

QByteArray formatByte()
{
    return QByteArray(1, kFormatVersion);
}

[[noreturn]] void failUnreadable(const QString &detail)
{
    throw ProtectedStoreUnreadable(QStringLiteral("The protected store could not be decrypted: ") + detail);
}

QByteArray sealEntries(const QByteArray &key, const ProtectedEntries &entries)
{
    Json object = Json::object();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        object[toStd(it.key())] = toStd(it.value());
    }
    const QByteArray nonce = secureRandomBytes(aesgcm::kNonceLength);
    // The format byte is authenticated too, so it cannot be changed unseen.
    const std::optional<aesgcm::Sealed> sealed = aesgcm::seal(key, nonce, dumpJsonUtf8(object), formatByte());
    if (!sealed) {
        throw CorvidaError(QStringLiteral("The protected store could not be encrypted."));
    }
    return formatByte() + nonce + sealed->cipher + sealed->tag;
}

ProtectedEntries unsealEntries(const QByteArray &key, const QByteArray &file)
{
    if (file.size() < kHeaderLength + aesgcm::kTagLength) {
        failUnreadable(QStringLiteral("the file is truncated."));
    }
    if (file.at(0) != kFormatVersion) {
        failUnreadable(QStringLiteral("unknown file format %1.").arg(static_cast<int>(file.at(0))));
    }
    const std::optional<QByteArray> plain =
        aesgcm::open(key, file.mid(1, aesgcm::kNonceLength),
                     file.mid(kHeaderLength, file.size() - kHeaderLength - aesgcm::kTagLength),
                     file.right(aesgcm::kTagLength), formatByte());
    if (!plain) {
        failUnreadable(QStringLiteral("the file does not open with the key in the system keyring."));
    }
    ProtectedEntries entries;
    try {
        const Json object = parseJson(*plain);
        if (!object.is_object()) {
            failUnreadable(QStringLiteral("the entries are not a JSON object."));
        }
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().is_string()) {
                failUnreadable(QStringLiteral("an entry is not a text."));
            }
            entries.insert(fromStd(it.key()), fromStd(it.value().get<std::string>()));
        }
    } catch (const JsonReadError &error) {
        failUnreadable(error.message());
    }
    return entries;
}

} // namespace

FileProtectedStore::FileProtectedStore(std::shared_ptr<ProtectedStoreKeySource> keys, QString filePath)
    : m_keys(std::move(keys)), m_filePath(std::move(filePath))
{
}

QString FileProtectedStore::defaultFilePath()
{
    return QDir(StandardFolders::applicationData()).filePath(QStringLiteral("secure_store.enc"));
}

QString FileProtectedStore::setAsidePath(const QString &filePath)
{
    return filePath + QStringLiteral(".unreadable");
}

QCoro::Task<ProtectedEntries> FileProtectedStore::load()
{
    std::optional<QByteArray> key = co_await m_keys->readKey();
    if (!QFile::exists(m_filePath)) {
        // Nothing is sealed yet: a missing or unusable key can be replaced
        // without losing anything.
        if (!key || key->size() != aesgcm::kKeyLength) {
            const QByteArray fresh = secureRandomBytes(aesgcm::kKeyLength);
            co_await m_keys->writeKey(fresh);
            key = fresh;
        }
        m_key = *key;
        co_return ProtectedEntries();
    }
    if (!key) {
        m_keys->confirmKeyAbsent();
        failUnreadable(QStringLiteral("its key is missing from the system keyring."));
    }
    if (key->size() != aesgcm::kKeyLength) {
        failUnreadable(QStringLiteral("the key in the system keyring is malformed."));
    }
    ProtectedEntries entries = unsealEntries(*key, readFileBytes(m_filePath));
    m_key = *key;
    co_return entries;
}

void FileProtectedStore::save(const ProtectedEntries &entries)
{
    const QByteArray sealed = sealEntries(m_key, entries);
    writeFileAtomically(m_filePath, [this, &sealed](QIODevice &device) {
        auto &file = static_cast<QFileDevice &>(device);
        if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            throw CorvidaError(QStringLiteral("Could not restrict %1: %2").arg(m_filePath, file.errorString()));
        }
        if (file.write(sealed) != sealed.size()) {
            throw CorvidaError(QStringLiteral("Could not write %1: %2").arg(m_filePath, file.errorString()));
        }
    });
}

void FileProtectedStore::setAside()
{
    if (!QFile::exists(m_filePath)) {
        return;
    }
    const QString aside = setAsidePath(m_filePath);
    if (QFile::exists(aside) && !QFile::remove(aside)) {
        throw CorvidaError(QStringLiteral("Could not remove %1").arg(aside));
    }
    if (!QFile::rename(m_filePath, aside)) {
        throw CorvidaError(QStringLiteral("Could not move %1 aside").arg(m_filePath));
    }
}

namespace {

const std::shared_ptr<KeyringKeySource> &platformKeys()
{
    static const auto keys =
        std::make_shared<KeyringKeySource>(QStringLiteral("Corvida"), QStringLiteral("secure_store_key"));
    return keys;
}

} // namespace

std::shared_ptr<ProtectedStore> createPlatformProtectedStore()
{
    return std::make_shared<FileProtectedStore>(platformKeys(), FileProtectedStore::defaultFilePath());
}

void startReadingPlatformProtectedStoreKey()
{
    platformKeys()->startReading();
}

} // namespace corvida
