#include "platform/protected_store.h"

#include <exception>

namespace corvida {

ProtectedStoreUnavailable::ProtectedStoreUnavailable(const QString &reason)
    : CorvidaError(QStringLiteral("The system keyring is not available: ") + reason)
{
}

QCoro::Task<void> ProtectedStore::open()
{
    if (m_entries) {
        co_return;
    }
    if (m_opening) {
        const SharedResult<void> pending = *m_opening;
        co_await pending;
        co_return;
    }
    SharedResult<void> pending;
    m_opening = pending;
    try {
        ProtectedEntries loaded = co_await load();
        m_entries = std::move(loaded);
    } catch (...) {
        m_opening.reset();
        pending.setException(std::current_exception());
        throw;
    }
    m_opening.reset();
    pending.setFinished();
}

void ProtectedStore::setAsideUnreadable()
{
    if (m_entries) {
        throw StateError(QStringLiteral("The protected store is open; only an unreadable store is set aside."));
    }
    setAside();
}

const ProtectedEntries &ProtectedStore::entries() const
{
    if (!m_entries) {
        throw StateError(QStringLiteral("The protected store is not open."));
    }
    return *m_entries;
}

std::optional<QString> ProtectedStore::read(const QString &key) const
{
    const ProtectedEntries &all = entries();
    const auto it = all.constFind(key);
    if (it == all.cend()) {
        return std::nullopt;
    }
    return *it;
}

ProtectedEntries ProtectedStore::readAll() const
{
    return entries();
}

void ProtectedStore::replaceEntries(ProtectedEntries changed)
{
    save(changed);
    m_entries = std::move(changed);
}

void ProtectedStore::write(const QString &key, const QString &value)
{
    ProtectedEntries changed = entries();
    changed.insert(key, value);
    replaceEntries(std::move(changed));
}

void ProtectedStore::remove(const QString &key)
{
    ProtectedEntries changed = entries();
    if (changed.remove(key) == 0) {
        return;
    }
    replaceEntries(std::move(changed));
}

void ProtectedStore::removeKeys(const QStringList &keys)
{
    ProtectedEntries changed = entries();
    qsizetype removed = 0;
    for (const QString &key : keys) {
        removed += changed.remove(key);
    }
    if (removed == 0) {
        return;
    }
    replaceEntries(std::move(changed));
}

void ProtectedStore::removeAll()
{
    entries();
    replaceEntries({});
}

} // namespace corvida
