#include "llm/llm_reasoning_support.h"

#include "common/reasoning_effort.h"

#include <algorithm>
#include <string>

namespace corvida {

namespace {

qint64 anthropicBudgetForEffort(const QString &effort)
{
    if (effort == ReasoningEffort::low) {
        return 2048;
    }
    if (effort == ReasoningEffort::high) {
        return 16384;
    }
    return 8192;
}

qint64 siliconFlowBudgetForEffort(const QString &effort)
{
    if (effort == ReasoningEffort::low) {
        return 2048;
    }
    if (effort == ReasoningEffort::high) {
        return 6144;
    }
    return 4096;
}

// A thinking budget may not exceed the request's own token limit.
qint64 cappedBudget(qint64 budget, qint64 maxTokens)
{
    return maxTokens > 0 && maxTokens < budget ? maxTokens : budget;
}

// Anthropic refuses a budget below its minimum or not below max_tokens, and
// the thinking is spent out of max_tokens: the answer keeps at least half of
// them. None when that leaves less than the minimum to think with.
constexpr qint64 kAnthropicMinBudget = 1024;

std::optional<qint64> anthropicBudget(const QString &effort, qint64 maxTokens)
{
    const qint64 budget = anthropicBudgetForEffort(effort);
    if (maxTokens <= 0) {
        return budget;
    }
    const qint64 fitting = std::min(budget, maxTokens / 2);
    if (fitting < kAnthropicMinBudget) {
        return std::nullopt;
    }
    return fitting;
}

// Sets a key so that it ends up after every other key, even when the body
// already held it somewhere earlier.
void putLast(Json &body, const char *key, Json value)
{
    body.erase(key);
    body[key] = std::move(value);
}

} // namespace

QStringList LlmReasoningSupport::effortOptionsForProvider(const LlmProvider &provider)
{
    if (provider.reasoningControlStyle == ReasoningControlStyle::unsupported) {
        return {QString(ReasoningEffort::medium)};
    }
    return ReasoningEffort::all();
}

void LlmReasoningSupport::applyRequestFields(Json &body, qint64 maxTokens, const LlmProvider &provider,
                                             const std::optional<QString> &effort)
{
    const QString normalized = ReasoningEffort::normalize(effort);
    const bool off = normalized == ReasoningEffort::none;
    const std::string effortText = normalized.toStdString();

    switch (provider.reasoningControlStyle) {
    case ReasoningControlStyle::unsupported:
        return;
    case ReasoningControlStyle::openAiEffort:
        putLast(body, "reasoning_effort", effortText);
        return;
    case ReasoningControlStyle::openRouterReasoning:
        putLast(body, "reasoning", Json{{"effort", effortText}});
        return;
    case ReasoningControlStyle::anthropicThinking:
        if (off) {
            return;
        }
        if (const std::optional<qint64> budget = anthropicBudget(normalized, maxTokens)) {
            putLast(body, "thinking", Json{{"type", "enabled"}, {"budget_tokens", *budget}});
        } else {
            body.erase("thinking");
        }
        return;
    case ReasoningControlStyle::deepSeekThinking:
        putLast(body, "thinking", Json{{"type", off ? "disabled" : "enabled"}});
        return;
    case ReasoningControlStyle::siliconFlowThinkingBudget:
        if (off) {
            body.erase("thinking_budget");
            putLast(body, "enable_thinking", false);
        } else {
            putLast(body, "enable_thinking", true);
            putLast(body, "thinking_budget", cappedBudget(siliconFlowBudgetForEffort(normalized), maxTokens));
        }
        return;
    }
}

} // namespace corvida
