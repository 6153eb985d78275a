#pragma once

namespace corvida {

class AppDatabase;

// The upgrade step of the opener: brings a file whose user_version is
// neither 0 (new) nor the current version to `toVersion`, in place. The
// opener writes the new version afterwards; a failure here fails the
// opening (steps already run stay applied, the version keeps its old value).
// This is the default SchemaUpgrade of AppDatabase::Options.
void upgradeAppDatabase(AppDatabase &database, int fromVersion, int toVersion);

} // namespace corvida
