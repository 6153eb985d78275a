/*
 * Checks how the prompt for a tutoring turn is put together, first helper by helper and then
 * through whole turns. The plain cases call the functions that cut and format history, aggregate
 * mistakes, extract reply JSON, normalise request values and build the dedupe key. The fixture
 * cases put a template, course texts and streamed replies in place, run turns on a session and
 * compare the prompt that went out. A session keeps its messages and open question between turns,
 * so the order of turns within a case decides what later prompts contain.
 */
#include "services/session_service_fixture.h"
#include "services/tutoring/session_service_p.h"

#include "bundle_test_support.h"
#include "llm/llm_hash.h"
#include "services/course/course_artifact_service.h"
#include "support/qt_printers.h"

using namespace corvida;
using namespace corvida::test;
using namespace corvida::session_detail;

namespace {

// A text whose every position is recognisable: "abc...zabc...".
QString lettered(qsizetype length)
{
    QString text;
    for (qsizetype i = 0; i < length; ++i) {
        text += QChar(u'a' + char16_t(i % 26));
    }
    return text;
}

// Both history names receive the same text, so cases using either placeholder can share one
// expected result.
PromptValues historyValues(const QString &history)
{
    PromptValues values;
    values.set(QStringLiteral("student_input"), QStringLiteral("hi"));
    values.set(QStringLiteral("conversation_history"), history);
    values.set(QStringLiteral("session_history"), history);
    return values;
}

// The action defaults to "review" because the error book counts review replies only; cases about
// other modes pass their own. Fields not set here keep their defaults, so parsedJson is unset and
// a JSON lookup can get as far as content.
ChatMessage message(const QString &role, const QString &content, const QString &action = QStringLiteral("review"),
                    QDateTime createdAt = QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9)))
{
    ChatMessage m{};
    m.role = role;
    m.content = content;
    m.action = action;
    m.createdAt = createdAt;
    return m;
}

// The JSON goes into content alone, so aggregation has to find it there without help from
// parsedJson.
ChatMessage reviewReplyWith(const QString &json)
{
    return message(QStringLiteral("assistant"), json);
}

} // namespace

// Sizes are measured in characters here, although the limit is called max tokens. A prompt up to
// the limit goes out whole. Above it, the history must fit into whatever 80% of the limit leaves
// after the rest of the prompt. The truncated flag is set when the history is dropped entirely,
// not when only its middle is cut.
TEST(TutorHistoryBudget, RendersWholeCutsTheMiddleOrDropsTheHistory)
{
    const QString history = lettered(900);
    struct Case {
        const char *name;
        qint64 maxTokens;
        QString templateText;
        QString history;
        QString expected;
        bool truncated;
    };
    const QString filler400(400, u'x');
    // With a limit of 1000 the budget is 800, and the 400 filler characters leave 400 for the
    // history. A third of that, rounded down to 133, comes from the front and the remaining 267
    // from the end. Because the text is lettered, a cut that is off by one character changes the
    // result.
    const QString cutHistory = history.left(133) + history.right(267);
    // In the "nothing left to keep" case, 800 + 201 = 1001 is one over the limit, and the filler
    // alone uses up the budget of 800. In the last case the budget is 80, yet all 400 filler
    // characters still go out: only history is shortened, not the template's own text.
    const std::vector<Case> cases = {
        {"no history placeholder is never cut", 10, QStringLiteral("{{ student_input }}") + filler400, history,
         QStringLiteral("hi") + filler400, false},
        {"max tokens 0 disables the budget", 0, QStringLiteral("{{ conversation_history }}") + filler400, history,
         history + filler400, false},
        {"exactly max tokens stays whole", 1300, QStringLiteral("{{ conversation_history }}") + filler400, history,
         history + filler400, false},
        {"the middle is cut: first third and the rest of what is kept", 1000,
         QStringLiteral("{{ conversation_history }}") + filler400, history, cutHistory + filler400, false},
        {"session_history counts as history too", 1000, QStringLiteral("{{session_history}}") + filler400, history,
         cutHistory + filler400, false},
        {"one over max tokens with nothing left to keep drops the history", 1000,
         QStringLiteral("{{ conversation_history }}") + QString(800, u'x'), lettered(201), QString(800, u'x'), true},
        {"a bare prompt above the budget is sent bare", 100, QStringLiteral("{{ conversation_history }}") + filler400,
         history, filler400, true},
    };
    for (const Case &c : cases) {
        const RenderResult result = renderWithHistoryLimit(c.maxTokens, c.templateText, historyValues(c.history));
        EXPECT_EQ(result.text, c.expected) << c.name;
        EXPECT_EQ(result.truncated, c.truncated) << c.name;
    }
    // One more character than max tokens brings in the 80% budget at once.
    const RenderResult over = renderWithHistoryLimit(1299, QStringLiteral("{{ conversation_history }}") + filler400,
                                                     historyValues(history));
    // 0.8 * 1299 is 1039.2, floored to 1039. The filler takes 400 of that, so 639 of the 900
    // history characters remain: being one character over the limit costs 261.
    EXPECT_EQ(over.text.size(), qsizetype(std::floor(0.8 * 1299)));
}

TEST(TutorHistory, LinesCarryLocalTimeRoleAndContentAndRecentChatKeepsTheLastEight)
{
    std::vector<ChatMessage> messages;
    // The seconds equal the message number, so a timestamp in the output identifies its message.
    // Odd numbers are the student, even ones the assistant.
    for (int i = 1; i <= 12; ++i) {
        messages.push_back(message(i % 2 ? QStringLiteral("user") : QStringLiteral("assistant"),
                                   QStringLiteral("m%1").arg(i), QStringLiteral("learn"),
                                   QDateTime(QDate(2025, 3, 7), QTime(14, 5, i))));
    }
    // Trailing whitespace on the newest message shows that the end of the history is trimmed.
    messages.back().content = QStringLiteral("last  \n");

    const QString history = buildHistory(messages);
    EXPECT_TRUE(history.startsWith(QStringLiteral("[2025-03-07T14:05:01.000] user: m1\n"
                                                  "[2025-03-07T14:05:02.000] assistant: m2\n")));
    EXPECT_TRUE(history.endsWith(QStringLiteral("[2025-03-07T14:05:12.000] assistant: last")));

    const QString recent = buildRecentChat(messages);
    EXPECT_TRUE(recent.startsWith(QStringLiteral("[2025-03-07T14:05:05.000] user: m5\n")));
    // Eight lines, m5 to m12, are joined by seven newlines; an eighth would mean a trailing one
    // was left in.
    EXPECT_EQ(recent.count(u'\n'), 7);

    // With fewer than eight messages nothing is left out, so the recent chat equals the full
    // history.
    messages.resize(5);
    EXPECT_EQ(buildRecentChat(messages), buildHistory(messages));
    EXPECT_EQ(buildRecentChat({}), QString());
}

TEST(TutorErrorBook, GroupsReviewMistakesByTypeAndTagMostFrequentFirst)
{
    // The inputs cover the accepted shapes: an error_book_update object, or a mistakes or
    // mistake_tags array. Blank tags and non-string entries are skipped. A type missing from the
    // update is taken from the question, as with Q7, and otherwise becomes OTHER. The last two
    // messages must not count, one being a learn reply and the other written by the user.
    const std::vector<ChatMessage> messages = {
        reviewReplyWith(R"({"error_book_update":{"type_id":"T1","mistake_tag":"adds denominators","mistake_note":"first"}})"),
        reviewReplyWith(R"({"error_book_update":{"mistake_tag":"  ","mistake_note":"ignored"}})"),
        reviewReplyWith(R"({"question":{"type_id":"Q7"},"error_book_update":{"mistake_tag":"sign slip"}})"),
        reviewReplyWith(R"({"error_book_update":{"type_id":"T1","mistake_tag":"adds denominators","mistake_note":""}})"),
        reviewReplyWith(R"({"error_book_update":{"type_id":"T1","mistake_tag":"adds denominators","mistake_note":"later"}})"),
        reviewReplyWith(R"({"mistakes":["a","b"," ",3]})"),
        reviewReplyWith(R"({"mistake_tags":["c","d"]})"),
        reviewReplyWith(R"({"mistakes":["sign slip"]})"),
        message(QStringLiteral("assistant"), R"({"mistakes":["learn only"]})", QStringLiteral("learn")),
        message(QStringLiteral("user"), R"({"mistakes":["typed by the student"]})"),
    };
    const std::optional<Json> book = aggregateErrorBook(messages);
    ASSERT_TRUE(book.has_value());
    // The total of 9 is three T1 updates, the Q7 one, then a, b, c, d and an untyped "sign slip".
    // That last one is grouped apart from Q7's because the type is part of the key. Only five
    // groups are listed, so d and the OTHER "sign slip" are missing from the list but still
    // counted in the total. The tied groups listed here appear in the order they were first seen.
    EXPECT_EQ(dumpJson(*book),
              QStringLiteral(R"({"source":"review_history","total_updates":9,"top_mistakes":[)"
                             R"({"type_id":"T1","mistake_tag":"adds denominators","count":3,"last_note":"later"},)"
                             R"({"type_id":"Q7","mistake_tag":"sign slip","count":1,"last_note":""},)"
                             R"({"type_id":"OTHER","mistake_tag":"a","count":1,"last_note":""},)"
                             R"({"type_id":"OTHER","mistake_tag":"b","count":1,"last_note":""},)"
                             R"({"type_id":"OTHER","mistake_tag":"c","count":1,"last_note":""}]})"));
}

// The message list stays empty throughout, so no aggregated book exists and only the fallbacks are
// compared.
TEST(TutorErrorBook, SummaryFallsBackToTheLastUpdateTheProgressSummaryOrTheEvidence)
{
    const TutorEvidenceState fresh;
    EXPECT_EQ(buildErrorBookSummary(fresh, {}, std::nullopt, std::nullopt), QStringLiteral("No error book records yet."));

    ProgressEntry progress{};
    progress.summaryText = QStringLiteral("  Knows halves.  ");
    EXPECT_EQ(buildErrorBookSummary(fresh, {}, std::nullopt, progress), QStringLiteral("Knows halves."));

    const Json lastReply = parseJson(QStringLiteral(R"({"error_book_update":{"mistake_tag":"x"}})"));
    // The update in the last reply wins over the progress summary and is returned as its own JSON,
    // without the surrounding reply.
    EXPECT_EQ(buildErrorBookSummary(fresh, {}, lastReply, progress), QStringLiteral(R"({"mistake_tag":"x"})"));

    const TutorEvidenceState assessed = TutorEvidenceState::updateFromAssistantPayload(
        QStringLiteral("learn"), fresh, false, parseJson(QStringLiteral(R"({"difficulty":"easy","mistakes":[]})")));
    // Once evidence has been recorded it wins over the progress summary, which is still passed in
    // here. The reply carried no next_action, so that key is written as null rather than left out.
    EXPECT_EQ(buildErrorBookSummary(assessed, {}, std::nullopt, progress),
              QStringLiteral(R"({"source":"evidence_state","last_evidence":)"
                             R"({"difficulty":"easy","mistakes":[],"next_action":null}})"));
}

TEST(TutorStoredReplies, JsonComesFromParsedJsonThenRawContentThenContent)
{
    ChatMessage stored = message(QStringLiteral("assistant"), QStringLiteral("Shown text"));
    // Broken parsedJson is not an error; the lookup moves on to rawContent, where the object is
    // cut out of the prose around it.
    stored.parsedJson = QStringLiteral("{not json");
    stored.rawContent = QStringLiteral(R"(Sure! {"text":"raw","difficulty":"hard"} Hope that helps.)");
    EXPECT_EQ(extractMessageJson(stored), parseJson(QStringLiteral(R"({"text":"raw","difficulty":"hard"})")));

    stored.parsedJson = QStringLiteral(R"({"text":"parsed"})");
    EXPECT_EQ(extractMessageJson(stored), parseJson(QStringLiteral(R"({"text":"parsed"})")));

    stored.parsedJson.reset();
    // Both braces are present but in the wrong order, so rawContent gives no object and content is
    // tried next.
    stored.rawContent = QStringLiteral("}{");
    stored.content = QStringLiteral(R"(x {"a":1} y)");
    EXPECT_EQ(extractMessageJson(stored), parseJson(QStringLiteral(R"({"a":1})")));
    // Valid JSON that is not an object counts as no JSON at all.
    stored.content = QStringLiteral("[1, 2]");
    EXPECT_EQ(extractMessageJson(stored), std::nullopt);
}

TEST(TutorRequestRules, HelpBiasActionModesAndLevelsAreNormalised)
{
    EXPECT_EQ(normalizeHelpBias(QStringLiteral("  easier ")), QStringLiteral("EASIER"));
    EXPECT_EQ(normalizeHelpBias(QStringLiteral("Harder")), QStringLiteral("HARDER"));
    // The bias must match as a whole after trimming and changing case; merely containing "easier"
    // is not enough.
    EXPECT_EQ(normalizeHelpBias(QStringLiteral("much easier")), QStringLiteral("UNCHANGED"));
    EXPECT_EQ(normalizeHelpBias(std::nullopt), QStringLiteral("UNCHANGED"));

    EXPECT_EQ(resolveActionMode(QStringLiteral(" Learn_Init ")), QStringLiteral("learn"));
    EXPECT_EQ(resolveActionMode(QStringLiteral("review_cont")), QStringLiteral("review"));
    EXPECT_EQ(resolveActionMode(QStringLiteral(" Summary ")), QStringLiteral("summary"));

    const Json hard = " HARD ";
    // A level that is not a string yields no value instead of being converted or throwing.
    const Json number = 3;
    EXPECT_EQ(normalizeLevel(&hard), QStringLiteral("hard"));
    EXPECT_EQ(normalizeLevel(&number), std::nullopt);
    EXPECT_EQ(reviewPassedLevelForPrompt(parseJson(QStringLiteral(R"({"difficulty":"Easy"})")), QStringLiteral("review")),
              QStringLiteral("easy"));
    // The same reply gives no passed level outside review mode.
    EXPECT_EQ(reviewPassedLevelForPrompt(parseJson(QStringLiteral(R"({"difficulty":"easy"})")), QStringLiteral("learn")),
              std::nullopt);
}

TEST(TutorRequestRules, DedupeKeyIsSessionPromptAndTheCallHash)
{
    LlmSettings settings;
    settings.baseUrl = QStringLiteral("https://api.example.test/v1");
    settings.model = QStringLiteral("m1");
    settings.reasoningEffort = QStringLiteral("HIGH");

    // A blank model override behaves like a missing one and falls back to the model in the
    // settings. The effort is lowercased before hashing, so HIGH and high share a key.
    const QString key = buildTutorDedupeKey(settings, QStringLiteral("  "), QStringLiteral("learn"),
                                            QStringLiteral("prompt"), 42);
    const QString hash = LlmHash::compute({.baseUrl = settings.baseUrl,
                                           .model = QStringLiteral("m1"),
                                           .promptName = QStringLiteral("learn"),
                                           .reasoningEffort = QStringLiteral("high"),
                                           .renderedPrompt = QStringLiteral("prompt")});
    EXPECT_EQ(key, QStringLiteral("42|learn|") + hash);
    EXPECT_EQ(buildTutorDedupeKey(settings, std::nullopt, QStringLiteral("learn"), QStringLiteral("prompt"), 42), key);

    EXPECT_NE(buildTutorDedupeKey(settings, QStringLiteral("m2"), QStringLiteral("learn"), QStringLiteral("prompt"), 42),
              key);
    LlmSettings otherUrl = settings;
    // The base URL is hashed as written, so even a trailing slash makes a different key.
    otherUrl.baseUrl += u'/';
    EXPECT_NE(buildTutorDedupeKey(otherUrl, std::nullopt, QStringLiteral("learn"), QStringLiteral("prompt"), 42), key);
    LlmSettings otherEffort = settings;
    otherEffort.reasoningEffort = QStringLiteral("low");
    EXPECT_NE(buildTutorDedupeKey(otherEffort, std::nullopt, QStringLiteral("learn"), QStringLiteral("prompt"), 42),
              key);
}

// --- The prompt a turn sends ---------------------------------------------

TEST_F(SessionServiceTest, LearnPromptCarriesTheLectureProfileInputAndHistory)
{
    templates->byPromptName.insert(
        QStringLiteral("learn"),
        QStringLiteral("L={{ lesson_content }}|T={{ kp_title }}: {{ kp_description }}|P={{ student_profile }}|"
                       "F={{ student_preferences }}|I={{ student_input }}|B={{ help_bias }}|"
                       "H={{ conversation_history }}|Q={{ presented_questions }}"));
    // Only the nested file exists for the first turn, which proves it is found when the flat one
    // is absent.
    writeTextFile(courseFolder + QStringLiteral("/1.2/lecture.txt"), QStringLiteral("Nested lecture"));
    const qint64 id = newSession();
    enqueueStream({learnReply("Halves")});

    TutorActionRequest request = turn(id, QStringLiteral("learn"), QStringLiteral("  What is a half?  "));
    request.helpBias = QStringLiteral("easier");
    runTurn(request);

    // The student's message is stored, trimmed, before the prompt is built, so it shows up in its
    // own turn's history. Its creation time is read back because the expected line must contain
    // the exact stamp.
    const ChatMessage studentMessage = messages(id).at(0);
    const QString stamp = studentMessage.createdAt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    EXPECT_EQ(sentPrompt(0), QStringLiteral("L=Nested lecture|T=Fractions: Parts of a whole|P=Grade level: 5|"
                                            "F=Tone: warm|I=What is a half?|B=EASIER|H=[%1] user: What is a half?|Q=")
                                 .arg(stamp));
    ASSERT_EQ(promptContexts->asked.size(), 1u);
    EXPECT_EQ(promptContexts->asked[0].first, kTeacher);
    EXPECT_EQ(promptContexts->asked[0].second, (PromptScope{courseFolder, kStudent}));

    // The flat lecture file wins over the nested one; without the folder the
    // stored bundle is read.
    writeTextFile(courseFolder + QStringLiteral("/1.2_lecture.txt"), QStringLiteral("Flat lecture"));
    enqueueStream({learnReply("More")});
    runTurn(turn(id, QStringLiteral("learn"), QString()));
    EXPECT_TRUE(sentPrompt(1).startsWith(QStringLiteral("L=Flat lecture|")));

    // Clearing the source path is enough to switch to stored texts; both lecture files are still
    // on disk and must now be ignored.
    db->courseVersions().update({.sourcePath = std::optional<QString>()}, db->courseVersions().col.id == courseId);
    storedTexts->texts.insert(QStringLiteral("1.2/lecture.txt"), QStringLiteral("Stored lecture"));
    enqueueStream({learnReply("Again")});
    runTurn(turn(id, QStringLiteral("learn"), QString()));
    EXPECT_TRUE(sentPrompt(2).startsWith(QStringLiteral("L=Stored lecture|")));
    EXPECT_EQ(storedTexts->asked.back(),
              (QStringList{QStringLiteral("1.2_lecture.txt"), QStringLiteral("1.2/lecture.txt")}));

    // With no lecture on disk or in storage, the turn still runs instead of failing.
    storedTexts->texts.clear();
    enqueueStream({learnReply("Still")});
    runTurn(turn(id, QStringLiteral("learn"), QString()));
    EXPECT_TRUE(sentPrompt(3).startsWith(QStringLiteral("L=|"))) << "a missing lecture leaves the lesson empty";
}

TEST_F(SessionServiceTest, ReviewPromptCarriesTheQuestionsOpenQuestionAndCounts)
{
    templates->byPromptName.insert(
        QStringLiteral("review"),
        QStringLiteral("Q={{ presented_questions }}|A={{ active_review_question_json }}|P={{ review_pass_counts }}|"
                       "F={{ review_fail_counts }}|T={{ review_correct_total }}/{{ review_attempt_total }}|"
                       "L={{ lesson_content }}"));
    // The three levels come from three places: a flat file, a nested file and stored text. This
    // shows that storage is consulted for a single missing file even though the course folder
    // exists. No lecture is supplied, hence the empty L at the end of the prompt.
    writeTextFile(courseFolder + QStringLiteral("/1.2_easy.txt"), QStringLiteral("  What is 1/2 of 4?\n"));
    writeTextFile(courseFolder + QStringLiteral("/1.2/hard/questions.txt"), QStringLiteral("Add 1/3 and 1/6."));
    storedTexts->texts.insert(QStringLiteral("1.2/medium/questions.txt"), QStringLiteral("Stored medium question"));
    const qint64 id = newSession();

    enqueueStream({reviewReply("What is 1/2 of 4?", false, "easy")});
    runTurn(turn(id, QStringLiteral("review"), QStringLiteral("Quiz me")));
    EXPECT_EQ(sentPrompt(0), QStringLiteral("Q=[easy]\nWhat is 1/2 of 4?\n\n[medium]\nStored medium question\n\n"
                                            "[hard]\nAdd 1/3 and 1/6.|A=null|"
                                            R"(P={"easy":0,"medium":0,"hard":0}|F={"easy":0,"medium":0,"hard":0}|)"
                                            "T=0/0|L="));

    // The first reply only posed a question, so although it was marked false the counts in the
    // second prompt are still zero. That question is now the open one, and this reply grades the
    // student's "3".
    enqueueStream({reviewReply("Not quite.", false, "easy")});
    runTurn(turn(id, QStringLiteral("review_cont"), QStringLiteral("3")));
    EXPECT_TRUE(sentPrompt(1).contains(QStringLiteral(
        R"(|A={"text":"What is 1/2 of 4?","difficulty":"easy","mistakes":[]}|)")))
        << sentPrompt(1).toStdString();
    EXPECT_TRUE(sentPrompt(1).contains(QStringLiteral(R"(|F={"easy":0,"medium":0,"hard":0}|T=0/0|)")));

    // The failed attempt appears one turn later, as one easy failure and 0/1. The passing reply
    // queued here arrives after the third prompt is built, so it cannot affect the counts checked
    // below.
    enqueueStream({reviewReply("Yes!", true, "easy")});
    runTurn(turn(id, QStringLiteral("review"), QStringLiteral("2")));
    EXPECT_TRUE(sentPrompt(2).contains(QStringLiteral(R"(|F={"easy":1,"medium":0,"hard":0}|T=0/1|)")))
        << sentPrompt(2).toStdString();
}

TEST_F(SessionServiceTest, AnUnreadableQuestionFileFailsTheTurnBeforeAnythingIsSent)
{
    QFile bad(courseFolder + QStringLiteral("/1.2_medium.txt"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // The bytes 0xff and 0xfe cannot occur in UTF-8 text. The space after them is needed: "b" is a
    // hex digit and would otherwise be read as part of the escape.
    bad.write("\xff\xfe broken");
    bad.close();
    const qint64 id = newSession();

    // A file that exists but cannot be decoded raises an error, unlike a missing one, which is
    // skipped. No reply is queued because the turn must stop before reaching the provider.
    EXPECT_THROW(start(turn(id, QStringLiteral("review"), QStringLiteral("Quiz me"))), FormatError);
    EXPECT_EQ(provider.requestCount(), 0u);
    ASSERT_EQ(messages(id).size(), 1u) << "the student's message stays";
    EXPECT_EQ(messages(id).at(0).role, QStringLiteral("user"));
}

TEST_F(SessionServiceTest, TinyMaxTokensSendsThePromptWithoutHistoryAndSaysSo)
{
    templates->byPromptName.insert(QStringLiteral("learn"),
                                   QStringLiteral("Teach {{ kp_title }}.\n{{ conversation_history }}"));
    // The prompt without history is 17 characters, which fits the limit of 20 but not the 80%
    // budget of 16. Nothing is left for the history, so it is dropped and the truncation is
    // reported once.
    settings().maxTokens = 20;
    const qint64 id = newSession();
    enqueueStream({learnReply("Halves")});

    runTurn(turn(id, QStringLiteral("learn"), QStringLiteral("What is a half?")));

    EXPECT_EQ(sentPrompt(0), QStringLiteral("Teach Fractions.\n"));
    EXPECT_EQ(truncatedCalls, 1);
}

TEST_F(SessionServiceTest, ADownloadedCourseIsTaughtFromItsStoredBundle)
{
    // The course folder of a course taken from the server holds the outline only.
    writeTextFile(courseFolder + QStringLiteral("/contents.txt"), QStringLiteral("1.2 Fractions\n"));
    // The paths inside the zip start with a "Fractions/" folder, while turns ask for names such as
    // "1.2_lecture.txt", so this also checks that the top folder is not needed in the lookup.
    const QString download = bundles::makeZip(
        QStringLiteral("download.zip"), {{QStringLiteral("Fractions/contents.txt"), "1.2 Fractions\n"},
                                         {QStringLiteral("Fractions/1.2_lecture.txt"), "Stored lecture"},
                                         {QStringLiteral("Fractions/1.2/hard/questions.txt"), "Stored hard question"}});
    auto cache = std::make_shared<CourseArtifactService>();
    // The import has to finish before the turns run, since the lecture and the question exist only
    // in this bundle.
    run(cache->storeImportedContentBundle(download, courseId, courseFolder));
    courseTexts = cache;
    templates->byPromptName.insert(QStringLiteral("learn"), QStringLiteral("L={{ lesson_content }}"));
    templates->byPromptName.insert(QStringLiteral("review"), QStringLiteral("Q={{ presented_questions }}"));
    const qint64 id = newSession();

    enqueueStream({learnReply("Halves")});
    runTurn(turn(id, QStringLiteral("learn"), QStringLiteral("Teach me")));
    enqueueStream({reviewReply("Question", false)});
    runTurn(turn(id, QStringLiteral("review"), QStringLiteral("Quiz me")));

    EXPECT_EQ(sentPrompt(0), QStringLiteral("L=Stored lecture"));
    // Levels without a question file get no heading, so only the hard block appears.
    EXPECT_EQ(sentPrompt(1), QStringLiteral("Q=[hard]\nStored hard question"));
}
