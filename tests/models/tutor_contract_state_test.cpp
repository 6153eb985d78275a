/*
 * Checks the two JSON-backed states kept for a tutor conversation: the control state, which says
 * how the next turn goes on, and the evidence state, which counts graded review answers. Both can
 * be read from stored text, derived from an assistant reply and written back with a fixed key
 * order. Reading follows two levels: fromJson throws JsonReadError on a wrong type, while
 * fromJsonText turns that into an absent state. Evidence can be advanced reply by reply or rebuilt
 * by replaying the turns, where a review answer is graded if an earlier review turn left a
 * question open.
 */
#include "models/tutor_control_state.h"
#include "models/tutor_evidence_state.h"
#include "support/hostile_inputs.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// Used where a test needs the parsed value itself, so that errors of fromJson and
// fromAssistantPayload reach the test as exceptions.
Json obj(const char *text)
{
    return parseJson(QString::fromUtf8(text));
}

// Goes through the text entry point, where unreadable input comes back as an empty optional
// instead of an exception.
std::optional<TutorControlState> readControl(const char *text)
{
    return TutorControlState::fromJsonText(QString::fromUtf8(text));
}

} // namespace

TEST(TutorControlStateTest, ModeWireWordsAreReadTrimmedInAnyCase)
{
    struct Case {
        const char *mode;
        // Empty means that the whole state has to be absent, not that it falls back to some
        // default mode.
        std::optional<TutorMode> expected;
    };
    // Two longer words are accepted beside the plain ones, "relearn" for learn and
    // "continue_review" for review. "CONTINUE" is a valid step but not a mode, so it is refused
    // here.
    const Case cases[] = {
        {"relearn ", TutorMode::learn},       {"continue_review", TutorMode::review},
        {"LeArN", TutorMode::learn},          {" REVIEW", TutorMode::review},
        {"CONTINUE", std::nullopt},           {"teach", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        // step and help_bias are written in lower case, so the checks below also show that these
        // words are read in any case.
        const QString text =
            QStringLiteral(R"({"mode":"%1","step":"new","help_bias":"harder"})").arg(QString::fromUtf8(c.mode));
        const std::optional<TutorControlState> state = TutorControlState::fromJsonText(text);
        // An assertion, because a mismatch here would make the values compared below meaningless.
        ASSERT_EQ(state.has_value(), c.expected.has_value()) << c.mode;
        if (state) {
            EXPECT_EQ(state->mode(), *c.expected) << c.mode;
            EXPECT_EQ(state->step(), TutorTurnStep::newTurn);
            EXPECT_EQ(state->helpBias(), TutorHelpBias::harder);
        }
    }
}

TEST(TutorControlStateTest, TurnFinishedIsTrueOnlyForJsonTrue)
{
    const std::pair<const char *, bool> cases[] = {
        {"true", true}, {"false", false}, {"\"true\"", false}, {"1", false}, {"null", false},
    };
    for (const auto &[value, expected] : cases) {
        // The value goes in without quotes, so "\"true\"" arrives as a JSON string and 1 as a
        // number. Both read as false, and the state stays readable: this key is more lenient than
        // the others.
        const QString text =
            QStringLiteral(R"({"mode":"LEARN","step":"CONTINUE","help_bias":"EASIER","turn_finished":%1})")
                .arg(QString::fromUtf8(value));
        const auto state = TutorControlState::fromJsonText(text);
        ASSERT_TRUE(state) << value;
        EXPECT_EQ(state->turnFinished(), expected) << value;
    }
    // Leaving the key out is the same as false, and a missing version reads as 3.
    const auto missing = readControl(R"({"mode":"LEARN","step":"NEW","help_bias":"EASIER"})");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->turnFinished());
    EXPECT_EQ(missing->version(), 3);
}

TEST(TutorControlStateTest, UnreadablePartsMakeTheWholeStateAbsent)
{
    // The texts fail at different depths: no JSON, JSON that is not an object, a missing or
    // unknown word, and a wrong type in an optional part. An optional key may be left out, but
    // once it is there with unusable content it spoils the whole state.
    const char *absent[] = {
        "",
        "   ",
        "not json",
        "[1,2]",
        R"({"mode":"LEARN","step":"NEW"})",                                     // no help bias
        R"({"mode":"LEARN","step":"LATER","help_bias":"EASIER"})",              // unknown step
        R"({"mode":"LEARN","step":"NEW","help_bias":"EASIER","recommended_action":"STOP"})",
        R"({"mode":"LEARN","step":"NEW","help_bias":"EASIER","recommended_action":5})",
        R"({"mode":"LEARN","step":"NEW","help_bias":"EASIER","active_review_question":[]})",
        R"({"mode":"LEARN","step":"NEW","help_bias":"EASIER","just_passed_kp_event":"x"})",
        R"({"mode":7,"step":"NEW","help_bias":"EASIER"})",                      // wrong type: throws inside
        R"({"mode":"LEARN","step":"NEW","help_bias":"EASIER","version":"3"})",  // wrong type: throws inside
    };
    for (const char *text : absent) {
        EXPECT_FALSE(readControl(text)) << text;
    }
    // No stored text at all is treated like unreadable text.
    EXPECT_FALSE(TutorControlState::fromJsonText(std::nullopt));

    // The same content through fromJson throws. Callers that hold a parsed value have to catch
    // this themselves.
    EXPECT_THROW(TutorControlState::fromJson(obj(R"({"mode":7,"step":"NEW","help_bias":"EASIER"})")), JsonReadError);
    // A wrong type inside the nested event is enough; the rest of the object is readable.
    EXPECT_THROW(TutorControlState::fromJson(
                     obj(R"({"mode":"LEARN","step":"NEW","help_bias":"EASIER","just_passed_kp_event":{"easy_passed_count":"1"}})")),
                 JsonReadError);
}

TEST(TutorControlStateTest, LenientValuesReadAsTheirDefaults)
{
    // A blank action counts as none, whereas an unknown word such as "STOP" would make the state
    // absent. Fractions are cut off, 7.9 to 7.
    const auto blankAction = readControl(
        R"({"mode":"REVIEW","step":"NEW","help_bias":"UNCHANGED","recommended_action":"  ","version":7.9,)"
        R"("just_passed_kp_event":{"easy_passed_count":-2,"hard_passed_count":1.9}})");
    ASSERT_TRUE(blankAction);
    EXPECT_FALSE(blankAction->recommendedAction());
    EXPECT_EQ(blankAction->version(), 7);
    ASSERT_TRUE(blankAction->justPassedKpEvent());
    // The arguments are easy, medium and hard: -2 is raised to 0, the missing medium count is 0,
    // and 1.9 becomes 1.
    EXPECT_EQ(*blankAction->justPassedKpEvent(), TutorJustPassedKpEvent(0, 0, 1));

    const auto action = readControl(R"({"mode":"REVIEW","step":"NEW","help_bias":"UNCHANGED","recommended_action":" learn"})");
    ASSERT_TRUE(action);
    EXPECT_EQ(action->recommendedAction(), TutorFinishedAction::learn);
}

TEST(TutorControlStateTest, JsonTextIsExactAndByteStable)
{
    // Absent parts are written as null and not left out, so the text has the same keys in the same
    // order for each state.
    EXPECT_EQ(TutorControlState::defaultForMode(TutorMode::learn).toJsonText(),
              QStringLiteral(R"({"version":3,"mode":"LEARN","step":"NEW","turn_finished":false,"help_bias":"UNCHANGED",)"
                             R"("recommended_action":null,"active_review_question":null,"just_passed_kp_event":null})"));

    // Fills all the optional parts, so no null can hide a wrong order or name. The multiplication
    // sign has to appear in the output as itself, not as an escape.
    const TutorControlState full(3, TutorMode::review, TutorTurnStep::continueTurn, true, TutorHelpBias::harder,
                                 TutorFinishedAction::review,
                                 obj(R"({"text":"Was ist 2×3?","difficulty":"easy","mistakes":["sign"]})"),
                                 TutorJustPassedKpEvent(1, 2, 0));
    const QString expected = QStringLiteral(
        R"({"version":3,"mode":"REVIEW","step":"CONTINUE","turn_finished":true,"help_bias":"HARDER",)"
        R"("recommended_action":"REVIEW","active_review_question":{"text":"Was ist 2×3?","difficulty":"easy","mistakes":["sign"]},)"
        R"("just_passed_kp_event":{"easy_passed_count":1,"medium_passed_count":2,"hard_passed_count":0}})");
    EXPECT_EQ(full.toJsonText(), expected);

    // Reading and writing again keeps every byte, including the stored
    // question's own key order.
    const auto reread = TutorControlState::fromJsonText(expected);
    ASSERT_TRUE(reread);
    // Text equality is stricter than the comparison of states below: it also catches changes in
    // key order, spacing and number format.
    EXPECT_EQ(reread->toJsonText(), expected);
    EXPECT_EQ(*reread, full);
}

TEST(TutorControlStateTest, ControlObjectOfAReplyWinsOverItsOtherKeys)
{
    // The outer keys would have meant a finished turn with a learn action; none of that may leak
    // into the result.
    const auto state = TutorControlState::fromAssistantPayload(obj(
        R"({"control":{"mode":"REVIEW","step":"CONTINUE","help_bias":"EASIER"},"finished":true,"next_action":"LEARN"})"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->mode(), TutorMode::review);
    EXPECT_EQ(state->step(), TutorTurnStep::continueTurn);
    EXPECT_EQ(state->helpBias(), TutorHelpBias::easier);

    // An unreadable control object falls through to the review reply.
    const auto fallback = TutorControlState::fromAssistantPayload(
        obj(R"({"control":{"mode":"LEARN"},"finished":true,"next_action":"learn"})"));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->step(), TutorTurnStep::newTurn);
    EXPECT_EQ(fallback->recommendedAction(), TutorFinishedAction::learn);

    // A wrong type is different from a missing word: it throws and does not fall through to the
    // other keys.
    EXPECT_THROW(TutorControlState::fromAssistantPayload(obj(R"({"control":{"mode":1}})")), JsonReadError);
}

TEST(TutorControlStateTest, ReviewReplyOpensOrClosesTheQuestion)
{
    // A finished key makes this a review reply, and false keeps the question open. The unknown
    // next_action does no harm here, since an open question recommends no action.
    const auto open = TutorControlState::fromAssistantPayload(obj(
        R"({"finished":false,"text":"  What is 3/4 of 8? ","difficulty":" Medium","mistakes":[" forgot to divide ",1,""],"next_action":"nonsense"})"));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->mode(), TutorMode::review);
    EXPECT_EQ(open->step(), TutorTurnStep::continueTurn);
    EXPECT_FALSE(open->turnFinished());
    EXPECT_FALSE(open->recommendedAction());
    ASSERT_TRUE(open->hasActiveReviewQuestion());
    // The stored question is cleaned: text and mistakes are trimmed, the level is trimmed and put
    // in lower case, and the number and the empty string are dropped from the mistakes.
    EXPECT_EQ(dumpJson(*open->activeReviewQuestion()),
              QStringLiteral(R"({"text":"What is 3/4 of 8?","difficulty":"medium","mistakes":["forgot to divide"]})"));

    const auto empty = TutorControlState::fromAssistantPayload(obj(R"({"finished":false,"mistakes":[]})"));
    ASSERT_TRUE(empty);
    // A question object is stored even though the reply held nothing to fill it, but it does not
    // count as an active question. Code that wants to know whether something is being asked needs
    // hasActiveReviewQuestion, not the mere presence of the object.
    EXPECT_TRUE(empty->activeReviewQuestion());
    EXPECT_FALSE(empty->hasActiveReviewQuestion());

    // Once finished is true, text and difficulty belong to the verdict, so no question is kept
    // from them.
    const auto closed = TutorControlState::fromAssistantPayload(
        obj(R"({"finished":true,"text":"Right!","difficulty":"hard","next_action":"review"})"));
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->turnFinished());
    EXPECT_EQ(closed->step(), TutorTurnStep::newTurn);
    EXPECT_FALSE(closed->activeReviewQuestion());
    EXPECT_EQ(closed->recommendedAction(), TutorFinishedAction::review);
}

TEST(TutorControlStateTest, LearnReplyNeedsActionAndHelpBias)
{
    // Without a finished key the reply is read as a learn reply. This one lacks next_help_bias,
    // the next one has an unknown action; either is enough for no state.
    EXPECT_FALSE(TutorControlState::fromAssistantPayload(obj(R"({"text":"x","next_action":"LEARN"})")));
    EXPECT_FALSE(TutorControlState::fromAssistantPayload(obj(R"({"next_action":"later","next_help_bias":"EASIER"})")));

    const auto state = TutorControlState::fromAssistantPayload(obj(R"({"next_action":"review","next_help_bias":"harder"})"));
    ASSERT_TRUE(state);
    // The mode comes from the recommended action: the reply ended a turn, and the state describes
    // the one that follows.
    EXPECT_EQ(state->mode(), TutorMode::review);
    EXPECT_EQ(state->step(), TutorTurnStep::newTurn);
    EXPECT_TRUE(state->turnFinished());
    EXPECT_EQ(state->helpBias(), TutorHelpBias::harder);
    EXPECT_EQ(state->recommendedAction(), TutorFinishedAction::review);
}

TEST(TutorControlStateTest, CopyWithKeepsClearsAndReplaces)
{
    // Sets each optional part, so that keeping and clearing can be told apart below.
    const TutorControlState base(3, TutorMode::review, TutorTurnStep::continueTurn, false, TutorHelpBias::easier,
                                 TutorFinishedAction::learn, obj(R"({"text":"Q"})"), TutorJustPassedKpEvent(1, 0, 0));

    // Fields not named in the argument keep their values; naming one replaces it.
    const TutorControlState kept = base.copyWith({.helpBias = TutorHelpBias::harder});
    EXPECT_EQ(kept.helpBias(), TutorHelpBias::harder);
    EXPECT_EQ(kept.recommendedAction(), TutorFinishedAction::learn);
    EXPECT_TRUE(kept.hasActiveReviewQuestion());
    EXPECT_TRUE(kept.justPassedKpEvent());

    // Naming a field with an empty optional clears it, which is different from leaving it out. The
    // optional is spelled with its type so that it stands for an empty value and not for a field
    // that was not given.
    const TutorControlState cleared = base.copyWith({.recommendedAction = std::optional<TutorFinishedAction>(),
                                                     .activeReviewQuestion = std::optional<Json>(),
                                                     .justPassedKpEvent = std::optional<TutorJustPassedKpEvent>()});
    EXPECT_FALSE(cleared.recommendedAction());
    EXPECT_FALSE(cleared.activeReviewQuestion());
    EXPECT_FALSE(cleared.justPassedKpEvent());
    EXPECT_EQ(cleared.mode(), TutorMode::review);
    EXPECT_EQ(cleared.version(), 3);
}

TEST(TutorControlStateTest, StateNestedTooDeeplyIsAbsentWithoutRecursing)
{
    // 70000 levels are far more than a reader that calls itself per level could be expected to
    // survive on an ordinary stack.
    const QByteArray deepText = R"({"mode":"REVIEW","step":"NEW_TURN","help_bias":"UNCHANGED","active_review_question":{"q":)"
                                + test::nestedJsonText(70000) + "}}";
    EXPECT_EQ(TutorControlState::fromJsonText(QString::fromUtf8(deepText)), std::nullopt);

    // Built in memory, so the depth reaches fromJson without passing through the text parser
    // first.
    Json built = obj(R"({"mode":"REVIEW","step":"NEW_TURN","help_bias":"UNCHANGED"})");
    built["active_review_question"] = Json::object();
    built["active_review_question"]["q"] = test::nestedJsonValue(70000);
    EXPECT_EQ(TutorControlState::fromJson(built), std::nullopt);

    Json evidence = Json::object();
    evidence["last_evidence"] = Json::object();
    evidence["last_evidence"]["e"] = test::nestedJsonValue(70000);
    // Here fromJson throws on the depth, where the control state above gives back an empty
    // optional.
    EXPECT_THROW(TutorEvidenceState::fromJson(evidence), JsonReadError);
    // Cutting the last character off an empty object leaves its opening brace, and the deep member
    // and the closing brace are then added by hand.
    EXPECT_EQ(TutorEvidenceState::fromJsonText(QString::fromUtf8(dumpJsonUtf8(Json::object()).chopped(1) + R"("last_evidence":)"
                                                                + test::nestedJsonText(70000) + "}")),
              std::nullopt);
}

TEST(TutorEvidenceStateTest, JsonTextIsExactAndRoundTrips)
{
    // Counters are written even when zero, and the two parts without a value as null.
    EXPECT_EQ(TutorEvidenceState::defaultState().toJsonText(),
              QStringLiteral(R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":0,"summary_consumed_review_count":0,)"
                             R"("review_correct_total":0,"review_attempt_total":0,"easy_passed_count":0,"medium_passed_count":0,)"
                             R"("hard_passed_count":0,"easy_failed_count":0,"medium_failed_count":0,"hard_failed_count":0,)"
                             R"("last_assessed_action":null,"last_evidence":null})"));

    // The numbers fit together: two attempts, one passed and one failed at medium level, with one
    // of the two already consumed by a summary.
    const QString stored = QStringLiteral(
        R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":2,"summary_consumed_review_count":1,)"
        R"("review_correct_total":1,"review_attempt_total":2,"easy_passed_count":0,"medium_passed_count":1,)"
        R"("hard_passed_count":0,"easy_failed_count":0,"medium_failed_count":1,"hard_failed_count":0,)"
        R"("last_assessed_action":"REVIEW","last_evidence":{"difficulty":"medium","finished":true,"mistakes":[]}})");
    const auto state = TutorEvidenceState::fromJsonText(stored);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->toJsonText(), stored);
}

TEST(TutorEvidenceStateTest, ReadingIsLenientOnValuesButNotOnTypes)
{
    // A blank policy falls back to the default, 2.7 is cut to 2, and an evidence value that is not
    // an object is dropped instead of spoiling the state.
    const auto state = TutorEvidenceState::fromJsonText(QStringLiteral(
        R"({"policy":"  ","graded_review_count":-3,"review_correct_total":2.7,"last_assessed_action":" LEARN ","last_evidence":[1]})"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->policy(), QStringLiteral("REVIEW_ONLY"));
    EXPECT_EQ(state->version(), 1);
    // A negative count is kept as it is, unlike the counts of a just-passed event, which are
    // raised to 0.
    EXPECT_EQ(state->gradedReviewCount(), -3);
    EXPECT_EQ(state->reviewCorrectTotal(), 2);
    EXPECT_EQ(state->lastAssessedAction(), QStringLiteral("LEARN"));
    EXPECT_FALSE(state->lastEvidence());

    // The policy is not checked against a list of words; other text is accepted once trimmed.
    EXPECT_EQ(TutorEvidenceState::fromJsonText(QStringLiteral(R"({"policy":" STRICT "})"))->policy(),
              QStringLiteral("STRICT"));
    // A number written as a string is a wrong type, so the whole state is absent, even though the
    // text could be converted.
    EXPECT_FALSE(TutorEvidenceState::fromJsonText(QStringLiteral(R"({"graded_review_count":"2"})")));
    EXPECT_FALSE(TutorEvidenceState::fromJsonText(QStringLiteral(R"({"last_assessed_action":3})")));
    EXPECT_FALSE(TutorEvidenceState::fromJsonText(QStringLiteral("[]")));
    EXPECT_THROW(TutorEvidenceState::fromJson(obj(R"({"policy":1})")), JsonReadError);
}

TEST(TutorEvidenceStateTest, GradedReviewRepliesCountByLevel)
{
    // The updates return new states and leave this one alone, which is why it can serve as the
    // starting point several times.
    const TutorEvidenceState &start = TutorEvidenceState::defaultState();

    // The third argument says whether the reply is to be graded. With it set, finished true counts
    // as passed and false as failed. The action is trimmed and read in any case.
    const TutorEvidenceState passed = TutorEvidenceState::updateFromAssistantPayload(
        QStringLiteral(" review "), start, true, obj(R"({"finished":true,"difficulty":"Hard","mistakes":[]})"));
    EXPECT_EQ(passed.gradedReviewCount(), 1);
    EXPECT_EQ(passed.reviewAttemptTotal(), 1);
    EXPECT_EQ(passed.reviewCorrectTotal(), 1);
    EXPECT_EQ(passed.hardPassedCount(), 1);
    EXPECT_EQ(passed.lastAssessedAction(), QStringLiteral("REVIEW"));
    EXPECT_EQ(dumpJson(*passed.lastEvidence()), QStringLiteral(R"({"difficulty":"hard","finished":true,"mistakes":[]})"));

    // No difficulty in the reply: the open question's level counts.
    const TutorEvidenceState failed = TutorEvidenceState::updateFromAssistantPayload(
        QStringLiteral("REVIEW"), passed, true, obj(R"({"finished":false,"mistakes":[" sign "]})"),
        QStringLiteral("MEDIUM"));
    // Continues from the passed state: attempts go from 1 to 2 while correct answers stay at 1,
    // and the level given as the last argument, MEDIUM, takes the failure.
    EXPECT_EQ(failed.gradedReviewCount(), 2);
    EXPECT_EQ(failed.reviewCorrectTotal(), 1);
    EXPECT_EQ(failed.mediumFailedCount(), 1);
    EXPECT_EQ(dumpJson(*failed.lastEvidence()),
              QStringLiteral(R"({"difficulty":"medium","finished":false,"mistakes":["sign"]})"));

    // Not grading: only the last evidence moves; without any level no per-level count.
    const TutorEvidenceState asked = TutorEvidenceState::updateFromAssistantPayload(
        QStringLiteral("REVIEW"), start, false, obj(R"({"finished":false,"difficulty":"easy"})"));
    // This is the reply that asks a question. Were it graded, finished false would count as an
    // easy failure before the pupil has answered.
    EXPECT_EQ(asked.gradedReviewCount(), 0);
    EXPECT_EQ(asked.easyFailedCount(), 0);
    EXPECT_EQ(asked.lastAssessedAction(), QStringLiteral("REVIEW"));
    const TutorEvidenceState noLevel = TutorEvidenceState::updateFromAssistantPayload(
        QStringLiteral("REVIEW"), start, true, obj(R"({"finished":false})"));
    // The attempt counts without a level, so the per-level counts may add up to less than the
    // attempts.
    EXPECT_EQ(noLevel.reviewAttemptTotal(), 1);
    EXPECT_EQ(noLevel.easyFailedCount() + noLevel.mediumFailedCount() + noLevel.hardFailedCount(), 0);
}

TEST(TutorEvidenceStateTest, LearnAndOtherRepliesOnlyTouchTheLastEvidence)
{
    const TutorEvidenceState &start = TutorEvidenceState::defaultState();
    // The grading flag is set and finished is true, yet a learn reply is not graded. Its evidence
    // has a next_action where that of a review has finished.
    const TutorEvidenceState learned = TutorEvidenceState::updateFromAssistantPayload(
        QStringLiteral("learn"), start, true,
        obj(R"({"difficulty":"EASY","mistakes":["a",""],"next_action":" review ","finished":true})"));
    EXPECT_EQ(learned.gradedReviewCount(), 0);
    EXPECT_EQ(learned.lastAssessedAction(), QStringLiteral("LEARN"));
    EXPECT_EQ(dumpJson(*learned.lastEvidence()),
              QStringLiteral(R"({"difficulty":"easy","mistakes":["a"],"next_action":"review"})"));

    // A learn turn without a payload still replaces the last evidence, with nulls and an empty
    // list.
    const TutorEvidenceState noPayload =
        TutorEvidenceState::updateFromAssistantPayload(QStringLiteral("LEARN"), start, false, std::nullopt);
    EXPECT_EQ(dumpJson(*noPayload.lastEvidence()), QStringLiteral(R"({"difficulty":null,"mistakes":[],"next_action":null})"));

    // These three cases have to return the state untouched, including its last evidence: an
    // unknown action, a finished value that is a string, and a review without a payload. Starting
    // from learned and not from the default makes an accidental reset visible.
    EXPECT_EQ(TutorEvidenceState::updateFromAssistantPayload(QStringLiteral("quiz"), learned, true,
                                                             obj(R"({"finished":true})")),
              learned);
    EXPECT_EQ(TutorEvidenceState::updateFromAssistantPayload(QStringLiteral("REVIEW"), learned, true,
                                                             obj(R"({"finished":"true"})")),
              learned);
    EXPECT_EQ(TutorEvidenceState::updateFromAssistantPayload(QStringLiteral("REVIEW"), learned, true, std::nullopt),
              learned);
}

TEST(TutorEvidenceStateTest, RebuildGradesOnlyAnswersToOpenQuestions)
{
    // Builds one turn of the replay; the payload is optional because a stored reply may have been
    // unreadable.
    auto turn = [](const char *action, std::optional<Json> payload) {
        return TutorEvidenceAssistantTurn{QString::fromUtf8(action), std::move(payload)};
    };

    // The first turn opens a question and is not graded. The second answers it, and the level in
    // its own reply, Hard, wins over the easy one of the question.
    const TutorEvidenceState graded = TutorEvidenceState::rebuildFromAssistantTurns(
        TutorEvidenceState::defaultState(),
        {turn("REVIEW", obj(R"({"finished":false,"difficulty":"easy"})")),
         turn("review", obj(R"({"finished":true,"difficulty":"Hard"})"))});
    EXPECT_EQ(graded.gradedReviewCount(), 1);
    EXPECT_EQ(graded.reviewAttemptTotal(), 1);
    EXPECT_EQ(graded.reviewCorrectTotal(), 1);
    EXPECT_EQ(graded.hardPassedCount(), 1);
    EXPECT_EQ(graded.easyPassedCount(), 0);

    // The learn turn in between closes the open question, so the last review reply has nothing to
    // answer and is not graded, although it says finished.
    const TutorEvidenceState interrupted = TutorEvidenceState::rebuildFromAssistantTurns(
        TutorEvidenceState::defaultState(),
        {turn("REVIEW", obj(R"({"finished":false})")), turn("LEARN", obj(R"({"next_action":"review"})")),
         turn("REVIEW", obj(R"({"finished":true,"difficulty":"easy"})"))});
    EXPECT_EQ(interrupted.gradedReviewCount(), 0);
    EXPECT_EQ(interrupted.easyPassedCount(), 0);

    // A review turn without a usable payload leaves the open question open.
    const TutorEvidenceState gap = TutorEvidenceState::rebuildFromAssistantTurns(
        TutorEvidenceState::defaultState(),
        {turn("REVIEW", obj(R"({"finished":false})")), turn("REVIEW", std::nullopt),
         turn("REVIEW", obj(R"({"finished":false,"difficulty":"medium"})")),
         turn("REVIEW", obj(R"({"finished":true,"difficulty":"medium"})"))});
    // The first turn opens, the second is skipped, the third is graded as a medium failure and
    // keeps the question open, and the fourth passes: two grades from four turns.
    EXPECT_EQ(gap.gradedReviewCount(), 2);
    EXPECT_EQ(gap.mediumFailedCount(), 1);
    EXPECT_EQ(gap.mediumPassedCount(), 1);
}

TEST(TutorEvidenceStateTest, RebuildKeepsVersionAndPolicyAndOnlyLowersTheConsumedCount)
{
    const auto stored = TutorEvidenceState::fromJsonText(QStringLiteral(
        R"({"version":4,"policy":"CUSTOM","summary_consumed_review_count":5,"hard_passed_count":9,"last_assessed_action":"LEARN"})"));
    ASSERT_TRUE(stored);
    // Two pairs of question and answer. A finished reply closes its question, so the third turn
    // opens a new one and is not graded; otherwise the count would be 3.
    QList<TutorEvidenceAssistantTurn> turns;
    for (int i = 0; i < 2; ++i) {
        turns.append({QStringLiteral("REVIEW"), obj(R"({"finished":false,"difficulty":"easy"})")});
        turns.append({QStringLiteral("REVIEW"), obj(R"({"finished":true,"difficulty":"easy"})")});
    }
    const TutorEvidenceState rebuilt = TutorEvidenceState::rebuildFromAssistantTurns(*stored, turns);
    EXPECT_EQ(rebuilt.version(), 4);
    EXPECT_EQ(rebuilt.policy(), QStringLiteral("CUSTOM"));
    EXPECT_EQ(rebuilt.gradedReviewCount(), 2);
    // The stored 5 is more than the 2 reviews found in the replay, so it is lowered to 2. A
    // summary cannot have consumed more reviews than exist.
    EXPECT_EQ(rebuilt.summaryConsumedReviewCount(), 2);
    // The stored 9 is gone: the counters start from zero and come from the turns alone.
    EXPECT_EQ(rebuilt.hardPassedCount(), 0);
    EXPECT_EQ(rebuilt.easyPassedCount(), 2);

    // A consumed count of 1 is below the 2 graded reviews and stays, so the rebuild does not raise
    // it and one review remains unconsumed.
    const TutorEvidenceState low = TutorEvidenceState::rebuildFromAssistantTurns(
        TutorEvidenceState::defaultState().copyWith({.summaryConsumedReviewCount = 1}), turns);
    EXPECT_EQ(low.summaryConsumedReviewCount(), 1);

    // With no turns to replay, the stored "LEARN" is not carried over either; the last action has
    // to come from the turns.
    EXPECT_EQ(TutorEvidenceState::rebuildFromAssistantTurns(*stored, {}).lastAssessedAction(), std::nullopt);
}
