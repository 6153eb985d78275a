#pragma once

// The machinery behind the table declarations: one X-macro list of columns
// per table yields the column descriptions, the record (one immutable row),
// the companion (absent-or-present values for inserts and updates) and the
// typed column references, so no table is written out more than once.
//
// A declaration looks like this (see tables_*.h):
//
//   #define CORVIDA_USERS_COLUMNS(COLUMN)
//       COLUMN(id,       "id",       Id,   NotNull, none())
//       COLUMN(username, "username", Text, NotNull, none())
//       ...
//   CORVIDA_DB_TABLE(Users, "users", User, UsersCompanion, CORVIDA_USERS_COLUMNS)
//   inline sql::TableKeys Users::keys() { return {.uniqueKeys = {{"username"}}}; }
//
// Column kinds: Id, Integer, Text, Boolean, DateTime, Real. Defaults: none(),
// now() (the engine's current time), literal(0), literal(0.25),
// literal("pending"), literal(false).

#include "common/errors.h"
#include "common/json.h"
#include "common/time_format.h"
#include "db/sql_condition.h"
#include "db/sql_errors.h"
#include "db/sql_schema.h"
#include "db/sql_value.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvida::sql {

// A companion field: absent (the column is left out of the statement) or
// present with a value. For a nullable column the value is a std::optional,
// and a present std::nullopt writes NULL.
template <typename T>
class Value {
public:
    Value() = default;
    template <typename U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Value> && std::is_convertible_v<U &&, T>)
    Value(U &&value) : m_value(std::forward<U>(value)), m_present(true)
    {
    }

    static Value absent() { return {}; }

    bool isPresent() const noexcept { return m_present; }
    bool isAbsent() const noexcept { return !m_present; }
    // The present value; throws StateError when absent.
    const T &value() const
    {
        if (!m_present) {
            throw StateError(QStringLiteral("The companion value is absent."));
        }
        return m_value;
    }

    friend bool operator==(const Value &left, const Value &right)
    {
        return left.m_present == right.m_present && (!left.m_present || left.m_value == right.m_value);
    }

private:
    T m_value{};
    bool m_present = false;
};

template <ColumnKind Kind>
struct KindTypeOf;
template <> struct KindTypeOf<ColumnKind::Id> { using type = qint64; };
template <> struct KindTypeOf<ColumnKind::Integer> { using type = qint64; };
template <> struct KindTypeOf<ColumnKind::Text> { using type = QString; };
template <> struct KindTypeOf<ColumnKind::Boolean> { using type = bool; };
template <> struct KindTypeOf<ColumnKind::DateTime> { using type = QDateTime; };
template <> struct KindTypeOf<ColumnKind::Real> { using type = double; };

// The C++ type of a column's values, and of its record field.
template <ColumnKind Kind>
using KindType = typename KindTypeOf<Kind>::type;
template <ColumnKind Kind, Nullability Null>
using FieldType = std::conditional_t<Null == Nullability::Nullable, std::optional<KindType<Kind>>, KindType<Kind>>;

// A column with the value to bind, as a companion's column map lists it.
struct BoundColumn {
    const ColumnInfo *column;
    SqlValue value;
    bool operator==(const BoundColumn &other) const
    {
        return qstrcmp(column->sqlName, other.column->sqlName) == 0 && value == other.value;
    }
};

template <typename T>
concept TableRow = requires { typename T::Declaration; };

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

[[noreturn]] void throwNullColumn(const char *table, const ColumnInfo &column);

template <typename T>
T readValue(const SqlValue *value, const char *table, const ColumnInfo &column)
{
    if constexpr (IsOptional<T>::value) {
        if (value == nullptr || value->isNull()) {
            return std::nullopt;
        }
        return readValue<typename T::value_type>(value, table, column);
    } else {
        if (value == nullptr || value->isNull()) {
            throwNullColumn(table, column);
        }
        if constexpr (std::is_same_v<T, qint64>) {
            return sqlread::integer(*value);
        } else if constexpr (std::is_same_v<T, QString>) {
            return sqlread::text(*value);
        } else if constexpr (std::is_same_v<T, bool>) {
            return sqlread::boolean(*value);
        } else if constexpr (std::is_same_v<T, QDateTime>) {
            return sqlread::dateTime(*value);
        } else {
            static_assert(std::is_same_v<T, double>);
            return sqlread::real(*value);
        }
    }
}

template <typename T>
QString displayText(const T &value)
{
    if constexpr (IsOptional<T>::value) {
        return value ? displayText(*value) : QStringLiteral("null");
    } else if constexpr (std::is_same_v<T, qint64>) {
        return QString::number(value);
    } else if constexpr (std::is_same_v<T, QString>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    } else if constexpr (std::is_same_v<T, QDateTime>) {
        return value.isValid() ? formatIsoLocal(value) : QStringLiteral("null");
    } else {
        static_assert(std::is_same_v<T, double>);
        return formatSqlDouble(value);
    }
}

template <typename T>
Json jsonValue(const T &value)
{
    if constexpr (IsOptional<T>::value) {
        return value ? jsonValue(*value) : Json(nullptr);
    } else if constexpr (std::is_same_v<T, QString>) {
        return Json(value.toStdString());
    } else if constexpr (std::is_same_v<T, QDateTime>) {
        return value.isValid() ? Json(value.toMSecsSinceEpoch()) : Json(nullptr);
    } else {
        return Json(value);
    }
}

template <typename T>
size_t hashValue(const T &value, size_t seed)
{
    if constexpr (IsOptional<T>::value) {
        return value ? hashValue(*value, seed) : qHash(0xdeadULL, seed);
    } else if constexpr (std::is_same_v<T, QDateTime>) {
        return qHash(value.isValid() ? value.toMSecsSinceEpoch() : qint64(-1), seed);
    } else {
        return qHash(value, seed);
    }
}

inline size_t combineHash(size_t seed, size_t hash)
{
    return seed ^ (hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <typename T>
constexpr bool isNullableField = IsOptional<T>::value;

} // namespace detail

// The column descriptions of the table a record or companion belongs to.
template <TableRow Row>
const TableInfo &tableInfo()
{
    return Row::Declaration::info();
}

// "User(id: 1, username: ann, ..., teacherId: null, ...)"
template <TableRow Record>
QString recordToString(const Record &record)
{
    const TableInfo &table = tableInfo<Record>();
    QStringList parts;
    Record::visitFields(record, [&](int index, const auto &field) {
        parts << QLatin1String(table.column(index).fieldName) + QStringLiteral(": ") + detail::displayText(field);
    });
    return QLatin1String(table.recordName()) + QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// One member per field, keyed by field name; date-times as epoch milliseconds.
template <TableRow Record>
Json recordToJson(const Record &record)
{
    const TableInfo &table = tableInfo<Record>();
    Json json = Json::object();
    Record::visitFields(record, [&](int index, const auto &field) {
        json[table.column(index).fieldName] = detail::jsonValue(field);
    });
    return json;
}

// Reads a record from a result row by column name; with a prefix, from the
// columns named "<prefix>.<column>". A NOT NULL column that is NULL or
// missing fails the read with DatabaseError.
template <TableRow Record>
Record readRecord(const SqlRow &row, QStringView prefix = {})
{
    const TableInfo &table = tableInfo<Record>();
    Record record;
    Record::visitFields(record, [&](int index, auto &field) {
        const ColumnInfo &column = table.column(index);
        const int position = row.columnNames()->indexOf(prefix, QLatin1String(column.sqlName));
        field = detail::readValue<std::remove_cvref_t<decltype(field)>>(
            position < 0 ? nullptr : &row.at(position), Record::Declaration::kSqlName, column);
    });
    return record;
}

// Reads every row; the column positions are looked up once per result set.
template <TableRow Record>
std::vector<Record> readRecords(const std::vector<SqlRow> &rows, QStringView prefix = {})
{
    std::vector<Record> records;
    records.reserve(rows.size());
    if (rows.empty()) {
        return records;
    }
    const TableInfo &table = tableInfo<Record>();
    const SqlColumnNames *names = nullptr;
    std::vector<int> positions;
    for (const SqlRow &row : rows) {
        if (row.columnNames().get() != names) {
            names = row.columnNames().get();
            positions.clear();
            for (const ColumnInfo &column : table.columns()) {
                positions.push_back(names->indexOf(prefix, QLatin1String(column.sqlName)));
            }
        }
        Record record;
        Record::visitFields(record, [&](int index, auto &field) {
            const int position = positions[std::size_t(index)];
            field = detail::readValue<std::remove_cvref_t<decltype(field)>>(
                position < 0 ? nullptr : &row.at(position), Record::Declaration::kSqlName, table.column(index));
        });
        records.push_back(std::move(record));
    }
    return records;
}

// The present fields in column order, with the values to bind.
template <TableRow Companion>
void companionColumnMap(const Companion &companion, std::vector<BoundColumn> &bound)
{
    const TableInfo &table = tableInfo<Companion>();
    bound.clear();
    bound.reserve(table.columns().size());
    Companion::visitFields(companion, [&](int index, const auto &field) {
        if (field.isPresent()) {
            bound.push_back({&table.column(index), SqlValue(field.value())});
        }
    });
}

template <TableRow Companion>
std::vector<BoundColumn> companionColumnMap(const Companion &companion)
{
    std::vector<BoundColumn> bound;
    companionColumnMap(companion, bound);
    return bound;
}

// "UsersCompanion(id: Value.absent(), username: Value(ann), ...)"
template <TableRow Companion>
QString companionToString(const Companion &companion)
{
    const TableInfo &table = tableInfo<Companion>();
    QStringList parts;
    Companion::visitFields(companion, [&](int index, const auto &field) {
        const QString value = field.isPresent()
                                  ? QStringLiteral("Value(") + detail::displayText(field.value()) + QLatin1Char(')')
                                  : QStringLiteral("Value.absent()");
        parts << QLatin1String(table.column(index).fieldName) + QStringLiteral(": ") + value;
    });
    return QLatin1String(table.companionName()) + QLatin1Char('(') + parts.join(QStringLiteral(", ")) +
           QLatin1Char(')');
}

inline constexpr const char *kNotNullableMessage =
    "This column is not nullable and doesn't have a default value. Null fields thus can't be inserted.";
inline constexpr const char *kRequiredMessage = "This value was required, but isn't present";

// The failures that keep a companion from being written, in column order;
// empty when its values are acceptable.
QList<IntegrityFailure> checkIntegrity(const TableInfo &table, const std::vector<BoundColumn> &columns, bool inserting);

template <TableRow Companion>
QList<IntegrityFailure> checkIntegrity(const Companion &companion, bool inserting = false)
{
    return checkIntegrity(tableInfo<Companion>(), companionColumnMap(companion), inserting);
}

template <TableRow Row>
size_t hashRow(const Row &row, size_t seed)
{
    size_t hash = seed;
    Row::visitFields(row, [&](int, const auto &field) {
        if constexpr (requires { field.isPresent(); }) {
            hash = detail::combineHash(hash, field.isPresent() ? detail::hashValue(field.value(), seed) : 0x5a5aU);
        } else {
            hash = detail::combineHash(hash, detail::hashValue(field, seed));
        }
    });
    return hash;
}

} // namespace corvida::sql

namespace corvida {

// Records and companions hash consistently with their equality.
template <sql::TableRow Row>
size_t qHash(const Row &row, size_t seed = 0)
{
    return sql::hashRow(row, seed);
}

} // namespace corvida

// --- Declaration macros -----------------------------------------------------

#define CORVIDA_DB_FIELD_TYPE_(kind, null) \
    ::corvida::sql::FieldType<::corvida::sql::ColumnKind::kind, ::corvida::sql::Nullability::null>

#define CORVIDA_DB_COLUMN_INFO_(field, sqlName, kind, null, def)                                          \
    ::corvida::sql::makeColumn(sqlName, #field, ::corvida::sql::ColumnKind::kind,                         \
                               ::corvida::sql::Nullability::null, ::corvida::sql::defaults::def),

#define CORVIDA_DB_RECORD_FIELD_(field, sqlName, kind, null, def) CORVIDA_DB_FIELD_TYPE_(kind, null) field{};

#define CORVIDA_DB_COMPANION_FIELD_(field, sqlName, kind, null, def) \
    ::corvida::sql::Value<CORVIDA_DB_FIELD_TYPE_(kind, null)> field{};

#define CORVIDA_DB_COLUMN_REF_(field, sqlName, kind, null, def) \
    ::corvida::sql::Column<::corvida::sql::KindType<::corvida::sql::ColumnKind::kind>> field{sqlName};

#define CORVIDA_DB_QUALIFY_(field, sqlName, kind, null, def) field.setTable(table);

#define CORVIDA_DB_VISIT_(field, sqlName, kind, null, def) visitor(fieldIndex++, self.field);

#define CORVIDA_DB_VISITOR_(COLUMNS)                                  \
    template <typename Self, typename Visitor>                        \
    static void visitFields(Self &self, Visitor &&visitor)            \
    {                                                                 \
        int fieldIndex = 0;                                           \
        COLUMNS(CORVIDA_DB_VISIT_)                                    \
    }

// The table's declaration: names, columns, keys (keys() is defined right after
// the macro) and the typed column references.
#define CORVIDA_DB_DECLARATION_(Decl, sqlNameText, RecordT, CompanionT, companionNameText, COLUMNS)         \
    struct RecordT;                                                                                           \
    struct Decl {                                                                                             \
        using Record = RecordT;                                                                               \
        using Companion = CompanionT;                                                                         \
        static constexpr const char *kSqlName = sqlNameText;                                                  \
        static constexpr const char *kRecordName = #RecordT;                                                  \
        static constexpr const char *kCompanionName = companionNameText;                                      \
        static constexpr auto kColumns = std::to_array<::corvida::sql::ColumnInfo>({COLUMNS(CORVIDA_DB_COLUMN_INFO_)}); \
        static ::corvida::sql::TableKeys keys();                                                              \
        static const ::corvida::sql::TableInfo &info()                                                        \
        {                                                                                                     \
            static const ::corvida::sql::TableInfo table(kSqlName, kRecordName, kCompanionName, kColumns, keys()); \
            return table;                                                                                     \
        }                                                                                                     \
        struct Columns {                                                                                      \
            COLUMNS(CORVIDA_DB_COLUMN_REF_)                                                                   \
            void qualify(const QString &table) { COLUMNS(CORVIDA_DB_QUALIFY_) }                               \
        };                                                                                                    \
    };

#define CORVIDA_DB_RECORD_(Decl, RecordT, COLUMNS)                                             \
    struct RecordT {                                                                           \
        using Declaration = Decl;                                                              \
        COLUMNS(CORVIDA_DB_RECORD_FIELD_)                                                      \
        CORVIDA_DB_VISITOR_(COLUMNS)                                                           \
        bool operator==(const RecordT &) const = default;                                      \
        QString toString() const { return ::corvida::sql::recordToString(*this); }             \
        ::corvida::Json toJson() const { return ::corvida::sql::recordToJson(*this); }         \
    };

#define CORVIDA_DB_COMPANION_(Decl, CompanionT, COLUMNS)                                               \
    struct CompanionT {                                                                                \
        using Declaration = Decl;                                                                      \
        COLUMNS(CORVIDA_DB_COMPANION_FIELD_)                                                           \
        CORVIDA_DB_VISITOR_(COLUMNS)                                                                   \
        bool operator==(const CompanionT &) const = default;                                           \
        QString toString() const { return ::corvida::sql::companionToString(*this); }                  \
        std::vector<::corvida::sql::BoundColumn> columnMap() const                                     \
        {                                                                                              \
            return ::corvida::sql::companionColumnMap(*this);                                          \
        }                                                                                              \
    };

// A table with a record and a companion.
#define CORVIDA_DB_TABLE(Decl, sqlNameText, RecordT, CompanionT, COLUMNS)            \
    struct CompanionT;                                                               \
    CORVIDA_DB_DECLARATION_(Decl, sqlNameText, RecordT, CompanionT, #CompanionT, COLUMNS) \
    CORVIDA_DB_RECORD_(Decl, RecordT, COLUMNS)                                       \
    CORVIDA_DB_COMPANION_(Decl, CompanionT, COLUMNS)

// A table that is only read and cleared: a record, no companion.
#define CORVIDA_DB_READ_ONLY_TABLE(Decl, sqlNameText, RecordT, COLUMNS)       \
    CORVIDA_DB_DECLARATION_(Decl, sqlNameText, RecordT, void, "", COLUMNS)    \
    CORVIDA_DB_RECORD_(Decl, RecordT, COLUMNS)
