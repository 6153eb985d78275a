#pragma once

#include <QString>

namespace corvida {

class AppDatabase;

// Copies the whole live database to a file the user picks, and puts such a
// copy back in place of the database file.
class BackupService {
public:
    explicit BackupService(AppDatabase &database);

    // Writes a compacted copy of the whole database (its schema version
    // included) to `targetFile`. The engine refuses a target that exists and
    // is not empty; its error reaches the caller and the live database stays
    // as it was. A path holding a NUL character is refused with a StateError.
    void exportTo(const QString &targetFile);

    // Replaces the file the database connection opened (before the first
    // opening, the file it would open) with a copy of `sourceFile`. The copy
    // is made beside that file and opened the way the application opens its
    // database, upgrade and integrity check included; a file that is not an
    // intact database of this application, or that does not open or upgrade,
    // is refused with a StateError, the copy is removed and the database
    // stays open and unchanged. Otherwise the database is closed for good,
    // the old file's side files (write-ahead log, shared memory, journal) are
    // removed and the copy is renamed over the file.
    void restoreFrom(const QString &sourceFile);

private:
    AppDatabase &m_database;
};

} // namespace corvida
