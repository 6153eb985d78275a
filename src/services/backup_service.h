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

    // Replaces the database file (the current one, else the legacy one in
    // use) with a copy of `sourceFile`. The source is checked first: a file
    // that is not an intact database of this application is refused with a
    // StateError and the database stays open and unchanged. Otherwise the
    // database is closed for good, whatever follows; the copy goes to a
    // temporary file beside the database file and is renamed over it, so a
    // failed copy leaves the old file whole.
    void restoreFrom(const QString &sourceFile);

private:
    AppDatabase &m_database;
};

} // namespace corvida
