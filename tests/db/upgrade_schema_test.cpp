#include "db/app_database.h"

#include "db_test_util.h"
#include "support/old_schema_files.h"
#include "support/test_env.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <map>

using namespace corvida;

namespace {

QString oldFile() { return test::documentsPath(QStringLiteral("corvida.db")); }

std::unique_ptr<AppDatabase> openAt(const QString &path)
{
    return AppDatabase::open({.locateFile = [path] { return path; }});
}

// The value seeded into every column of that kind in the old file.
SqlValue seedValue(const sql::TableInfo &table, const sql::ColumnInfo &column)
{
    if (column.autoIncrement) {
        return 5;
    }
    switch (column.type) {
    case sql::ValueType::Integer:
        return 7;
    case sql::ValueType::Text:
        return table.sqlName() + QLatin1Char('.') + QLatin1String(column.sqlName);
    case sql::ValueType::Boolean:
        return 1;
    case sql::ValueType::DateTime:
        return 1700000000;
    case sql::ValueType::Real:
        return 0.75;
    }
    return {};
}

// What an existing row holds in a column a step added: its default, or NULL.
SqlValue addedValue(const sql::ColumnInfo &column)
{
    const sql::ColumnDefault &d = column.defaultValue;
    switch (d.kind) {
    case sql::ColumnDefault::Kind::Integer:
        return d.integer;
    case sql::ColumnDefault::Kind::Real:
        return d.real;
    case sql::ColumnDefault::Kind::Text:
        return d.text;
    case sql::ColumnDefault::Kind::Boolean:
        return d.boolean;
    case sql::ColumnDefault::Kind::None:
    case sql::ColumnDefault::Kind::CurrentTime:
        break;
    }
    return {};
}

// One row in every table of the old file, every column it has filled.
void seedOneRowPerTable(const QString &path, int version)
{
    SQLite::Database file(path.toStdString(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(file);
    for (const test::OldSchemaTable &table : test::oldSchemaTables(version)) {
        QStringList names;
        QStringList marks;
        for (const sql::ColumnInfo *column : table.columns) {
            names << sql::quoteIdentifier(QString::fromLatin1(column->sqlName));
            marks << QStringLiteral("?");
        }
        SQLite::Statement insert(file, QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                           .arg(table.info->sqlName(), names.join(u','), marks.join(u','))
                                           .toStdString());
        int index = 1;
        for (const sql::ColumnInfo *column : table.columns) {
            const SqlValue value = seedValue(*table.info, *column);
            switch (value.kind()) {
            case SqlValue::Kind::Integer:
                insert.bind(index++, int64_t(value.integer()));
                break;
            case SqlValue::Kind::Real:
                insert.bind(index++, value.real());
                break;
            default:
                insert.bind(index++, value.text().toStdString());
                break;
            }
        }
        insert.exec();
    }
    transaction.commit();
}

// Per table, each column's name, type, NOT NULL flag, default and key
// position; in column order for llm_calls, sorted elsewhere (columns that
// steps add stand at the end of their tables).
std::map<QString, QStringList> schemaOf(SqlDatabase &db)
{
    std::map<QString, QStringList> tables;
    for (const QString &table : test::schemaObjects(db, QStringLiteral("table"))) {
        QStringList columns;
        for (const SqlRow &row : db.select({QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk "
                                                           "FROM pragma_table_info(?)"),
                                            {table},
                                            {}})) {
            QStringList parts;
            for (int i = 0; i < row.size(); ++i) {
                parts << row.at(i).debugText();
            }
            columns << parts.join(u' ');
        }
        if (table != QLatin1String("llm_calls")) {
            columns.sort();
        }
        tables[table] = columns;
    }
    return tables;
}

QStringList indexTexts(SqlDatabase &db)
{
    QStringList texts;
    for (const SqlRow &row : db.select({QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql "
                                                       "IS NOT NULL ORDER BY name"),
                                        {},
                                        {}})) {
        texts << row.text(u"sql");
    }
    return texts;
}

} // namespace

TEST(UpgradeSteps, EveryOldVersionReachesTheNewFileSchemaWithItsRowsKept)
{
    auto fresh = openAt(test::documentsPath(QStringLiteral("fresh.db")));
    const std::map<QString, QStringList> freshSchema = schemaOf(*fresh);
    const QStringList freshIndexes = indexTexts(*fresh);
    ASSERT_EQ(freshSchema.size(), 17u);
    ASSERT_EQ(freshIndexes.size(), 2);

    for (int version = 1; version <= 31; ++version) {
        SCOPED_TRACE(version);
        QFile::remove(oldFile());
        test::makeOldSchemaFile(oldFile(), version);
        seedOneRowPerTable(oldFile(), version);

        auto db = openAt(oldFile());
        EXPECT_EQ(schemaOf(*db), freshSchema);
        EXPECT_EQ(indexTexts(*db), freshIndexes);

        for (const test::OldSchemaTable &old : test::oldSchemaTables(version)) {
            const QString table = old.info->sqlName();
            const std::vector<SqlRow> rows =
                db->select({QStringLiteral("SELECT * FROM %1").arg(sql::quoteIdentifier(table)), {}, {}});
            if (table == QLatin1String("prompt_templates") && version < 31) {
                EXPECT_TRUE(rows.empty()) << "step 31 empties the templates";
                continue;
            }
            ASSERT_EQ(rows.size(), 1u) << table.toStdString();
            for (const sql::ColumnInfo &column : old.info->columns()) {
                const bool present = std::find(old.columns.begin(), old.columns.end(), &column) != old.columns.end();
                const SqlValue expected = present ? seedValue(*old.info, column) : addedValue(column);
                EXPECT_EQ(rows.front().value(QString::fromLatin1(column.sqlName)), expected)
                    << table.toStdString() << "." << column.sqlName;
            }
        }
        // Every table reads through its record.
        EXPECT_EQ(db->llmCalls().select().size(), 1u);
        EXPECT_EQ(db->progressEntries().select().size(), 1u);
        EXPECT_EQ(db->appSettings().select().size(), 1u);
        db.reset();
        EXPECT_EQ(test::userVersionOf(oldFile()), 31);
    }
}

TEST(UpgradeSteps, FromVersionThirtyOnlyTheTemplatesGo)
{
    test::makeOldSchemaFile(oldFile(), 30);
    {
        SQLite::Database file(oldFile().toStdString(), SQLite::OPEN_READWRITE);
        file.exec("INSERT INTO prompt_templates (teacher_id, prompt_name, content, is_active) "
                  "VALUES (1, 'learn', 'a', 1), (2, 'review', 'b', 0)");
        file.exec("INSERT INTO users (username, pin_hash, role) VALUES ('ann', 'h', 'teacher')");
    }
    QStringList seen;
    auto db = openAt(oldFile());
    db->setStatementObserver([&](const QString &sql) { seen << sql; });
    EXPECT_TRUE(db->promptTemplates().select().empty());
    EXPECT_EQ(db->users().select().size(), 1u);
    EXPECT_EQ(seen.mid(0, 5), (QStringList{QStringLiteral("PRAGMA user_version;"),
                                           QStringLiteral("BEGIN TRANSACTION"),
                                           QStringLiteral("DELETE FROM prompt_templates"),
                                           QStringLiteral("PRAGMA user_version = 31;"),
                                           QStringLiteral("COMMIT TRANSACTION")}));
}
