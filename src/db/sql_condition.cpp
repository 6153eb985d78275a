#include "db/sql_condition.h"

namespace corvida {

SqlCondition SqlCondition::raw(QString sql, SqlValues args)
{
    SqlCondition condition;
    condition.m_sql = std::move(sql);
    condition.m_args = std::move(args);
    return condition;
}

namespace {

SqlCondition combine(const SqlCondition &left, const SqlCondition &right, const char *op)
{
    // The empty condition is "every row": neutral for AND, absorbing for OR.
    const bool isOr = qstrcmp(op, "OR") == 0;
    if (isOr && (left.isEmpty() || right.isEmpty())) {
        return {};
    }
    if (left.isEmpty()) {
        return right;
    }
    if (right.isEmpty()) {
        return left;
    }
    SqlValues args = left.args();
    args.insert(args.end(), right.args().begin(), right.args().end());
    return SqlCondition::raw(QLatin1Char('(') + left.sql() + QStringLiteral(") ") + QLatin1String(op) +
                                 QStringLiteral(" (") + right.sql() + QLatin1Char(')'),
                             std::move(args));
}

} // namespace

SqlCondition operator&&(const SqlCondition &left, const SqlCondition &right)
{
    return combine(left, right, "AND");
}

SqlCondition operator||(const SqlCondition &left, const SqlCondition &right)
{
    return combine(left, right, "OR");
}

SqlCondition operator!(const SqlCondition &condition)
{
    if (condition.isEmpty()) {
        return SqlCondition::raw(QStringLiteral("0"));
    }
    return SqlCondition::raw(QStringLiteral("NOT (") + condition.sql() + QLatin1Char(')'), condition.args());
}

} // namespace corvida
