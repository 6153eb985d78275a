#pragma once

#include "common/async.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvida {

// Where the key that seals the protected store lives.
class ProtectedStoreKeySource {
public:
    virtual ~ProtectedStoreKeySource() = default;
    // The stored key, or nullopt when none is stored. Throws
    // ProtectedStoreUnavailable when the keyring cannot be asked.
    virtual QCoro::Task<std::optional<QByteArray>> readKey() = 0;
    // Stores (or replaces) the key; throws ProtectedStoreUnavailable.
    virtual QCoro::Task<void> writeKey(QByteArray key) = 0;
    // Called when readKey() found no key although entries are sealed: throws
    // ProtectedStoreUnavailable when the absence may only mean the keyring
    // could not be searched (missing or locked), so that is never taken for
    // a lost key.
    virtual void confirmKeyAbsent() {}
};

// The key in the Secret Service, through QtKeychain with the insecure
// fallback off: without a keyring the key is never written to a plain file.
// The key read or written is kept for the life of this object, so the
// keyring is asked once; a read while one is under way joins it.
class KeyringKeySource final : public ProtectedStoreKeySource {
public:
    KeyringKeySource(QString service, QString entry);
    // Starts reading the key without waiting for it, so that the first
    // readKey finds the keyring's answer under way or already here.
    void startReading();
    QCoro::Task<std::optional<QByteArray>> readKey() override;
    QCoro::Task<void> writeKey(QByteArray key) override;
    // A lookup in a missing or locked default collection finds nothing
    // without an error; the Secret Service is asked which it was.
    void confirmKeyAbsent() override;

private:
    using Reading = SharedResult<std::optional<QByteArray>>;
    // The read under way, or a new one.
    Reading reading();
    QCoro::Task<void> read(Reading reading);
    QCoro::Task<std::optional<QByteArray>> askKeyring();

    QString m_service;
    QString m_entry;
    std::optional<QByteArray> m_cached;
    std::optional<Reading> m_reading;
};

} // namespace corvida
