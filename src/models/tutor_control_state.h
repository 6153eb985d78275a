#pragma once

#include "common/json.h"
#include "models/tutor_contract_types.h"

#include <QString>

#include <optional>

namespace corvida {

// What copyWith may change. An empty member keeps the old value. The last
// three can also be cleared: pass an engaged member holding an empty value,
// e.g. `.activeReviewQuestion = std::optional<Json>()`.
struct TutorControlStateChanges {
    std::optional<TutorMode> mode{};
    std::optional<TutorTurnStep> step{};
    std::optional<bool> turnFinished{};
    std::optional<TutorHelpBias> helpBias{};
    std::optional<std::optional<TutorFinishedAction>> recommendedAction{};
    std::optional<std::optional<Json>> activeReviewQuestion{};
    std::optional<std::optional<TutorJustPassedKpEvent>> justPassedKpEvent{};
};

// The tutor's control state of a session: mode, turn step, help bias, the
// open review question and the event of a knowledge point just passed. Stored
// as JSON text on the session row and shipped to the server inside artifacts,
// so toJsonText is byte-stable: one state always gives the same bytes.
class TutorControlState {
public:
    static constexpr int kCurrentVersion = 3;

    TutorControlState(int version, TutorMode mode, TutorTurnStep step, bool turnFinished, TutorHelpBias helpBias,
                      std::optional<TutorFinishedAction> recommendedAction = std::nullopt,
                      std::optional<Json> activeReviewQuestion = std::nullopt,
                      std::optional<TutorJustPassedKpEvent> justPassedKpEvent = std::nullopt);

    // Version 3, that mode, a new turn not finished, help unchanged, nothing else.
    static TutorControlState defaultForMode(TutorMode mode);

    // Lenient reading of stored text: blank, undecodable, not an object or
    // failing in any way gives absent.
    static std::optional<TutorControlState> fromJsonText(const std::optional<QString> &text);
    // Absent when mode, step or help bias cannot be read, or when the action,
    // review question or event has an unusable value; a wrongly typed mode,
    // step, help bias, version or event count throws JsonReadError.
    static std::optional<TutorControlState> fromJson(const Json &object);
    // The state a tutor reply asks for: its "control" object when readable,
    // else derived from a review reply ("finished" is a boolean) or a learn
    // reply ("next_action" and "next_help_bias"). Wrongly typed values throw
    // JsonReadError.
    static std::optional<TutorControlState> fromAssistantPayload(const Json &payload);

    Json toJson() const;
    QString toJsonText() const;

    TutorControlState copyWith(const TutorControlStateChanges &changes) const;

    bool hasActiveReviewQuestion() const;

    int version() const { return m_version; }
    TutorMode mode() const { return m_mode; }
    TutorTurnStep step() const { return m_step; }
    bool turnFinished() const { return m_turnFinished; }
    TutorHelpBias helpBias() const { return m_helpBias; }
    const std::optional<TutorFinishedAction> &recommendedAction() const { return m_recommendedAction; }
    const std::optional<Json> &activeReviewQuestion() const { return m_activeReviewQuestion; }
    const std::optional<TutorJustPassedKpEvent> &justPassedKpEvent() const { return m_justPassedKpEvent; }

    bool operator==(const TutorControlState &other) const = default;

private:
    int m_version;
    TutorMode m_mode;
    TutorTurnStep m_step;
    bool m_turnFinished;
    TutorHelpBias m_helpBias;
    std::optional<TutorFinishedAction> m_recommendedAction;
    std::optional<Json> m_activeReviewQuestion;
    std::optional<TutorJustPassedKpEvent> m_justPassedKpEvent;
};

} // namespace corvida
