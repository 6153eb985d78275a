#pragma once

#include "db/sql_schema.h"

#include <QString>

#include <vector>

namespace corvida::test {

// One table of a database file as an earlier build left it.
struct OldSchemaTable {
    const sql::TableInfo *info = nullptr;
    // The columns the file has, in the file's order.
    std::vector<const sql::ColumnInfo *> columns;
};

// The tables a file at `version` (1 to 31) holds, in creation order, read
// backwards from the upgrade steps: a table that step N creates exists from
// version N on; a column that a step would add to a file at `version` is
// missing; columns that steps added stand after the others, in step order,
// except in a table that a step at or below `version` rebuilt.
std::vector<OldSchemaTable> oldSchemaTables(int version);

// The index statements a file at `version` has run, in step order.
std::vector<const char *> oldSchemaIndexStatements(int version);

// Writes a database file at `version` with those tables and indexes,
// and the version in its user_version.
void makeOldSchemaFile(const QString &path, int version);

} // namespace corvida::test
