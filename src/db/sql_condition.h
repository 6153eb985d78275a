#pragma once

#include "db/sql_schema.h"
#include "db/sql_value.h"

#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// A WHERE condition: SQL text written by the program (never from values)
// with "?" placeholders and the values bound to them, in order. The empty
// condition matches every row and writes no WHERE clause.
class SqlCondition {
public:
    SqlCondition() = default;
    // A condition written by hand, e.g. raw("\"users\".\"id\" > ?", {5}).
    // The text must come from the program; values go into args.
    static SqlCondition raw(QString sql, SqlValues args = {});

    bool isEmpty() const noexcept { return m_sql.isEmpty(); }
    const QString &sql() const noexcept { return m_sql; }
    const SqlValues &args() const noexcept { return m_args; }

    friend SqlCondition operator&&(const SqlCondition &left, const SqlCondition &right);
    friend SqlCondition operator||(const SqlCondition &left, const SqlCondition &right);
    friend SqlCondition operator!(const SqlCondition &condition);

private:
    QString m_sql;
    SqlValues m_args;
};

// One ORDER BY term.
struct OrderingTerm {
    QString sql;
};

namespace sql {

// A column of a table, qualified with the table's referenced name, for
// building conditions and orderings: col.studentId == id, col.startedAt.asc().
// T is the column's value type without nullability (a nullable column is
// tested with isNull / isNotNull / is).
template <typename T>
class Column {
public:
    explicit Column(const char *sqlName) : m_sqlName(sqlName), m_expression(quoteIdentifier(QString::fromLatin1(sqlName))) {}

    void setTable(const QString &referencedName)
    {
        m_expression = quoteIdentifier(referencedName) + QLatin1Char('.') + quoteIdentifier(QString::fromLatin1(m_sqlName));
    }

    QString sqlName() const { return QString::fromLatin1(m_sqlName); }
    // "table"."column"
    const QString &expression() const noexcept { return m_expression; }

    SqlCondition operator==(const T &value) const { return compare("=", value); }
    SqlCondition operator!=(const T &value) const { return compare("<>", value); }
    SqlCondition operator<(const T &value) const { return compare("<", value); }
    SqlCondition operator<=(const T &value) const { return compare("<=", value); }
    SqlCondition operator>(const T &value) const { return compare(">", value); }
    SqlCondition operator>=(const T &value) const { return compare(">=", value); }
    // Column against column, for join conditions.
    SqlCondition operator==(const Column &other) const
    {
        return SqlCondition::raw(m_expression + QStringLiteral(" = ") + other.m_expression);
    }

    // Equality in which NULL matches only NULL ("IS ?").
    SqlCondition is(const std::optional<T> &value) const
    {
        return SqlCondition::raw(m_expression + QStringLiteral(" IS ?"), {SqlValue(value)});
    }
    SqlCondition isNull() const { return SqlCondition::raw(m_expression + QStringLiteral(" IS NULL")); }
    SqlCondition isNotNull() const { return SqlCondition::raw(m_expression + QStringLiteral(" IS NOT NULL")); }
    // Membership in a list; an empty list matches nothing.
    SqlCondition isIn(const std::vector<T> &values) const
    {
        if (values.empty()) {
            return SqlCondition::raw(QStringLiteral("0"));
        }
        QStringList marks;
        SqlValues args;
        for (const T &value : values) {
            marks << QStringLiteral("?");
            args.emplace_back(value);
        }
        return SqlCondition::raw(m_expression + QStringLiteral(" IN (") + marks.join(QStringLiteral(", ")) +
                                     QLatin1Char(')'),
                                 std::move(args));
    }

    OrderingTerm asc() const { return {m_expression + QStringLiteral(" ASC")}; }
    OrderingTerm desc() const { return {m_expression + QStringLiteral(" DESC")}; }

private:
    SqlCondition compare(const char *op, const T &value) const
    {
        return SqlCondition::raw(m_expression + QLatin1Char(' ') + QLatin1String(op) + QStringLiteral(" ?"),
                                 {SqlValue(value)});
    }

    const char *m_sqlName;
    QString m_expression;
};

} // namespace sql
} // namespace corvida
