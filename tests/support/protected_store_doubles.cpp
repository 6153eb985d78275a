/*
 * In-memory key source and store that count their calls and fail when a test tells them to.
 * Failures go through throwStoreFailure, which turns the enum into the matching exception, so
 * callers meet the same error types as elsewhere.
 */
#include "support/protected_store_doubles.h"

#include "support/test_env.h"

#include "common/errors.h"

namespace corvida::test {

void throwStoreFailure(StoreFailure failure, const QString &detail)
{
    if (failure == StoreFailure::Unavailable) {
        throw ProtectedStoreUnavailable(detail);
    }
    throw ProtectedStoreUnreadable(detail);
}

QCoro::Task<std::optional<QByteArray>> MemoryKeySource::readKey()
{
    ++reads;
    if (unavailableReason) {
        throwStoreFailure(StoreFailure::Unavailable, *unavailableReason);
    }
    co_return std::optional<QByteArray>(key);
}

QCoro::Task<void> MemoryKeySource::writeKey(QByteArray newKey)
{
    ++writes;
    if (unavailableReason) {
        throwStoreFailure(StoreFailure::Unavailable, *unavailableReason);
    }
    key = std::move(newKey);
    co_return;
}

QCoro::Task<ProtectedEntries> MemoryProtectedStore::load()
{
    ++opens;
    if (!failOpens.empty()) {
        // Each cue is used up by one load: with Unavailable then Unreadable queued, the first two
        // loads fail in that order and the third succeeds.
        const StoreFailure failure = failOpens.front();
        failOpens.pop_front();
        throwStoreFailure(failure, failure == StoreFailure::Unavailable ? kLockedReason : kUnreadableText);
    }
    co_return ProtectedEntries(persisted);
}

void MemoryProtectedStore::save(const ProtectedEntries &entries)
{
    if (failSaves) {
        throw CorvidaError(kSaveFailureText);
    }
    if (lockedOnSave) {
        throwStoreFailure(StoreFailure::Unavailable, kLockedReason);
    }
    // Counts successful saves; both failure switches leave the count and the persisted entries
    // unchanged.
    ++saves;
    persisted = entries;
}

void MemoryProtectedStore::setAside()
{
    ++setAsides;
    setAsideEntries = persisted;
    persisted.clear();
}

OpenedSecureStorage makeOpenedSecureStorage(ProtectedEntries entries)
{
    auto store = std::make_shared<MemoryProtectedStore>(std::move(entries));
    // The store is opened before the service is built on it.
    run(store->open());
    return {store, std::make_shared<SecureStorageService>(store)};
}

} // namespace corvida::test
