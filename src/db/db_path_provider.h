#pragma once

#include <QString>

namespace corvida {

// Where the database file lies: "corvida.db" in the user's documents folder;
// when that file does not exist but the legacy-named file does, the legacy
// file, used in place under its own name; otherwise the "corvida.db" path
// (the engine creates the file). Nothing is copied, moved or deleted.
class DbPathProvider {
public:
    DbPathProvider() = delete;

    static constexpr const char *kDatabaseFileName = "corvida.db";

    // Throws StateError when the platform reports no documents folder.
    static QString getDatabaseFile();

    // The legacy brand token followed by ".db", computed once per process.
    static const QString &legacyDatabaseFileName();
};

} // namespace corvida
