#pragma once

// The notice by which the database tells synchronisation which local users a
// write may have affected (their course-bundle digests may have changed).

#include <QSet>
#include <QtGlobal>

#include <functional>
#include <initializer_list>
#include <vector>

namespace corvida {

// A set of ids that keeps the order in which they were first added.
class OrderedIdSet {
public:
    OrderedIdSet() = default;
    OrderedIdSet(std::initializer_list<qint64> ids);

    // Adds the id unless it is there already; true when it was added.
    bool insert(qint64 id);
    // Adds every id of `other` in its order, after the ids already here.
    void unite(const OrderedIdSet &other);

    bool contains(qint64 id) const;
    bool isEmpty() const noexcept { return m_ids.empty(); }
    std::size_t size() const noexcept { return m_ids.size(); }
    const std::vector<qint64> &values() const noexcept { return m_ids; }
    std::vector<qint64>::const_iterator begin() const noexcept { return m_ids.begin(); }
    std::vector<qint64>::const_iterator end() const noexcept { return m_ids.end(); }

    bool operator==(const OrderedIdSet &other) const { return m_ids == other.m_ids; }

private:
    std::vector<qint64> m_ids;
    QSet<qint64> m_index; // the same ids, for lookups in constant time
};

// One change notice: the local users whose synchronised data may have
// changed, and what kind of data it was. Immutable.
class SyncRelevantChange {
public:
    // Keeps the ids in their order, leaving out ids of 0 or less and repeats.
    SyncRelevantChange(const OrderedIdSet &userIds, bool enrollmentRelevant, bool sessionRelevant);

    const std::vector<qint64> &userIds() const noexcept { return m_userIds; }
    // Enrollment and course data changed (the enrollment sync acts on it).
    bool enrollmentRelevant() const noexcept { return m_enrollmentRelevant; }
    // Sessions and progress changed (the session sync acts on it).
    bool sessionRelevant() const noexcept { return m_sessionRelevant; }
    // No user named; the flags play no part.
    bool isEmpty() const noexcept { return m_userIds.empty(); }

    bool operator==(const SyncRelevantChange &) const = default;

private:
    std::vector<qint64> m_userIds;
    bool m_enrollmentRelevant = false;
    bool m_sessionRelevant = false;
};

// The database's change hook. It runs synchronously inside the writer, so a
// writer that notifies inside its transaction has the hook's reads see its
// uncommitted rows, and a failure thrown by the hook rolls that transaction
// back; a writer that notifies after its write leaves the write in place and
// hands the failure to its caller.
using SyncRelevantChangeHook = std::function<void(const SyncRelevantChange &change)>;

} // namespace corvida
