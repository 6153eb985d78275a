#include "server/account_tables.h"

#include "server/server_database.h"

#include <QDateTime>

namespace corvida::server {

void createAccountTables(ServerDatabase &database)
{
    database.table<ServerUsers>().create();
    database.table<SubjectLabels>().create();
    database.table<TeacherSubjectLabels>().create();
    database.table<TeacherRegistrationRequests>().create();
    database.table<SubjectAdminAssignments>().create();
    database.table<Devices>().create();
    database.table<Tokens>().create();
    database.table<RecoveryCodes>().create();
    database.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_tokens_user ON tokens(user_id)"));
    database.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_recovery_codes_user ON recovery_codes(user_id)"));
    // The teacher registration form waits for at least one active label and
    // preselects "others"; an administrator may rename or deactivate it.
    database.table<SubjectLabels>().insert({.slug = QStringLiteral("others"),
                                            .name = QStringLiteral("Others"),
                                            .isActive = true,
                                            .createdAt = QDateTime::currentSecsSinceEpoch()});
}

void addRecoveryCodeAddresses(ServerDatabase &database)
{
    // A file made at this step's version or later already has the column.
    const std::vector<SqlRow> present = database.select(
        {QStringLiteral("SELECT name FROM pragma_table_info('recovery_codes') WHERE name = 'requested_from'"), {}, {}});
    if (present.empty()) {
        database.table<RecoveryCodes>().addColumn(u"requested_from");
    }
    // Codes sent before were bound to no address: none can be used any more.
    database.execute(QStringLiteral("DELETE FROM recovery_codes WHERE requested_from = ''"));
}

} // namespace corvida::server
