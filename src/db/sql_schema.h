#pragma once

#include <QString>
#include <QStringList>

#include <QtGlobal>

#include <span>
#include <vector>

namespace corvida::sql {

// The five value types a column can hold, as declared, bound and read back:
// Integer (INTEGER, 64-bit), Text (TEXT), Boolean (INTEGER 0 or 1 with a
// CHECK), DateTime (INTEGER whole Unix seconds, read as local time) and
// Real (REAL). Id is an Integer key column: NOT NULL, "PRIMARY KEY
// AUTOINCREMENT".
enum class ColumnKind { Id, Integer, Text, Boolean, DateTime, Real };
enum class ValueType { Integer, Text, Boolean, DateTime, Real };
enum class Nullability { NotNull, Nullable };

// A column's SQL default: none, a literal, or the engine's current time.
struct ColumnDefault {
    enum class Kind { None, Integer, Real, Text, Boolean, CurrentTime };
    Kind kind = Kind::None;
    qint64 integer = 0;
    double real = 0.0;
    const char *text = nullptr;
    bool boolean = false;

    constexpr bool isNone() const { return kind == Kind::None; }
    // The text after " DEFAULT ": a literal as written, an expression in parentheses.
    QString sqlText() const;
};

// The spellings used in table declarations: none(), now(), literal(x).
namespace defaults {
constexpr ColumnDefault none() { return {}; }
constexpr ColumnDefault now() { return {ColumnDefault::Kind::CurrentTime}; }
constexpr ColumnDefault literal(int value) { return {ColumnDefault::Kind::Integer, value}; }
constexpr ColumnDefault literal(double value) { return {ColumnDefault::Kind::Real, 0, value}; }
constexpr ColumnDefault literal(const char *value) { return {ColumnDefault::Kind::Text, 0, 0.0, value}; }
constexpr ColumnDefault literal(bool value) { return {ColumnDefault::Kind::Boolean, 0, 0.0, nullptr, value}; }
} // namespace defaults

// The engine's current time in whole Unix seconds, the default of the
// creation-time columns.
inline constexpr const char *kCurrentTimeExpression = "CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)";

// One column of a table description.
struct ColumnInfo {
    const char *sqlName = nullptr;   // snake_case, e.g. "pin_hash"
    const char *fieldName = nullptr; // the record field, e.g. "pinHash"
    ValueType type = ValueType::Integer;
    bool nullable = false;
    ColumnDefault defaultValue;
    bool autoIncrement = false;

    // NOT NULL, without a default and not filled by the engine: an insert must give it.
    constexpr bool isRequired() const { return !nullable && defaultValue.isNone() && !autoIncrement; }
    QString sqlType() const;
    // "PRIMARY KEY AUTOINCREMENT" on the key column, the 0-or-1 CHECK on booleans.
    QString constraintText() const;
    // The column definition of CREATE TABLE and ADD COLUMN.
    QString definition() const;
};

// Builds a column from its declaration; a default that does not suit the
// column's type stops the build (the tables are constant-initialised).
constexpr ColumnInfo makeColumn(const char *sqlName, const char *fieldName, ColumnKind kind,
                                Nullability nullability, ColumnDefault defaultValue)
{
    ColumnInfo column;
    column.sqlName = sqlName;
    column.fieldName = fieldName;
    column.nullable = nullability == Nullability::Nullable;
    column.defaultValue = defaultValue;
    using K = ColumnDefault::Kind;
    const K d = defaultValue.kind;
    switch (kind) {
    case ColumnKind::Id:
        if (column.nullable || d != K::None) {
            throw "an id column is NOT NULL and has no default";
        }
        column.type = ValueType::Integer;
        column.autoIncrement = true;
        break;
    case ColumnKind::Integer:
        column.type = ValueType::Integer;
        if (d != K::None && d != K::Integer) {
            throw "an integer column takes an integer default";
        }
        break;
    case ColumnKind::Text:
        column.type = ValueType::Text;
        if (d != K::None && d != K::Text) {
            throw "a text column takes a text default";
        }
        break;
    case ColumnKind::Boolean:
        column.type = ValueType::Boolean;
        if (d != K::None && d != K::Boolean) {
            throw "a boolean column takes a boolean default";
        }
        break;
    case ColumnKind::DateTime:
        column.type = ValueType::DateTime;
        if (d != K::None && d != K::CurrentTime) {
            throw "a date-time column defaults only to the current time";
        }
        break;
    case ColumnKind::Real:
        column.type = ValueType::Real;
        if (d != K::None && d != K::Real) {
            throw "a real column takes a double default";
        }
        break;
    }
    return column;
}

// Table-level keys by column SQL name. An empty primary key means the
// table's auto-increment column is its key.
struct TableKeys {
    std::vector<const char *> primaryKey = {};
    std::vector<std::vector<const char *>> uniqueKeys = {};
};

// Everything about one table that does not depend on the database it lives
// in: names, columns in order, keys, and the DDL built from them.
class TableInfo {
public:
    TableInfo(const char *sqlName, const char *recordName, const char *companionName,
              std::span<const ColumnInfo> columns, const TableKeys &keys);

    const QString &sqlName() const noexcept { return m_name; }
    // The name as SQL spells it, "\"users\"", and as watched queries know it.
    const QString &quotedName() const noexcept { return m_quotedName; }
    const QString &noticeName() const noexcept { return m_noticeName; }
    // The table's name alone, as a query lists the tables it reads.
    const QStringList &nameList() const noexcept { return m_nameList; }
    const char *recordName() const { return m_recordName; }
    const char *companionName() const { return m_companionName; }
    std::span<const ColumnInfo> columns() const { return m_columns; }
    const ColumnInfo &column(int index) const { return m_columns[std::size_t(index)]; }
    // A column's name in double quotes, built once with the table.
    const QString &quotedColumn(int index) const { return m_quotedColumns[std::size_t(index)]; }
    const QString &quotedColumn(const ColumnInfo &column) const { return quotedColumn(int(&column - m_columns.data())); }
    int columnCount() const { return int(m_columns.size()); }
    // Index of the column with this SQL name, or -1.
    int columnIndex(QStringView sqlName) const;
    const ColumnInfo &column(QStringView sqlName) const;

    // Column indexes of the primary key and of each unique key.
    const std::vector<int> &primaryKey() const { return m_primaryKey; }
    const std::vector<std::vector<int>> &uniqueKeys() const { return m_uniqueKeys; }

    // CREATE TABLE IF NOT EXISTS under the given referenced name.
    QString createStatement(const QString &referencedName) const;
    // ALTER TABLE ... ADD COLUMN with the column's current definition.
    QString addColumnStatement(const QString &referencedName, QStringView columnSqlName) const;

private:
    std::vector<int> resolve(const std::vector<const char *> &names) const;

    const char *m_sqlName;
    const char *m_recordName;
    const char *m_companionName;
    std::span<const ColumnInfo> m_columns;
    // Built once: every table of this type reads them, on any thread.
    QString m_name;
    QString m_quotedName;
    QString m_noticeName;
    QStringList m_nameList;
    std::vector<QString> m_quotedColumns;
    std::vector<int> m_primaryKey;
    std::vector<std::vector<int>> m_uniqueKeys;
};

// An identifier in double quotes, inner double quotes doubled.
QString quoteIdentifier(const QString &name);
// A text as an SQL string literal, inner single quotes doubled.
QString quoteText(const QString &text);

} // namespace corvida::sql
