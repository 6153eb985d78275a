#pragma once

// Small pure helpers of the student pages: the session screen's progress
// badge, the skill tree's node colour, and the draft's caret before a
// speech recording. They read and write nothing; the pages pass in the
// progress row and pass rule they already watch.

#include "db/resolved_student_pass_rule.h"
#include "db/tables_tutoring.h"

#include <QColor>
#include <QString>

#include <optional>

namespace corvida {

// The passes by level and the weighted percent shown in the session screen's
// footer. Immutable.
class SessionProgressDisplayValue {
public:
    SessionProgressDisplayValue(qint64 easyPassedCount, qint64 mediumPassedCount, qint64 hardPassedCount,
                                qint64 percent);

    // The row's three counts (0 without a row) and their percent under the rule.
    static SessionProgressDisplayValue fromProgress(const ResolvedStudentPassRule &rule,
                                                    const std::optional<ProgressEntry> &progress);

    qint64 easyPassedCount() const { return m_easyPassedCount; }
    qint64 mediumPassedCount() const { return m_mediumPassedCount; }
    qint64 hardPassedCount() const { return m_hardPassedCount; }
    // 0 or more, not capped at 100.
    qint64 percent() const { return m_percent; }

    // "<easy>/<medium>/<hard>/<percent>%", e.g. "2/1/0/100%".
    QString compactLabel() const;

    bool operator==(const SessionProgressDisplayValue &) const = default;

private:
    qint64 m_easyPassedCount;
    qint64 m_mediumPassedCount;
    qint64 m_hardPassedCount;
    qint64 m_percent;
};

// The weighted score as a share of the threshold in percent, halves rounded
// away from zero, never below 0 and not capped; 100 for a threshold of 0 or
// less.
qint64 resolveSessionProgressPercent(qint64 easyPassedCount, qint64 mediumPassedCount, qint64 hardPassedCount,
                                     const ResolvedStudentPassRule &rule);

// A lit knowledge point is light green; otherwise the light grey blended
// toward light orange by the fraction (clamped to 0..1), channel by channel.
QColor resolveProgressDisplayColor(bool lit, double fraction);

// The text editor's value: its text, selection and composing range
// (UTF-16 offsets; -1 for none).
struct DraftEditingValue {
    QString text;
    qsizetype selectionBase = -1;
    qsizetype selectionExtent = -1;
    qsizetype composingStart = -1;
    qsizetype composingEnd = -1;

    bool operator==(const DraftEditingValue &) const = default;
};

// The same text with the caret collapsed at its end and no composing range,
// so that recognised speech is appended after the draft.
DraftEditingValue normalizeDraftForSttRecording(const DraftEditingValue &value);

} // namespace corvida
