#include "server/server_database.h"

#include "server/account_tables.h"
#include "server/artifact_tables.h"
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
        {4, &createArtifactTables},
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

void ServerDatabase::upgradeSchema(int fromVersion, int toVersion)
{
    for (const ServerSchemaStep &step : serverSchemaSteps()) {
        if (step.version > fromVersion && step.version <= toVersion) {
            step.apply(*this);
        }
    }
}

} // namespace corvida::server
