#pragma once

#include "db/query_stream.h"
#include "db/sql_condition.h"
#include "db/sql_database.h"
#include "db/sql_record.h"
#include "db/sql_schema.h"

#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvida {

// The verb of a typed insert: what happens when the row conflicts with a key.
enum class InsertMode {
    Insert,          // fails with the engine's constraint error
    InsertOrIgnore,  // skips the row
    InsertOrReplace, // deletes the conflicting row and stores the new one
    InsertOrAbort,
    InsertOrFail,
    InsertOrRollback,
};

// The untyped part of a table bound to a database: names, DDL, and the
// statements built from column lists (never from values).
class SqlTableBase {
public:
    SqlTableBase(SqlDatabase &database, const sql::TableInfo &info, const QString &alias);

    SqlDatabase &database() const noexcept { return *m_database; }
    const sql::TableInfo &info() const noexcept { return *m_info; }
    const QString &sqlName() const noexcept { return m_info->sqlName(); }
    // The alias when one is set, else the SQL name.
    const QString &referencedName() const noexcept { return m_referencedName; }

    QString createStatement() const;
    QString addColumnStatement(QStringView columnSqlName) const;
    // Runs the CREATE TABLE IF NOT EXISTS / ADD COLUMN statement (creation and upgrade steps).
    void create();
    void addColumn(QStringView columnSqlName);

    // For joins: every column as "<referenced name>.<column>" in column order.
    QString selectColumns() const;
    // "\"users\"", or "\"users\" AS \"u\"" for an alias.
    const QString &fromClause() const noexcept { return m_fromClause; }

    // Deletes the matching rows and returns how many went; watched queries
    // on the table run again only when at least one did.
    int deleteWhere(const SqlCondition &where);
    int deleteAll() { return deleteWhere({}); }

    // The typed select as a query: SELECT * FROM ... WHERE ... ORDER BY ... LIMIT ?.
    SqlQuery selectQuery(const SqlCondition &where = {}, const std::vector<OrderingTerm> &orderBy = {},
                         std::optional<qint64> limit = {}) const;

protected:
    // Runs the insert; with `announce` false the caller tells the watched
    // queries (once for a whole batch) and gets the changed-row count in
    // `changes`.
    qint64 insertColumns(const std::vector<sql::BoundColumn> &columns, InsertMode mode, bool upsert,
                         bool announce = true, int *changes = nullptr);
    int updateColumns(const std::vector<sql::BoundColumn> &columns, const SqlCondition &where);
    void announceChange();

    // A vector kept between writes, so that a run of inserts allocates none;
    // taken out while in use, so a write started from inside another gets its own.
    class ColumnScratch {
    public:
        explicit ColumnScratch(const SqlTableBase &table)
            : m_table(table), m_columns(std::exchange(table.m_columnScratch, {}))
        {
        }
        ~ColumnScratch()
        {
            m_columns.clear();
            m_table.m_columnScratch = std::move(m_columns);
        }
        ColumnScratch(const ColumnScratch &) = delete;
        ColumnScratch &operator=(const ColumnScratch &) = delete;
        std::vector<sql::BoundColumn> &get() noexcept { return m_columns; }

    private:
        const SqlTableBase &m_table;
        std::vector<sql::BoundColumn> m_columns;
    };

private:
    QString insertStatement(const std::vector<sql::BoundColumn> &columns, InsertMode mode, bool upsert) const;

    SqlDatabase *m_database;
    const sql::TableInfo *m_info;
    QString m_referencedName;
    QString m_quotedReferencedName;
    QString m_fromClause;
    mutable QHash<quint64, QString> m_insertStatements;
    mutable std::vector<sql::BoundColumn> m_columnScratch;
    SqlValues m_argScratch;
};

// Stands in for the companion of a table that has none.
struct NoCompanion {};

// A typed table bound to a database: inserts, updates and deletes through
// companions, selects and watched queries that give records.
//
//   auto &s = db.chatSessions();
//   const qint64 id = s.insert({.studentId = 7, .courseVersionId = 3, .kpKey = key});
//   auto rows = s.select(s.col.studentId == 7 && s.col.kpKey == key, {s.col.startedAt.asc(), s.col.id.asc()});
//   s.update({.title = std::nullopt}, s.col.id == id);   // sets title to NULL; other columns untouched
//   auto stream = s.watch(s.col.studentId == 7);
//   stream->listen(this, [](const std::vector<ChatSession> &rows) { ... });
template <typename Decl>
class SqlTable : public SqlTableBase {
public:
    using Declaration = Decl;
    using Record = typename Decl::Record;
    static constexpr bool kWritable = !std::is_void_v<typename Decl::Companion>;
    using Companion = std::conditional_t<kWritable, typename Decl::Companion, NoCompanion>;
    using Columns = typename Decl::Columns;

    explicit SqlTable(SqlDatabase &database, QString alias = {})
        : SqlTableBase(database, Decl::info(), alias), col(qualifiedColumns(alias))
    {
    }

    // The table's columns, qualified with its referenced name, for conditions and orderings.
    Columns col;

    // A copy of this description under an alias (self-joins); not kept.
    SqlTable aliased(const QString &alias) const { return SqlTable(database(), alias); }

    // Reads a record by column name; joins pass the referenced name as prefix.
    Record readRow(const SqlRow &row, QStringView prefix = {}) const { return sql::readRecord<Record>(row, prefix); }
    std::vector<Record> readRows(const std::vector<SqlRow> &rows, QStringView prefix = {}) const
    {
        return sql::readRecords<Record>(rows, prefix);
    }

    QList<IntegrityFailure> checkIntegrity(const Companion &values, bool inserting = false) const
        requires kWritable
    {
        return sql::checkIntegrity(values, inserting);
    }

    // Inserts the present fields (the others take their SQL defaults) and
    // returns the new row's id (its rowid); 0 when the verb skipped the row.
    // A companion that fails the integrity check throws IntegrityError
    // before any SQL runs.
    qint64 insert(const Companion &values, InsertMode mode = InsertMode::Insert)
        requires kWritable
    {
        ColumnScratch columns(*this);
        check(values, true, columns.get());
        return insertColumns(columns.get(), mode, false);
    }

    // Inserts, or on a conflict with the primary key updates the existing row
    // with the same present fields: ... ON CONFLICT(<key>) DO UPDATE SET ...
    // Returns the rowid of the row written, inserted or updated.
    qint64 upsert(const Companion &values)
        requires kWritable
    {
        return insertColumns(checked(values, true), InsertMode::Insert, true);
    }

    // Inserts every row in one transaction: all or none.
    void insertAll(const std::vector<Companion> &rows, InsertMode mode = InsertMode::Insert)
        requires kWritable
    {
        if (rows.empty()) {
            return;
        }
        database().batch([&]() {
            ColumnScratch columns(*this);
            bool changed = false;
            for (const Companion &values : rows) {
                check(values, true, columns.get());
                int changes = 0;
                insertColumns(columns.get(), mode, false, false, &changes);
                changed = changed || changes > 0;
            }
            if (changed) {
                announceChange();
            }
        });
    }

    // Writes the present fields to the matching rows and returns how many
    // changed; with no present field nothing runs and the result is 0.
    int update(const Companion &values, const SqlCondition &where)
        requires kWritable
    {
        return updateColumns(checked(values, false), where);
    }

    std::vector<Record> select(const SqlCondition &where = {}, const std::vector<OrderingTerm> &orderBy = {},
                               std::optional<qint64> limit = {}) const
    {
        return readRows(database().select(selectQuery(where, orderBy, limit)));
    }

    // The first matching row in that order, or none.
    std::optional<Record> selectFirst(const SqlCondition &where = {},
                                      const std::vector<OrderingTerm> &orderBy = {}) const
    {
        std::vector<Record> rows = select(where, orderBy, 1);
        if (rows.empty()) {
            return std::nullopt;
        }
        return std::move(rows.front());
    }

    std::unique_ptr<QueryStream<std::vector<Record>>> watch(const SqlCondition &where = {},
                                                            const std::vector<OrderingTerm> &orderBy = {},
                                                            std::optional<qint64> limit = {}) const
    {
        return database().template watch<std::vector<Record>>(
            selectQuery(where, orderBy, limit),
            [](std::vector<SqlRow> rows) { return sql::readRecords<Record>(rows); });
    }

    std::unique_ptr<QueryStream<std::optional<Record>>> watchFirst(const SqlCondition &where = {},
                                                                   const std::vector<OrderingTerm> &orderBy = {}) const
    {
        return database().template watch<std::optional<Record>>(
            selectQuery(where, orderBy, 1), [](std::vector<SqlRow> rows) -> std::optional<Record> {
                if (rows.empty()) {
                    return std::nullopt;
                }
                return sql::readRecord<Record>(rows.front());
            });
    }

private:
    // The columns under the table's own name are quoted once per table type
    // (tables are built per request on the server); an alias gets its own.
    static Columns qualifiedColumns(const QString &alias)
    {
        if (alias.isEmpty()) {
            static const Columns named = [] {
                Columns columns;
                columns.qualify(Decl::info().sqlName());
                return columns;
            }();
            return named;
        }
        Columns columns;
        columns.qualify(alias);
        return columns;
    }

    void check(const Companion &values, bool inserting, std::vector<sql::BoundColumn> &columns) const
    {
        sql::companionColumnMap(values, columns);
        QList<IntegrityFailure> failures = sql::checkIntegrity(info(), columns, inserting);
        if (!failures.isEmpty()) {
            throw IntegrityError(sql::companionToString(values), std::move(failures));
        }
    }

    std::vector<sql::BoundColumn> checked(const Companion &values, bool inserting) const
    {
        std::vector<sql::BoundColumn> columns;
        check(values, inserting, columns);
        return columns;
    }
};

// A select over joined tables whose result columns are named
// "<referenced name>.<column>", so each table reads its record with its
// referenced name as prefix.
//
//   auto &c = db.courseVersions(); auto &a = db.studentCourseAssignments();
//   SqlQuery q = SqlJoin(c).innerJoin(a, a.col.courseVersionId == c.col.id)
//                    .where(a.col.studentId == studentId).query();
//   for (const SqlRow &row : db.select(q)) courses.push_back(c.readRow(row, c.referencedName()));
class SqlJoin {
public:
    explicit SqlJoin(const SqlTableBase &from);

    SqlJoin &innerJoin(const SqlTableBase &table, const SqlCondition &on);
    SqlJoin &leftJoin(const SqlTableBase &table, const SqlCondition &on);
    SqlJoin &where(const SqlCondition &condition);
    SqlJoin &orderBy(std::vector<OrderingTerm> terms);
    SqlJoin &limit(qint64 count);

    SqlQuery query() const;

private:
    struct Joined {
        const SqlTableBase *table;
        const char *kind;
        SqlCondition on;
    };
    const SqlTableBase *m_from;
    std::vector<Joined> m_joins;
    SqlCondition m_where;
    std::vector<OrderingTerm> m_orderBy;
    std::optional<qint64> m_limit;
};

} // namespace corvida
