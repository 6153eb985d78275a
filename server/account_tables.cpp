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

} // namespace corvida::server
