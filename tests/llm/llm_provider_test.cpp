/*
 * Pins the table of provider presets and the small text rules around it: lookup by id or URL, base
 * URL normalisation, the name of the token limit field and the clean-up of effort names. Most
 * tests walk a table of inputs and expected results, with the input in the failure message. The
 * environment's two values are passed to defaultProviders as plain optionals; the fromEnvironment
 * test alone sets the real process variables and takes them away again.
 */
#include "llm/base_url.h"
#include "llm/llm_provider.h"
#include "common/reasoning_effort.h"

#include <QStringList>

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// Keeps the order of the list, so one comparison of the result checks the members, their number
// and their order together.
QStringList idsOf(const QList<LlmProvider> &providers)
{
    QStringList ids;
    for (const LlmProvider &provider : providers) {
        ids.append(provider.id);
    }
    return ids;
}

// Returns a reference into the caller's list, which must therefore outlive it; a temporary list
// would leave it dangling. An unknown id throws, which GoogleTest reports as a failure of the
// running test.
const LlmProvider &presetById(const QList<LlmProvider> &providers, const QString &id)
{
    for (const LlmProvider &provider : providers) {
        if (provider.id == id) {
            return provider;
        }
    }
    throw std::runtime_error("no preset " + id.toStdString());
}

} // namespace

TEST(LlmProviders, PresetsComeInFixedOrderWithTheirWireSettings)
{
    const QList<LlmProvider> providers = LlmProviders::defaultProviders(std::nullopt, std::nullopt);
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(idsOf(providers), (QStringList{"openai", "openrouter", "anthropic", "gemini", "grok", "siliconflow",
                                             "deepseek"}));

    struct Row {
        const char *id;
        const char *label;
        const char *firstModel;
        MaxTokensParam maxTokens;
        bool tts;
        bool stt;
        ReasoningControlStyle style;
        bool structured;
    };
    // Only openai is automatic, which means that its token field depends on the model; the other
    // presets name the field outright. The row order does not matter here, as each preset is
    // fetched by id.
    const Row rows[] = {
        {"openai", "OpenAI", "gpt-5.2-2025-12-11", MaxTokensParam::automatic, true, true,
         ReasoningControlStyle::openAiEffort, true},
        {"openrouter", "OpenRouter", "openai/gpt-5.2", MaxTokensParam::maxTokens, false, false,
         ReasoningControlStyle::openRouterReasoning, true},
        {"anthropic", "Anthropic", "claude-sonnet-4-6", MaxTokensParam::maxTokens, false, false,
         ReasoningControlStyle::anthropicThinking, false},
        {"gemini", "Google Gemini", "gemini-2.5-pro", MaxTokensParam::maxTokens, false, false,
         ReasoningControlStyle::openAiEffort, true},
        {"grok", "Grok", "grok-4", MaxTokensParam::maxTokens, false, false, ReasoningControlStyle::unsupported, true},
        {"siliconflow", "SiliconFlow", "deepseek-ai/DeepSeek-V3.2", MaxTokensParam::maxTokens, true, true,
         ReasoningControlStyle::siliconFlowThinkingBudget, false},
        {"deepseek", "DeepSeek", "deepseek-chat", MaxTokensParam::maxTokens, false, false,
         ReasoningControlStyle::deepSeekThinking, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        const LlmProvider &p = presetById(providers, QString::fromLatin1(row.id));
        EXPECT_EQ(p.label, QString::fromUtf8(row.label));
        // An ASSERT, because first() on an empty list is not allowed and the next line calls it.
        ASSERT_FALSE(p.models.isEmpty());
        EXPECT_EQ(p.models.first(), QString::fromLatin1(row.firstModel));
        EXPECT_EQ(p.maxTokensParam, row.maxTokens);
        EXPECT_EQ(p.supportsTts, row.tts);
        EXPECT_EQ(p.supportsStt, row.stt);
        EXPECT_EQ(p.reasoningControlStyle, row.style);
        EXPECT_EQ(p.supportsStructuredOutputs, row.structured);
        EXPECT_TRUE(p.baseUrl.startsWith(QLatin1String("https://")));
        // A preset URL must already be in normal form: no blanks around it and no trailing slash.
        // Normalising it again then changes nothing.
        EXPECT_EQ(normalizeBaseUrl(p.baseUrl), p.baseUrl);
        // Anthropic is the exception among the presets: the key goes bare into a header of its
        // own, and path and message format differ. The others share the bearer scheme and the chat
        // completions path.
        if (p.id == QLatin1String("anthropic")) {
            EXPECT_EQ(p.authHeader, QStringLiteral("x-api-key"));
            EXPECT_EQ(p.authPrefix, QString());
            EXPECT_EQ(p.chatPath, QStringLiteral("/messages"));
            EXPECT_EQ(p.apiFormat, LlmApiFormat::anthropicMessages);
            EXPECT_EQ(p.extraHeaders, (QMap<QString, QString>{{"anthropic-version", "2023-06-01"}}));
        } else {
            EXPECT_EQ(p.authHeader, QStringLiteral("Authorization"));
            EXPECT_EQ(p.authPrefix, QStringLiteral("Bearer "));
            EXPECT_EQ(p.chatPath, QStringLiteral("/chat/completions"));
            EXPECT_EQ(p.apiFormat, LlmApiFormat::openAiChatCompletions);
        }
    }
    EXPECT_EQ(presetById(providers, "openai").modelPrefixes, QStringList{"gpt-"});
    EXPECT_TRUE(presetById(providers, "gemini").baseUrl.endsWith(QLatin1String("/v1beta/openai")));
    EXPECT_TRUE(presetById(providers, "openrouter").baseUrl.endsWith(QLatin1String("/api/v1")));
    // Refers into the element held by providers, which lives until the end of the test.
    const auto &routerHeaders = presetById(providers, "openrouter").extraHeaders;
    EXPECT_EQ(routerHeaders.value("X-OpenRouter-Title"), QStringLiteral("Corvida"));
    EXPECT_TRUE(routerHeaders.value("HTTP-Referer").startsWith(QLatin1String("https://")));
}

TEST(LlmProviders, EnvironmentProviderIsTrimmedBlankMeansNoneAndComesFirst)
{
    struct Case {
        std::optional<QString> baseUrl;
        std::optional<QString> model;
        QString expectedBaseUrl; // "" when there is no environment provider
        QStringList expectedModels;
    };
    const Case cases[] = {
        {QStringLiteral("  http://127.0.0.1:8080/v1 \t"), QStringLiteral("  local-model "),
         QStringLiteral("http://127.0.0.1:8080/v1"), {"local-model"}},
        {QStringLiteral("http://h/v1/"), std::nullopt, QStringLiteral("http://h/v1/"), {}},
        {QStringLiteral("http://h/v1"), QStringLiteral("   "), QStringLiteral("http://h/v1"), {}},
        {QStringLiteral("   "), QStringLiteral("m"), QString(), {}},
        {QString(), QStringLiteral("m"), QString(), {}},
        {std::nullopt, QStringLiteral("m"), QString(), {}},
    };
    for (const Case &c : cases) {
        // An absent URL has no text to show, so the trace prints a marker that tells it apart from
        // an empty one.
        SCOPED_TRACE(c.baseUrl.value_or(QStringLiteral("<null>")).toStdString());
        const QList<LlmProvider> providers = LlmProviders::defaultProviders(c.baseUrl, c.model);
        // Without an environment provider the list is the 7 presets alone, and the checks further
        // down do not apply.
        if (c.expectedBaseUrl.isEmpty()) {
            EXPECT_EQ(providers.size(), 7);
            EXPECT_EQ(providers.first().id, QStringLiteral("openai"));
            continue;
        }
        // 7 presets and the environment provider in front of them. The ASSERT also protects the
        // access to element 1 at the end of the loop.
        ASSERT_EQ(providers.size(), 8);
        const LlmProvider &env = providers.first();
        EXPECT_EQ(env.id, QStringLiteral("env"));
        EXPECT_EQ(env.label, QStringLiteral("Env (OPENAI_BASE_URL)"));
        EXPECT_EQ(env.baseUrl, c.expectedBaseUrl);
        EXPECT_EQ(env.models, c.expectedModels);
        // An endpoint known by its URL alone gets the plainest settings: max_tokens, no speech, no
        // reasoning control and no structured output.
        EXPECT_EQ(env.maxTokensParam, MaxTokensParam::maxTokens);
        EXPECT_FALSE(env.supportsTts);
        EXPECT_FALSE(env.supportsStt);
        EXPECT_EQ(env.reasoningControlStyle, ReasoningControlStyle::unsupported);
        EXPECT_FALSE(env.supportsStructuredOutputs);
        EXPECT_EQ(env.authHeader, QStringLiteral("Authorization"));
        EXPECT_EQ(env.authPrefix, QStringLiteral("Bearer "));
        EXPECT_EQ(env.chatPath, QStringLiteral("/chat/completions"));
        EXPECT_TRUE(env.extraHeaders.isEmpty());
        EXPECT_EQ(providers.at(1).id, QStringLiteral("openai"));
    }
}

TEST(LlmProviders, FromEnvironmentReadsTheTwoVariables)
{
    // Expects OPENAI_BASE_URL to be unset or blank when the test starts; otherwise "env" would be
    // first in the list.
    EXPECT_EQ(LlmProviders::fromEnvironment().first().id, QStringLiteral("openai"));
    qputenv("OPENAI_BASE_URL", " http://127.0.0.1:9/v1 ");
    qputenv("OPENAI_MODEL", "tiny");
    const QList<LlmProvider> providers = LlmProviders::fromEnvironment();
    // The variables belong to the whole process, so they are removed before the ASSERT, which
    // could end the test early and leave them to later tests.
    qunsetenv("OPENAI_BASE_URL");
    qunsetenv("OPENAI_MODEL");
    ASSERT_EQ(providers.first().id, QStringLiteral("env"));
    EXPECT_EQ(providers.first().baseUrl, QStringLiteral("http://127.0.0.1:9/v1"));
    EXPECT_EQ(providers.first().models, QStringList{"tiny"});
}

TEST(LlmProviders, FindByIdMatchesExactlyAndIgnoresBlankIds)
{
    // A URL is given so that "env" is in the list and can be looked up like a preset.
    const QList<LlmProvider> providers = LlmProviders::defaultProviders(QStringLiteral("http://e"), std::nullopt);
    struct Case {
        std::optional<QString> id;
        QString expected; // "" for no match
    };
    // The id is compared as it stands: a leading blank or another case finds nothing. "custom"
    // finds nothing either, as no entry of the list has that id.
    const Case cases[] = {
        {QStringLiteral("openai"), QStringLiteral("openai")},
        {QStringLiteral("env"), QStringLiteral("env")},
        {QStringLiteral("deepseek"), QStringLiteral("deepseek")},
        {QStringLiteral(" openai"), QString()},
        {QStringLiteral("OpenAI"), QString()},
        {QStringLiteral("custom"), QString()},
        {QStringLiteral("  "), QString()},
        {QString(), QString()},
        {std::nullopt, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id.value_or(QStringLiteral("<null>")).toStdString());
        const auto found = LlmProviders::findById(providers, c.id);
        EXPECT_EQ(found ? found->id : QString(), c.expected);
    }
}

TEST(LlmProviders, FindByBaseUrlComparesNormalisedUrlsCaseSensitively)
{
    const QList<LlmProvider> presets = LlmProviders::defaultProviders(std::nullopt, std::nullopt);
    const QString openAiUrl = presetById(presets, "openai").baseUrl;
    struct Case {
        QString baseUrl;
        QString expected; // "" for no match
    };
    // Both sides are normalised before the comparison. A slash followed by blanks is therefore
    // harmless, while "//" loses one slash, keeps the other and no longer matches. Case is kept,
    // so the upper-case URL is a different one.
    const Case cases[] = {
        {openAiUrl, QStringLiteral("openai")},
        {openAiUrl + QStringLiteral("/  "), QStringLiteral("openai")},
        {QStringLiteral("  ") + openAiUrl, QStringLiteral("openai")},
        {openAiUrl + QStringLiteral("//"), QString()},
        {openAiUrl.toUpper(), QString()},
        {presetById(presets, "siliconflow").baseUrl + QStringLiteral("/"), QStringLiteral("siliconflow")},
        {QStringLiteral("http://127.0.0.1:1234/v1"), QString()},
        {QString(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baseUrl.toStdString());
        const auto found = LlmProviders::findByBaseUrl(presets, c.baseUrl);
        EXPECT_EQ(found ? found->id : QString(), c.expected);
    }

    // The environment provider comes first, so it wins over a preset with the same URL.
    const QList<LlmProvider> withEnv = LlmProviders::defaultProviders(openAiUrl + QStringLiteral("/ "), std::nullopt);
    // The environment URL is stored with its slash, since only blanks are trimmed there; it
    // matches because the lookup drops that slash.
    const auto found = LlmProviders::findByBaseUrl(withEnv, openAiUrl);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, QStringLiteral("env"));
}

TEST(BaseUrl, NormaliserTrimsAndRemovesOneTrailingSlash)
{
    const std::pair<QString, QString> cases[] = {
        {QString(), QString()},
        {QStringLiteral("   "), QString()},
        {QStringLiteral("/"), QString()},
        {QStringLiteral("https://h/v1"), QStringLiteral("https://h/v1")},
        {QStringLiteral(" https://h/v1/ \n"), QStringLiteral("https://h/v1")},
        {QStringLiteral("https://h/v1//"), QStringLiteral("https://h/v1/")},
        {QStringLiteral("https://h/v1/ /"), QStringLiteral("https://h/v1/ ")},
        {QStringLiteral("HTTPS://H/V1/"), QStringLiteral("HTTPS://H/V1")},
    };
    for (const auto &[input, expected] : cases) {
        EXPECT_EQ(normalizeBaseUrl(input), expected) << input.toStdString();
    }
}

TEST(BaseUrl, SameBaseUrlComparesTheNormalisedForms)
{
    struct Case {
        const char *a;
        const char *b;
        bool same;
    };
    // The last row holds because " / " is trimmed to "/" and then loses its slash, which leaves
    // the same empty text as "".
    const Case cases[] = {
        {"https://h/v1/", " https://h/v1 ", true},
        {"https://h/v1", "https://h/v1\t/", false}, // trimmed first: a blank before the slash stays
        {"https://h/v1//", "https://h/v1", false},   // only one slash goes
        {"https://H/v1", "https://h/v1", false},     // case-sensitive
        {"", " / ", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sameBaseUrl(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.same) << c.a << " | " << c.b;
    }
}

TEST(LlmProvider, MaxTokensFieldFollowsTheParamAndModel)
{
    const QList<LlmProvider> presets = LlmProviders::defaultProviders(std::nullopt, std::nullopt);
    const LlmProvider &openAi = presetById(presets, "openai");
    // A provider with nothing set but the parameter, to show that a fixed choice needs neither an
    // id nor a model list.
    LlmProvider fixedCompletion;
    fixedCompletion.maxTokensParam = MaxTokensParam::maxCompletionTokens;
    struct Case {
        // Points into presets or at fixedCompletion, so both are declared before the table and
        // outlive it.
        const LlmProvider *provider;
        const char *model;
        const char *expected;
    };
    // For the automatic choice the start of the model name decides, whatever its case: gpt-5 takes
    // max_completion_tokens, gpt-4.1 does not. The name is not trimmed, so " gpt-5" falls back to
    // max_tokens. openrouter has a fixed choice and ignores the model.
    const Case cases[] = {
        {&openAi, "gpt-5.2-2025-12-11", "max_completion_tokens"},
        {&openAi, "GPT-5.2-2025-12-11", "max_completion_tokens"},
        {&openAi, "gpt-5", "max_completion_tokens"},
        {&openAi, "gpt-4.1", "max_tokens"},
        {&openAi, " gpt-5", "max_tokens"},
        {&openAi, "", "max_tokens"},
        {&presetById(presets, "openrouter"), "gpt-5.2", "max_tokens"},
        {&fixedCompletion, "anything", "max_completion_tokens"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.provider->maxTokensField(QString::fromLatin1(c.model)), QString::fromLatin1(c.expected))
            << c.provider->id.toStdString() << " " << c.model;
    }
}

TEST(ReasoningEffort, NormalizeKeepsTheFourEffortsAndDefaultsToMedium)
{
    // Trimming and lower-casing come first, so " HIGH \t" becomes "high". What is then not one of
    // the four names, including an empty, absent or inwardly broken one such as "hi gh", becomes
    // "medium".
    const std::pair<std::optional<QString>, QString> cases[] = {
        {QStringLiteral("none"), QStringLiteral("none")},
        {QStringLiteral("low"), QStringLiteral("low")},
        {QStringLiteral("medium"), QStringLiteral("medium")},
        {QStringLiteral(" HIGH \t"), QStringLiteral("high")},
        {QStringLiteral("Low"), QStringLiteral("low")},
        {QStringLiteral("minimal"), QStringLiteral("medium")},
        {QStringLiteral("hi gh"), QStringLiteral("medium")},
        {QString(), QStringLiteral("medium")},
        {QStringLiteral("   "), QStringLiteral("medium")},
        {std::nullopt, QStringLiteral("medium")},
    };
    for (const auto &[input, expected] : cases) {
        EXPECT_EQ(ReasoningEffort::normalize(input), expected) << input.value_or(QStringLiteral("<null>")).toStdString();
    }
}
