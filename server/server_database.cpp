#include "server/server_database.h"

#include "server/account_tables.h"
#include "server/bundle_tables.h"
#include "server/marketplace_tables.h"
#include "server/study_mode_tables.h"

namespace corvida::server {

const std::vector<ServerSchemaStep> &serverSchemaSteps()
{
    // Append new steps at the end; never change a step that has shipped.
    static const std::vector<ServerSchemaStep> steps = {
        {1, &createAccountTables},
        {2, &createMarketplaceTables},
        {3, &createBundleTables},
        {5, &createStudyModeTables},
    };
    return steps;
}

ServerDatabase::ServerDatabase(QString filePath)
    : SqlDatabase([path = std::move(filePath)]() { return path; })
{
}

ServerDatabase::~ServerDatabase()
{
    shutDown();
}

int ServerDatabase::currentSchemaVersion() const
{
    return serverSchemaSteps().back().version;
}

void ServerDatabase::openNow()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    execute(QStringLiteral("PRAGMA busy_timeout = 5000"));
}

void ServerDatabase::createSchema()
{
    transaction([&]() { upgradeSchema(0, currentSchemaVersion()); });
}

namespace {

// Columns added to a table of a step that had already shipped: a new file
// gets them from that step's CREATE TABLE, an older one here, once it is
// upgraded for a later step.
void addLateColumns(ServerDatabase &database)
{
    const auto missing = [&](const QString &table, const QString &column) {
        return database.select({QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"),
                                {table, column}, {}})
            .empty();
    };
    if (missing(QStringLiteral("tokens"), QStringLiteral("last_used_at"))) {
        database.table<Tokens>().addColumn(u"last_used_at");
    }
}

} // namespace

void ServerDatabase::upgradeSchema(int fromVersion, int toVersion)
{
    for (const ServerSchemaStep &step : serverSchemaSteps()) {
        if (step.version > fromVersion && step.version <= toVersion) {
            step.apply(*this);
        }
    }
    if (fromVersion > 0) {
        addLateColumns(*this);
    }
}

} // namespace corvida::server
