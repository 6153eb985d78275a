#include "support/old_schema_files.h"

#include "db/app_database.h"
#include "db/schema_upgrade.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cstring>

namespace corvida::test {

namespace {

using Kind = SchemaChange::Kind;

bool same(const char *a, const char *b)
{
    return a && b && std::strcmp(a, b) == 0;
}

bool addsColumn(const SchemaChange &change)
{
    return change.kind == Kind::AddColumn || change.kind == Kind::AddColumnAsWritten;
}

// The version from which the table exists: the number of the step that
// creates it, or 1.
int createdAt(const sql::TableInfo &table)
{
    for (const SchemaUpgradeStep &step : schemaUpgradeSteps()) {
        for (const SchemaChange &change : step.changes) {
            if (change.kind == Kind::CreateTable && table.sqlName() == QLatin1String(change.table)) {
                return step.number;
            }
        }
    }
    return 1;
}

bool missingAt(const sql::TableInfo &table, const sql::ColumnInfo &column, int version)
{
    for (const SchemaUpgradeStep &step : schemaUpgradeSteps()) {
        for (const SchemaChange &change : step.changes) {
            if (addsColumn(change) && table.sqlName() == QLatin1String(change.table) &&
                same(change.column, column.sqlName) && step.appliesTo(version) &&
                version >= change.minimumVersion) {
                return true;
            }
        }
    }
    return false;
}

bool rebuiltBy(const sql::TableInfo &table, int version)
{
    for (const SchemaUpgradeStep &step : schemaUpgradeSteps()) {
        for (const SchemaChange &change : step.changes) {
            if (change.kind == Kind::RebuildLlmCalls && table.sqlName() == QLatin1String(change.table) &&
                step.number <= version) {
                return true;
            }
        }
    }
    return false;
}

// Columns some step adds to the table, in step order.
std::vector<const sql::ColumnInfo *> addedColumns(const sql::TableInfo &table)
{
    std::vector<const sql::ColumnInfo *> added;
    for (const SchemaUpgradeStep &step : schemaUpgradeSteps()) {
        for (const SchemaChange &change : step.changes) {
            if (addsColumn(change) && table.sqlName() == QLatin1String(change.table)) {
                const sql::ColumnInfo *column = &table.column(QString::fromLatin1(change.column));
                if (std::find(added.begin(), added.end(), column) == added.end()) {
                    added.push_back(column);
                }
            }
        }
    }
    return added;
}

QString createStatement(const OldSchemaTable &table)
{
    QStringList parts;
    bool hasAutoIncrement = false;
    for (const sql::ColumnInfo *column : table.columns) {
        parts << column->definition();
        hasAutoIncrement = hasAutoIncrement || column->autoIncrement;
    }
    // Keys over the columns the file has.
    const auto keyText = [&](const std::vector<int> &key) {
        QStringList names;
        for (const int index : key) {
            const sql::ColumnInfo *column = &table.info->column(index);
            if (std::find(table.columns.begin(), table.columns.end(), column) != table.columns.end()) {
                names << sql::quoteIdentifier(QString::fromLatin1(column->sqlName));
            }
        }
        return names.join(QStringLiteral(", "));
    };
    if (!hasAutoIncrement && !table.info->primaryKey().empty()) {
        parts << QStringLiteral("PRIMARY KEY (%1)").arg(keyText(table.info->primaryKey()));
    }
    for (const std::vector<int> &unique : table.info->uniqueKeys()) {
        const QString names = keyText(unique);
        if (!names.isEmpty()) {
            parts << QStringLiteral("UNIQUE (%1)").arg(names);
        }
    }
    return QStringLiteral("CREATE TABLE %1 (%2);")
        .arg(sql::quoteIdentifier(table.info->sqlName()), parts.join(QStringLiteral(", ")));
}

} // namespace

std::vector<OldSchemaTable> oldSchemaTables(int version)
{
    // A database object only lends its table descriptions: it never opens.
    const auto database = AppDatabase::open({.locateFile = [] { return QString(); }});
    std::vector<OldSchemaTable> tables;
    for (SqlTableBase *table : database->allTables()) {
        const sql::TableInfo &info = table->info();
        if (version < createdAt(info)) {
            continue;
        }
        const std::vector<const sql::ColumnInfo *> added = addedColumns(info);
        const bool rebuilt = rebuiltBy(info, version);
        OldSchemaTable old{&info, {}};
        for (const sql::ColumnInfo &column : info.columns()) {
            const bool wasAdded = std::find(added.begin(), added.end(), &column) != added.end();
            if (!missingAt(info, column, version) && (rebuilt || !wasAdded)) {
                old.columns.push_back(&column);
            }
        }
        if (!rebuilt) {
            for (const sql::ColumnInfo *column : added) {
                if (!missingAt(info, *column, version)) {
                    old.columns.push_back(column);
                }
            }
        }
        tables.push_back(std::move(old));
    }
    return tables;
}

std::vector<const char *> oldSchemaIndexStatements(int version)
{
    std::vector<const char *> statements;
    for (const SchemaUpgradeStep &step : schemaUpgradeSteps()) {
        for (const SchemaChange &change : step.changes) {
            if (step.number <= version && same(change.sql, kUsersRemoteUserIdIndexStatement)) {
                statements.push_back(change.sql);
            }
        }
    }
    return statements;
}

void makeOldSchemaFile(const QString &path, int version)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    SQLite::Database file(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    SQLite::Transaction transaction(file);
    for (const OldSchemaTable &table : oldSchemaTables(version)) {
        file.exec(createStatement(table).toStdString());
    }
    for (const char *statement : oldSchemaIndexStatements(version)) {
        file.exec(statement);
    }
    file.exec(QStringLiteral("PRAGMA user_version = %1;").arg(version).toStdString());
    transaction.commit();
}

} // namespace corvida::test
