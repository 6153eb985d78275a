#include "db/row_fields.h"

#include "db/sql_errors.h"

namespace corvida::rowfield {

namespace {

[[noreturn]] void throwTypeError(const SqlValue *value, QStringView name, const char *expected)
{
    throw DatabaseError(QStringLiteral("The column %1 holds %2, not %3.")
                            .arg(name.toString(), value ? value->debugText() : QStringLiteral("nothing"),
                                 QLatin1String(expected)));
}

} // namespace

qint64 integer(const SqlRow &row, QStringView name)
{
    const SqlValue *value = row.find(name);
    if (value == nullptr || value->kind() != SqlValue::Kind::Integer) {
        throwTypeError(value, name, "an integer");
    }
    return value->integer();
}

QString text(const SqlRow &row, QStringView name)
{
    const SqlValue *value = row.find(name);
    if (value == nullptr || value->kind() != SqlValue::Kind::Text) {
        throwTypeError(value, name, "a text");
    }
    return value->text();
}

std::optional<QString> textOrNull(const SqlRow &row, QStringView name)
{
    const SqlValue *value = row.find(name);
    if (value == nullptr || value->isNull()) {
        return std::nullopt;
    }
    if (value->kind() != SqlValue::Kind::Text) {
        throwTypeError(value, name, "a text or NULL");
    }
    return value->text();
}

} // namespace corvida::rowfield
