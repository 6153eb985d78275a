#pragma once

#include "platform/protected_store.h"
#include "platform/protected_store_key_source.h"

#include <memory>

namespace corvida {

// The protected store as one file: every entry, as one JSON object, sealed
// with AES-256-GCM under a 32-byte key from a key source. The file is a
// format byte, a fresh 12-byte nonce, the cipher text and the 16-byte tag;
// it is written whole (a reader never sees a torn file) and readable by its
// owner only.
class FileProtectedStore final : public ProtectedStore {
public:
    FileProtectedStore(std::shared_ptr<ProtectedStoreKeySource> keys, QString filePath);

    // "secure_store.enc" in the application-data folder.
    static QString defaultFilePath();
    // The unreadable file's place once set aside.
    static QString setAsidePath(const QString &filePath);

    const QString &filePath() const { return m_filePath; }

protected:
    QCoro::Task<ProtectedEntries> load() override;
    void save(const ProtectedEntries &entries) override;
    void setAside() override;

private:
    std::shared_ptr<ProtectedStoreKeySource> m_keys;
    QString m_filePath;
    QByteArray m_key;
};

// The application's store: the default file under the key kept in the
// Secret Service. The keyring is asked once per process, however many
// stores are made.
std::shared_ptr<ProtectedStore> createPlatformProtectedStore();
// Starts asking the keyring for that store's key now, without waiting: the
// application's start does so before its window is first drawn, and the
// store's first opening takes the answer.
void startReadingPlatformProtectedStoreKey();

} // namespace corvida
