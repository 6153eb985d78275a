#pragma once

#include <vector>

namespace corvida {

class AppDatabase;

// One change of an upgrade step.
struct SchemaChange {
    enum class Kind {
        // ALTER TABLE ... ADD COLUMN with the column's current definition.
        AddColumn,
        // A raw ALTER TABLE text (`sql`) that adds `column` to `table`.
        AddColumnAsWritten,
        // CREATE TABLE IF NOT EXISTS with the table's full current definition.
        CreateTable,
        // A raw statement (`sql`).
        Statement,
        // Merges the users rows that share a server user id, reading and
        // moving their rows with the columns a version-24 file has.
        MergeUsersSharingRemoteId,
        // Rebuilds llm_calls in its current column order, rows and ids kept.
        RebuildLlmCalls,
    };

    Kind kind;
    const char *table = nullptr;
    const char *column = nullptr;
    const char *sql = nullptr;
    // The change runs only for files at this version or later (0: always).
    int minimumVersion = 0;
};

// A step runs for files whose version is below its number and at least its
// minimum version; an upgrade runs every such step in list order.
struct SchemaUpgradeStep {
    int number;
    int minimumVersion;
    std::vector<SchemaChange> changes;

    bool appliesTo(int version) const { return version < number && version >= minimumVersion; }
};

// The steps from version 1 to the current version, in the order they run.
const std::vector<SchemaUpgradeStep> &schemaUpgradeSteps();

// The statements that rebuild llm_calls, in order.
const std::vector<const char *> &llmCallsRebuildStatements();

// The upgrade step of the opener: brings a file whose user_version is
// neither 0 (new) nor the current version to `toVersion`, in place. The
// opener runs it and then writes the new version inside one transaction, so
// a failing step leaves the file exactly as it was. A file from a newer
// build runs no step. This is the default SchemaUpgrade of AppDatabase::Options.
void upgradeAppDatabase(AppDatabase &database, int fromVersion, int toVersion);

} // namespace corvida
