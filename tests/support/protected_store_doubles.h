#pragma once

// In-memory stand-ins for the protected store and its key source, each able
// to fail on cue the two ways the real ones do (keyring unavailable, entries
// unreadable), and a helper that gives an opened SecureStorageService.

#include "platform/protected_store.h"
#include "platform/protected_store_key_source.h"
#include "services/device/secure_storage_service.h"

#include <deque>
#include <memory>
#include <optional>

namespace corvida::test {

enum class StoreFailure { Unavailable, Unreadable };

// Throws the store error of that kind with `detail` as its text (after the
// keyring prefix for Unavailable).
[[noreturn]] void throwStoreFailure(StoreFailure failure, const QString &detail);

// A key source holding its key in memory.
class MemoryKeySource : public ProtectedStoreKeySource {
public:
    std::optional<QByteArray> key;             // none: no key stored (a lost key)
    std::optional<QString> unavailableReason;  // set: every call fails as unavailable
    int reads = 0;
    int writes = 0;

    QCoro::Task<std::optional<QByteArray>> readKey() override;
    QCoro::Task<void> writeKey(QByteArray newKey) override;
};

// A protected store whose "persisted" entries are a map. Each open() takes
// the next cue from failOpens (failing with it), and opens when none is left.
// The failures' texts are "The system keyring is not available: " +
// kLockedReason and kUnreadableText.
class MemoryProtectedStore : public ProtectedStore {
public:
    static inline const QString kLockedReason = QStringLiteral("the keyring is locked");
    static inline const QString kUnreadableText = QStringLiteral("bad seal");
    static inline const QString kSaveFailureText = QStringLiteral("the store cannot be written");

    explicit MemoryProtectedStore(ProtectedEntries initial = {}) : persisted(std::move(initial)) {}

    ProtectedEntries persisted;
    std::deque<StoreFailure> failOpens;
    int opens = 0;
    int saves = 0;
    int setAsides = 0;
    // While set, every save fails with CorvidaError(kSaveFailureText).
    bool failSaves = false;
    // While set, every save fails as a locked keyring does (kLockedReason).
    bool lockedOnSave = false;
    std::optional<ProtectedEntries> setAsideEntries;

protected:
    QCoro::Task<ProtectedEntries> load() override;
    void save(const ProtectedEntries &entries) override;
    void setAside() override;
};

struct OpenedSecureStorage {
    std::shared_ptr<MemoryProtectedStore> store;
    std::shared_ptr<SecureStorageService> service;
};

// A SecureStorageService over an opened in-memory store holding `entries`.
OpenedSecureStorage makeOpenedSecureStorage(ProtectedEntries entries = {});

} // namespace corvida::test
