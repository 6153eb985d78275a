#pragma once

#include "common/json.h"

#include <QList>
#include <QString>

#include <optional>

namespace corvida {

// What copyWith may change; an empty member keeps the old value (nothing can
// be cleared). Version and policy are always kept.
struct TutorEvidenceStateChanges {
    std::optional<qint64> gradedReviewCount{};
    std::optional<qint64> summaryConsumedReviewCount{};
    std::optional<qint64> reviewCorrectTotal{};
    std::optional<qint64> reviewAttemptTotal{};
    std::optional<qint64> easyPassedCount{};
    std::optional<qint64> mediumPassedCount{};
    std::optional<qint64> hardPassedCount{};
    std::optional<qint64> easyFailedCount{};
    std::optional<qint64> mediumFailedCount{};
    std::optional<qint64> hardFailedCount{};
    std::optional<QString> lastAssessedAction{};
    std::optional<Json> lastEvidence{};
};

// One stored assistant message as the evidence rebuild sees it.
struct TutorEvidenceAssistantTurn {
    QString action;               // "" when the message has none
    std::optional<Json> payload;  // the message's decoded JSON object
};

// What the tutor's review replies have shown about the student in a session:
// graded answers, totals and per-level pass and fail counts. Stored as JSON
// text on the session row and shipped inside artifacts, so toJsonText is
// byte-stable.
class TutorEvidenceState {
public:
    // Every counter 0, version 1, policy "REVIEW_ONLY", nothing assessed.
    TutorEvidenceState();

    // The one all-defaults value: a new session's state and the fallback of
    // every reader that finds no readable evidence JSON.
    static const TutorEvidenceState &defaultState();

    // Blank, undecodable, not an object or failing gives absent.
    static std::optional<TutorEvidenceState> fromJsonText(const std::optional<QString> &text);
    // A value of the wrong JSON type for the version, policy, a counter or the
    // last action throws JsonReadError.
    static TutorEvidenceState fromJson(const Json &object);

    Json toJson() const;
    QString toJsonText() const;

    TutorEvidenceState copyWith(const TutorEvidenceStateChanges &changes) const;

    // The state after one assistant reply. `gradesAnswer` says the reply
    // grades the student's answer to an open review question; `passedLevel`
    // is the level of that question, used when the reply names none.
    static TutorEvidenceState updateFromAssistantPayload(const QString &action, const TutorEvidenceState &state,
                                                         bool gradesAnswer, const std::optional<Json> &payload,
                                                         const std::optional<QString> &passedLevel = std::nullopt);

    // Recomputes the counters from a session's assistant turns in order; the
    // summary-consumed count can only go down.
    static TutorEvidenceState rebuildFromAssistantTurns(const TutorEvidenceState &stored,
                                                        const QList<TutorEvidenceAssistantTurn> &turns);

    qint64 version() const { return m_version; }
    const QString &policy() const { return m_policy; }
    qint64 gradedReviewCount() const { return m_gradedReviewCount; }
    qint64 summaryConsumedReviewCount() const { return m_summaryConsumedReviewCount; }
    qint64 reviewCorrectTotal() const { return m_reviewCorrectTotal; }
    qint64 reviewAttemptTotal() const { return m_reviewAttemptTotal; }
    qint64 easyPassedCount() const { return m_easyPassedCount; }
    qint64 mediumPassedCount() const { return m_mediumPassedCount; }
    qint64 hardPassedCount() const { return m_hardPassedCount; }
    qint64 easyFailedCount() const { return m_easyFailedCount; }
    qint64 mediumFailedCount() const { return m_mediumFailedCount; }
    qint64 hardFailedCount() const { return m_hardFailedCount; }
    const std::optional<QString> &lastAssessedAction() const { return m_lastAssessedAction; }
    const std::optional<Json> &lastEvidence() const { return m_lastEvidence; }

    bool operator==(const TutorEvidenceState &other) const = default;

private:
    qint64 m_version = 1;
    QString m_policy;
    qint64 m_gradedReviewCount = 0;
    qint64 m_summaryConsumedReviewCount = 0;
    qint64 m_reviewCorrectTotal = 0;
    qint64 m_reviewAttemptTotal = 0;
    qint64 m_easyPassedCount = 0;
    qint64 m_mediumPassedCount = 0;
    qint64 m_hardPassedCount = 0;
    qint64 m_easyFailedCount = 0;
    qint64 m_mediumFailedCount = 0;
    qint64 m_hardFailedCount = 0;
    std::optional<QString> m_lastAssessedAction;
    std::optional<Json> m_lastEvidence;
};

} // namespace corvida
