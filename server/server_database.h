#pragma once

#include "db/sql_database.h"
#include "db/sql_table.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace corvida::server {

class ServerDatabase;

// One ordered step of the server's schema: version N's step brings a file
// at version N-1 to N. A new file runs every step in order, so the steps
// are the only schema description there is.
struct ServerSchemaStep {
    int version;
    void (*apply)(ServerDatabase &database);
};

// The steps, versions 1, 2, ... without gaps (server_database.cpp).
const std::vector<ServerSchemaStep> &serverSchemaSteps();

// The server's SQLite file through the project's SQL layer. Requests run on
// the HTTP library's worker threads, so one lock guards the connection:
// every write goes through transact(), which holds the lock for one
// transaction. Keep slow work (password hashing, file transfers) outside it.
// Reads that every request makes go through read(), on a few read-only
// connections of their own, so that they neither wait for each other nor
// for the writer.
class ServerDatabase final : public SqlDatabase {
public:
    explicit ServerDatabase(QString filePath);
    ~ServerDatabase() override;

    // Runs work(*this) under the lock in one transaction and returns its
    // result; when the work throws, the transaction rolls back. Nested
    // calls on the same thread become savepoints.
    template <typename Work>
    auto transact(Work &&work)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return transaction([&]() { return work(*this); });
    }

    // As transact(work), and then settled(committed) still under the lock:
    // true once the transaction has committed, false when it rolled back.
    // What settled() records about the transaction is thus never seen by
    // the next writer before the outcome is known.
    template <typename Work, typename Settled>
    auto transact(Work &&work, Settled &&settled)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        std::optional<std::invoke_result_t<Work &, ServerDatabase &>> result;
        try {
            result.emplace(transaction([&]() { return work(*this); }));
        } catch (...) {
            settled(false);
            throw;
        }
        settled(true);
        return std::move(*result);
    }

    // Runs work(reader) in one read transaction on one of the read-only
    // connections and returns its result. It sees everything committed
    // before it starts; a write there fails. A read that decides a write
    // belongs in transact(), with the write.
    template <typename Work>
    auto read(Work &&work)
    {
        ReaderLease lease = leaseReader();
        return lease.reader->transaction([&]() { return work(*lease.reader); });
    }

    // A typed table of any family's declaration, bound to this database.
    template <typename Declaration>
    SqlTable<Declaration> table()
    {
        return SqlTable<Declaration>(*this);
    }

    int currentSchemaVersion() const;

    // Opens the file now (creating or upgrading its schema) rather than on
    // the first request, and lets a write wait a while for another process
    // (the create-admin command) instead of failing at once.
    void openNow();

protected:
    int schemaVersion() const override { return currentSchemaVersion(); }
    void createSchema() override;
    void upgradeSchema(int fromVersion, int toVersion) override;

private:
    class Reader;
    struct ReaderLease {
        std::unique_lock<std::mutex> lock;
        SqlDatabase *reader;
    };
    ReaderLease leaseReader();

    std::recursive_mutex m_mutex;
    std::vector<std::unique_ptr<Reader>> m_readers;
    std::atomic<unsigned int> m_nextReader = 0;
    std::atomic<bool> m_opened = false;
};

} // namespace corvida::server
