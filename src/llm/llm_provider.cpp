/*
 * Builds the list of LLM providers the application can talk to and looks entries up in it. Each
 * preset starts from the defaults of LlmProvider, which suit an OpenAI-compatible service, and
 * sets only what differs. The list is put together with the environment's provider, if there is
 * one, ahead of the presets, and both lookups return the first match, so that order decides
 * between entries that match alike. Nothing is cached: a changed environment variable shows in the
 * next list, while a list already handed out stays as it was.
 */
#include "llm/llm_provider.h"

#include "llm/base_url.h"

#include <QtGlobal>

namespace corvida {

namespace {

// OpenRouter attributes traffic to the calling application by these headers.
const char *const kProductWebsiteUrl = "https://corvida.app";
const char *const kProductTitle = "Corvida";

// Only the start of the id counts, in any letter case: "GPT-5.2" matches, but "openai/gpt-5.2",
// with a vendor in front, does not.
bool usesMaxCompletionTokens(const QString &modelId)
{
    return modelId.toLower().startsWith(QLatin1String("gpt-5"));
}

LlmProvider openAiPreset()
{
    LlmProvider p;
    p.id = QStringLiteral("openai");
    p.label = QStringLiteral("OpenAI");
    p.baseUrl = QStringLiteral("https://api.openai.com/v1");
    p.models = {QStringLiteral("gpt-5.2-2025-12-11"), QStringLiteral("gpt-4.1"), QStringLiteral("gpt-4o-mini")};
    // The models listed above need different keys: "gpt-5.2-2025-12-11" gets
    // max_completion_tokens, "gpt-4o-mini" gets max_tokens.
    p.maxTokensParam = MaxTokensParam::automatic;
    p.supportsTts = true;
    p.supportsStt = true;
    p.modelPrefixes = {QStringLiteral("gpt-")};
    p.reasoningControlStyle = ReasoningControlStyle::openAiEffort;
    p.supportsStructuredOutputs = true;
    return p;
}

LlmProvider openRouterPreset()
{
    LlmProvider p;
    p.id = QStringLiteral("openrouter");
    p.label = QStringLiteral("OpenRouter");
    p.baseUrl = QStringLiteral("https://openrouter.ai/api/v1");
    p.models = {QStringLiteral("openai/gpt-5.2"), QStringLiteral("anthropic/claude-sonnet-4"),
                QStringLiteral("google/gemini-2.5-flash")};
    // Effort travels as a nested object, {"reasoning": {"effort": ...}}, not as the flat
    // reasoning_effort key.
    p.reasoningControlStyle = ReasoningControlStyle::openRouterReasoning;
    p.supportsStructuredOutputs = true;
    p.extraHeaders = {{QStringLiteral("HTTP-Referer"), QString::fromLatin1(kProductWebsiteUrl)},
                      {QStringLiteral("X-OpenRouter-Title"), QString::fromLatin1(kProductTitle)}};
    return p;
}

LlmProvider anthropicPreset()
{
    LlmProvider p;
    p.id = QStringLiteral("anthropic");
    p.label = QStringLiteral("Anthropic");
    p.baseUrl = QStringLiteral("https://api.anthropic.com/v1");
    p.models = {QStringLiteral("claude-sonnet-4-6"), QStringLiteral("claude-haiku-4-5"),
                QStringLiteral("claude-opus-4-6")};
    // Anthropic takes the key in a header of its own, so the shared Authorization default must be
    // replaced.
    p.authHeader = QStringLiteral("x-api-key");
    p.authPrefix = QString();
    p.chatPath = QStringLiteral("/messages");
    // Goes together with the path above: the messages endpoint has its own body and event format.
    p.apiFormat = LlmApiFormat::anthropicMessages;
    p.reasoningControlStyle = ReasoningControlStyle::anthropicThinking;
    // The Messages API requires this header on its requests.
    p.extraHeaders = {{QStringLiteral("anthropic-version"), QStringLiteral("2023-06-01")}};
    return p;
}

LlmProvider geminiPreset()
{
    LlmProvider p;
    p.id = QStringLiteral("gemini");
    p.label = QStringLiteral("Google Gemini");
    // Gemini's OpenAI-compatible endpoint, which is why the default path, authorization and wire
    // format can stay.
    p.baseUrl = QStringLiteral("https://generativelanguage.googleapis.com/v1beta/openai");
    p.models = {QStringLiteral("gemini-2.5-pro"), QStringLiteral("gemini-2.5-flash"),
                QStringLiteral("gemini-2.5-flash-lite")};
    p.reasoningControlStyle = ReasoningControlStyle::openAiEffort;
    p.supportsStructuredOutputs = true;
    return p;
}

LlmProvider grokPreset()
{
    LlmProvider p;
    p.id = QStringLiteral("grok");
    p.label = QStringLiteral("Grok");
    p.baseUrl = QStringLiteral("https://api.x.ai/v1");
    p.models = {QStringLiteral("grok-4"), QStringLiteral("grok-4-fast-reasoning"),
                QStringLiteral("grok-4-fast-non-reasoning")};
    // With this style applyRequestFields leaves the body untouched, and medium is the one effort
    // offered.
    p.reasoningControlStyle = ReasoningControlStyle::unsupported;
    p.supportsStructuredOutputs = true;
    return p;
}

LlmProvider siliconFlowPreset()
{
    LlmProvider p;
    p.id = QStringLiteral("siliconflow");
    p.label = QStringLiteral("SiliconFlow");
    p.baseUrl = QStringLiteral("https://api.siliconflow.cn/v1");
    p.models = {QStringLiteral("deepseek-ai/DeepSeek-V3.2")};
    p.supportsTts = true;
    p.supportsStt = true;
    // Effort becomes a token budget capped by the request's limit: high means 6144, but 4000 when
    // max tokens is 4000.
    p.reasoningControlStyle = ReasoningControlStyle::siliconFlowThinkingBudget;
    return p;
}

LlmProvider deepSeekPreset()
{
    LlmProvider p;
    p.id = QStringLiteral("deepseek");
    p.label = QStringLiteral("DeepSeek");
    p.baseUrl = QStringLiteral("https://api.deepseek.com/v1");
    p.models = {QStringLiteral("deepseek-chat"), QStringLiteral("deepseek-reasoner")};
    // Thinking is only switched on or off here, so low and high effort send the same request.
    p.reasoningControlStyle = ReasoningControlStyle::deepSeekThinking;
    return p;
}

// A blank base URL means no such provider, whatever the model says. Members not set here keep the
// defaults, including max_tokens for every model and no reasoning control.
std::optional<LlmProvider> environmentProvider(const std::optional<QString> &envBaseUrl,
                                               const std::optional<QString> &envModel)
{
    const QString baseUrl = envBaseUrl.value_or(QString()).trimmed();
    if (baseUrl.isEmpty()) {
        return std::nullopt;
    }
    LlmProvider p;
    p.id = QStringLiteral("env");
    p.label = QStringLiteral("Env (OPENAI_BASE_URL)");
    p.baseUrl = baseUrl;
    const QString model = envModel.value_or(QString()).trimmed();
    // Without a model the list stays empty, so code taking the first model as the default must
    // check for that.
    if (!model.isEmpty()) {
        p.models = {model};
    }
    return p;
}

// Keeps unset (nullopt) apart from set but empty; environmentProvider treats both as blank.
std::optional<QString> environmentValue(const char *name)
{
    if (!qEnvironmentVariableIsSet(name)) {
        return std::nullopt;
    }
    return qEnvironmentVariable(name);
}

} // namespace

QString LlmProvider::maxTokensField(const QString &modelId) const
{
    switch (maxTokensParam) {
    case MaxTokensParam::maxTokens:
        return QStringLiteral("max_tokens");
    case MaxTokensParam::maxCompletionTokens:
        return QStringLiteral("max_completion_tokens");
    case MaxTokensParam::automatic:
        // Leaves the choice to the model id below.
        break;
    }
    return usesMaxCompletionTokens(modelId) ? QStringLiteral("max_completion_tokens") : QStringLiteral("max_tokens");
}

QList<LlmProvider> LlmProviders::defaultProviders(const std::optional<QString> &envBaseUrl,
                                                  const std::optional<QString> &envModel)
{
    QList<LlmProvider> providers;
    // Room for the seven presets and the environment's provider.
    providers.reserve(8);
    if (auto env = environmentProvider(envBaseUrl, envModel)) {
        providers.append(std::move(*env));
    }
    providers.append(openAiPreset());
    providers.append(openRouterPreset());
    providers.append(anthropicPreset());
    providers.append(geminiPreset());
    providers.append(grokPreset());
    providers.append(siliconFlowPreset());
    providers.append(deepSeekPreset());
    return providers;
}

QList<LlmProvider> LlmProviders::fromEnvironment()
{
    return defaultProviders(environmentValue("OPENAI_BASE_URL"), environmentValue("OPENAI_MODEL"));
}

std::optional<LlmProvider> LlmProviders::findById(const QList<LlmProvider> &providers,
                                                  const std::optional<QString> &id)
{
    // Trimming serves the blank test alone; the comparison uses the id as given, so " openai "
    // finds nothing.
    if (!id || id->trimmed().isEmpty()) {
        return std::nullopt;
    }
    for (const LlmProvider &provider : providers) {
        if (provider.id == *id) {
            return provider;
        }
    }
    return std::nullopt;
}

std::optional<LlmProvider> LlmProviders::findByBaseUrl(const QList<LlmProvider> &providers, const QString &baseUrl)
{
    for (const LlmProvider &provider : providers) {
        if (sameBaseUrl(provider.baseUrl, baseUrl)) {
            // A copy, which stays valid after the list is gone.
            return provider;
        }
    }
    return std::nullopt;
}

} // namespace corvida
