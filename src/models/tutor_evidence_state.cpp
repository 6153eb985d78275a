/*
 * Keeps a running tally of how a student's review answers were graded and converts it to and from
 * JSON. updateFromAssistantPayload is the single step that folds one tutor reply into a state and
 * returns the result as a new value. rebuildFromAssistantTurns replays a whole session through
 * that same step, working out for itself which replies graded an answer. Both therefore follow the
 * same counting rules, and a change to the step also changes what a rebuild of old sessions
 * yields.
 */
#include "models/tutor_evidence_state.h"

#include "models/tutor_contract_types.h"

namespace corvida {

using json::member;

namespace {

const QString kDefaultPolicy = QStringLiteral("REVIEW_ONLY");

// The fallback covers only a missing key. A value that is present but not a number throws, naming
// the key, so a damaged counter is not mistaken for zero.
qint64 readInteger(const Json &object, const char *key, qint64 fallback)
{
    const Json *value = member(object, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_number()) {
        throw JsonReadError(QStringLiteral("JSON value %1 is not a number").arg(QLatin1String(key)));
    }
    return contract_detail::truncateNumber(*value);
}

Json stringList(const QStringList &items)
{
    Json list = Json::array();
    for (const QString &item : items) {
        list.push_back(toStd(item));
    }
    return list;
}

Json textOrNull(const std::optional<QString> &text)
{
    return text ? Json(toStd(*text)) : Json(nullptr);
}

// Must normalize the action just as updateFromAssistantPayload does. Otherwise a rebuild could
// count a turn as a review and yet not track its open question.
bool isReviewAction(const QString &action)
{
    return action.trimmed().toUpper() == QLatin1String("REVIEW");
}

// Returns a pointer into the payload, valid only while that payload lives. Null covers a missing
// payload, a missing key and a value that is not a boolean.
const Json *booleanFinished(const std::optional<Json> &payload)
{
    if (!payload) {
        return nullptr;
    }
    const Json *finished = member(*payload, "finished");
    return finished && finished->is_boolean() ? finished : nullptr;
}

} // namespace

TutorEvidenceState::TutorEvidenceState()
    : m_policy(kDefaultPolicy)
{
}

const TutorEvidenceState &TutorEvidenceState::defaultState()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const TutorEvidenceState state;
    return state;
}

std::optional<TutorEvidenceState> TutorEvidenceState::fromJsonText(const std::optional<QString> &text)
{
    return stateFromJsonText<TutorEvidenceState>(text);
}

TutorEvidenceState TutorEvidenceState::fromJson(const Json &object)
{
    requireJsonDepthWithin(object); // the state keeps a copy of a part of it
    TutorEvidenceState state;
    state.m_version = readInteger(object, "version", 1);
    if (const Json *policy = member(object, "policy")) {
        if (!policy->is_string()) {
            throw JsonReadError(QStringLiteral("JSON value policy is not a string"));
        }
        // A policy of blanks falls back to the default, so the stored policy is not left empty by
        // a read.
        const QString text = json::toQString(*policy).trimmed();
        state.m_policy = text.isEmpty() ? kDefaultPolicy : text;
    }
    state.m_gradedReviewCount = readInteger(object, "graded_review_count", 0);
    state.m_summaryConsumedReviewCount = readInteger(object, "summary_consumed_review_count", 0);
    state.m_reviewCorrectTotal = readInteger(object, "review_correct_total", 0);
    state.m_reviewAttemptTotal = readInteger(object, "review_attempt_total", 0);
    state.m_easyPassedCount = readInteger(object, "easy_passed_count", 0);
    state.m_mediumPassedCount = readInteger(object, "medium_passed_count", 0);
    state.m_hardPassedCount = readInteger(object, "hard_passed_count", 0);
    state.m_easyFailedCount = readInteger(object, "easy_failed_count", 0);
    state.m_mediumFailedCount = readInteger(object, "medium_failed_count", 0);
    state.m_hardFailedCount = readInteger(object, "hard_failed_count", 0);
    if (const std::optional<QString> action = contract_detail::stringOrNull(object, "last_assessed_action")) {
        state.m_lastAssessedAction = action->trimmed();
    }
    // Unlike the counters, evidence of the wrong type is skipped without an error and the state
    // simply has none.
    if (const Json *evidence = member(object, "last_evidence"); evidence && evidence->is_object()) {
        state.m_lastEvidence = *evidence;
    }
    return state;
}

Json TutorEvidenceState::toJson() const
{
    Json object = Json::object();
    object["version"] = m_version;
    object["policy"] = toStd(m_policy);
    object["graded_review_count"] = m_gradedReviewCount;
    object["summary_consumed_review_count"] = m_summaryConsumedReviewCount;
    object["review_correct_total"] = m_reviewCorrectTotal;
    object["review_attempt_total"] = m_reviewAttemptTotal;
    object["easy_passed_count"] = m_easyPassedCount;
    object["medium_passed_count"] = m_mediumPassedCount;
    object["hard_passed_count"] = m_hardPassedCount;
    object["easy_failed_count"] = m_easyFailedCount;
    object["medium_failed_count"] = m_mediumFailedCount;
    object["hard_failed_count"] = m_hardFailedCount;
    object["last_assessed_action"] = textOrNull(m_lastAssessedAction);
    object["last_evidence"] = m_lastEvidence ? *m_lastEvidence : Json(nullptr);
    return object;
}

QString TutorEvidenceState::toJsonText() const
{
    return dumpJson(toJson());
}

TutorEvidenceState TutorEvidenceState::copyWith(const TutorEvidenceStateChanges &changes) const
{
    // Starting from a full copy is what carries over version and policy, for which the changes
    // have no members.
    TutorEvidenceState next = *this;
    next.m_gradedReviewCount = changes.gradedReviewCount.value_or(m_gradedReviewCount);
    next.m_summaryConsumedReviewCount = changes.summaryConsumedReviewCount.value_or(m_summaryConsumedReviewCount);
    next.m_reviewCorrectTotal = changes.reviewCorrectTotal.value_or(m_reviewCorrectTotal);
    next.m_reviewAttemptTotal = changes.reviewAttemptTotal.value_or(m_reviewAttemptTotal);
    next.m_easyPassedCount = changes.easyPassedCount.value_or(m_easyPassedCount);
    next.m_mediumPassedCount = changes.mediumPassedCount.value_or(m_mediumPassedCount);
    next.m_hardPassedCount = changes.hardPassedCount.value_or(m_hardPassedCount);
    next.m_easyFailedCount = changes.easyFailedCount.value_or(m_easyFailedCount);
    next.m_mediumFailedCount = changes.mediumFailedCount.value_or(m_mediumFailedCount);
    next.m_hardFailedCount = changes.hardFailedCount.value_or(m_hardFailedCount);
    // Assigned only when set, since a plain assignment would erase the old value whenever the
    // caller left this member empty.
    if (changes.lastAssessedAction) {
        next.m_lastAssessedAction = changes.lastAssessedAction;
    }
    if (changes.lastEvidence) {
        next.m_lastEvidence = changes.lastEvidence;
    }
    return next;
}

// Works on a copy and leaves the given state untouched. REVIEW may move counters, LEARN only
// replaces the last action and evidence, and any other action returns the state as it was.
TutorEvidenceState TutorEvidenceState::updateFromAssistantPayload(const QString &action,
                                                                  const TutorEvidenceState &state, bool gradesAnswer,
                                                                  const std::optional<Json> &payload,
                                                                  const std::optional<QString> &passedLevel)
{
    const QString normalizedAction = action.trimmed().toUpper();
    // A null JSON value passed to the helpers in place of a missing key, so they can be called the
    // same way in both cases.
    const Json nothing;

    if (normalizedAction == QLatin1String("REVIEW")) {
        // Without a boolean "finished" there is no verdict to record, so even the last action and
        // evidence stay as they were.
        const Json *finishedValue = booleanFinished(payload);
        if (!finishedValue) {
            return state;
        }
        const bool finished = finishedValue->get<bool>();
        const Json *difficulty = member(*payload, "difficulty");
        std::optional<QString> level = normalizeTutorLevel(difficulty ? *difficulty : nothing);
        // The level named in the reply wins, and the question's own level is asked for only when
        // the reply gives none that can be read.
        if (!level) {
            level = normalizeTutorLevel(passedLevel);
        }
        const Json *mistakes = member(*payload, "mistakes");
        const QStringList mistakeList = tutorStringListFromValue(mistakes ? *mistakes : nothing);

        TutorEvidenceState next = state;
        // Only a reply that grades an answer moves the counters; one that merely asks a question
        // still records its evidence below. From 4 attempts and 3 correct, a finished reply at
        // level easy gives 5 attempts, 4 correct and one more easy pass.
        if (gradesAnswer) {
            next.m_gradedReviewCount += 1;
            next.m_reviewAttemptTotal += 1;
            if (finished) {
                next.m_reviewCorrectTotal += 1;
            }
            if (level) {
                // Binds to exactly one of six counters in the copy. Any level other than easy or
                // medium lands in the hard pair. Without a level this step is skipped, so the
                // per-level counts can add up to less than the attempts.
                qint64 &count = finished ? (*level == QLatin1String("easy")     ? next.m_easyPassedCount
                                            : *level == QLatin1String("medium") ? next.m_mediumPassedCount
                                                                                : next.m_hardPassedCount)
                                         : (*level == QLatin1String("easy")     ? next.m_easyFailedCount
                                            : *level == QLatin1String("medium") ? next.m_mediumFailedCount
                                                                                : next.m_hardFailedCount);
                count += 1;
            }
        }
        Json evidence = Json::object();
        evidence["difficulty"] = textOrNull(level);
        evidence["finished"] = finished;
        evidence["mistakes"] = stringList(mistakeList);
        // The fixed spelling is stored, not the caller's, so " review " and "REVIEW" leave equal
        // states.
        next.m_lastAssessedAction = QStringLiteral("REVIEW");
        next.m_lastEvidence = std::move(evidence);
        return next;
    }

    if (normalizedAction == QLatin1String("LEARN")) {
        // The payload may be missing here: the turn still becomes the last assessed one, whereas a
        // REVIEW without a payload changes nothing.
        const Json &object = payload ? *payload : nothing;
        const Json *difficulty = member(object, "difficulty");
        const Json *mistakes = member(object, "mistakes");
        const Json *nextAction = member(object, "next_action");
        Json evidence = Json::object();
        evidence["difficulty"] = textOrNull(normalizeTutorLevel(difficulty ? *difficulty : nothing));
        evidence["mistakes"] = stringList(tutorStringListFromValue(mistakes ? *mistakes : nothing));
        // Stored replies of any age are replayed through here, so a mistyped
        // value reads as null rather than failing the rebuild.
        evidence["next_action"] = nextAction && nextAction->is_string()
                                      ? Json(toStd(json::toQString(*nextAction).trimmed()))
                                      : Json(nullptr);
        TutorEvidenceState next = state;
        next.m_lastAssessedAction = QStringLiteral("LEARN");
        next.m_lastEvidence = std::move(evidence);
        return next;
    }

    return state;
}

TutorEvidenceState TutorEvidenceState::rebuildFromAssistantTurns(const TutorEvidenceState &stored,
                                                                  const QList<TutorEvidenceAssistantTurn> &turns)
{
    // Counting starts again from zero, so repeating a rebuild does not count turns twice. Version
    // and policy cannot be derived from the turns and come from the stored state.
    TutorEvidenceState state;
    state.m_version = stored.m_version;
    state.m_policy = stored.m_policy;

    // True while a review question waits for its answer, which makes the next review reply the one
    // that grades it. For example, finished false opens a question and is not graded; a following
    // finished true then gives 1 graded, 1 attempt and 1 correct.
    bool answerDue = false;
    for (const TutorEvidenceAssistantTurn &turn : turns) {
        // Must run before answerDue is updated, because the flag describes the turns before this
        // one. No question level is passed, so a graded reply that names no level raises the
        // totals but no per-level count.
        state = updateFromAssistantPayload(turn.action, state, answerDue, turn.payload);
        if (isReviewAction(turn.action)) {
            // A review turn without a boolean "finished" leaves the flag alone, so a question that
            // was open stays open across it.
            if (const Json *finished = booleanFinished(turn.payload)) {
                answerDue = !finished->get<bool>();
            }
        } else {
            // Any other action drops the open question, and the next review reply then counts as a
            // fresh one.
            answerDue = false;
        }
    }
    // Keeps the consumed count from exceeding the graded count. With 5 stored as consumed, a
    // rebuild that finds 3 graded reviews gives 3, and one that finds 8 keeps 5.
    state.m_summaryConsumedReviewCount = std::min(stored.m_summaryConsumedReviewCount, state.m_gradedReviewCount);
    return state;
}

} // namespace corvida
