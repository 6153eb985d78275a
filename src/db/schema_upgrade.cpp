#include "db/schema_upgrade.h"

#include "common/errors.h"
#include "db/app_database.h"

namespace corvida {

void upgradeAppDatabase(AppDatabase &, int fromVersion, int toVersion)
{
    // A file from a newer build runs no step; it is read as it is.
    if (fromVersion > toVersion) {
        return;
    }
    // Marking an old file current without its steps would hide missing
    // columns and tables, so the opening fails until the steps exist.
    throw StateError(QStringLiteral("Upgrading a database from schema version %1 is not supported yet.")
                         .arg(fromVersion));
}

} // namespace corvida
