/*
 * Converts the tutor contract's values between their C++ forms and their wire texts or JSON. Words
 * are read leniently: blanks and case are evened out, and an unknown word becomes absent. Counts
 * and string members are stricter, as a wrong JSON type throws JsonReadError, while numbers beyond
 * the 64-bit range saturate. The enum readers share one normalising step, and counts pass through
 * one truncating helper before they are limited to zero or more.
 */
#include "models/tutor_contract_types.h"

#include <cmath>
#include <limits>

namespace corvida {

namespace {

// Absent text becomes an empty string, which matches no wire word, so the readers below need no
// separate test for it.
QString normalizedWire(const std::optional<QString> &text)
{
    return text ? text->trimmed().toUpper() : QString();
}

} // namespace

QString toWire(TutorTurnStep step)
{
    return step == TutorTurnStep::newTurn ? QStringLiteral("NEW") : QStringLiteral("CONTINUE");
}

QString toWire(TutorHelpBias bias)
{
    // There is no default label, so a compiler can warn when an enumerator is added; unchanged
    // leaves the switch for the shared return.
    switch (bias) {
    case TutorHelpBias::easier:
        return QStringLiteral("EASIER");
    case TutorHelpBias::harder:
        return QStringLiteral("HARDER");
    case TutorHelpBias::unchanged:
        break;
    }
    return QStringLiteral("UNCHANGED");
}

QString toWire(TutorFinishedAction action)
{
    return action == TutorFinishedAction::learn ? QStringLiteral("LEARN") : QStringLiteral("REVIEW");
}

QString toWire(TutorMode mode)
{
    return mode == TutorMode::learn ? QStringLiteral("LEARN") : QStringLiteral("REVIEW");
}

std::optional<TutorTurnStep> tutorTurnStepFromWire(const std::optional<QString> &text)
{
    const QString wire = normalizedWire(text);
    if (wire == QLatin1String("NEW")) {
        return TutorTurnStep::newTurn;
    }
    if (wire == QLatin1String("CONTINUE")) {
        return TutorTurnStep::continueTurn;
    }
    return std::nullopt;
}

std::optional<TutorHelpBias> tutorHelpBiasFromWire(const std::optional<QString> &text)
{
    const QString wire = normalizedWire(text);
    if (wire == QLatin1String("EASIER")) {
        return TutorHelpBias::easier;
    }
    if (wire == QLatin1String("UNCHANGED")) {
        return TutorHelpBias::unchanged;
    }
    if (wire == QLatin1String("HARDER")) {
        return TutorHelpBias::harder;
    }
    return std::nullopt;
}

std::optional<TutorFinishedAction> tutorFinishedActionFromWire(const std::optional<QString> &text)
{
    const QString wire = normalizedWire(text);
    if (wire == QLatin1String("LEARN")) {
        return TutorFinishedAction::learn;
    }
    if (wire == QLatin1String("REVIEW")) {
        return TutorFinishedAction::review;
    }
    return std::nullopt;
}

namespace contract_detail {

// The value must already be known to be a number, as countOrZero checks before calling.
qint64 truncateNumber(const Json &value)
{
    // Unsigned comes first because is_number_integer also holds for unsigned values, and there a
    // number above the signed maximum would wrap instead of saturating.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
                   ? std::numeric_limits<qint64>::max()
                   : static_cast<qint64>(number);
    }
    if (value.is_number_integer()) {
        return value.get<qint64>();
    }
    // Rounds toward zero: 2.9 gives 2 and -2.9 gives -2.
    const double number = std::trunc(value.get<double>());
    // NaN fails both range tests below and would reach the cast, whose result is then undefined.
    if (std::isnan(number)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (number >= limit) {
        return std::numeric_limits<qint64>::max();
    }
    // Strict, unlike the upper test, because -2^63 itself fits in qint64.
    if (number < -limit) {
        return std::numeric_limits<qint64>::min();
    }
    return static_cast<qint64>(number);
}

// Does no trimming or case folding, so callers that need a normalised word must do that
// themselves.
std::optional<QString> stringOrNull(const Json &object, const char *key)
{
    const Json *value = json::member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw JsonReadError(QStringLiteral("JSON value %1 is not a string").arg(QLatin1String(key)));
    }
    return json::toQString(*value);
}

} // namespace contract_detail

namespace {

qint64 countOrZero(const Json &object, const char *key)
{
    const Json *value = json::member(object, key);
    if (!value) {
        return 0;
    }
    if (!value->is_number()) {
        throw JsonReadError(QStringLiteral("JSON value %1 is not a number").arg(QLatin1String(key)));
    }
    // Truncation precedes the limit: 2.9 counts as 2, -3 as 0.
    return std::max<qint64>(0, contract_detail::truncateNumber(*value));
}

} // namespace

// Limiting the counts here too keeps them from being negative in events built directly from
// numbers, not just in those read from JSON.
TutorJustPassedKpEvent::TutorJustPassedKpEvent(qint64 easyPassedCount, qint64 mediumPassedCount,
                                               qint64 hardPassedCount)
    : m_easyPassedCount(std::max<qint64>(0, easyPassedCount))
    , m_mediumPassedCount(std::max<qint64>(0, mediumPassedCount))
    , m_hardPassedCount(std::max<qint64>(0, hardPassedCount))
{
}

// One wrongly typed count throws, so an event is never returned with just some of its counts read.
std::optional<TutorJustPassedKpEvent> TutorJustPassedKpEvent::fromJson(const Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    return TutorJustPassedKpEvent(countOrZero(value, "easy_passed_count"), countOrZero(value, "medium_passed_count"),
                                  countOrZero(value, "hard_passed_count"));
}

// Writes the same three keys that fromJson reads, so an event read back compares equal; a renamed
// key must change in both.
Json TutorJustPassedKpEvent::toJson() const
{
    Json object = Json::object();
    object["easy_passed_count"] = m_easyPassedCount;
    object["medium_passed_count"] = m_mediumPassedCount;
    object["hard_passed_count"] = m_hardPassedCount;
    return object;
}

std::optional<QString> normalizeTutorLevel(const Json &value)
{
    if (!value.is_string()) {
        return std::nullopt;
    }
    // The explicit std::optional selects the text overload instead of leaving the choice to
    // implicit conversions.
    return normalizeTutorLevel(std::optional<QString>(json::toQString(value)));
}

std::optional<QString> normalizeTutorLevel(const std::optional<QString> &value)
{
    if (!value) {
        return std::nullopt;
    }
    // Levels are lower case, unlike the upper-case wire words above. The cleaned text is what gets
    // returned, so " HARD " gives "hard".
    const QString level = value->trimmed().toLower();
    if (level == QLatin1String("easy") || level == QLatin1String("medium") || level == QLatin1String("hard")) {
        return level;
    }
    return std::nullopt;
}

// Order and duplicates are kept: a list of "a ", 3, a blank text and "a" gives "a", "a".
QStringList tutorStringListFromValue(const Json &value)
{
    QStringList items;
    if (!value.is_array()) {
        return items;
    }
    for (const Json &item : value) {
        if (!item.is_string()) {
            continue;
        }
        const QString text = json::toQString(item).trimmed();
        if (!text.isEmpty()) {
            items.append(text);
        }
    }
    return items;
}

} // namespace corvida
