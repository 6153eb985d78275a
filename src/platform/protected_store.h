#pragma once

#include "common/async.h"
#include "common/errors.h"

#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvida {

using ProtectedEntries = QMap<QString, QString>;

// The system keyring could not be asked for the store's key: no session bus,
// no Secret Service, a locked keyring, access denied. Nothing is known about
// the stored entries, so callers must not treat this as damage: the store's
// file is left exactly as it was.
class ProtectedStoreUnavailable : public CorvidaError {
public:
    explicit ProtectedStoreUnavailable(const QString &reason);
};

// The key was obtained but the stored entries do not open with it (a damaged
// or truncated file, a file sealed under a key the keyring no longer holds).
class ProtectedStoreUnreadable : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

// The per-user protected key-value store. open() is the one step that waits
// (on the keyring); after it every operation works synchronously on the
// entries held in memory, and each change is persisted before it returns, so
// callers may use the store inside a database transaction. Operations before
// a successful open() fail with a StateError.
class ProtectedStore {
public:
    virtual ~ProtectedStore() = default;

    // Loads the entries. Calls while one is running share its outcome; once
    // open, it returns at once. A failed open leaves the store closed and may
    // be retried. The store must outlive the returned task.
    QCoro::Task<void> open();
    bool isOpen() const { return m_entries.has_value(); }

    // After open() failed with ProtectedStoreUnreadable: moves the unreadable
    // entries out of the way (kept for recovery by hand, never deleted), so
    // the next open() starts empty.
    void setAsideUnreadable();

    std::optional<QString> read(const QString &key) const;
    ProtectedEntries readAll() const;
    void write(const QString &key, const QString &value);
    void remove(const QString &key);
    // Several keys with one persist.
    void removeKeys(const QStringList &keys);
    void removeAll();

protected:
    // Reads and unseals every entry; throws the two store errors above.
    virtual QCoro::Task<ProtectedEntries> load() = 0;
    // Persists all entries whole; on failure throws and keeps the old content.
    virtual void save(const ProtectedEntries &entries) = 0;
    virtual void setAside() = 0;

private:
    const ProtectedEntries &entries() const;
    void replaceEntries(ProtectedEntries entries);

    std::optional<ProtectedEntries> m_entries;
    std::optional<SharedResult<void>> m_opening;
};

} // namespace corvida
