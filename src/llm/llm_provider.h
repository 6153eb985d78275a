#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvida {

// Which request key carries the token limit.
enum class MaxTokensParam {
    maxTokens,           // "max_tokens"
    maxCompletionTokens, // "max_completion_tokens"
    automatic,           // "max_completion_tokens" for "gpt-5*" models, else "max_tokens"
};

// The wire format of a provider's chat endpoint.
enum class LlmApiFormat {
    openAiChatCompletions, // OpenAI-compatible chat completions, "data:" event stream
    anthropicMessages,     // Anthropic messages API, "event:" and "data:" event stream
};

// How a provider switches reasoning on and how much of it is asked for
// (see LlmReasoningSupport::applyRequestFields).
enum class ReasoningControlStyle {
    unsupported,
    openAiEffort,
    openRouterReasoning,
    anthropicThinking,
    deepSeekThinking,
    siliconFlowThinkingBudget,
};

// One LLM vendor as data. The presets are constants built by
// LlmProviders::defaultProviders; a caller may build its own value (the LLM
// client's "custom" provider): the member initialisers hold the values shared
// by every OpenAI-compatible preset, so only the differences need setting.
struct LlmProvider {
    QString id;    // the key stored in the settings row
    QString label; // shown in the settings page
    QString baseUrl;
    QStringList models; // suggested model ids, the first being the default choice
    MaxTokensParam maxTokensParam = MaxTokensParam::maxTokens;
    bool supportsTts = false;
    bool supportsStt = false;
    QStringList modelPrefixes; // the vendor's own model-id prefixes (informational)
    QString authHeader = QStringLiteral("Authorization");
    QString authPrefix = QStringLiteral("Bearer ");
    QString chatPath = QStringLiteral("/chat/completions");
    LlmApiFormat apiFormat = LlmApiFormat::openAiChatCompletions;
    ReasoningControlStyle reasoningControlStyle = ReasoningControlStyle::unsupported;
    bool supportsStructuredOutputs = false; // accepts "response_format" with a JSON schema
    QMap<QString, QString> extraHeaders;    // sent with every call

    // The request key for the token limit with this model id: "max_tokens"
    // or "max_completion_tokens".
    QString maxTokensField(const QString &modelId) const;

    bool operator==(const LlmProvider &) const = default;
};

// The provider presets and the lookups by which a settings row finds its
// preset. Stateless; lists are built anew on every call.
class LlmProviders {
public:
    LlmProviders() = delete;

    // The environment provider ("env", built from OPENAI_BASE_URL and
    // OPENAI_MODEL) when the trimmed base URL is not blank, then the presets
    // "openai", "openrouter", "anthropic", "gemini", "grok", "siliconflow",
    // "deepseek". Pass the variables' values as read (untrimmed), or nullopt
    // when unset.
    static QList<LlmProvider> defaultProviders(const std::optional<QString> &envBaseUrl,
                                               const std::optional<QString> &envModel);

    // defaultProviders with the current values of OPENAI_BASE_URL and OPENAI_MODEL.
    static QList<LlmProvider> fromEnvironment();

    // The first provider whose id equals `id` exactly (case-sensitive, not
    // trimmed); nullopt for a null or blank id or no match.
    static std::optional<LlmProvider> findById(const QList<LlmProvider> &providers, const std::optional<QString> &id);

    // The first provider whose base URL equals `baseUrl` once both pass
    // normalizeBaseUrl (llm/base_url.h); case-sensitive. nullopt when none does.
    static std::optional<LlmProvider> findByBaseUrl(const QList<LlmProvider> &providers, const QString &baseUrl);
};

} // namespace corvida
