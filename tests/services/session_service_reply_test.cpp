/*
 * Checks what becomes of a model reply, from the contract check to the stored message, progress
 * and session state. The first tests call the helpers of session_detail directly; the others run
 * whole turns on the fixture against queued provider replies. A reply that breaks the contract is
 * asked for again, at most twice, and the second time on a fallback model. A reply that passes is
 * stored, moves the control state on and, in a review, can change the pass counts. Replies must be
 * queued in the order in which the turn will ask for them.
 */
#include "services/session_service_fixture.h"
#include "services/tutoring/session_service_p.h"

#include "llm/llm_provider.h"
#include "support/qt_printers.h"

using namespace corvida;
using namespace corvida::test;
using namespace corvida::session_detail;
using namespace std::chrono_literals;

namespace {

// The contract failure of a reply, "" when it passes.
QString contractFailure(const QString &promptName, const QString &reply)
{
    // Just StateError counts as a contract failure. Any other exception goes through and fails the
    // test. The payload itself is dropped.
    try {
        buildAssistantPayload(promptName, reply);
    } catch (const StateError &error) {
        return error.message();
    }
    return QString();
}

Json object(const char *text)
{
    return parseJson(QByteArray(text));
}

} // namespace

TEST(TutorContract, ChecksTheReplyInOrderWithTheContractsMessages)
{
    // "Easy " and " LEARN" pass, so difficulty and next_action are compared without regard to case
    // or surrounding spaces.
    const QString learnOk = QStringLiteral(R"({"text":"Hi","difficulty":"Easy ","mistakes":[],"next_action":" LEARN"})");
    const QString reviewOk =
        QStringLiteral(R"({"text":"Hi","difficulty":"hard","mistakes":["x"],"next_action":"review","finished":false})");
    // An empty failure means that the reply must pass. Otherwise the text is compared as a prefix,
    // so a row may stop before the response preview.
    struct Case {
        const char *prompt;
        QString reply;
        QString failure; // after 'LLM response for "<prompt>" '
    };
    // Rows with more than one fault fix the order of the checks. The two review rows with
    // difficulty "expert" differ in finished alone: the string "true" is reported first, and the
    // difficulty shows up once finished is a real boolean. The row with teacher_message has no
    // "text" key, yet it fails for missing visible text and not for missing keys. "summary" has no
    // such contract, so plain prose passes.
    const std::vector<Case> cases = {
        {"learn", learnOk, QString()},
        {"review", reviewOk, QString()},
        {"learn", QStringLiteral("No JSON here"), QStringLiteral("is not valid JSON. Response preview: No JSON here")},
        {"learn", QStringLiteral("  "), QStringLiteral("is not valid JSON. Response preview: <empty>")},
        {"learn", QStringLiteral(R"({"text":"Hi","difficulty":"easy"})"),
         QStringLiteral(R"(is missing keys: mistakes, next_action. Response preview: {"text":"Hi","difficulty":"easy"})")},
        {"review", QStringLiteral(R"({"text":"Hi","difficulty":"easy","mistakes":[],"next_action":"learn"})"),
         QStringLiteral("is missing keys: finished.")},
        {"learn", QStringLiteral(R"({"text":"  ","difficulty":"easy","mistakes":[],"next_action":"learn"})"),
         QStringLiteral("is missing visible text.")},
        {"learn", QStringLiteral(R"({"teacher_message":"Hi","difficulty":"easy","mistakes":[],"next_action":"learn"})"),
         QStringLiteral("is missing visible text.")},
        {"learn", QStringLiteral(R"({"text":"Hi","difficulty":"expert","mistakes":[],"next_action":"learn"})"),
         QStringLiteral(R"(has invalid "difficulty".)")},
        {"learn", QStringLiteral(R"({"text":"Hi","difficulty":"easy","mistakes":["ok"," "],"next_action":"learn"})"),
         QStringLiteral(R"(has invalid "mistakes".)")},
        {"learn", QStringLiteral(R"({"text":"Hi","difficulty":"easy","mistakes":"none","next_action":"learn"})"),
         QStringLiteral(R"(has invalid "mistakes".)")},
        {"learn", QStringLiteral(R"({"text":"Hi","difficulty":"easy","mistakes":[],"next_action":"quiz"})"),
         QStringLiteral(R"(has invalid "next_action".)")},
        {"review",
         QStringLiteral(R"({"text":"Hi","difficulty":"expert","mistakes":[],"next_action":"learn","finished":"true"})"),
         QStringLiteral(R"(is missing boolean "finished".)")},
        {"review",
         QStringLiteral(R"({"text":"Hi","difficulty":"expert","mistakes":[],"next_action":"learn","finished":true})"),
         QStringLiteral(R"(has invalid "difficulty".)")},
        {"summary", QStringLiteral("No JSON here"), QString()},
    };
    for (const Case &c : cases) {
        const QString failure = contractFailure(QString::fromLatin1(c.prompt), c.reply);
        if (c.failure.isEmpty()) {
            EXPECT_EQ(failure, QString()) << c.reply.toStdString();
        } else {
            // The failure text is added after arg(), so a percent sign in a reply could not be
            // taken for a placeholder.
            const QString expected = QStringLiteral("LLM response for \"%1\" ").arg(QString::fromLatin1(c.prompt)) + c.failure;
            EXPECT_TRUE(failure.startsWith(expected)) << failure.toStdString() << "\nexpected: " << expected.toStdString();
        }
    }

    // The preview is cut at 240 characters: of the 300 sent, 240 remain, followed by three dots.
    const QString longReply = QString(300, u'z');
    EXPECT_EQ(contractFailure(QStringLiteral("learn"), longReply),
              QStringLiteral("LLM response for \"learn\" is not valid JSON. Response preview: ") + QString(240, u'z') +
                  QStringLiteral("..."));
}

TEST(TutorContract, PayloadShowsTheObjectsTextAndKeepsTheReplyAsReceived)
{
    // The object stands between lines of prose, and its text holds a think block and outer spaces,
    // so finding, cleaning and keeping can be told apart.
    const QString prose =
        QStringLiteral("Sure!\n{\"text\": \" <think>why</think>Halves \", \"difficulty\": \"easy\", "
                       "\"mistakes\": [], \"next_action\": \"learn\"}\nThanks.");
    const TutorAssistantPayload payload = buildAssistantPayload(QStringLiteral("learn"), prose);
    // The shown text loses the think block and then the outer spaces: " <think>why</think>Halves "
    // becomes "Halves".
    EXPECT_EQ(payload.displayText, QStringLiteral("Halves"));
    EXPECT_EQ(payload.rawContent, prose);
    // parsedJson is the object alone, written compactly with its keys in the order received. Its
    // text keeps the think block and the spaces, as cleaning applies to the shown text.
    EXPECT_EQ(payload.parsedJson,
              QStringLiteral(R"({"text":" <think>why</think>Halves ","difficulty":"easy","mistakes":[],"next_action":"learn"})"));

    // A prompt without a contract shows the reply itself, cleaned in the same way, and has no
    // parsed object when the reply is prose.
    const TutorAssistantPayload other =
        buildAssistantPayload(QStringLiteral("summary"), QStringLiteral("  <think>x</think> Plain. "));
    EXPECT_EQ(other.displayText, QStringLiteral("Plain."));
    EXPECT_FALSE(other.parsedJson.has_value());
    // Here teacher_message does count as visible text, unlike in a "learn" reply.
    EXPECT_EQ(buildAssistantPayload(QStringLiteral("summary"), QStringLiteral(R"({"teacher_message":"TM"})")).displayText,
              QStringLiteral("TM"));
}

TEST(TutorContract, FallbackModelIsThePresetsFirstOtherModel)
{
    const QList<LlmProvider> providers = LlmProviders::defaultProviders(std::nullopt, std::nullopt);
    LlmSettings openai;
    openai.providerId = QStringLiteral("openai");
    openai.model = QStringLiteral("gpt-5.2-2025-12-11");
    // The model is trimmed before it is compared. Otherwise the padded name would match no entry,
    // and the failing model could be picked as its own fallback.
    EXPECT_EQ(resolveFallbackModel(openai, providers, QStringLiteral(" gpt-5.2-2025-12-11 ")), QStringLiteral("gpt-4.1"));
    EXPECT_EQ(resolveFallbackModel(openai, providers, QStringLiteral("gpt-4.1")), QStringLiteral("gpt-5.2-2025-12-11"));
    // With no model passed, the one in the settings is the model to move away from.
    EXPECT_EQ(resolveFallbackModel(openai, providers, QString()), QStringLiteral("gpt-4.1"));

    // No provider id is set, so the preset is found by its base URL, and the slash at the end does
    // not prevent the match.
    LlmSettings byUrl;
    byUrl.baseUrl = QStringLiteral("https://api.deepseek.com/v1/");
    byUrl.model = QStringLiteral("deepseek-chat");
    EXPECT_EQ(resolveFallbackModel(byUrl, providers, QString()), QStringLiteral("deepseek-reasoner"));

    // The preset is known but offers no model other than the current one, so there is nothing to
    // fall back to.
    LlmSettings single;
    single.providerId = QStringLiteral("siliconflow");
    EXPECT_EQ(resolveFallbackModel(single, providers, QStringLiteral("deepseek-ai/DeepSeek-V3.2")), std::nullopt);

    // This address belongs to no preset, so there is no model list to choose from.
    LlmSettings custom;
    custom.baseUrl = QStringLiteral("http://127.0.0.1:1/v1");
    EXPECT_EQ(resolveFallbackModel(custom, providers, QStringLiteral("m")), std::nullopt);
}

TEST(TutorControl, NextControlStateFollowsTheReply)
{
    // A review with an open question. Its type_id does not occur in the reply below, which shows
    // what is carried over from the old question.
    const TutorControlState open = TutorControlState::defaultForMode(TutorMode::review)
                                       .copyWith({.activeReviewQuestion = std::optional(std::optional(
                                                      object(R"({"type_id":"T1","text":"Old?","difficulty":"easy"})")))});

    // finished is false, so the step is CONTINUE and the question stays open. Its text is trimmed
    // to "New?", MEDIUM becomes medium, the blank mistake is dropped, leaving a and b, and type_id
    // T1 comes from the old question. The unknown next_action "nope" gives a null recommendation
    // and no error.
    const TutorControlState continued = deriveNextControlState(
        QStringLiteral("review"), open, QStringLiteral("HARDER"),
        object(R"({"text":" New? ","difficulty":"MEDIUM","mistakes":[" a ",""," b"],"next_action":"nope","finished":false})"));
    EXPECT_EQ(continued.toJsonText(),
              QStringLiteral(R"({"version":3,"mode":"REVIEW","step":"CONTINUE","turn_finished":false,"help_bias":"HARDER",)"
                             R"("recommended_action":null,"active_review_question":)"
                             R"({"type_id":"T1","text":"New?","difficulty":"medium","mistakes":["a","b"]},)"
                             R"("just_passed_kp_event":null})"));

    // A learn reply ends the turn without a finished key and drops the open review question. Its
    // next_action becomes the recommendation REVIEW.
    const TutorControlState learned = deriveNextControlState(QStringLiteral("learn"), open, QStringLiteral("UNCHANGED"),
                                                             object(R"({"next_action":"review"})"));
    EXPECT_EQ(learned.toJsonText(),
              QStringLiteral(R"({"version":3,"mode":"LEARN","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED",)"
                             R"("recommended_action":"REVIEW","active_review_question":null,"just_passed_kp_event":null})"));

    // Without a parsed reply just the help bias changes; mode, step and open question stay as they
    // were.
    const TutorControlState noReply =
        deriveNextControlState(QStringLiteral("review"), open, QStringLiteral("EASIER"), std::nullopt);
    EXPECT_EQ(noReply, open.copyWith({.helpBias = TutorHelpBias::easier}));
}

// --- Re-asks ---------------------------------------------------------------

TEST_F(SessionServiceTest, TwoReasksWithRetryRowsTheSecondOnTheFallbackModel)
{
    ManualFlushTimers flushTimers; // never fired: the placeholder stays as it was
    // Must come before newSession(), which builds the service from these timers.
    timers.makeFlushTimer = flushTimers.factory();
    const qint64 id = newSession();
    // The three replies fail on different checks: missing keys, no JSON, and an invalid
    // next_action. Each message below can therefore be traced to one attempt.
    enqueueStream({R"({"text":"Hi","difficulty":"easy"})"});
    provider.enqueue(FakeHttpResponse::openAiAnswer("Plain prose"));
    provider.enqueue(FakeHttpResponse::openAiAnswer(R"({"text":"Hi","difficulty":"easy","mistakes":[],"next_action":"quiz"})"));

    const RequestHandle<LlmCallResult> handle = start(turn(id, QStringLiteral("learn"), QStringLiteral("Hi")));
    const QString failure = failureOf(handle);

    // The turn fails with the error of the last reply, not of the first.
    EXPECT_EQ(failure, QStringLiteral("LLM response for \"learn\" has invalid \"next_action\". Response preview: "
                                      R"({"text":"Hi","difficulty":"easy","mistakes":[],"next_action":"quiz"})"));
    const std::vector<FakeHttpRequest> requests = provider.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].json()["model"], "gpt-5.2-2025-12-11");
    EXPECT_TRUE(requests[0].json().value("stream", false));
    EXPECT_EQ(requests[1].json()["model"], "gpt-5.2-2025-12-11");
    EXPECT_FALSE(requests[1].json().value("stream", false)) << "re-asks are not streamed";
    EXPECT_EQ(requests[2].json()["model"], "gpt-4.1");
    // A re-ask repeats the same messages and tells the model nothing of what was wrong.
    EXPECT_EQ(requests[1].json()["messages"], requests[0].json()["messages"]);
    // timers.pause is not replaced in this test, so the real wait between attempts is measured.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].receivedAt - requests[i - 1].receivedAt),
                  250ms);
    }

    const std::vector<LlmLogRecord> retries = logRows(QStringLiteral("retry"));
    // A call whose reply breaks the contract is still logged as "ok", because the call itself
    // worked. Three calls and two re-asks give three "ok" and two "retry" rows.
    const std::vector<LlmLogRecord> calls = logRows(QStringLiteral("ok"));
    ASSERT_EQ(retries.size(), 2u);
    ASSERT_EQ(calls.size(), 3u);
    // A retry row joins two calls: callHash names the call whose reply failed, while model is the
    // one about to be asked. So the second row has the hash of the second call and the fallback
    // model gpt-4.1.
    EXPECT_EQ(retries[0].attempt, 1);
    EXPECT_EQ(retries[0].model, QStringLiteral("gpt-5.2-2025-12-11"));
    EXPECT_EQ(retries[0].callHash, calls[0].callHash);
    EXPECT_EQ(retries[0].retryReason,
              QStringLiteral(R"(structured_parse_retry: Bad state: LLM response for "learn" is missing keys: )"
                             R"(mistakes, next_action. Response preview: {"text":"Hi","difficulty":"easy"})"));
    EXPECT_EQ(retries[1].attempt, 2);
    EXPECT_EQ(retries[1].model, QStringLiteral("gpt-4.1"));
    EXPECT_EQ(retries[1].callHash, calls[1].callHash);
    EXPECT_EQ(retries[1].retryReason, QStringLiteral(R"(structured_parse_retry: Bad state: LLM response for "learn" )"
                                                     "is not valid JSON. Response preview: Plain prose"));
    // Both rows belong to the one rendered prompt, so they share its length, and their backoff is
    // the 250 ms wait measured above.
    for (const LlmLogRecord &row : retries) {
        EXPECT_EQ(row.mode, QStringLiteral("APP"));
        EXPECT_EQ(row.backoffMs, 250);
        EXPECT_EQ(row.sessionId, id);
        EXPECT_EQ(row.studentId, kStudent);
        EXPECT_EQ(row.renderedChars, sentPrompt(0).size());
    }

    // Nothing of the reply is stored.
    EXPECT_EQ(messages(id).back().content, QString());
    EXPECT_EQ(session(id).controlStateJson,
              TutorControlState::defaultForMode(TutorMode::learn).toJsonText());
    EXPECT_TRUE(logRows(QStringLiteral("persist")).empty());
}

TEST_F(SessionServiceTest, AReaskThatMeetsTheContractIsStoredWithItsOwnCall)
{
    // Replaces the wait between attempts with one that ends at once. It has to be set before
    // newSession() builds the service.
    timers.pause = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; };
    const qint64 id = newSession();
    enqueueStream({"not json"});
    provider.enqueue(FakeHttpResponse::openAiAnswer(learnReply("Fixed")));
    TutorActionRequest request = turn(id, QStringLiteral("learn"), QString());
    // The spaces are trimmed before the name is sent, as the request and the retry row below show.
    request.modelOverride = QStringLiteral(" gpt-4o-mini ");

    const LlmCallResult result = runTurn(request);

    EXPECT_EQ(result.text, fromStd(learnReply("Fixed")));
    EXPECT_EQ(provider.requests().at(1).json()["model"], "gpt-4o-mini") << "the first re-ask keeps the override";
    const ChatMessage stored = messages(id).back();
    EXPECT_EQ(stored.content, QStringLiteral("Fixed"));
    EXPECT_EQ(stored.rawContent, fromStd(learnReply("Fixed")));
    // One persist row, carrying the hash of the re-ask. The first call's reply was never stored,
    // so it has none.
    const std::vector<LlmLogRecord> persisted = logRows(QStringLiteral("persist"));
    ASSERT_EQ(persisted.size(), 1u);
    EXPECT_EQ(persisted[0].callHash, result.callHash);
    EXPECT_EQ(logRows(QStringLiteral("retry")).at(0).model, QStringLiteral("gpt-4o-mini"));
}

TEST_F(SessionServiceTest, AStreamBrokenOffByTheProviderIsLoggedAsFailedAndAskedAgainWithoutStreaming)
{
    timers.pause = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; };
    // The base URL stays as it was, so the key that SetUp filed under it still applies.
    settings().providerId = QStringLiteral("anthropic");
    settings().model = QStringLiteral("claude-sonnet-4-6");
    const qint64 id = newSession();
    // Half of a JSON object arrives before the error event, so the turn has partial text that must
    // not be stored as the reply.
    provider.enqueue(FakeHttpResponse::anthropicStreamEndedByError({R"({"text":"Hal)"}, "overloaded_error", "Overloaded"));
    provider.enqueue(FakeHttpResponse::anthropicAnswer(learnReply("Halves")));

    const LlmCallResult result = runTurn(turn(id, QStringLiteral("learn"), QString()));

    EXPECT_EQ(result.text, fromStd(learnReply("Halves")));
    EXPECT_EQ(messages(id).back().content, QStringLiteral("Halves"));
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].json().value("stream", false));
    // Takes the rows of every status in order. The broken stream leaves "error" and no "ok", then
    // the re-ask is announced, succeeds and is stored.
    std::vector<QString> statuses;
    for (const LlmLogRecord &row : doubles.log->entries) {
        statuses.push_back(row.status);
    }
    EXPECT_EQ(statuses, (std::vector<QString>{QStringLiteral("error"), QStringLiteral("retry"), QStringLiteral("ok"),
                                              QStringLiteral("persist")}));
    EXPECT_EQ(logRows(QStringLiteral("error")).at(0).parseError,
              QStringLiteral("Stream error: Overloaded (overloaded_error)"));
}

TEST_F(SessionServiceTest, RepliesThatAreEmptyOrMentionCancellingAreNotAskedAgain)
{
    const qint64 id = newSession();
    // A blank reply fails with a message of its own before the contract check, which would have
    // reported a preview of <empty>.
    enqueueStream({"  "});
    EXPECT_EQ(failureOf(start(turn(id, QStringLiteral("learn"), QString()))),
              QStringLiteral("LLM returned an empty response."));

    // Prose like this would normally lead to a re-ask, but its error text quotes the word
    // "cancelled" in the preview, and such a failure ends the turn.
    enqueueStream({"I cancelled that lesson."});
    EXPECT_EQ(failureOf(start(turn(id, QStringLiteral("learn"), QStringLiteral("again")))),
              QStringLiteral("LLM response for \"learn\" is not valid JSON. Response preview: I cancelled that lesson."));
    // Two turns and two requests, so neither was asked again.
    EXPECT_EQ(provider.requestCount(), 2u);
    EXPECT_TRUE(logRows(QStringLiteral("retry")).empty());
}

TEST_F(SessionServiceTest, AFailingReaskCallFailsTheTurnAfterItsRetryRow)
{
    timers.pause = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; };
    const qint64 id = newSession();
    enqueueStream({"not json"});
    // This answers the first re-ask. The error of the call itself ends the turn, so there is no
    // second re-ask on the fallback model.
    provider.enqueue(FakeHttpResponse::json(400, {{"error", "bad"}}));

    EXPECT_EQ(failureOf(start(turn(id, QStringLiteral("learn"), QString()))), QStringLiteral(R"(HTTP 400: {"error":"bad"})"));
    // The row is written before the re-ask is sent, so it exists although that call failed.
    EXPECT_EQ(logRows(QStringLiteral("retry")).size(), 1u);
    EXPECT_EQ(provider.requestCount(), 2u);
}

// --- Review turns ----------------------------------------------------------

TEST_F(SessionServiceTest, AReviewPassLightsTheKnowledgePointAndTheEventIsCarriedForward)
{
    const qint64 id = newSession();
    const StudentKpKey progressKey{.studentId = kStudent, .courseVersionId = courseId, .kpKey = QStringLiteral("1.2")};

    // The first review reply only asks: nothing is graded.
    enqueueStream({reviewReply("Add 1/2 and 1/4.", true, "hard", R"(,"next_help_bias":"HARDER")")});
    // The reply claims to be finished at "hard", but no review question came before it that the
    // student could have answered, so it counts as no pass.
    runTurn(turn(id, QStringLiteral("review"), QStringLiteral("Quiz me")));
    std::optional<ProgressEntry> progress = db->getProgress(progressKey);
    // A progress row exists after an ungraded turn too, with its counts at zero.
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->hardPassedCount, 0);
    EXPECT_FALSE(progress->lit);

    enqueueStream({reviewReply("Add 1/2 and 1/4.", false, "hard")});
    runTurn(turn(id, QStringLiteral("review"), QStringLiteral("Again")));
    EXPECT_EQ(db->getProgress(progressKey)->hardPassedCount, 0) << "a question still open passes nothing";
    EXPECT_TRUE(TutorControlState::fromJsonText(session(id).controlStateJson)->hasActiveReviewQuestion());

    // The difficulty arrives as "HARD" and is still counted under hard.
    enqueueStream({reviewReply("Correct, 3/4!", true, "HARD")});
    runTurn(turn(id, QStringLiteral("review"), QStringLiteral("3/4")));

    progress = db->getProgress(progressKey);
    // One hard pass is enough to light the knowledge point fully. One easy pass gives 25 percent,
    // as the next test shows.
    EXPECT_EQ(progress->hardPassedCount, 1);
    EXPECT_TRUE(progress->lit);
    EXPECT_EQ(progress->litPercent, 100);
    // The session keeps its own copy of the lit state, which has to agree with the progress row.
    const ChatSession passed = session(id);
    EXPECT_EQ(passed.summaryLit, true);
    EXPECT_EQ(passed.summaryLitPercent, 100);
    const QString event = QStringLiteral(
        R"("just_passed_kp_event":{"easy_passed_count":0,"medium_passed_count":0,"hard_passed_count":1})");
    // The finished reply closes the question and sets the step to NEW. recommended_action comes
    // from the reply's next_action, and the event holds the passes of this reply by difficulty.
    EXPECT_EQ(passed.controlStateJson,
              QStringLiteral(R"({"version":3,"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED",)"
                             R"("recommended_action":"REVIEW","active_review_question":null,)") +
                  event + u'}');
    // Of the three review replies just the last one was graded, so correct, attempts and graded
    // count are all 1. The evidence stores the difficulty in lower case.
    EXPECT_EQ(passed.evidenceStateJson,
              QStringLiteral(R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":1,)"
                             R"("summary_consumed_review_count":0,"review_correct_total":1,"review_attempt_total":1,)"
                             R"("easy_passed_count":0,"medium_passed_count":0,"hard_passed_count":1,)"
                             R"("easy_failed_count":0,"medium_failed_count":0,"hard_failed_count":0,)"
                             R"("last_assessed_action":"REVIEW",)"
                             R"("last_evidence":{"difficulty":"hard","finished":true,"mistakes":[]}})"));

    // Later turns carry the event until the screen clears it, and pass nothing more.
    enqueueStream({learnReply("Well done")});
    runTurn(turn(id, QStringLiteral("learn"), QStringLiteral("Next?")));
    // The event is the last member of the JSON, so comparing the end of the text is enough while
    // the members before it change.
    EXPECT_TRUE(session(id).controlStateJson->endsWith(event + u'}'));
    enqueueStream({reviewReply("Another one?", false, "easy")});
    runTurn(turn(id, QStringLiteral("review"), QString()));
    EXPECT_TRUE(session(id).controlStateJson->endsWith(event + u'}'));
    EXPECT_EQ(db->getProgress(progressKey)->hardPassedCount, 1);
}

TEST_F(SessionServiceTest, RemovingGradedRepliesWithdrawsTheirPassesAndReopensTheQuestionTheyAnswered)
{
    const StudentKpKey progressKey{.studentId = kStudent, .courseVersionId = courseId, .kpKey = QStringLiteral("1.2")};
    // Easy, medium and hard passes followed by the lit percentage. The vector is empty when there
    // is no progress row.
    const auto passes = [&] {
        const std::optional<ProgressEntry> progress = db->getProgress(progressKey);
        return progress ? std::vector<qint64>{progress->easyPassedCount, progress->mediumPassedCount,
                                              progress->hardPassedCount, progress->litPercent}
                        : std::vector<qint64>{};
    };
    // Plays two turns: the first leaves an easy question open, the second answers it and gets the
    // given reply. The first has no student input and stores no user message, so the session holds
    // question, answer and reply at positions 0, 1 and 2.
    const auto answered = [&](qint64 sessionId, const std::string &reply, const QString &answer) {
        enqueueStream({reviewReply("What is 1/4 + 1/4?", false, "easy")});
        runTurn(turn(sessionId, QStringLiteral("review"), QString()));
        enqueueStream({reply});
        runTurn(turn(sessionId, QStringLiteral("review"), answer));
    };
    // A pass of another session stays whatever happens here.
    answered(newSession(), reviewReply("Correct!", true, "easy"), QStringLiteral("1/2"));
    const qint64 id = newSession();
    answered(id, reviewReply("Correct!", true, "easy"), QStringLiteral("2/4"));
    // Progress is counted per student and knowledge point, not per session: one easy pass from
    // each of the two sessions makes 2 passes and 50 percent.
    ASSERT_EQ(passes(), (std::vector<qint64>{2, 0, 0, 50}));
    const qint64 answer = messages(id).at(1).id;
    ASSERT_EQ(messages(id).at(1).role, QStringLiteral("user"));
    // Taken before the removal, so that a capture made by the removal itself can be told from
    // those of the turns.
    const std::size_t captures = uploads->captured.size();

    // Removes the answer and everything after it, here the graded reply. The question at position
    // 0 stays and is open again.
    run(service().deleteMessagesFrom(id, answer));
    ASSERT_EQ(messages(id).size(), 1u);
    EXPECT_EQ(passes(), (std::vector<qint64>{1, 0, 0, 25})) << "the removed reply's pass is withdrawn";
    EXPECT_EQ(session(id).summaryLitPercent, 25);
    // The control state goes back to what it was after the question: review mode, a continuing
    // turn and the question's text, without the event of the withdrawn pass.
    const TutorControlState reopened = *TutorControlState::fromJsonText(session(id).controlStateJson);
    EXPECT_EQ(reopened.mode(), TutorMode::review);
    EXPECT_EQ(reopened.step(), TutorTurnStep::continueTurn);
    ASSERT_TRUE(reopened.hasActiveReviewQuestion());
    EXPECT_EQ(json::stringOr(*reopened.activeReviewQuestion(), "text"), QStringLiteral("What is 1/4 + 1/4?"));
    EXPECT_EQ(reopened.justPassedKpEvent(), std::nullopt);
    const std::optional<TutorEvidenceState> evidence = TutorEvidenceState::fromJsonText(session(id).evidenceStateJson);
    ASSERT_TRUE(evidence.has_value());
    // This session's one graded reply is gone, so its evidence is back at zero, although the
    // student's progress keeps the other session's pass.
    EXPECT_EQ(evidence->gradedReviewCount(), 0);
    EXPECT_EQ(evidence->easyPassedCount(), 0);
    EXPECT_GT(uploads->captured.size(), captures) << "the session is captured for sync";

    // The answer that replaces it is graded against the reopened question, once.
    enqueueStream({reviewReply("Correct again!", true, "easy")});
    runTurn(turn(id, QStringLiteral("review"), QStringLiteral("0.5")));
    EXPECT_EQ(passes(), (std::vector<qint64>{2, 0, 0, 50}));

    // A wrong answer's reply counted no pass: removing it withdraws none.
    const qint64 other = newSession();
    // The question was open and the reply is not finished, so the answer counts as wrong and the
    // totals stay at 2 and 50 percent.
    answered(other, reviewReply("Not quite.", false, "easy"), QStringLiteral("3/4"));
    run(service().deleteMessagesFrom(other, messages(other).at(1).id));
    EXPECT_EQ(passes(), (std::vector<qint64>{2, 0, 0, 50}));
}

TEST_F(SessionServiceTest, AFailureStoringTheContractStateUndoesThePassCountAndLitState)
{
    const qint64 id = newSession();
    const StudentKpKey progressKey{.studentId = kStudent, .courseVersionId = courseId, .kpKey = QStringLiteral("1.2")};
    enqueueStream({reviewReply("Add 1/2 and 1/4.", true, "hard")});
    runTurn(turn(id, QStringLiteral("review"), QStringLiteral("Quiz me")));
    // Copied after an ungraded first review turn, to be compared with the state after the failed
    // one.
    const QString controlBefore = *session(id).controlStateJson;

    // The last write of a stored reply fails after the pass count was raised.
    db->execute(QStringLiteral("CREATE TRIGGER fail_contracts BEFORE UPDATE OF evidence_state_json ON chat_sessions "
                               "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    // The trigger exists by now, so the update of evidence_state_json made for this reply is
    // aborted with the text "injected", which the turn's error must contain.
    enqueueStream({reviewReply("Correct, 3/4!", true, "hard")});
    EXPECT_TRUE(failureOf(start(turn(id, QStringLiteral("review"), QStringLiteral("3/4")))).contains(u"injected"));

    const std::optional<ProgressEntry> progress = db->getProgress(progressKey);
    ASSERT_TRUE(progress.has_value());
    // The failed write must take the other writes of its group with it: no pass, no lit state, and
    // the control state exactly as it was copied.
    EXPECT_EQ(progress->hardPassedCount, 0);
    EXPECT_FALSE(progress->lit);
    EXPECT_NE(session(id).summaryLit, true);
    EXPECT_EQ(*session(id).controlStateJson, controlBefore);
}

TEST_F(SessionServiceTest, AFailureWhileStoringKeepsTheEarlierWritesAndFailsTheTurn)
{
    const qint64 id = newSession();
    // The numbers count from the creation of the session. newSession() has already made capture 1,
    // so this hook first sees number 2.
    uploads->onCapture = [](int captureNumber, qint64 sessionId) {
        if (captureNumber == 3) { // created, stamped for the message, stamped for the reply
            throw StateError(QStringLiteral("Session sync id is missing for session %1.").arg(sessionId));
        }
    };
    enqueueStream({learnReply("Halves")});

    const QString failure = failureOf(start(turn(id, QStringLiteral("learn"), QStringLiteral("Hi"))));

    EXPECT_EQ(failure, QStringLiteral("Session sync id is missing for session %1.").arg(id));
    // The capture for the reply comes after the message, the control state and the persist row are
    // written. Its failure reaches the caller as the turn's error but undoes none of them.
    EXPECT_EQ(messages(id).back().content, QStringLiteral("Halves"));
    EXPECT_TRUE(session(id).controlStateJson->contains(QStringLiteral(R"("turn_finished":true)")));
    EXPECT_EQ(logRows(QStringLiteral("persist")).size(), 1u);
}
