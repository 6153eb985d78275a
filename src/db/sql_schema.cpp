/*
 * Turns constant column and table descriptions into SQLite DDL text. A column assembles its
 * definition from its type, nullability, default and constraint; a table joins those definitions
 * and adds its table-level keys. The TableInfo constructor does the name work up front, quoting
 * names and turning key names into column indexes, so the statement builders read finished
 * members. Nothing here runs SQL: the statements are returned as text.
 */
#include "db/sql_schema.h"

#include "common/errors.h"
#include "db/sql_value.h"

namespace corvida::sql {

// Expects the bare name: a"b becomes "a""b", and a name that is already quoted would be quoted a
// second time.
QString quoteIdentifier(const QString &name)
{
    QString text = name;
    text.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString quoteText(const QString &text)
{
    QString inner = text;
    inner.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

QString ColumnDefault::sqlText() const
{
    switch (kind) {
    case Kind::None:
        return {};
    case Kind::Integer:
        return QString::number(integer);
    case Kind::Real:
        return formatSqlDouble(real);
    case Kind::Text:
        return quoteText(QString::fromUtf8(text));
    case Kind::Boolean:
        return boolean ? QStringLiteral("1") : QStringLiteral("0");
    // SQLite takes an expression as a column default only inside parentheses.
    case Kind::CurrentTime:
        return QLatin1Char('(') + QLatin1String(kCurrentTimeExpression) + QLatin1Char(')');
    }
    return {};
}

QString ColumnInfo::sqlType() const
{
    switch (type) {
    case ValueType::Text:
        return QStringLiteral("TEXT");
    case ValueType::Real:
        return QStringLiteral("REAL");
    // All three are stored as integers, and AUTOINCREMENT requires the key column's type to be
    // spelled exactly INTEGER.
    case ValueType::Integer:
    case ValueType::Boolean:
    case ValueType::DateTime:
        break;
    }
    return QStringLiteral("INTEGER");
}

QString ColumnInfo::constraintText() const
{
    if (autoIncrement) {
        return QStringLiteral("PRIMARY KEY AUTOINCREMENT");
    }
    // A nullable boolean can still hold NULL: NULL IN (0, 1) yields NULL, and a CHECK rejects a
    // row only when it is false.
    if (type == ValueType::Boolean) {
        return QStringLiteral("CHECK (") + quoteIdentifier(QString::fromLatin1(sqlName)) + QStringLiteral(" IN (0, 1))");
    }
    return {};
}

// A NOT NULL boolean named done with default false gives: "done" INTEGER NOT NULL DEFAULT 0 CHECK
// ("done" IN (0, 1)).
QString ColumnInfo::definition() const
{
    QString text = quoteIdentifier(QString::fromLatin1(sqlName)) + QLatin1Char(' ') + sqlType();
    text += nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL");
    if (!defaultValue.isNone()) {
        text += QStringLiteral(" DEFAULT ") + defaultValue.sqlText();
    }
    const QString constraint = constraintText();
    if (!constraint.isEmpty()) {
        text += QLatin1Char(' ') + constraint;
    }
    return text;
}

// The columns and C strings are kept by pointer, so they must outlive this object. m_name must
// stay declared before the quoted, lower-case and list forms, which are initialised from it.
TableInfo::TableInfo(const char *sqlName, const char *recordName, const char *companionName,
                     std::span<const ColumnInfo> columns, const TableKeys &keys)
    : m_sqlName(sqlName), m_recordName(recordName), m_companionName(companionName), m_columns(columns),
      m_name(QString::fromLatin1(sqlName)), m_quotedName(quoteIdentifier(m_name)), m_noticeName(m_name.toLower()),
      m_nameList{m_name}
{
    m_quotedColumns.reserve(columns.size());
    for (const ColumnInfo &column : columns) {
        m_quotedColumns.push_back(quoteIdentifier(QString::fromLatin1(column.sqlName)));
    }
    m_primaryKey = resolve(keys.primaryKey);
    // Without declared key names the auto-increment column becomes the key. A table with neither
    // keeps an empty key, which insertColumns refuses for an upsert.
    if (m_primaryKey.empty()) {
        for (int i = 0; i < columnCount(); ++i) {
            if (m_columns[std::size_t(i)].autoIncrement) {
                m_primaryKey.push_back(i);
            }
        }
    }
    for (const auto &unique : keys.uniqueKeys) {
        m_uniqueKeys.push_back(resolve(unique));
    }
}

// Keeps the order of the names, which is the column order of a composite key. A misspelled key
// name throws while the table description is being built.
std::vector<int> TableInfo::resolve(const std::vector<const char *> &names) const
{
    std::vector<int> indexes;
    for (const char *name : names) {
        const int index = columnIndex(QString::fromLatin1(name));
        if (index < 0) {
            throw StateError(QStringLiteral("Table %1 has no column %2.").arg(sqlName(), QLatin1String(name)));
        }
        indexes.push_back(index);
    }
    return indexes;
}

// The comparison is case-sensitive and expects the unquoted name.
int TableInfo::columnIndex(QStringView name) const
{
    for (int i = 0; i < columnCount(); ++i) {
        if (QLatin1String(m_columns[std::size_t(i)].sqlName) == name) {
            return i;
        }
    }
    return -1;
}

const ColumnInfo &TableInfo::column(QStringView name) const
{
    const int index = columnIndex(name);
    if (index < 0) {
        throw StateError(QStringLiteral("Table %1 has no column %2.").arg(sqlName(), name));
    }
    return column(index);
}

QString TableInfo::createStatement(const QString &referencedName) const
{
    QStringList definitions;
    bool hasAutoIncrement = false;
    for (const ColumnInfo &column : m_columns) {
        definitions << column.definition();
        hasAutoIncrement = hasAutoIncrement || column.autoIncrement;
    }
    const auto keyList = [this](const std::vector<int> &key) {
        QStringList names;
        for (const int index : key) {
            names << quotedColumn(index);
        }
        return names.join(QStringLiteral(", "));
    };
    QString text = QStringLiteral("CREATE TABLE IF NOT EXISTS ") + quoteIdentifier(referencedName) +
                   QStringLiteral(" (") + definitions.join(QStringLiteral(", "));
    // An auto-increment column already carries PRIMARY KEY in its own definition, and SQLite
    // rejects a table with two primary keys.
    if (!m_primaryKey.empty() && !hasAutoIncrement) {
        text += QStringLiteral(", PRIMARY KEY (") + keyList(m_primaryKey) + QLatin1Char(')');
    }
    for (const auto &unique : m_uniqueKeys) {
        text += QStringLiteral(", UNIQUE (") + keyList(unique) + QLatin1Char(')');
    }
    return text + QStringLiteral(");");
}

// The definition goes in unchanged, so SQLite's limits on ADD COLUMN apply; a NOT NULL column, for
// instance, needs a non-null default.
QString TableInfo::addColumnStatement(const QString &referencedName, QStringView columnSqlName) const
{
    return QStringLiteral("ALTER TABLE ") + quoteIdentifier(referencedName) + QStringLiteral(" ADD COLUMN ") +
           column(columnSqlName).definition() + QLatin1Char(';');
}

} // namespace corvida::sql
