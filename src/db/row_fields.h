#pragma once

// Strict reads of one column of a custom query's result row, for the result
// rows whose columns must hold exactly one storage type (no conversion): a
// value of another type, or a missing column, fails with DatabaseError.

#include "db/sql_value.h"

#include <QString>

#include <optional>

namespace corvida::rowfield {

qint64 integer(const SqlRow &row, QStringView name);
QString text(const SqlRow &row, QStringView name);
// A text, or none for NULL or a missing column.
std::optional<QString> textOrNull(const SqlRow &row, QStringView name);

} // namespace corvida::rowfield
