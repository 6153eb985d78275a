/*
 * Picks the database path anew on each call from the files that exist at that moment; when both
 * names are present, the current one wins.
 */
#include "db/db_path_provider.h"

#include "common/errors.h"
#include "common/legacy_brand.h"
#include "platform/standard_folders.h"

#include <QDir>
#include <QFileInfo>

namespace corvida {

const QString &DbPathProvider::legacyDatabaseFileName()
{
    static const QString name = buildLegacyDatabaseFileName();
    return name;
}

QString DbPathProvider::getDatabaseFile()
{
    const QString documents = StandardFolders::documents();
    // QDir takes an empty path as the working directory, so without this check the database would
    // end up there.
    if (documents.isEmpty()) {
        throw StateError(QStringLiteral("The documents folder could not be found."));
    }
    const QDir folder(documents);
    const QString current = folder.filePath(QLatin1String(kDatabaseFileName));
    if (QFileInfo(current).isFile()) {
        return current;
    }
    const QString legacy = folder.filePath(legacyDatabaseFileName());
    if (QFileInfo(legacy).isFile()) {
        return legacy;
    }
    return current;
}

} // namespace corvida
