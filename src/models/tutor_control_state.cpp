/*
 * Holds one immutable snapshot of where a tutoring session stands and converts it to and from
 * JSON. Stored text and a reply's "control" object both go through fromJson, which rejects the
 * object when a required word is unknown. fromAssistantPayload tries that object first and
 * otherwise derives a state from the reply's other keys, so replies with no control object still
 * yield one. Changes go through copyWith, which returns a new state, and toJson writes the same
 * keys that fromJson reads.
 */
#include "models/tutor_control_state.h"

#include <limits>

namespace corvida {

using json::member;
using contract_detail::stringOrNull;

namespace {

// The control state also accepts the words older tutors used for the mode.
std::optional<TutorMode> modeFromWire(const std::optional<QString> &text)
{
    // Missing text becomes an empty string, which matches neither list and ends as absent.
    // Trimming and upper-casing come first, so " relearn " is compared as RELEARN and gives learn.
    const QString wire = text ? text->trimmed().toUpper() : QString();
    if (wire == QLatin1String("LEARN") || wire == QLatin1String("RELEARN")) {
        return TutorMode::learn;
    }
    if (wire == QLatin1String("REVIEW") || wire == QLatin1String("CONTINUE_REVIEW")) {
        return TutorMode::review;
    }
    return std::nullopt;
}

// A missing version counts as the current one, while a version of another JSON type throws and so
// stops the whole read.
int readVersion(const Json &object)
{
    const Json *value = member(object, "version");
    if (!value) {
        return TutorControlState::kCurrentVersion;
    }
    if (!value->is_number()) {
        throw JsonReadError(QStringLiteral("JSON value version is not a number"));
    }
    const qint64 version = contract_detail::truncateNumber(*value);
    // The clamp has to come before the cast: a stored 5000000000 becomes 2147483647 here, where a
    // bare cast to int would give an unrelated number.
    return static_cast<int>(std::clamp<qint64>(version, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

} // namespace

TutorControlState::TutorControlState(int version, TutorMode mode, TutorTurnStep step, bool turnFinished,
                                     TutorHelpBias helpBias, std::optional<TutorFinishedAction> recommendedAction,
                                     std::optional<Json> activeReviewQuestion,
                                     std::optional<TutorJustPassedKpEvent> justPassedKpEvent)
    : m_version(version)
    , m_mode(mode)
    , m_step(step)
    , m_turnFinished(turnFinished)
    , m_helpBias(helpBias)
    , m_recommendedAction(recommendedAction)
    , m_activeReviewQuestion(std::move(activeReviewQuestion))
    , m_justPassedKpEvent(justPassedKpEvent)
{
}

TutorControlState TutorControlState::defaultForMode(TutorMode mode)
{
    return TutorControlState(kCurrentVersion, mode, TutorTurnStep::newTurn, false, TutorHelpBias::unchanged);
}

std::optional<TutorControlState> TutorControlState::fromJsonText(const std::optional<QString> &text)
{
    return stateFromJsonText<TutorControlState>(text);
}

std::optional<TutorControlState> TutorControlState::fromJson(const Json &object)
{
    // The state keeps and copies parts of the object; copies recurse per level.
    if (!jsonDepthWithin(object)) {
        return std::nullopt;
    }
    // These three have no default. One unknown word makes the whole object unusable, so a
    // half-understood state is not acted on.
    const std::optional<TutorMode> mode = modeFromWire(stringOrNull(object, "mode"));
    const std::optional<TutorTurnStep> step = tutorTurnStepFromWire(stringOrNull(object, "step"));
    const std::optional<TutorHelpBias> helpBias = tutorHelpBiasFromWire(stringOrNull(object, "help_bias"));
    if (!mode || !step || !helpBias) {
        return std::nullopt;
    }

    const Json *finished = member(object, "turn_finished");
    // Read more loosely than the fields around it: a missing or non-boolean value means the turn
    // is not finished, and the object is still accepted.
    const bool turnFinished = finished && finished->is_boolean() && finished->get<bool>();

    std::optional<TutorFinishedAction> recommendedAction;
    if (const Json *action = member(object, "recommended_action")) {
        if (!action->is_string()) {
            return std::nullopt;
        }
        const QString text = json::toQString(*action);
        // A blank action is treated like a missing one. Only a non-blank word that cannot be
        // mapped rejects the object.
        if (!text.trimmed().isEmpty()) {
            recommendedAction = tutorFinishedActionFromWire(text);
            if (!recommendedAction) {
                return std::nullopt;
            }
        }
    }

    std::optional<Json> activeReviewQuestion;
    if (const Json *question = member(object, "active_review_question")) {
        // An empty object passes this test and is kept, though hasActiveReviewQuestion() will then
        // answer false.
        if (!question->is_object()) {
            return std::nullopt;
        }
        activeReviewQuestion = *question;
    }

    std::optional<TutorJustPassedKpEvent> event;
    if (const Json *eventValue = member(object, "just_passed_kp_event")) {
        event = TutorJustPassedKpEvent::fromJson(*eventValue);
        if (!event) {
            return std::nullopt;
        }
    }

    return TutorControlState(readVersion(object), *mode, *step, turnFinished, *helpBias, recommendedAction,
                             std::move(activeReviewQuestion), event);
}

std::optional<TutorControlState> TutorControlState::fromAssistantPayload(const Json &payload)
{
    // A control object that fromJson finds absent is not the end: control falls through to the
    // derivation below. A JsonReadError from it is not caught here and leaves the function.
    if (const Json *control = member(payload, "control"); control && control->is_object()) {
        if (std::optional<TutorControlState> state = fromJson(*control)) {
            return state;
        }
    }

    const Json *finishedValue = member(payload, "finished");
    // The boolean decides the kind of reply. With it the payload is read as a review reply,
    // without it as a learn reply.
    if (finishedValue && finishedValue->is_boolean()) {
        const bool finished = finishedValue->get<bool>();
        const Json *difficulty = member(payload, "difficulty");
        const std::optional<QString> level = difficulty ? normalizeTutorLevel(*difficulty) : std::nullopt;
        const QString text = stringOrNull(payload, "text").value_or(QString()).trimmed();
        const Json *mistakesValue = member(payload, "mistakes");
        const QStringList mistakes = mistakesValue ? tutorStringListFromValue(*mistakesValue) : QStringList();

        std::optional<Json> question;
        // A question stays open only while the review is unfinished. Keys are added just for
        // content that exists, so a reply without text, level or mistakes gives an empty object
        // rather than an absent question.
        if (!finished) {
            Json open = Json::object();
            if (!text.isEmpty()) {
                open["text"] = toStd(text);
            }
            if (level) {
                open["difficulty"] = toStd(*level);
            }
            if (!mistakes.isEmpty()) {
                Json list = Json::array();
                for (const QString &mistake : mistakes) {
                    list.push_back(toStd(mistake));
                }
                open["mistakes"] = std::move(list);
            }
            question = std::move(open);
        }
        // With finished false this gives continueTurn, turn not finished and the question built
        // above; with finished true it gives newTurn, turn finished and no question. An absent
        // next action is accepted here, unlike in the learn reply below.
        return TutorControlState(kCurrentVersion, TutorMode::review,
                                 finished ? TutorTurnStep::newTurn : TutorTurnStep::continueTurn, finished,
                                 TutorHelpBias::unchanged,
                                 tutorFinishedActionFromWire(stringOrNull(payload, "next_action")),
                                 std::move(question));
    }

    // A learn reply has no other marker, so both values must be readable before a state is derived
    // from it.
    const std::optional<TutorFinishedAction> action = tutorFinishedActionFromWire(stringOrNull(payload, "next_action"));
    const std::optional<TutorHelpBias> helpBias = tutorHelpBiasFromWire(stringOrNull(payload, "next_help_bias"));
    if (!action || !helpBias) {
        return std::nullopt;
    }
    // The new mode follows the recommended action: learn keeps the session learning, and any other
    // action moves it to review.
    return TutorControlState(kCurrentVersion, *action == TutorFinishedAction::learn ? TutorMode::learn : TutorMode::review,
                             TutorTurnStep::newTurn, true, *helpBias, action);
}

Json TutorControlState::toJson() const
{
    // All eight keys are written every time, with null for an absent value, so the set of keys
    // does not depend on the state.
    Json object = Json::object();
    object["version"] = m_version;
    object["mode"] = toStd(toWire(m_mode));
    object["step"] = toStd(toWire(m_step));
    object["turn_finished"] = m_turnFinished;
    object["help_bias"] = toStd(toWire(m_helpBias));
    object["recommended_action"] = m_recommendedAction ? Json(toStd(toWire(*m_recommendedAction))) : Json(nullptr);
    object["active_review_question"] = m_activeReviewQuestion ? *m_activeReviewQuestion : Json(nullptr);
    object["just_passed_kp_event"] = m_justPassedKpEvent ? m_justPassedKpEvent->toJson() : Json(nullptr);
    return object;
}

QString TutorControlState::toJsonText() const
{
    return dumpJson(toJson());
}

// The version is carried over as it is, not raised to kCurrentVersion. For the last three members,
// one dereference yields the inner optional, which may be empty; that is how a value gets cleared.
TutorControlState TutorControlState::copyWith(const TutorControlStateChanges &changes) const
{
    return TutorControlState(m_version, changes.mode.value_or(m_mode), changes.step.value_or(m_step),
                             changes.turnFinished.value_or(m_turnFinished), changes.helpBias.value_or(m_helpBias),
                             changes.recommendedAction ? *changes.recommendedAction : m_recommendedAction,
                             changes.activeReviewQuestion ? *changes.activeReviewQuestion : m_activeReviewQuestion,
                             changes.justPassedKpEvent ? *changes.justPassedKpEvent : m_justPassedKpEvent);
}

bool TutorControlState::hasActiveReviewQuestion() const
{
    // Being present is not enough, because an unfinished review reply with no details stores an
    // empty object.
    return m_activeReviewQuestion && m_activeReviewQuestion->is_object() && !m_activeReviewQuestion->empty();
}

} // namespace corvida
