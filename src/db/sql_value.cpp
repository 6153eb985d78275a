/*
 * Converts between program values, stored SQL values and result columns. A row looks a name up in
 * the column-name list it shares with other rows, takes the value at the same index, and hands it
 * to the sqlread functions, which switch on the stored kind and convert or throw DatabaseError.
 * The boolean and date-time reads build on the integer read, so a change to its rules reaches them
 * too. Error messages quote the value through debugText, which formats doubles with
 * formatSqlDouble, as the text read does.
 */
#include "db/sql_value.h"

#include "common/time_format.h"
#include "db/sql_errors.h"

#include <charconv>
#include <cmath>

namespace corvida {

// An invalid time leaves the variant at its first alternative, which is NULL. The division drops
// the remainder toward zero, so -1500 ms becomes -1, not -2, and a time with milliseconds does not
// read back equal.
SqlValue::SqlValue(const QDateTime &time)
{
    if (time.isValid()) {
        // Whole seconds: the milliseconds divided by 1000, the remainder dropped.
        m_value = qint64(time.toMSecsSinceEpoch() / 1000);
    }
}

QString SqlValue::debugText() const
{
    // kind() is the variant's index cast to Kind, so the enumerators must stay in the order of the
    // variant's alternatives.
    switch (kind()) {
    case Kind::Null:
        return QStringLiteral("NULL");
    case Kind::Integer:
        return QString::number(integer());
    case Kind::Real:
        return formatSqlDouble(real());
    case Kind::Text:
        return QLatin1Char('\'') + text() + QLatin1Char('\'');
    case Kind::Blob:
        return QStringLiteral("x'") + QString::fromLatin1(blob().toHex()) + QLatin1Char('\'');
    }
    return {};
}

QString formatSqlDouble(double value)
{
    // Infinities and NaN have no decimal digits, so they leave before the ".0" step.
    if (!std::isfinite(value)) {
        return QString::number(value);
    }
    // The shortest form of a double needs at most 24 characters, so the buffer cannot run out and
    // the error code is not looked at.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, int(result.ptr - buffer));
    // A whole number gets ".0" to stay recognisable as a real: 12.0 is written as "12" and becomes
    // "12.0". 100000.0 comes out as "1e+05" and is left alone, because a suffix after the exponent
    // would not parse.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('n'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

namespace sqlread {

qint64 integer(const SqlValue &value)
{
    switch (value.kind()) {
    case SqlValue::Kind::Integer:
        return value.integer();
    case SqlValue::Kind::Real: {
        // Converting a non-finite or out-of-range double to an integer is
        // undefined, and such values can arrive from downloaded data.
        const double real = std::trunc(value.real());
        // The limits lie just inside the qint64 range of about 9.223e18, so the cast below is
        // always defined; the few values between the two are refused as well. NaN compares false
        // with both limits and needs the isfinite test.
        if (!std::isfinite(real) || real < -9.2e18 || real > 9.2e18) {
            throw DatabaseError(QStringLiteral("Cannot read %1 as an integer.").arg(value.debugText()));
        }
        return qint64(real);
    }
    case SqlValue::Kind::Text: {
        bool ok = false;
        // Surrounding spaces are accepted, but the rest must be a whole number in range: " 42 "
        // gives 42, while "2.5" and empty text throw.
        const qint64 parsed = value.text().trimmed().toLongLong(&ok);
        if (!ok) {
            throw DatabaseError(QStringLiteral("Cannot read %1 as an integer.").arg(value.debugText()));
        }
        return parsed;
    }
    case SqlValue::Kind::Null:
    case SqlValue::Kind::Blob:
        break;
    }
    throw DatabaseError(QStringLiteral("Cannot read %1 as an integer.").arg(value.debugText()));
}

QString text(const SqlValue &value)
{
    switch (value.kind()) {
    case SqlValue::Kind::Text:
        return value.text();
    case SqlValue::Kind::Integer:
        return QString::number(value.integer());
    case SqlValue::Kind::Real:
        return formatSqlDouble(value.real());
    case SqlValue::Kind::Blob:
        // Bytes that are not valid UTF-8 turn into replacement characters, so the original blob
        // cannot be rebuilt from this text.
        return QString::fromUtf8(value.blob());
    case SqlValue::Kind::Null:
        break;
    }
    throw DatabaseError(QStringLiteral("Cannot read NULL as a text."));
}

bool boolean(const SqlValue &value)
{
    // Reals are tested before integer() could truncate them: 0.5 would become 0 and read as false.
    // Text still goes through integer(), so "1" is true and "true" throws.
    if (value.kind() == SqlValue::Kind::Real) {
        return value.real() != 0.0;
    }
    return integer(value) != 0;
}

QDateTime dateTime(const SqlValue &value)
{
    return fromUnixSeconds(integer(value));
}

double real(const SqlValue &value)
{
    switch (value.kind()) {
    case SqlValue::Kind::Real:
        return value.real();
    case SqlValue::Kind::Integer:
        // Above 2^53 a double cannot hold each integer, so 9007199254740993 reads as
        // 9007199254740992.
        return double(value.integer());
    case SqlValue::Kind::Text: {
        bool ok = false;
        const double parsed = value.text().trimmed().toDouble(&ok);
        if (ok) {
            return parsed;
        }
        break;
    }
    case SqlValue::Kind::Null:
    case SqlValue::Kind::Blob:
        break;
    }
    throw DatabaseError(QStringLiteral("Cannot read %1 as a double.").arg(value.debugText()));
}

} // namespace sqlread

SqlColumnNames::SqlColumnNames(QStringList names) : m_names(std::move(names)) {}

int SqlColumnNames::indexOf(QStringView name) const
{
    // Result sets are narrow; a scan beats hashing a freshly built key.
    for (int i = 0; i < m_names.size(); ++i) {
        if (m_names.at(i) == name) {
            return i;
        }
    }
    return -1;
}

int SqlColumnNames::indexOf(QStringView prefix, QLatin1String name) const
{
    // Comparing lengths first rejects most names cheaply and also keeps at() and sliced() below
    // within bounds. For "users" and "id" the length is 5 + 1 + 2 = 8, which "users.id" matches.
    const qsizetype length = prefix.isEmpty() ? name.size() : prefix.size() + 1 + name.size();
    for (int i = 0; i < m_names.size(); ++i) {
        const QStringView candidate(m_names.at(i));
        if (candidate.size() != length) {
            continue;
        }
        if (prefix.isEmpty() ? candidate == name
                             : candidate.startsWith(prefix) && candidate.at(prefix.size()) == QLatin1Char('.')
                                   && candidate.sliced(prefix.size() + 1) == name) {
            return i;
        }
    }
    return -1;
}

// The names must not be null, and there must be a value for each name, because find() uses a
// name's index on the values unchecked.
SqlRow::SqlRow(std::shared_ptr<const SqlColumnNames> names, std::vector<SqlValue> values)
    : m_names(std::move(names)), m_values(std::move(values))
{
}

// The pointer refers into this row's own values, so it must not outlive the row.
const SqlValue *SqlRow::find(QStringView name) const
{
    const int index = m_names->indexOf(name);
    return index < 0 ? nullptr : &m_values[std::size_t(index)];
}

const SqlValue *SqlRow::find(QStringView prefix, QStringView name) const
{
    if (prefix.isEmpty()) {
        return find(name);
    }
    QString key;
    key.reserve(prefix.size() + 1 + name.size());
    key.append(prefix).append(QLatin1Char('.')).append(name);
    return find(key);
}

// A missing column throws here, which keeps a misspelt name apart from a column that is present
// but NULL.
const SqlValue &SqlRow::value(QStringView name) const
{
    if (const SqlValue *found = find(name)) {
        return *found;
    }
    throw DatabaseError(QStringLiteral("The result has no column named \"%1\".").arg(name));
}

const SqlValue &SqlRow::notNull(QStringView name) const
{
    const SqlValue &found = value(name);
    if (found.isNull()) {
        throw DatabaseError(QStringLiteral("The column \"%1\" is NULL.").arg(name));
    }
    return found;
}

qint64 SqlRow::integer(QStringView name) const { return sqlread::integer(notNull(name)); }
QString SqlRow::text(QStringView name) const { return sqlread::text(notNull(name)); }
bool SqlRow::boolean(QStringView name) const { return sqlread::boolean(notNull(name)); }
QDateTime SqlRow::dateTime(QStringView name) const { return sqlread::dateTime(notNull(name)); }
double SqlRow::real(QStringView name) const { return sqlread::real(notNull(name)); }

// Only NULL gives an empty optional; a missing column or a value that cannot be converted still
// throws. The same holds for the other OrNull reads.
std::optional<qint64> SqlRow::integerOrNull(QStringView name) const
{
    const SqlValue &found = value(name);
    return found.isNull() ? std::nullopt : std::optional(sqlread::integer(found));
}

std::optional<QString> SqlRow::textOrNull(QStringView name) const
{
    const SqlValue &found = value(name);
    return found.isNull() ? std::nullopt : std::optional(sqlread::text(found));
}

std::optional<bool> SqlRow::booleanOrNull(QStringView name) const
{
    const SqlValue &found = value(name);
    return found.isNull() ? std::nullopt : std::optional(sqlread::boolean(found));
}

std::optional<QDateTime> SqlRow::dateTimeOrNull(QStringView name) const
{
    const SqlValue &found = value(name);
    return found.isNull() ? std::nullopt : std::optional(sqlread::dateTime(found));
}

std::optional<double> SqlRow::realOrNull(QStringView name) const
{
    const SqlValue &found = value(name);
    return found.isNull() ? std::nullopt : std::optional(sqlread::real(found));
}

} // namespace corvida
