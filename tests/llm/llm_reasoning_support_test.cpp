/*
 * Checks how a reasoning effort turns into request fields for each control style, and which
 * efforts a provider offers. applyRequestFields edits a JSON body in place, and the tests compare
 * the dumped text, so the position of a key counts as well as its value. The body type keeps keys
 * in the order of insertion, which these comparisons rely on.
 */
#include "llm/llm_reasoning_support.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// The id matches no preset, so what the tests see comes from the style and not from a known
// provider.
LlmProvider providerWithStyle(ReasoningControlStyle style)
{
    LlmProvider provider;
    provider.id = QStringLiteral("test");
    provider.reasoningControlStyle = style;
    return provider;
}

} // namespace

TEST(LlmReasoningSupport, EffortOptionsDependOnReasoningControl)
{
    const QStringList all{"none", "low", "medium", "high"};
    for (const LlmProvider &provider : LlmProviders::defaultProviders(QStringLiteral("http://e"), std::nullopt)) {
        // These two have a style of unsupported. They still offer one option, "medium", which is
        // also what an unknown effort is normalised to.
        const bool unsupported = provider.id == QLatin1String("env") || provider.id == QLatin1String("grok");
        EXPECT_EQ(LlmReasoningSupport::effortOptionsForProvider(provider),
                  unsupported ? QStringList{"medium"} : all)
            << provider.id.toStdString();
    }
}

TEST(LlmReasoningSupport, RequestFieldsByStyleEffortAndTokenLimit)
{
    using S = ReasoningControlStyle;
    struct Case {
        S style;
        std::optional<QString> effort;
        // Zero or a negative number means no limit: the row with -5 gets the full medium budget of
        // 8192.
        qint64 maxTokens;
        const char *added; // JSON object of the keys added after "model"
    };
    // For anthropicThinking the budget is the smaller of the effort's amount and half the limit,
    // halved as an integer: 2048 gives 1024 and is sent, 2047 gives 1023 and is dropped.
    // siliconFlowThinkingBudget is capped by the whole limit instead, so high with 6000 sends 6000
    // rather than 6144. deepSeekThinking has just a switch and ignores the limit.
    const Case cases[] = {
        {S::unsupported, QStringLiteral("high"), 0, R"({})"},
        {S::unsupported, QStringLiteral("none"), 0, R"({})"},
        {S::openAiEffort, QStringLiteral("none"), 0, R"({"reasoning_effort":"none"})"},
        {S::openAiEffort, QStringLiteral(" LOW "), 0, R"({"reasoning_effort":"low"})"},
        {S::openAiEffort, std::nullopt, 0, R"({"reasoning_effort":"medium"})"},
        {S::openAiEffort, QStringLiteral("extreme"), 0, R"({"reasoning_effort":"medium"})"},
        {S::openRouterReasoning, QStringLiteral("none"), 0, R"({"reasoning":{"effort":"none"}})"},
        {S::openRouterReasoning, QStringLiteral("high"), 0, R"({"reasoning":{"effort":"high"}})"},
        {S::anthropicThinking, QStringLiteral("none"), 4000, R"({})"},
        {S::anthropicThinking, QStringLiteral("low"), 0, R"({"thinking":{"type":"enabled","budget_tokens":2048}})"},
        {S::anthropicThinking, QStringLiteral("medium"), -5, R"({"thinking":{"type":"enabled","budget_tokens":8192}})"},
        {S::anthropicThinking, QStringLiteral("high"), 0, R"({"thinking":{"type":"enabled","budget_tokens":16384}})"},
        // The budget stays below max_tokens with at least half left for the
        // answer, and at 1024 or more; below that there is no thinking.
        {S::anthropicThinking, QStringLiteral("high"), 8000, R"({"thinking":{"type":"enabled","budget_tokens":4000}})"},
        {S::anthropicThinking, QStringLiteral("medium"), 8000, R"({"thinking":{"type":"enabled","budget_tokens":4000}})"},
        {S::anthropicThinking, QStringLiteral("high"), 16384, R"({"thinking":{"type":"enabled","budget_tokens":8192}})"},
        {S::anthropicThinking, QStringLiteral("high"), 40000, R"({"thinking":{"type":"enabled","budget_tokens":16384}})"},
        {S::anthropicThinking, QStringLiteral("low"), 100000, R"({"thinking":{"type":"enabled","budget_tokens":2048}})"},
        {S::anthropicThinking, QStringLiteral("low"), 2048, R"({"thinking":{"type":"enabled","budget_tokens":1024}})"},
        {S::anthropicThinking, QStringLiteral("low"), 2047, R"({})"},
        {S::anthropicThinking, QStringLiteral("high"), 1000, R"({})"},
        {S::deepSeekThinking, QStringLiteral("none"), 0, R"({"thinking":{"type":"disabled"}})"},
        {S::deepSeekThinking, QStringLiteral("low"), 10, R"({"thinking":{"type":"enabled"}})"},
        {S::siliconFlowThinkingBudget, QStringLiteral("none"), 1000, R"({"enable_thinking":false})"},
        {S::siliconFlowThinkingBudget, QStringLiteral("low"), 1000, R"({"enable_thinking":true,"thinking_budget":1000})"},
        {S::siliconFlowThinkingBudget, QStringLiteral("low"), 0, R"({"enable_thinking":true,"thinking_budget":2048})"},
        {S::siliconFlowThinkingBudget, std::nullopt, 0, R"({"enable_thinking":true,"thinking_budget":4096})"},
        {S::siliconFlowThinkingBudget, QStringLiteral("high"), 0, R"({"enable_thinking":true,"thinking_budget":6144})"},
        {S::siliconFlowThinkingBudget, QStringLiteral("high"), 6000, R"({"enable_thinking":true,"thinking_budget":6000})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "style " << static_cast<int>(c.style) << " effort "
                                          << c.effort.value_or(QStringLiteral("<null>")).toStdString() << " max "
                                          << c.maxTokens);
        Json body{{"model", "m"}, {"messages", Json::array()}};
        LlmReasoningSupport::applyRequestFields(body, c.maxTokens, providerWithStyle(c.style), c.effort);
        Json expected{{"model", "m"}, {"messages", Json::array()}};
        const Json added = Json::parse(c.added);
        // Copies the added keys in their written order behind "messages", where the code under
        // test has to put them. An empty object leaves the body as it was.
        for (const auto &[key, value] : added.items()) {
            expected[key] = value;
        }
        EXPECT_EQ(body.dump(), expected.dump());
    }
}

TEST(LlmReasoningSupport, FieldsAlreadyInTheBodyMoveLastAndStaleBudgetIsRemoved)
{
    // With "none" no budget is sent, so the old 99 has to go. enable_thinking is taken out and
    // added again, which puts it behind "model"; overwriting it in place would leave it in front.
    Json body{{"thinking_budget", 99}, {"enable_thinking", true}, {"model", "m"}};
    LlmReasoningSupport::applyRequestFields(body, 0, providerWithStyle(ReasoningControlStyle::siliconFlowThinkingBudget),
                                            QStringLiteral("none"));
    EXPECT_EQ(body.dump(), R"({"model":"m","enable_thinking":false})");

    // The old value is replaced, not doubled, and the key moves to the end.
    Json openAi{{"reasoning_effort", "low"}, {"model", "m"}};
    LlmReasoningSupport::applyRequestFields(openAi, 0, providerWithStyle(ReasoningControlStyle::openAiEffort),
                                            QStringLiteral("high"));
    EXPECT_EQ(openAi.dump(), R"({"model":"m","reasoning_effort":"high"})");

    // Half of 1000 is 500, below the minimum of 1024. The block from before must then be removed
    // and not just left unchanged, or the body would ask for 2048 thinking tokens with a limit of
    // 1000.
    Json anthropic{{"thinking", {{"type", "enabled"}, {"budget_tokens", 2048}}}, {"model", "m"}};
    LlmReasoningSupport::applyRequestFields(anthropic, 1000, providerWithStyle(ReasoningControlStyle::anthropicThinking),
                                            QStringLiteral("low"));
    EXPECT_EQ(anthropic.dump(), R"({"model":"m"})") << "no room to think: no thinking at all";
}
