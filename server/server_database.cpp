#include "server/server_database.h"

#include "server/account_tables.h"
#include "server/artifact_tables.h"
#include "server/bundle_tables.h"
#include "server/marketplace_tables.h"
#include "server/study_mode_tables.h"

#include "common/errors.h"

#include <algorithm>
#include <thread>

namespace corvida::server {

const std::vector<ServerSchemaStep> &serverSchemaSteps()
{
    // Append new steps at the end; never change a step that has shipped.
    static const std::vector<ServerSchemaStep> steps = {
        {1, &createAccountTables},
        {2, &createMarketplaceTables},
        {3, &createBundleTables},
        {4, &createArtifactTables},
        {5, &createStudyModeTables},
        {6, &addRecoveryCodeAddresses},
    };
    return steps;
}

// A read-only connection to the file the server's own connection has
// already opened and brought up to date.
class ServerDatabase::Reader final : public SqlDatabase {
public:
    explicit Reader(const QString &filePath) : SqlDatabase([filePath]() { return filePath; }) {}
    ~Reader() override { shutDown(); }

    std::mutex mutex;
    bool ready = false;

protected:
    int schemaVersion() const override { return serverSchemaSteps().back().version; }
    void createSchema() override { refuse(); }
    void upgradeSchema(int, int) override { refuse(); }

private:
    [[noreturn]] static void refuse()
    {
        throw StateError(QStringLiteral("A reading connection opened the server's file before the server did."));
    }
};

ServerDatabase::ServerDatabase(QString filePath) : SqlDatabase([filePath]() { return filePath; })
{
    // One per core, up to eight: more would only wait for a processor.
    const unsigned int count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned int i = 0; i < count; ++i) {
        m_readers.push_back(std::make_unique<Reader>(filePath));
    }
}

ServerDatabase::~ServerDatabase()
{
    m_readers.clear();
    shutDown();
}

ServerDatabase::ReaderLease ServerDatabase::leaseReader()
{
    // A free connection if there is one, else the next in turn, waited for.
    const unsigned int first = m_nextReader.fetch_add(1, std::memory_order_relaxed);
    Reader *reader = nullptr;
    std::unique_lock<std::mutex> lock;
    for (std::size_t i = 0; i < m_readers.size() && !reader; ++i) {
        Reader &candidate = *m_readers[(first + i) % m_readers.size()];
        lock = std::unique_lock(candidate.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            reader = &candidate;
        }
    }
    if (!reader) {
        reader = m_readers[first % m_readers.size()].get();
        lock = std::unique_lock(reader->mutex);
    }
    if (!reader->ready) {
        // The server's own connection creates or upgrades the file first.
        if (!m_opened.load(std::memory_order_acquire)) {
            openNow();
        }
        // Opens the connection; from then on the engine refuses any write on it.
        reader->execute(QStringLiteral("PRAGMA query_only = ON"));
        reader->execute(QStringLiteral("PRAGMA busy_timeout = 5000"));
        reader->ready = true;
    }
    return {std::move(lock), reader};
}

int ServerDatabase::currentSchemaVersion() const
{
    return serverSchemaSteps().back().version;
}

void ServerDatabase::openNow()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    execute(QStringLiteral("PRAGMA busy_timeout = 5000"));
    m_opened.store(true, std::memory_order_release);
}

void ServerDatabase::createSchema()
{
    transaction([&]() { upgradeSchema(0, currentSchemaVersion()); });
}

void ServerDatabase::upgradeSchema(int fromVersion, int toVersion)
{
    for (const ServerSchemaStep &step : serverSchemaSteps()) {
        if (step.version > fromVersion && step.version <= toVersion) {
            step.apply(*this);
        }
    }
}

} // namespace corvida::server
