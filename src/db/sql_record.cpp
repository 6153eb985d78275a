#include "db/sql_record.h"

namespace corvida::sql {

namespace detail {

void throwNullColumn(const char *table, const ColumnInfo &column)
{
    throw DatabaseError(QStringLiteral("The column %1.%2 is NULL or missing, but may not be.")
                            .arg(QLatin1String(table), QLatin1String(column.sqlName)));
}

} // namespace detail

QList<IntegrityFailure> checkIntegrity(const TableInfo &table, const std::vector<BoundColumn> &columns, bool inserting)
{
    QList<IntegrityFailure> failures;
    for (const ColumnInfo &column : table.columns()) {
        const BoundColumn *given = nullptr;
        for (const BoundColumn &bound : columns) {
            if (bound.column == &column) {
                given = &bound;
                break;
            }
        }
        if (given != nullptr) {
            if (given->value.isNull() && !column.nullable) {
                failures.push_back({QLatin1String(column.fieldName), QLatin1String(kNotNullableMessage)});
            }
        } else if (inserting && column.isRequired()) {
            failures.push_back({QLatin1String(column.fieldName), QLatin1String(kRequiredMessage)});
        }
    }
    return failures;
}

} // namespace corvida::sql
