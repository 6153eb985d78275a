/*
 * Follows a tutor reply from the provider's stream to the screen callbacks, the chat row and the
 * session's states. A table first checks which text is visible in a partial JSON reply; the other
 * tests run whole turns. Replies are queued in the order the provider hands them out, and a turn
 * then reports through its callbacks and its handle. Hand-driven flush timers let a test decide
 * when streamed text reaches the row, so what was written during the stream can be told from what
 * was stored at its end. The rest covers shared, cancelled, ended and repeated calls.
 */
#include "services/session_service_fixture.h"
#include "services/tutoring/session_service_p.h"

#include "support/qt_printers.h"

using namespace corvida;
using namespace corvida::test;
using namespace corvida::session_detail;
using namespace std::chrono_literals;

namespace {

// An empty optional means that no text value has begun, while an empty string means that one has
// begun but shows nothing yet.
std::optional<QString> visible(const QString &partial)
{
    return extractStreamingDisplayText(partial);
}

} // namespace

// A null "text" falls back to "teacher_message". Think blocks are removed whatever the case of
// their tags; an open block hides everything after it, but a half-received tag such as "<thi" is
// still shown.
TEST(TutorStreamingText, VisibleTextIsTheDecodedPrefixOfTheTextField)
{
    struct Case {
        QString partial;
        std::optional<QString> shown;
    };
    const std::vector<Case> cases = {
        {QStringLiteral(R"({"te)"), std::nullopt},
        {QStringLiteral(R"({"text")"), std::nullopt},
        {QStringLiteral(R"({"text" :)"), std::nullopt},
        {QStringLiteral(R"({"text" : ")"), QString()},
        {QStringLiteral(R"({"text":"Hal)"), QStringLiteral("Hal")},
        {QStringLiteral(R"({"text":"Hal\)"), QStringLiteral("Hal")},
        {QStringLiteral(R"({"text":"Hal\nf)"), QStringLiteral("Hal\nf")},
        {QStringLiteral(R"({"text":"a\"b\\c\/d\te\r\b\f)"), QStringLiteral("a\"b\\c/d\te\r\b\f")},
        {QStringLiteral(R"({"text":"x\u00)"), QStringLiteral("x")},
        {QStringLiteral(R"({"text":"x\u00e9y)"), QStringLiteral("x\u00e9y")},
        {QStringLiteral(R"({"text":"x\u00g9y)"), QStringLiteral("x")},
        {QStringLiteral(R"({"text":"x\qy)"), QStringLiteral("x")},
        {QStringLiteral(R"({"text":"done","more":"ignored"})"), QStringLiteral("done")},
        {QStringLiteral(R"({"teacher_message":"Hi there)"), QStringLiteral("Hi there")},
        {QStringLiteral(R"({"text":null,"teacher_message":"fallback"})"), QStringLiteral("fallback")},
        // Only the first occurrence of the key counts.
        {QStringLiteral(R"({"kind":"text","text":"body"})"), std::nullopt},
        {QStringLiteral(R"({"text":"<think>plan</think>Answer)"), QStringLiteral("Answer")},
        {QStringLiteral(R"({"text":"<THINK>plan)"), QString()},
        {QStringLiteral(R"({"text":"<thi)"), QStringLiteral("<thi")},
        {QStringLiteral(R"({"text":"a<think>1</think>b<think>2</Think>c)"), QStringLiteral("abc")},
    };
    for (const Case &c : cases) {
        // The partial is printed on failure, since the loop gives no other hint of which case
        // broke.
        EXPECT_EQ(visible(c.partial), c.shown) << c.partial.toStdString();
    }
}

TEST_F(SessionServiceTest, ThreePieceLearnReplyStreamsItsTextAndIsStoredWithItsStates)
{
    const qint64 id = newSession();
    const std::string tail = R"(ves\nare","difficulty":"easy","mistakes":[],"next_action":"learn",)"
                             R"("next_help_bias":"EASIER"})";
    // The splits fall inside the key "text" and inside the word "Halves", so neither the first nor
    // the second piece can be parsed alone.
    enqueueStream({R"({"te)", R"(xt":"Hal)", tail});
    qint64 studentMessageId = 0;
    qint64 assistantMessageId = 0;
    TutorActionRequest request = turn(id, QStringLiteral("learn"), QStringLiteral("What is a half?"));
    // The ids reported here are compared with the stored rows below, which ties each callback to
    // its own message.
    request.onStudentMessageCreated = [&](qint64 messageId) { studentMessageId = messageId; };
    request.onAssistantMessageCreated = [&](qint64 messageId) { assistantMessageId = messageId; };

    const LlmCallResult result = runTurn(request);

    // Three pieces give two chunks: the first ends inside the key and shows nothing. Each chunk
    // carries only newly visible text, and the JSON after the closing quote adds none.
    EXPECT_EQ(chunks, (QStringList{QStringLiteral("Hal"), QStringLiteral("ves\nare")}));
    const std::string reply = R"({"text":"Halves\nare","difficulty":"easy","mistakes":[],"next_action":"learn",)"
                              R"("next_help_bias":"EASIER"})";
    EXPECT_EQ(result.text, fromStd(reply));
    EXPECT_EQ(result.model, QStringLiteral("gpt-5.2-2025-12-11"));

    const std::vector<ChatMessage> stored = messages(id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].id, studentMessageId);
    EXPECT_EQ(stored[0].role, QStringLiteral("user"));
    EXPECT_EQ(stored[0].content, QStringLiteral("What is a half?"));
    EXPECT_EQ(stored[0].action, QStringLiteral("learn"));
    EXPECT_EQ(stored[1].id, assistantMessageId);
    EXPECT_EQ(stored[1].role, QStringLiteral("assistant"));
    EXPECT_EQ(stored[1].action, QStringLiteral("learn"));
    // The content has the escape decoded to a real line break, while the raw and parsed columns
    // keep the reply's JSON text with the backslash and the "n".
    EXPECT_EQ(stored[1].content, QStringLiteral("Halves\nare"));
    EXPECT_EQ(stored[1].rawContent, fromStd(reply));
    EXPECT_EQ(stored[1].parsedJson, fromStd(reply));

    const ChatSession after = session(id);
    // The reply changes three fields of the new session's state: the turn is finished, the help
    // bias comes from next_help_bias and the recommended action from next_action.
    EXPECT_EQ(after.controlStateJson,
              QStringLiteral(R"({"version":3,"mode":"LEARN","step":"NEW","turn_finished":true,"help_bias":"EASIER",)"
                             R"("recommended_action":"LEARN","active_review_question":null,"just_passed_kp_event":null})"));
    // The policy counts reviews only, so after a learn turn the totals are zero and just the last
    // action and its evidence are recorded. The evidence leaves out the text and the help bias.
    EXPECT_EQ(after.evidenceStateJson,
              QStringLiteral(R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":0,)"
                             R"("summary_consumed_review_count":0,"review_correct_total":0,"review_attempt_total":0,)"
                             R"("easy_passed_count":0,"medium_passed_count":0,"hard_passed_count":0,)"
                             R"("easy_failed_count":0,"medium_failed_count":0,"hard_failed_count":0,)"
                             R"("last_assessed_action":"LEARN",)"
                             R"("last_evidence":{"difficulty":"easy","mistakes":[],"next_action":"learn"}})"));
    EXPECT_FALSE(db->getProgress({.studentId = kStudent, .courseVersionId = courseId, .kpKey = QStringLiteral("1.2")})
                     .has_value())
        << "a learn turn counts nothing";

    // Created, stamped after the student's message, stamped after the reply.
    EXPECT_EQ(uploads->captured, (std::vector<qint64>{id, id, id}));
    const std::vector<LlmLogRecord> persisted = logRows(QStringLiteral("persist"));
    ASSERT_EQ(persisted.size(), 1u);
    EXPECT_EQ(persisted[0].mode, QStringLiteral("APP"));
    EXPECT_EQ(persisted[0].action, QStringLiteral("learn"));
    EXPECT_EQ(persisted[0].sessionId, id);
    EXPECT_EQ(persisted[0].studentId, kStudent);
    EXPECT_EQ(persisted[0].teacherId, kTeacher);
    EXPECT_EQ(persisted[0].kpKey, QStringLiteral("1.2"));
    EXPECT_EQ(persisted[0].callHash, result.callHash);
    // Ten is the length of the visible text, "Halves", a line break and "are" (6 + 1 + 3), not
    // that of the raw JSON.
    EXPECT_EQ(persisted[0].responseChars, 10);
    EXPECT_EQ(persisted[0].dbWriteOk, true);

    // The structured call carried its schema.
    EXPECT_TRUE(provider.requests().at(0).json().contains("response_format"));
}

TEST_F(SessionServiceTest, StreamedTextIsWrittenAtMostOncePerFlushWindow)
{
    ManualFlushTimers flushTimers;
    timers.makeFlushTimer = flushTimers.factory();
    const qint64 id = newSession();
    // The first piece only opens the text value and the last only closes the object, so the five
    // letters between them make five chunks.
    enqueueStream({R"({"text":")", "A", "B", "C", "D", "E",
                   R"(","difficulty":"easy","mistakes":[],"next_action":"learn"})"});

    qint64 assistantId = 0;
    struct Seen {
        QString piece;
        int starts;
        QString rowBeforeFire;
    };
    std::vector<Seen> seen;
    TutorActionRequest request = turn(id, QStringLiteral("learn"), QString());
    request.onAssistantMessageCreated = [&](qint64 messageId) { assistantId = messageId; };
    request.onChunk = [&](const QString &piece) {
        // Looking up the row by assistantId needs the placeholder's id, so its creation must be
        // reported before the first chunk. The row is read before the timers fire and shows what
        // earlier windows wrote.
        seen.push_back({piece, int(flushTimers.starts.size()),
                        db->chatMessages().selectFirst(db->chatMessages().col.id == assistantId)->content});
        if (seen.size() % 2 == 0) {
            flushTimers.fireAll(); // one window ends after every second piece
        }
    };

    runTurn(request);

    ASSERT_EQ(seen.size(), 5u);
    // A and B share the first window, whose end writes "AB". C then starts the second timer, D
    // falls into the same window and its end writes "ABCD". E starts the third, which the test
    // never fires during the stream.
    const std::vector<std::pair<int, QString>> expected = {
        {1, QString()}, {1, QString()}, {2, QStringLiteral("AB")}, {2, QStringLiteral("AB")}, {3, QStringLiteral("ABCD")}};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].starts, expected[i].first) << "piece " << i;
        EXPECT_EQ(seen[i].rowBeforeFire, expected[i].second) << "piece " << i;
    }
    // Five pieces start three timers of 80 ms each; a piece that arrives in an open window starts
    // none.
    EXPECT_EQ(flushTimers.starts, std::vector<std::chrono::milliseconds>(3, 80ms));
    EXPECT_EQ(flushTimers.pending(), 0) << "the end of the stream cancels the pending write";
    // Firing after the turn is over must not put an older buffer over the finished reply.
    flushTimers.fireAll();
    EXPECT_EQ(messages(id).at(0).content, QStringLiteral("ABCDE"));
}

TEST_F(SessionServiceTest, AStreamFailureKeepsTheLastFlushWritesNoStateAndFreesTheKey)
{
    ManualFlushTimers flushTimers;
    timers.makeFlushTimer = flushTimers.factory();
    // The template uses nothing but the title, so the failed turn and its repetition render the
    // same prompt.
    templates->byPromptName.insert(QStringLiteral("learn"), QStringLiteral("Teach {{ kp_title }}."));
    const qint64 id = newSession();
    const QString stateBefore = *session(id).controlStateJson;
    // The connection drops after "Halves" with the JSON string still open, so there is no complete
    // reply to parse.
    FakeHttpResponse cut = FakeHttpResponse::eventStream(
        {FakeHttpResponse::openAiDataLine(R"({"text":"Hal)"), FakeHttpResponse::openAiDataLine("ves")});
    provider.enqueue(cut.withCutAfterBody());
    TutorActionRequest request = turn(id, QStringLiteral("learn"), QString());
    request.onChunk = [&](const QString &piece) {
        chunks << piece;
        // Firing at every piece brings the row up to date, so "Halves" is already stored when the
        // stream breaks.
        flushTimers.fireAll();
    };

    const RequestHandle<LlmCallResult> handle = start(request);
    const QString failure = failureOf(handle);

    EXPECT_FALSE(failure.isEmpty());
    // The partial text stays in the row after the failure; only the control state and the persist
    // log are left alone.
    EXPECT_EQ(messages(id).at(0).content, QStringLiteral("Halves"));
    EXPECT_EQ(session(id).controlStateJson, stateBefore);
    EXPECT_TRUE(logRows(QStringLiteral("persist")).empty());

    enqueueStream({learnReply("Halves")});
    runTurn(turn(id, QStringLiteral("learn"), QString()));
    // At least one new request: a held key would have sent none. (A loaded
    // machine can see the cut connection's reuse fail before any answer, which
    // the client rightly tries once more.)
    EXPECT_GE(provider.requestCount(), 2u) << "the same prompt runs again once the failed turn is over";
}

TEST_F(SessionServiceTest, IdenticalTurnsShareOneCallAndCancelThroughEitherFreesTheKey)
{
    templates->byPromptName.insert(QStringLiteral("learn"), QStringLiteral("Teach {{ kp_title }}."));
    const qint64 id = newSession();
    int placeholders = 0;
    // Each request gets its own callback, but all of them raise the same counter, so a second
    // placeholder for an identical turn would show.
    const auto countingTurn = [&] {
        TutorActionRequest request = turn(id, QStringLiteral("learn"), QString());
        request.onAssistantMessageCreated = [&](qint64) { ++placeholders; };
        return request;
    };

    // Both directions are tried because the turn that made the call and the one that joined it
    // must have the same power to cancel.
    for (const bool cancelThroughSecond : {true, false}) {
        // The provider takes the request but never answers, so the call is still running when the
        // second turn arrives.
        provider.enqueue(FakeHttpResponse::silence());
        const std::size_t requestsBefore = provider.requestCount();
        const int placeholdersBefore = placeholders;
        const RequestHandle<LlmCallResult> first = start(countingTurn());
        const RequestHandle<LlmCallResult> second = start(countingTurn());
        // Waiting for the request to arrive makes sure that the cancellation hits a call already
        // on its way.
        ASSERT_TRUE(provider.waitForRequests(requestsBefore + 1));
        EXPECT_EQ(placeholders, placeholdersBefore + 1);

        (cancelThroughSecond ? second : first).cancel();
        EXPECT_EQ(failureOf(first), QStringLiteral("Request cancelled."));
        EXPECT_EQ(failureOf(second), QStringLiteral("Request cancelled."));
        EXPECT_EQ(provider.requestCount(), requestsBefore + 1);
    }

    // The key is free again: the same prompt makes a new call and completes.
    enqueueStream({learnReply("Halves")});
    runTurn(countingTurn());
    // One placeholder and one request for each of the two loop passes, and one more of each for
    // the turn that has just completed.
    EXPECT_EQ(placeholders, 3);
    EXPECT_EQ(provider.requestCount(), 3u);
    enqueueStream({learnReply("Again")});
    runTurn(countingTurn());
    EXPECT_EQ(provider.requestCount(), 4u) << "a completed turn frees its key";
}

TEST_F(SessionServiceTest, CancellingRunningTurnsEndsEveryOneAndLeavesTheServiceUsable)
{
    templates->byPromptName.insert(QStringLiteral("learn"), QStringLiteral("Teach {{ kp_title }}."));
    const qint64 first = newSession();
    const qint64 second = newSession();
    provider.enqueue(FakeHttpResponse::silence());
    provider.enqueue(FakeHttpResponse::silence());
    const RequestHandle<LlmCallResult> one = start(turn(first, QStringLiteral("learn"), QStringLiteral("Hi")));
    // This turn differs in session and input, so it does not join the first one as an identical
    // turn would.
    const RequestHandle<LlmCallResult> two = start(turn(second, QStringLiteral("learn"), QStringLiteral("Hello")));
    // Both calls must be out before the cancellation, or the test would be cancelling turns that
    // are still starting.
    ASSERT_TRUE(provider.waitForRequests(2));

    service().cancelRunningTurns();
    EXPECT_EQ(failureOf(one), QStringLiteral("Request cancelled."));
    EXPECT_EQ(failureOf(two), QStringLiteral("Request cancelled."));

    enqueueStream({learnReply("Halves")});
    runTurn(turn(first, QStringLiteral("learn"), QStringLiteral("Hi")));
    EXPECT_EQ(provider.requestCount(), 3u) << "a cancelled turn frees its key";
}

// Ending the running turns completes once none of them writes any more:
// a streamed reply stays as its last write left it (the write still
// waiting is dropped), and a reply being asked for again is not waited for.
TEST_F(SessionServiceTest, EndingRunningTurnsCompletesOnceNoneOfThemWritesAnyMore)
{
    ManualFlushTimers flushTimers;
    timers.makeFlushTimer = flushTimers.factory();
    // The pause before asking again ends at once, so the test does not wait in real time.
    timers.pause = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; };
    const qint64 reasked = newSession();
    const qint64 streaming = newSession();
    // The first reply fails its contract; the one asked for instead never comes.
    enqueueStream({R"({"teacher_message":"Draft","difficulty":"easy","mistakes":[],"next_action":"learn"})"});
    provider.enqueue(FakeHttpResponse::silence());
    const RequestHandle<LlmCallResult> first = start(turn(reasked, QStringLiteral("learn"), QStringLiteral("Hi")));
    // Two requests mean that the contract failure has been noticed and the second attempt is out.
    // Only then is the next response queued, so that the other turn receives it.
    ASSERT_TRUE(provider.waitForRequests(2));
    // The second streams: its first piece written, its second waiting for
    // the next write, the rest still to come.
    FakeHttpResponse slow = FakeHttpResponse::openAiStream(
        {R"({"text":"Hal)", "ves", R"(","difficulty":"easy","mistakes":[],"next_action":"learn"})"}, 600s);
    // The 600 s gap is lifted for "ves" alone, so the closing piece is ten minutes away and the
    // stream is certainly open when the turns are ended.
    slow.pieces[1].delay = 0ms;
    provider.enqueue(slow);
    TutorActionRequest request = turn(streaming, QStringLiteral("learn"), QStringLiteral("Hello"));
    QStringList streamed;
    request.onChunk = [&](const QString &piece) {
        streamed << piece;
        // Only the first piece is flushed: "Hal" reaches the row while "ves" stays behind the next
        // timer.
        if (streamed.size() == 1) {
            flushTimers.fireAll();
        }
    };
    const RequestHandle<LlmCallResult> second = start(request);
    ASSERT_TRUE(waitUntil([&] { return streamed.size() == 2; }));
    ASSERT_EQ(flushTimers.pending(), 1);

    run(service().endRunningTurns());
    // Both handles must be finished the moment the task completes, without any further waiting.
    EXPECT_TRUE(first.isFinished());
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(flushTimers.pending(), 0);
    // The pending write would have made this "Halves"; ending the turn drops it rather than
    // flushing it.
    EXPECT_EQ(messages(streaming).back().content, QStringLiteral("Hal"));
    EXPECT_EQ(failureOf(first), QStringLiteral("Request cancelled."));
    EXPECT_EQ(failureOf(second), QStringLiteral("Request cancelled."));
    // Two requests belong to the reply that was asked for again and one to the stream.
    EXPECT_EQ(provider.requestCount(), 3u);
}

// A turn still being prepared when the running turns end (its student
// message stored, its request not made yet) ends with them: it sends
// nothing and adds no reply.
TEST_F(SessionServiceTest, ATurnStillStartingWhenTheRunningTurnsEndSendsNothing)
{
    const qint64 id = newSession();
    std::optional<QCoro::Task<void>> ending;
    // Installed after the session is created, so the first capture it sees is the one that follows
    // the student's message.
    uploads->onCapture = [&](int, qint64) {
        if (!ending) {
            // The task is kept and awaited later. It completes only once the turn has ended, and
            // the turn is itself inside this hook, so waiting here could not finish.
            ending.emplace(service().endRunningTurns());
        }
    };
    QCoro::Task<RequestHandle<LlmCallResult>> starting =
        service().startTutorAction(turn(id, QStringLiteral("learn"), QStringLiteral("Hi")));
    ASSERT_TRUE(ending.has_value());
    run(std::move(*ending));
    try {
        // The cancellation comes out of the starting task itself, since no handle has been
        // returned yet.
        runStart(std::move(starting));
        ADD_FAILURE() << "the turn started";
    } catch (const std::exception &error) {
        EXPECT_EQ(errorText(error), QStringLiteral("Request cancelled."));
    }
    EXPECT_EQ(provider.requestCount(), 0u);
    // A single row shows that no placeholder was added for a reply that cannot come.
    ASSERT_EQ(messages(id).size(), 1u);
    EXPECT_EQ(messages(id).at(0).role, QStringLiteral("user"));
}

TEST_F(SessionServiceTest, ARefreshStoresNoStudentMessageButRunsTheTurn)
{
    const qint64 id = newSession();
    bool studentMessageCreated = false;
    enqueueStream({learnReply("Go on")});
    // Input made only of white space counts as empty, so it asks the tutor to go on without a
    // student message.
    TutorActionRequest request = turn(id, QStringLiteral("learn"), QStringLiteral("  \n "));
    request.onStudentMessageCreated = [&](qint64) { studentMessageCreated = true; };

    runTurn(request);

    EXPECT_FALSE(studentMessageCreated);
    ASSERT_EQ(messages(id).size(), 1u);
    EXPECT_EQ(messages(id).at(0).role, QStringLiteral("assistant"));
    EXPECT_EQ(messages(id).at(0).content, QStringLiteral("Go on"));
    EXPECT_EQ(uploads->captured.size(), 2u) << "created, then stamped after the reply only";
}

TEST_F(SessionServiceTest, OtherPromptsStreamRawPiecesAndAreStoredAsTheyCame)
{
    ManualFlushTimers flushTimers;
    timers.makeFlushTimer = flushTimers.factory();
    templates->byPromptName.insert(QStringLiteral("summary"), QStringLiteral("Summarise {{ kp_title }}."));
    const qint64 id = newSession();
    const QString stateBefore = *session(id).controlStateJson;
    enqueueStream({"<think>hm</think>", "Plain ", "words."});
    qint64 assistantId = 0;
    QStringList rows;
    // The name is trimmed and lower-cased before use: " Summary " finds the "summary" template and
    // is stored as the action "summary".
    TutorActionRequest request = turn(id, QStringLiteral(" Summary "), QString());
    request.onAssistantMessageCreated = [&](qint64 messageId) { assistantId = messageId; };
    request.onChunk = [&](const QString &piece) {
        chunks << piece;
        // The timers fire before the row is read, so each entry in rows includes the piece that
        // has just arrived.
        flushTimers.fireAll();
        rows << db->chatMessages().selectFirst(db->chatMessages().col.id == assistantId)->content;
    };

    runTurn(request);

    EXPECT_EQ(chunks, (QStringList{QStringLiteral("<think>hm</think>"), QStringLiteral("Plain "),
                                   QStringLiteral("words.")}));
    EXPECT_EQ(rows.last(), QStringLiteral("<think>hm</think>Plain words.")) << "the flush writes the raw buffer";
    const ChatMessage stored = messages(id).at(0);
    EXPECT_EQ(stored.action, QStringLiteral("summary"));
    // The think block streams to the screen and into the row, and is removed only when the
    // finished reply is stored; the raw column keeps it.
    EXPECT_EQ(stored.content, QStringLiteral("Plain words."));
    EXPECT_EQ(stored.rawContent, QStringLiteral("<think>hm</think>Plain words."));
    EXPECT_FALSE(stored.parsedJson.has_value());
    EXPECT_FALSE(provider.requests().at(0).json().contains("response_format"));
    EXPECT_EQ(sentPrompt(0), QStringLiteral("Summarise Fractions."));
    EXPECT_EQ(session(id).controlStateJson, stateBefore) << "no reply fields change the control state";
}

TEST_F(SessionServiceTest, WithSpeechOnTheEngineWritesOnlyCheckedStructuredReplies)
{
    ManualFlushTimers flushTimers;
    timers.makeFlushTimer = flushTimers.factory();
    templates->byPromptName.insert(QStringLiteral("summary"), QStringLiteral("Summarise {{ kp_title }}."));
    const qint64 id = newSession();
    // With persistStreamingText off, the placeholder row is still created but gets no text while
    // the reply streams.
    const auto speechTurn = [&](const QString &promptName) {
        TutorActionRequest request = turn(id, promptName, QString());
        request.persistStreamingText = false;
        request.onAssistantMessageCreated = [](qint64) {};
        return request;
    };

    enqueueStream({R"({"text":"<think>x</think>Hal)", R"(ves","difficulty":"easy","mistakes":[],"next_action":"learn"})"});
    runTurn(speechTurn(QStringLiteral("learn")));
    EXPECT_TRUE(flushTimers.starts.empty()) << "no writes while streaming";
    EXPECT_EQ(chunks, (QStringList{QStringLiteral("Hal"), QStringLiteral("ves")}));
    // A structured reply is written once it is complete and checked, so the row is filled although
    // no flush timer ever started.
    EXPECT_EQ(messages(id).at(0).content, QStringLiteral("Halves"));

    // The plain reply takes the other path: its row stays empty, and the turn adds no persist
    // entry, which leaves one entry for two turns.
    enqueueStream({"Plain words."});
    runTurn(speechTurn(QStringLiteral("summary")));
    EXPECT_EQ(messages(id).at(1).content, QString()) << "the screen writes what it revealed";
    EXPECT_EQ(logRows(QStringLiteral("persist")).size(), 1u);
}

TEST_F(SessionServiceTest, AReaskedReplyReachesTheScreenWhole)
{
    timers.pause = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; };
    const qint64 id = newSession();
    // A "teacher_message" streams in place of "text" but fails the contract;
    // the re-asked reply does not continue what was shown, so it replaces it
    // and comes whole.
    enqueueStream({R"({"teacher_message":"Draft","difficulty":"easy","mistakes":[],"next_action":"learn"})"});
    // The second reply is queued as one complete answer, not as a stream, so its text has no
    // pieces to pass on.
    provider.enqueue(FakeHttpResponse::openAiAnswer(learnReply("Final")));
    TutorActionRequest request = turn(id, QStringLiteral("learn"), QString());
    // The marker goes into the same list as the chunks, which makes the order of the two callbacks
    // visible.
    request.onTextReplaced = [&] { chunks << QStringLiteral("<replaced>"); };

    runTurn(request);

    EXPECT_EQ(chunks, (QStringList{QStringLiteral("Draft"), QStringLiteral("<replaced>"), QStringLiteral("Final")}))
        << "the screen is told first that what it was sent is replaced";
    // The final text takes over the row that had been created for the draft, so the rejected
    // attempt leaves no message of its own before it.
    EXPECT_EQ(messages(id).at(0).content, QStringLiteral("Final"));
}
