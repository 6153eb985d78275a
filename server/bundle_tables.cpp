#include "server/bundle_tables.h"

#include "server/server_database.h"

namespace corvida::server {

void createBundleTables(ServerDatabase &database)
{
    database.table<CourseBundles>().create();
    database.table<BundleVersions>().create();
    database.table<CourseUploadRequests>().create();
    database.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_course_upload_requests_course "
                                    "ON course_upload_requests(course_id)"));
}

} // namespace corvida::server
