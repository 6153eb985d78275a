#pragma once

#include "common/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace corvida {

// Enumerations of the tutor contract. Their wire texts are upper case; a
// reader trims and upper-cases what it gets, and an unknown text reads as
// absent.

enum class TutorMode { learn, review };

enum class TutorTurnStep { newTurn, continueTurn };

enum class TutorHelpBias { easier, unchanged, harder };

enum class TutorFinishedAction { learn, review };

// "NEW" / "CONTINUE".
QString toWire(TutorTurnStep step);
// "EASIER" / "UNCHANGED" / "HARDER".
QString toWire(TutorHelpBias bias);
// "LEARN" / "REVIEW".
QString toWire(TutorFinishedAction action);
// "LEARN" / "REVIEW"; the mode has no reader of its own outside the control
// state, which also accepts the legacy words for it.
QString toWire(TutorMode mode);

std::optional<TutorTurnStep> tutorTurnStepFromWire(const std::optional<QString> &text);
std::optional<TutorHelpBias> tutorHelpBiasFromWire(const std::optional<QString> &text);
std::optional<TutorFinishedAction> tutorFinishedActionFromWire(const std::optional<QString> &text);

// The passed counts by level at the turn in which a knowledge point became lit.
class TutorJustPassedKpEvent {
public:
    TutorJustPassedKpEvent(qint64 easyPassedCount, qint64 mediumPassedCount, qint64 hardPassedCount);

    qint64 easyPassedCount() const { return m_easyPassedCount; }
    qint64 mediumPassedCount() const { return m_mediumPassedCount; }
    qint64 hardPassedCount() const { return m_hardPassedCount; }

    // Absent for anything but an object; counts are numbers truncated to
    // integers, missing, null or negative giving 0. A count of another JSON
    // type throws JsonReadError.
    static std::optional<TutorJustPassedKpEvent> fromJson(const Json &value);
    Json toJson() const;

    bool operator==(const TutorJustPassedKpEvent &other) const = default;

private:
    qint64 m_easyPassedCount;
    qint64 m_mediumPassedCount;
    qint64 m_hardPassedCount;
};

// "easy", "medium" or "hard" from a text in any case with blanks around it;
// absent for anything else, or for a value that is not text.
std::optional<QString> normalizeTutorLevel(const Json &value);
std::optional<QString> normalizeTutorLevel(const std::optional<QString> &value);

// The texts of a JSON list, trimmed, without the empty ones; anything that is
// not a list gives an empty list, items that are not text are dropped.
QStringList tutorStringListFromValue(const Json &value);

namespace contract_detail {
// A JSON number truncated to an integer (clamped to the 64-bit range).
qint64 truncateNumber(const Json &value);
// A member that must be a string or null/missing; another type throws.
std::optional<QString> stringOrNull(const Json &object, const char *key);
} // namespace contract_detail

// A stored state's JSON text read back; blank, malformed or unreadable text
// gives none, so a damaged row falls back to the default state.
template <typename State>
std::optional<State> stateFromJsonText(const std::optional<QString> &text)
{
    const QString trimmed = text ? text->trimmed() : QString();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    try {
        const std::optional<Json> decoded = tryParseJson(trimmed);
        if (!decoded || !decoded->is_object()) {
            return std::nullopt;
        }
        return State::fromJson(*decoded);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace corvida
