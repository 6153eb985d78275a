/*
 * Checks how a provider's model list is fetched, read, sorted into speech-to-text, text-to-speech
 * and chat models, and then offered in an audio model picker. The fetch tests run against a local
 * fake provider that answers from a queue, so answers are queued before the calls that use them.
 * Reading and splitting are checked on their own with literal JSON and hand-built models. The
 * picker test changes one input step by step, so each expectation depends on the assignments above
 * it.
 */
#include "llm/audio_model_selection.h"
#include "llm/model_list_service.h"

#include "support/fake_llm_provider.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;
using test::FakeHttpResponse;

namespace {

// The id has to belong to a default provider, because the lookup result is dereferenced directly.
// Returning by value copies the preset while the temporary list still exists.
LlmProvider builtInPreset(const char *id)
{
    return *LlmProviders::findById(LlmProviders::defaultProviders(std::nullopt, std::nullopt), QString::fromLatin1(id));
}

QStringList ids(const QList<ApiModelInfo> &models)
{
    QStringList list;
    for (const ApiModelInfo &model : models) {
        list << model.id;
    }
    return list;
}

// An omitted type or subType stays nullopt, which does not compare equal to an empty string, so
// expectations can tell an absent field from a blank one.
ApiModelInfo model(const char *id, std::optional<QString> type = {}, std::optional<QString> subType = {})
{
    return ApiModelInfo{QString::fromUtf8(id), std::move(type), std::move(subType)};
}

} // namespace

TEST(ModelListService, FetchesTheListWithTheProvidersHeaders)
{
    test::FakeLlmProvider provider;
    provider.enqueue(FakeHttpResponse::json(200, {{"object", "list"},
                                                  {"data", Json::array({{{"id", "gpt-4.1"}, {"type", "model"}},
                                                                        {{"id", "tts-1"}, {"sub_type", "tts"}}})}}));
    LlmProvider anthropic = builtInPreset("anthropic");
    // The key and the base URL carry stray blanks, and the URL a trailing slash as well. The
    // checks below expect "sk-key" and the path "/v1/models", so both must be tidied before the
    // request is built.
    const ModelListResult result = test::run(
        ModelListService::fetchModels({QStringLiteral("  sk-key "), provider.baseUrl(QStringLiteral("/v1/ ")), anthropic}));

    EXPECT_FALSE(result.error.has_value());
    EXPECT_EQ(result.models, (QList<ApiModelInfo>{model("gpt-4.1", QStringLiteral("model")),
                                                  model("tts-1", std::nullopt, QStringLiteral("tts"))}));
    const auto requests = provider.requests();
    // Asserted rather than expected, since indexing requests[0] below needs an element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/models");
    // The whole vector is compared, so an additional header or a different order fails too.
    EXPECT_EQ(requests[0].headersSetByCaller(),
              (std::vector<test::Header>{{"Content-Type", "application/json"},
                                         {"x-api-key", "sk-key"},
                                         {"anthropic-version", "2023-06-01"}}));
}

TEST(ModelListService, ReadsEveryAnswerShape)
{
    // Strings are trimmed and blank ones dropped. In an object, a null id gives way to the name,
    // but a blank id drops the entry: "skipped" never appears. A numeric id turns into text, 5
    // becoming "5", while bare numbers, nulls and nested arrays are passed over. A "data" that is
    // no array lets "models" be read instead.
    const struct {
        const char *answer;
        QStringList ids;
    } shapes[] = {
        {R"(["a", "  b ", "", "  "])", {"a", "b"}},
        {R"({"data":[{"name":"n1"},{"model":"m1"},{"id":null,"name":"n2"}]})", {"n1", "m1", "n2"}},
        {R"({"data":[{"id":"  ","name":"skipped"},{"id":5},{"id":"x"},7,null,[1]]})", {"5", "x"}},
        {R"({"data":"no list","models":["from models"]})", {"from models"}},
        {R"({"result":["ignored"]})", {}},
        {R"(42)", {}},
    };
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.answer);
        EXPECT_EQ(ids(ModelListService::extractModelList(parseJson(QByteArray(shape.answer)))), shape.ids);
    }
    // A numeric type becomes the text "1". Entry b has both spellings of the subtype, and
    // "sub_type" wins over "subType".
    const auto typed = ModelListService::extractModelList(
        parseJson(QByteArray(R"([{"id":"a","type":1,"subType":"camel"},{"id":"b","sub_type":"snake","subType":"x"}])")));
    EXPECT_EQ(typed, (QList<ApiModelInfo>{model("a", QStringLiteral("1"), QStringLiteral("camel")),
                                          model("b", std::nullopt, QStringLiteral("snake"))}));
}

TEST(ModelListService, FailuresComeBackAsTheResultsError)
{
    test::FakeLlmProvider provider;
    // The three answers are used up in this order by the first three fetches below. An empty error
    // body leaves only the status to report, whereas a filled one is itself the error text.
    provider.enqueue(FakeHttpResponse::text(401, ""));
    provider.enqueue(FakeHttpResponse::json(401, {{"error", "bad key"}}));
    provider.enqueue(FakeHttpResponse::text(200, "not json"));
    const LlmProvider openAi = builtInPreset("openai");
    auto fetch = [&](const QString &baseUrl) {
        return test::run(ModelListService::fetchModels({QStringLiteral("k"), baseUrl, openAi}));
    };
    EXPECT_EQ(fetch(provider.baseUrl()).error, QStringLiteral("HTTP 401"));
    EXPECT_EQ(fetch(provider.baseUrl()).error, QStringLiteral(R"({"error":"bad key"})"));
    const ModelListResult broken = fetch(provider.baseUrl());
    EXPECT_TRUE(broken.models.isEmpty());
    EXPECT_TRUE(broken.error.value_or(QString()).startsWith(QStringLiteral("Invalid JSON")));
    EXPECT_EQ(fetch(test::FakeLlmProvider::closedPortUrl()).error, QStringLiteral("Connection refused"));
}

TEST(ModelListService, SplitsByKindForEachProvider)
{
    // Twelve entries give ten distinct ids: the second "gpt-4.1" and the blank one are dropped.
    // Results are sorted by character code, which puts "Zeta" before "gpt-4.1".
    const QList<ApiModelInfo> models{
        model("whisper-1"), model("gpt-4o-mini-tts"), model("gpt-4.1"), model("gpt-4.1"), model("Zeta"),
        model("my-transcribe-v2"), model("FunAudio-ASR"), model("voice", QStringLiteral("audio"), QStringLiteral("Synthesis")),
        model("CosyVoice2"), model("SenseVoiceSmall"), model("plain", std::nullopt, QStringLiteral("speech-recognition")),
        model("  ")};

    const ApiModelLists openAi = ModelListService::splitModels(models, builtInPreset("openai"));
    EXPECT_EQ(openAi.sttModels, (QStringList{"FunAudio-ASR", "my-transcribe-v2", "whisper-1"}));
    EXPECT_EQ(openAi.ttsModels, (QStringList{"gpt-4o-mini-tts", "voice"}));
    EXPECT_EQ(openAi.chatModels, (QStringList{"CosyVoice2", "SenseVoiceSmall", "Zeta", "gpt-4.1", "plain"}));

    // The same ids move with the provider: "whisper-1" is now a chat model, while
    // "SenseVoiceSmall", "CosyVoice2" and "plain", chat models above, count as speech models.
    const ApiModelLists siliconFlow = ModelListService::splitModels(models, builtInPreset("siliconflow"));
    EXPECT_EQ(siliconFlow.sttModels, (QStringList{"FunAudio-ASR", "SenseVoiceSmall", "my-transcribe-v2", "plain"}));
    EXPECT_EQ(siliconFlow.ttsModels, (QStringList{"CosyVoice2", "gpt-4o-mini-tts", "voice"}));
    EXPECT_EQ(siliconFlow.chatModels, (QStringList{"Zeta", "gpt-4.1", "whisper-1"}));

    // Neither vendor, and no speech endpoints: audio models vanish.
    const ApiModelLists deepSeek = ModelListService::splitModels(models, builtInPreset("deepseek"));
    EXPECT_TRUE(deepSeek.sttModels.isEmpty());
    EXPECT_TRUE(deepSeek.ttsModels.isEmpty());
    // Four ids are gone from all lists: "FunAudio-ASR", "my-transcribe-v2", "gpt-4o-mini-tts" and
    // "voice". Those recognised only under a particular vendor's rules stay as chat models.
    EXPECT_EQ(deepSeek.chatModels, (QStringList{"CosyVoice2", "SenseVoiceSmall", "Zeta", "gpt-4.1", "plain", "whisper-1"}));

    // A custom provider on the vendor's host counts as the vendor.
    LlmProvider custom;
    custom.id = QStringLiteral("custom");
    // The mixed-case host must still match, as the id "custom" says nothing about the vendor.
    custom.baseUrl = QStringLiteral("https://API.OpenAI.com/v1/");
    custom.supportsStt = true;
    EXPECT_EQ(ModelListService::splitModels({model("whisper-1")}, custom).sttModels, QStringList{"whisper-1"});
}

TEST(AudioModelSelection, OptionsAndShownModel)
{
    AudioPickerInput input;
    input.supported = true;
    input.storedModel = QStringLiteral(" stored ");
    input.knownIds = {QStringLiteral("b"), QStringLiteral(" "), QStringLiteral("a"), QStringLiteral("b")};
    input.fetchedIds = {QStringLiteral("tts-2"), QStringLiteral(" tts-1 ")};

    EXPECT_EQ(AudioModelSelection::buildOptions(input), (QStringList{"a", "b", "stored"}));
    EXPECT_EQ(AudioModelSelection::resolveModel(input), QStringLiteral("stored"));
    // Once the choice is explicit, the stored model no longer fills in for an empty current
    // choice.
    input.chosenExplicitly = true;
    EXPECT_EQ(AudioModelSelection::resolveModel(input), QString());
    // "mine" is not among the options a, b and stored, yet it is kept while the fetched list is
    // not in use.
    input.currentChoice = QStringLiteral(" mine ");
    EXPECT_EQ(AudioModelSelection::resolveModel(input), QStringLiteral("mine"));

    // Fetched ids replace the known ones, and the stored model is no longer added.
    input.useFetched = true;
    EXPECT_EQ(AudioModelSelection::buildOptions(input), (QStringList{"tts-1", "tts-2"}));
    EXPECT_EQ(AudioModelSelection::resolveModel(input), QStringLiteral("tts-1")); // not among the options
    input.currentChoice = QStringLiteral("tts-2");
    EXPECT_EQ(AudioModelSelection::resolveModel(input), QStringLiteral("tts-2"));
    input.currentChoice = QString();
    EXPECT_EQ(AudioModelSelection::resolveModel(input), QString()); // an explicit empty choice stays empty
    // Without an explicit choice the stored model would be next, but "stored" was not fetched, so
    // the first option is taken.
    input.chosenExplicitly = false;
    EXPECT_EQ(AudioModelSelection::resolveModel(input), QStringLiteral("tts-1"));

    // Lack of support overrides everything else, although known, fetched and stored models are all
    // still set.
    input.supported = false;
    EXPECT_TRUE(AudioModelSelection::buildOptions(input).isEmpty());
    EXPECT_EQ(AudioModelSelection::resolveModel(input), QString());
}
