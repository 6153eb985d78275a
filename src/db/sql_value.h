#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <concepts>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace corvida {

// One SQL value: bound to a "?" placeholder or read from a result column.
// Program values convert the way the tables store them: a boolean as 1 or 0,
// a date-time as whole Unix seconds (an invalid QDateTime as NULL), an empty
// optional as NULL.
class SqlValue {
public:
    enum class Kind { Null, Integer, Real, Text, Blob };

    SqlValue() = default;
    SqlValue(std::nullopt_t) {}
    template <std::integral T>
    SqlValue(T value)
    {
        if constexpr (std::is_same_v<T, bool>) {
            m_value = qint64(value ? 1 : 0);
        } else {
            m_value = qint64(value);
        }
    }
    template <std::floating_point T>
    SqlValue(T value) : m_value(double(value)) {}
    SqlValue(const QString &text) : m_value(text) {}
    SqlValue(QString &&text) : m_value(std::move(text)) {}
    SqlValue(const char *utf8) : m_value(QString::fromUtf8(utf8)) {}
    SqlValue(const QDateTime &time);
    SqlValue(const QByteArray &blob) : m_value(blob) {}
    template <typename T>
    SqlValue(const std::optional<T> &value)
    {
        if (value) {
            *this = SqlValue(*value);
        }
    }

    Kind kind() const noexcept { return Kind(m_value.index()); }
    bool isNull() const noexcept { return kind() == Kind::Null; }

    // The stored representation; each requires the matching kind.
    qint64 integer() const { return std::get<qint64>(m_value); }
    double real() const { return std::get<double>(m_value); }
    const QString &text() const { return std::get<QString>(m_value); }
    const QByteArray &blob() const { return std::get<QByteArray>(m_value); }

    // Readable form for messages and debugging ("NULL", 12, 2.5, 'text').
    QString debugText() const;

    bool operator==(const SqlValue &) const = default;

private:
    std::variant<std::monostate, qint64, double, QString, QByteArray> m_value;
};

using SqlValues = std::vector<SqlValue>;

// How a stored value reads back as each column value type. NULL is handled
// by the caller (a nullable column reads it as "no value").
namespace sqlread {

// An integer; a REAL is truncated toward zero, a TEXT parsed as an integer.
qint64 integer(const SqlValue &value);
// The stored value's text form.
QString text(const SqlValue &value);
// False for 0, true for any other value.
bool boolean(const SqlValue &value);
// The local date-time of the stored whole Unix second.
QDateTime dateTime(const SqlValue &value);
// A double; an integer is widened.
double real(const SqlValue &value);

} // namespace sqlread

// Shortest decimal text that reads back as the same double, with at least
// one fractional digit (0.25, 0.5, 1.0).
QString formatSqlDouble(double value);

// The column names of one result set, shared by its rows.
class SqlColumnNames {
public:
    explicit SqlColumnNames(QStringList names);
    const QStringList &names() const noexcept { return m_names; }
    // Index of the first column of that name, or -1.
    int indexOf(QStringView name) const;
    // Index of the first column named "<prefix>.<name>", or plain `name`
    // without a prefix, or -1; builds no text.
    int indexOf(QStringView prefix, QLatin1String name) const;

private:
    QStringList m_names;
};

// One result row of a select, read by column name. A query that joins tables
// names its columns "<table>.<column>"; readers then pass the table name as
// the prefix.
class SqlRow {
public:
    SqlRow(std::shared_ptr<const SqlColumnNames> names, std::vector<SqlValue> values);

    int size() const noexcept { return int(m_values.size()); }
    QString columnName(int index) const { return m_names->names().at(index); }
    const SqlValue &at(int index) const { return m_values.at(std::size_t(index)); }

    // The value of the named column, or nullptr when the row has no such column.
    const SqlValue *find(QStringView name) const;
    const SqlValue *find(QStringView prefix, QStringView name) const;
    // The value of the named column; throws DatabaseError when there is none.
    const SqlValue &value(QStringView name) const;
    const std::shared_ptr<const SqlColumnNames> &columnNames() const noexcept { return m_names; }

    // Typed reads by the value-type rules of sqlread; the plain forms throw
    // DatabaseError on NULL, the OrNull forms give std::nullopt.
    qint64 integer(QStringView name) const;
    std::optional<qint64> integerOrNull(QStringView name) const;
    QString text(QStringView name) const;
    std::optional<QString> textOrNull(QStringView name) const;
    bool boolean(QStringView name) const;
    std::optional<bool> booleanOrNull(QStringView name) const;
    QDateTime dateTime(QStringView name) const;
    std::optional<QDateTime> dateTimeOrNull(QStringView name) const;
    double real(QStringView name) const;
    std::optional<double> realOrNull(QStringView name) const;

private:
    const SqlValue &notNull(QStringView name) const;

    std::shared_ptr<const SqlColumnNames> m_names;
    std::vector<SqlValue> m_values;
};

} // namespace corvida
