/*
 * Builds the SQL for one bound table and for joins, and sends a table's writes to its SqlDatabase.
 * Column values, condition arguments and limits never enter the text: each becomes a question
 * mark, and its value is appended to an argument list in the order the marks appear. Keeping those
 * two orders equal is the rule behind most of the code here. Single-table writes also pass the
 * table's notice name so that watched queries can react, while SqlJoin only collects its parts
 * until query() assembles them.
 */
#include "db/sql_table.h"

#include <utility>

namespace corvida {

namespace {

// Insert leaves the switch and takes the plain verb at the end.
const char *insertVerb(InsertMode mode)
{
    switch (mode) {
    case InsertMode::Insert:
        break;
    case InsertMode::InsertOrIgnore:
        return "INSERT OR IGNORE";
    case InsertMode::InsertOrReplace:
        return "INSERT OR REPLACE";
    case InsertMode::InsertOrAbort:
        return "INSERT OR ABORT";
    case InsertMode::InsertOrFail:
        return "INSERT OR FAIL";
    case InsertMode::InsertOrRollback:
        return "INSERT OR ROLLBACK";
    }
    return "INSERT";
}

// Returns only the text; the caller must add the condition's arguments itself. An empty condition
// gives no WHERE at all, so an update or delete then reaches every row.
QString whereClause(const SqlCondition &where)
{
    return where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where.sql();
}

// Call this after the WHERE arguments are in args, because the LIMIT mark is the last one in the
// statement. Ordering terms are plain text and bring no arguments.
void appendOrderAndLimit(QString &sql, SqlValues &args, const std::vector<OrderingTerm> &orderBy,
                         std::optional<qint64> limit)
{
    if (!orderBy.empty()) {
        QStringList terms;
        for (const OrderingTerm &term : orderBy) {
            terms << term.sql;
        }
        sql += QStringLiteral(" ORDER BY ") + terms.join(QStringLiteral(", "));
    }
    // A limit of 0 is still a limit and returns no rows; SQLite reads a negative one as no limit.
    if (limit) {
        sql += QStringLiteral(" LIMIT ?");
        args.emplace_back(*limit);
    }
}

} // namespace

// Only the addresses of the database and the description are kept, so both must outlive the table.
SqlTableBase::SqlTableBase(SqlDatabase &database, const sql::TableInfo &info, const QString &alias)
    : m_database(&database), m_info(&info)
{
    if (alias.isEmpty()) {
        // Shared with every other table of this type: nothing is built here.
        m_referencedName = info.sqlName();
        m_quotedReferencedName = info.quotedName();
        m_fromClause = info.quotedName();
    } else {
        m_referencedName = alias;
        m_quotedReferencedName = sql::quoteIdentifier(alias);
        m_fromClause = info.quotedName() + QStringLiteral(" AS ") + m_quotedReferencedName;
    }
}

QString SqlTableBase::createStatement() const
{
    return m_info->createStatement(m_referencedName);
}

QString SqlTableBase::addColumnStatement(QStringView columnSqlName) const
{
    return m_info->addColumnStatement(m_referencedName, columnSqlName);
}

void SqlTableBase::create()
{
    m_database->execute(createStatement());
}

void SqlTableBase::addColumn(QStringView columnSqlName)
{
    m_database->execute(addColumnStatement(columnSqlName));
}

QString SqlTableBase::selectColumns() const
{
    // Every join spells out each table's whole column list, and the list
    // under a table's own name never changes: it is built once per table
    // type on each thread (no lock on the server's request path).
    const bool ownName = m_referencedName == m_info->sqlName();
    // The key is the description's address, so a TableInfo must stay alive and in place while its
    // list is cached.
    thread_local QHash<const sql::TableInfo *, QString> ownNameLists;
    if (ownName) {
        if (const auto found = ownNameLists.constFind(m_info); found != ownNameLists.cend()) {
            return found.value();
        }
    }
    QStringList parts;
    // Under the alias u, column id becomes "u"."id" AS "u.id". The dotted result name keeps equal
    // column names of joined tables apart and is what readRow looks up with its prefix.
    for (int i = 0; i < m_info->columnCount(); ++i) {
        const QString name = QLatin1String(m_info->column(i).sqlName);
        parts << m_quotedReferencedName + QLatin1Char('.') + m_info->quotedColumn(i) + QStringLiteral(" AS ") +
                     sql::quoteIdentifier(QString(m_referencedName + QLatin1Char('.') + name));
    }
    QString list = parts.join(QStringLiteral(", "));
    if (ownName) {
        ownNameLists.insert(m_info, list);
    }
    return list;
}

QString SqlTableBase::insertStatement(const std::vector<sql::BoundColumn> &columns, InsertMode mode, bool upsert) const
{
    // The text depends only on which columns are present, so it is built
    // once per shape; the engine's prepared statement is cached by it.
    quint64 key = quint64(mode) << 56 | quint64(upsert ? 1 : 0) << 55;
    // Each column sets the bit of its index, so columns 0 and 2 give 5; the upsert flag is bit 55
    // and the mode starts at bit 56. Column indexes must therefore stay below 55, and every bound
    // column must point into this table's own column array. The key does not record order, so the
    // same set of columns must always arrive in the same order, or a cached text would no longer
    // match its arguments.
    for (const sql::BoundColumn &bound : columns) {
        key |= quint64(1) << (bound.column - m_info->columns().data());
    }
    if (const auto found = m_insertStatements.constFind(key); found != m_insertStatements.cend()) {
        return found.value();
    }
    QString sql = QLatin1String(insertVerb(mode)) + QStringLiteral(" INTO ") + m_quotedReferencedName;
    // SQLite has no empty column list; this form fills the row from the column defaults.
    if (columns.empty()) {
        sql += QStringLiteral(" DEFAULT VALUES");
    } else {
        QStringList names;
        QStringList marks;
        for (const sql::BoundColumn &bound : columns) {
            names << m_info->quotedColumn(*bound.column);
            marks << QStringLiteral("?");
        }
        sql += QStringLiteral(" (") + names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
               marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    // The assignments carry their own marks, so columns id and title need four arguments: two for
    // VALUES, then the same two for SET. Only a conflict on the primary key becomes an update; one
    // on another unique key still fails.
    if (upsert) {
        QStringList keyNames;
        for (const int index : m_info->primaryKey()) {
            keyNames << m_info->quotedColumn(index);
        }
        QStringList assignments;
        for (const sql::BoundColumn &bound : columns) {
            assignments << m_info->quotedColumn(*bound.column) + QStringLiteral(" = ?");
        }
        // last_insert_rowid() keeps an earlier insert's id when the
        // conflict turns this into an update, so the row names itself.
        sql += QStringLiteral(" ON CONFLICT(") + keyNames.join(QStringLiteral(", ")) + QStringLiteral(") DO UPDATE SET ") +
               assignments.join(QStringLiteral(", ")) + QStringLiteral(" RETURNING rowid");
    }
    return *m_insertStatements.insert(key, sql);
}

// Returns the rowid of the written row, or 0 when the insert changed nothing.
qint64 SqlTableBase::insertColumns(const std::vector<sql::BoundColumn> &columns, InsertMode mode, bool upsert,
                                   bool announce, int *changes)
{
    // Without a key the ON CONFLICT target would be empty, and without columns the SET list would
    // be; neither is valid SQL.
    if (upsert && (columns.empty() || m_info->primaryKey().empty())) {
        throw StateError(QStringLiteral("An upsert of %1 needs a primary key and at least one value.").arg(sqlName()));
    }
    // Kept between inserts (taken out while in use, like the column scratch).
    SqlValues args = std::exchange(m_argScratch, {});
    args.clear();
    args.reserve(columns.size() * (upsert ? 2 : 1));
    for (const sql::BoundColumn &bound : columns) {
        args.push_back(bound.value);
    }
    // The second round feeds the marks of DO UPDATE SET, in the same order as the first.
    if (upsert) {
        for (const sql::BoundColumn &bound : columns) {
            args.push_back(bound.value);
        }
    }
    const SqlDatabase::WriteResult result =
        m_database->write(insertStatement(columns, mode, upsert), args, announce ? m_info->noticeName() : QString());
    // Clearing drops the values before the buffer is put back. If the write throws, the buffer is
    // simply lost and the next insert starts with an empty one.
    args.clear();
    m_argScratch = std::move(args);
    if (changes != nullptr) {
        *changes = result.changes;
    }
    if (upsert) {
        return result.returned.value_or(0);
    }
    // After a skipped row SQLite's last insert rowid still belongs to an earlier insert, so it
    // counts only if something changed.
    return result.changes > 0 ? result.lastInsertRowId : 0;
}

// The counterpart of insertColumns with announce set to false: insertAll calls it once after its
// loop, and only if some row changed.
void SqlTableBase::announceChange()
{
    m_database->notifyTableChanged(m_info->noticeName());
}

int SqlTableBase::updateColumns(const std::vector<sql::BoundColumn> &columns, const SqlCondition &where)
{
    // An UPDATE with an empty SET list is not valid SQL, so nothing runs.
    if (columns.empty()) {
        return 0;
    }
    QStringList assignments;
    SqlValues args;
    for (const sql::BoundColumn &bound : columns) {
        assignments << m_info->quotedColumn(*bound.column) + QStringLiteral(" = ?");
        args.push_back(bound.value);
    }
    // SET stands before WHERE in the text, so a new title t for the row with id 7 binds t, then 7.
    args.insert(args.end(), where.args().begin(), where.args().end());
    const QString sql = QStringLiteral("UPDATE ") + m_quotedReferencedName + QStringLiteral(" SET ") +
                        assignments.join(QStringLiteral(", ")) + whereClause(where);
    return m_database->write(sql, args, m_info->noticeName()).changes;
}

int SqlTableBase::deleteWhere(const SqlCondition &where)
{
    const QString sql = QStringLiteral("DELETE FROM ") + m_quotedReferencedName + whereClause(where);
    return m_database->write(sql, where.args(), m_info->noticeName()).changes;
}

// SELECT * yields bare column names, which is why single-table rows are read without a prefix.
SqlQuery SqlTableBase::selectQuery(const SqlCondition &where, const std::vector<OrderingTerm> &orderBy,
                                   std::optional<qint64> limit) const
{
    SqlQuery query;
    query.sql = QStringLiteral("SELECT * FROM ") + fromClause() + whereClause(where);
    query.args = where.args();
    appendOrderAndLimit(query.sql, query.args, orderBy, limit);
    query.tables = m_info->nameList();
    return query;
}

// Tables are held by pointer, here and in the joins, so each must live until query() has run; a
// temporary from aliased() lasts only to the end of its full expression.
SqlJoin::SqlJoin(const SqlTableBase &from) : m_from(&from) {}

SqlJoin &SqlJoin::innerJoin(const SqlTableBase &table, const SqlCondition &on)
{
    m_joins.push_back({&table, "INNER JOIN", on});
    return *this;
}

SqlJoin &SqlJoin::leftJoin(const SqlTableBase &table, const SqlCondition &on)
{
    m_joins.push_back({&table, "LEFT OUTER JOIN", on});
    return *this;
}

// Repeated calls narrow the result, since each condition is joined to the earlier ones with &&.
// orderBy and limit instead replace what was set before.
SqlJoin &SqlJoin::where(const SqlCondition &condition)
{
    m_where = m_where && condition;
    return *this;
}

SqlJoin &SqlJoin::orderBy(std::vector<OrderingTerm> terms)
{
    m_orderBy = std::move(terms);
    return *this;
}

SqlJoin &SqlJoin::limit(qint64 count)
{
    m_limit = count;
    return *this;
}

SqlQuery SqlJoin::query() const
{
    SqlQuery query;
    QStringList columns{m_from->selectColumns()};
    // The real table name is listed, not the alias, so a self-join names its table twice.
    query.tables << m_from->sqlName();
    for (const Joined &joined : m_joins) {
        columns << joined.table->selectColumns();
        query.tables << joined.table->sqlName();
    }
    query.sql = QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") +
                m_from->fromClause();
    // Arguments follow the text from left to right: the ON values in join order, then WHERE, then
    // LIMIT. An ON value 5, a WHERE value 7 and a limit of 10 bind as 5, 7, 10.
    for (const Joined &joined : m_joins) {
        query.sql += QLatin1Char(' ') + QLatin1String(joined.kind) + QLatin1Char(' ') + joined.table->fromClause();
        // With an empty condition the ON is left out, and SQLite pairs every row of one side with
        // every row of the other.
        if (!joined.on.isEmpty()) {
            query.sql += QStringLiteral(" ON ") + joined.on.sql();
            query.args.insert(query.args.end(), joined.on.args().begin(), joined.on.args().end());
        }
    }
    query.sql += whereClause(m_where);
    query.args.insert(query.args.end(), m_where.args().begin(), m_where.args().end());
    appendOrderAndLimit(query.sql, query.args, m_orderBy, m_limit);
    return query;
}

} // namespace corvida
