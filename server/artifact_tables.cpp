/*
 * Sets up artifact storage, creating the table before the two indexes that name it.
 */
#include "server/artifact_tables.h"

#include "server/server_database.h"

namespace corvida::server {

void createArtifactTables(ServerDatabase &database)
{
    database.table<Artifacts>().create();
    database.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_artifacts_student_course "
                                    "ON artifacts(student_user_id, course_id)"));
    // The index above leads with the student; this one serves lookups by course alone.
    database.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_artifacts_course ON artifacts(course_id)"));
}

} // namespace corvida::server
