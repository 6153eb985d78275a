/*
 * Checks how the text, the reasoning and the reasoning token count are drawn from the JSON that
 * providers send, for whole answers as well as stream events. It then pins the seam rules that
 * decide the white space where two fragments meet: reply text keeps words unseparated because a
 * fragment may end inside one, while reasoning gets a space between them. The last test covers the
 * choice of reader by provider and the JSON line written to the reasoning log.
 */
#include "llm/reply_extraction.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

Json parse(const char *text)
{
    return parseJson(QByteArray(text));
}

// Decodes as UTF-8, which the seam case with a non-ASCII letter depends on.
QString q(const char *text)
{
    return QString::fromUtf8(text);
}

} // namespace

TEST(ReplyExtraction, ReadsOpenAiCompatibleAnswers)
{
    struct {
        const char *name;
        const char *answer;
        // Output_text is used as it stands unless it is blank; otherwise the pieces of each choice
        // are joined. Joining "a  " and "   b" gives "a   b", because the seam cuts the second
        // fragment's leading white space to one space. Parts typed as reasoning or thinking are
        // left out, whatever their case.
        QString text;
        // Stays nullopt when the answer has no reasoning. Entries of reasoning_details are joined
        // with a space, an encrypted entry adds nothing, and reasoning_content is ignored once the
        // details have given text.
        std::optional<QString> reasoning;
        // A fractional count is cut, so 12.7 gives 12. A count that is not a number is passed
        // over, and the one in completion_tokens_details is used.
        std::optional<qint64> tokens;
    } const cases[] = {
        {"message with reasoning_content",
         R"({"choices":[{"message":{"content":"Hi","reasoning_content":"think"}}]})", q("Hi"), q("think"), {}},
        {"stream delta", R"({"choices":[{"delta":{"content":"Hi","reasoning_content":"think"}}]})", q("Hi"),
         q("think"), {}},
        {"choice as its own message, text taken once", R"({"choices":[{"text":"once"}]})", q("once"), {}, {}},
        {"choice text beside a message", R"({"choices":[{"message":{"content":"a"},"text":"b"}]})", q("ab"), {}, {}},
        {"blank output_text falls through", R"({"output_text":"  ","choices":[{"message":{"content":"x"}}]})",
         q("x"), {}, {}},
        {"output_text untrimmed", R"({"output_text":" x "})", q(" x "), {}, {}},
        {"content parts joined by the JSON seam",
         R"({"choices":[{"message":{"content":[{"type":"text","text":"a  "},{"type":"reasoning","text":"no"},{"type":"Thinking","text":"no"},{"type":"text","text":"   b"}]}}]})",
         q("a   b"), {}, {}},
        {"responses output items",
         R"({"output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]},{"type":"message","content":[{"type":"output_text","text":"done"}]}]})",
         q("done"), q("plan"), {}},
        {"reasoning_details wins over reasoning_content",
         R"({"choices":[{"message":{"content":"c","reasoning_details":[{"type":"reasoning.text","text":"one"},{"type":"reasoning.summary","summary":"two"},{"type":"reasoning.encrypted","data":"xx"}],"reasoning_content":"other"}}]})",
         q("c"), q("one two"), {}},
        {"plain reasoning string", R"({"choices":[{"delta":{"reasoning":"r"}}]})", QString(), q("r"), {}},
        {"reasoning tokens truncated", R"({"choices":[],"usage":{"reasoning_tokens":12.7}})", QString(), {}, 12},
        {"completion token details",
         R"({"usage":{"reasoning_tokens":"x","completion_tokens_details":{"reasoning_tokens":5}}})", QString(), {}, 5},
        {"error object", R"({"error":{"message":"bad"}})", QString(), {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const LlmPreparedResponse response = ReplyExtraction::extractOpenAiCompatible(parse(c.answer));
        EXPECT_EQ(response.text, c.text);
        EXPECT_EQ(response.reasoningText, c.reasoning);
        EXPECT_EQ(response.reasoningTokens, c.tokens);
    }
}

TEST(ReplyExtraction, ReadsAnthropicAnswersAndEvents)
{
    // Text blocks are joined as they are, so "Hel" and "lo" give "Hello", while the thinking
    // blocks get a space between them.
    const LlmPreparedResponse whole = ReplyExtraction::extractAnthropic(parse(
        R"({"content":[{"type":"thinking","thinking":"first"},{"type":"text","text":"Hel"},{"type":"thinking","thinking":"second"},{"type":"text","text":"lo"}]})"));
    EXPECT_EQ(whole.text, q("Hello"));
    EXPECT_EQ(whole.reasoningText, q("first second"));

    struct {
        const char *event;
        QString text;
        // A thinking block that starts without text gives an empty string and not nullopt, so a
        // caller can tell that reasoning has begun.
        std::optional<QString> reasoning;
    } const events[] = {
        {R"({"type":"content_block_start","content_block":{"type":"text","text":""}})", QString(), {}},
        {R"({"type":"content_block_start","content_block":{"type":"thinking"}})", QString(), q("")},
        {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})", q("Hi"), {}},
        {R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}})", QString(), q("hm")},
        {R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t"}})", QString(), {}},
        {R"({"type":"ping"})", QString(), {}},
    };
    for (const auto &e : events) {
        SCOPED_TRACE(e.event);
        const LlmPreparedResponse response = ReplyExtraction::extractAnthropicEvent(parse(e.event));
        EXPECT_EQ(response.text, e.text);
        EXPECT_EQ(response.reasoningText, e.reasoning);
        EXPECT_FALSE(response.reasoningTokens.has_value());
    }
}

// A type that is not a string is an error in the data and throws, unlike an unfamiliar type such
// as "ping", which just yields nothing.
TEST(ReplyExtraction, AMalformedTypeFailsTheExtraction)
{
    EXPECT_THROW(ReplyExtraction::extractOpenAiCompatible(parse(R"({"output":[{"type":5,"text":"x"}]})")),
                 JsonReadError);
    EXPECT_THROW(ReplyExtraction::extractAnthropicEvent(parse(R"({"delta":{"type":[],"text":"x"}})")), JsonReadError);
}

TEST(ReplyExtraction, SeamRulesJoinFragments)
{
    // Json and natural hold the adjusted second fragment, not the joined text. Both rules cut
    // leading white space to one character when the text so far ends in white space, so "a  " and
    // "   b" give " b". Only the natural rule adds a space, and only between two ASCII letters or
    // digits, so "end." and "Next" stay together. With nothing before it, a fragment is left
    // alone.
    struct {
        const char *soFar;
        const char *fragment;
        const char *json;
        const char *natural;
    } const seams[] = {
        {"word", "next", "next", " next"},
        {"end.", "Next", "Next", "Next"},
        {"a  ", "   b", " b", " b"},
        {"a ", "b", "b", "b"},
        {"a", " b", " b", " b"},
        {"a\n", "b", "b", "b"},
        {"", "  b", "  b", "  b"},
        {"a ", "", "", ""},
        {"\xC3\xA9", "b", "b", "b"}, // only ASCII letters and digits are word-like
    };
    for (const auto &s : seams) {
        SCOPED_TRACE(std::string(s.soFar) + "|" + s.fragment);
        EXPECT_EQ(ReplyExtraction::normalizeJsonFragmentSeam(q(s.soFar), q(s.fragment)), q(s.json));
        EXPECT_EQ(ReplyExtraction::normalizeNaturalLanguageFragmentSeam(q(s.soFar), q(s.fragment)), q(s.natural));
    }

    // The call changes reply in place and returns just the part it added, after the seam was
    // adjusted. Here "x  " takes on " y" and becomes "x   y".
    QString reply = q("x  ");
    EXPECT_EQ(ReplyExtraction::appendJsonAwareFragmentAndReturnDelta(reply, q("   y")), q(" y"));
    EXPECT_EQ(reply, q("x   y"));
    EXPECT_EQ(ReplyExtraction::appendJsonAwareFragmentAndReturnDelta(reply, QString()), QString());

    // The empty fragment in the middle changes nothing, and the space before "three." is still
    // added. "Four" follows a full stop, so it is attached without one.
    QString reasoning;
    for (const char *fragment : {"one", "two", "", "three."}) {
        ReplyExtraction::appendReasoningFragment(reasoning, q(fragment));
    }
    ReplyExtraction::appendReasoningFragment(reasoning, q("Four"));
    EXPECT_EQ(reasoning, q("one two three.Four"));
}

TEST(ReplyExtraction, ReadsByTheProvidersFormatAndSummarisesReasoningForTheLog)
{
    LlmProvider anthropic;
    anthropic.id = QStringLiteral("anthropic");
    anthropic.apiFormat = LlmApiFormat::anthropicMessages;
    // The API format is left at its default, which reads the OpenAI-compatible fields.
    LlmProvider openAi;
    openAi.id = QStringLiteral("openai");
    // Carries an answer in both formats at once, so the text shows which reader the provider's
    // format has picked.
    const Json answer = parse(R"({"content":[{"type":"text","text":"A"}],"choices":[{"message":{"content":"O"}}]})");
    EXPECT_EQ(ReplyExtraction::extractResponse(answer, anthropic).text, q("A"));
    EXPECT_EQ(ReplyExtraction::extractResponse(answer, openAi).text, q("O"));

    // The effort is trimmed and put in lower case, while the reasoning text keeps its spaces. The
    // result is compared as a string, so the order of the keys is fixed too.
    EXPECT_EQ(ReplyExtraction::encodeReasoningLog(q("m"), openAi, q(" HIGH "), q(" why "), 7),
              q(R"({"provider_id":"openai","model":"m","reasoning_effort":"high","reasoning_text":" why ","reasoning_tokens":7})"));
    // A missing effort is logged as "medium". Blank reasoning text and a missing token count
    // become null, and their keys stay in the line.
    EXPECT_EQ(ReplyExtraction::encodeReasoningLog(q("m"), anthropic, std::nullopt, q("  "), std::nullopt),
              q(R"({"provider_id":"anthropic","model":"m","reasoning_effort":"medium","reasoning_text":null,"reasoning_tokens":null})"));
}
