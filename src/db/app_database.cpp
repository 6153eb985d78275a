#include "db/app_database.h"

#include "db/schema_upgrade.h"

namespace corvida {

std::unique_ptr<AppDatabase> AppDatabase::open()
{
    return open(Options{});
}

std::unique_ptr<AppDatabase> AppDatabase::open(Options options)
{
    FileLocator locate = options.locateFile ? std::move(options.locateFile) : FileLocator(&DbPathProvider::getDatabaseFile);
    SchemaUpgrade upgrade = options.upgrade ? std::move(options.upgrade) : SchemaUpgrade(&upgradeAppDatabase);
    return std::unique_ptr<AppDatabase>(new AppDatabase(std::move(locate), std::move(upgrade)));
}

AppDatabase::AppDatabase(FileLocator locateFile, SchemaUpgrade upgrade)
    : SqlDatabase(std::move(locateFile)), m_upgrade(std::move(upgrade))
{
}

AppDatabase::~AppDatabase()
{
    shutDown();
}

std::vector<SqlTableBase *> AppDatabase::allTables()
{
    return {&m_users,
            &m_courseVersions,
            &m_courseNodes,
            &m_courseEdges,
            &m_studentCourseAssignments,
            &m_progressEntries,
            &m_chatSessions,
            &m_chatMessages,
            &m_llmCalls,
            &m_appSettings,
            &m_apiConfigs,
            &m_promptTemplates,
            &m_studentPromptProfiles,
            &m_studentPassConfigs,
            &m_courseRemoteLinks,
            &m_syncItemStates,
            &m_syncMetadataEntries};
}

void AppDatabase::createSchema()
{
    // Not in a transaction: a failed step leaves the earlier ones in place
    // and the version at 0, so the next start tries again.
    for (SqlTableBase *table : allTables()) {
        table->create();
    }
    execute(QLatin1String(kUsersRemoteUserIdIndexStatement));
    execute(QLatin1String(kChatMessagesSessionIdIndexStatement));
}

void AppDatabase::upgradeSchema(int fromVersion, int toVersion)
{
    m_upgrade(*this, fromVersion, toVersion);
}

void AppDatabase::settleSchema(int openedVersion)
{
    // A new file got the index with its tables.
    if (openedVersion == 0 || openedVersion > kSessionIndexVersion) {
        return;
    }
    transaction([&] {
        const std::vector<SqlRow> chatMessages =
            select({QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'chat_messages'"),
                    {},
                    {}});
        if (!chatMessages.empty()) {
            execute(QLatin1String(kChatMessagesSessionIdIndexStatement));
        }
        if (openedVersion == kSessionIndexVersion) {
            execute(QStringLiteral("PRAGMA user_version = %1;").arg(kSchemaVersion));
        }
    });
}

} // namespace corvida
