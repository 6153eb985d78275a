#pragma once

#include "common/json.h"
#include "llm/llm_provider.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace corvida {

// The reasoning choices a provider offers and the request fields that ask
// for them. Stateless.
class LlmReasoningSupport {
public:
    LlmReasoningSupport() = delete;

    // The efforts the settings page offers: ["medium"] alone for a provider
    // without reasoning control, else ["none", "low", "medium", "high"].
    static QStringList effortOptionsForProvider(const LlmProvider &provider);

    // Adds the provider's reasoning fields to a request body in place, after
    // every other key (call it last when building the body). The effort goes
    // through ReasoningEffort::normalize first. By reasoning style, for
    // "none" / for "low", "medium" or "high":
    //   unsupported               nothing / nothing
    //   openAiEffort              "reasoning_effort": "none" / the effort
    //   openRouterReasoning       "reasoning": {"effort": "none" / the effort}
    //   anthropicThinking         nothing / "thinking": {"type": "enabled", "budget_tokens": budget}
    //   deepSeekThinking          "thinking": {"type": "disabled"} / {"type": "enabled"}
    //   siliconFlowThinkingBudget "enable_thinking": false and no "thinking_budget"
    //                             / "enable_thinking": true, "thinking_budget": budget
    // Budgets: Anthropic low 2048, medium 8192, high 16384, at most half of
    // a maxTokens above 0 (the rest is left for the answer), and no
    // "thinking" at all when that half is below 1024; SiliconFlow low 2048,
    // medium 4096, high 6144, a maxTokens above 0 and below the budget
    // replaces it. `body` must be a JSON object.
    static void applyRequestFields(Json &body, qint64 maxTokens, const LlmProvider &provider,
                                   const std::optional<QString> &effort);
};

} // namespace corvida
