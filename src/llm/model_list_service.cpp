/*
 * Fetches a provider's list of models over HTTP and works out which of them suit chat, speech
 * synthesis or transcription. fetchModels sends one GET request and gives the body of a 2xx answer
 * to extractModelList, which copes with several JSON layouts. Sorting is a separate step: the
 * fetched models have to be passed to splitModels, which asks inferAudioKind about each one and
 * files its id accordingly.
 */
#include "llm/model_list_service.h"

#include "llm/base_url.h"
#include "llm/llm_service.h"

#include <QNetworkAccessManager>

#include <algorithm>

namespace corvida {

namespace {

// A value as text: strings as they are, anything else as its JSON text.
QString textForm(const Json &value)
{
    // A string takes its own branch because dumping it as JSON would wrap it in quotes; a numeric
    // id such as 7 becomes the text "7".
    if (value.is_string()) {
        return fromStd(value.get_ref<const std::string &>());
    }
    return dumpJson(value);
}

std::optional<QString> optionalText(const Json &object, const char *key)
{
    if (const Json *value = json::member(object, key)) {
        return textForm(*value);
    }
    return std::nullopt;
}

// Plain case-sensitive substring search, so inferAudioKind lower-cases its texts before calling;
// empty text matches none of the words.
bool containsAny(const QString &text, std::initializer_list<const char *> words)
{
    return std::any_of(words.begin(), words.end(), [&](const char *word) { return text.contains(QLatin1String(word)); });
}

QStringList sortedUnique(QStringList list)
{
    // std::unique drops only neighbouring repeats, so the sort has to come first.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

} // namespace

QList<ApiModelInfo> ModelListService::extractModelList(const Json &answer)
{
    const Json *list = nullptr;
    if (answer.is_array()) {
        list = &answer;
    } else if (answer.is_object()) {
        // A "data" member that is not an array does not end the search, but an empty array does.
        for (const char *key : {"data", "models"}) {
            const Json *candidate = json::member(answer, key);
            if (candidate && candidate->is_array()) {
                list = candidate;
                break;
            }
        }
    }
    QList<ApiModelInfo> models;
    if (!list) {
        return models;
    }
    for (const Json &element : *list) {
        ApiModelInfo model;
        if (element.is_string()) {
            model.id = textForm(element).trimmed();
        } else if (element.is_object()) {
            for (const char *key : {"id", "name", "model"}) {
                if (const Json *id = json::member(element, key)) {
                    model.id = textForm(*id).trimmed();
                    break;
                }
            }
            model.type = optionalText(element, "type");
            model.subType = optionalText(element, "sub_type");
            if (!model.subType) {
                model.subType = optionalText(element, "subType");
            }
        }
        // Elements that are neither strings nor objects, and objects without one of the id keys,
        // still have an empty id here and are dropped.
        if (!model.id.isEmpty()) {
            models.append(model);
        }
    }
    return models;
}

// The parameters are taken by value so that the coroutine frame owns them while it is suspended;
// references could dangle by the time it resumes.
QCoro::Task<ModelListResult> ModelListService::fetchModels(ModelListRequest request, HttpClientFactory clientFactory)
{
    auto control = std::make_shared<LlmCallControl>(clientFactory());
    ModelListResult result;
    try {
        LlmProvider provider = request.provider;
        HttpRequestSpec spec;
        spec.method = "GET";
        spec.url = QUrl(normalizeBaseUrl(request.baseUrl) + QStringLiteral("/models"));
        spec.headers = LlmService::buildHeaders(provider, request.apiKey.trimmed());
        QCoro::Task<BufferedHttpResponse> sending = sendBufferedRequest(control, spec, kTimeout);
        const BufferedHttpResponse response = co_await std::move(sending);
        // A 401 with an empty body is reported as "HTTP 401", one with a body by the body's text.
        if (response.status < 200 || response.status > 299) {
            const QString body = QString::fromUtf8(response.body);
            result.error = body.isEmpty() ? QStringLiteral("HTTP %1").arg(response.status) : body;
        } else {
            result.models = extractModelList(parseJson(response.body));
        }
    } catch (const std::exception &error) {
        result.models.clear();
        result.error = errorText(error);
    }
    control->close();
    co_return result;
}

// The first match wins, so the order of the checks is part of the rule: provider-specific signs
// come first, then explicit words in the id, then the type fields.
ModelListService::AudioKind ModelListService::inferAudioKind(const ApiModelInfo &model, bool openAi, bool siliconFlow)
{
    const QString id = model.id.toLower();
    const QString type = model.type.value_or(QString()).toLower();
    const QString subType = model.subType.value_or(QString()).toLower();
    if (siliconFlow) {
        if (containsAny(subType, {"speech-recognition", "asr", "transcription"})) {
            return AudioKind::Stt;
        }
        if (containsAny(subType, {"speech-synthesis", "tts", "text-to-speech"})) {
            return AudioKind::Tts;
        }
        if (containsAny(id, {"sensevoice", "telespeech"})) {
            return AudioKind::Stt;
        }
        if (containsAny(id, {"cosyvoice", "tts"})) {
            return AudioKind::Tts;
        }
    }
    if (openAi) {
        // "whisper" counts only for this provider; elsewhere an id like "whisper-1" without type
        // fields falls through to None and is listed as a chat model.
        if (containsAny(id, {"transcribe", "whisper"})) {
            return AudioKind::Stt;
        }
        if (containsAny(id, {"tts"})) {
            return AudioKind::Tts;
        }
    }
    if (containsAny(id, {"transcribe", "transcription", "speech-to-text", "speech_to_text"})) {
        return AudioKind::Stt;
    }
    if (containsAny(id, {"tts", "text-to-speech", "text_to_speech"})) {
        return AudioKind::Tts;
    }
    // Words such as "recognition" are too general alone, so they count only once the type mentions
    // speech or audio.
    if (containsAny(type, {"speech", "audio"})) {
        if (containsAny(subType, {"recognition", "asr"})) {
            return AudioKind::Stt;
        }
        if (containsAny(subType, {"synthesis", "tts"})) {
            return AudioKind::Tts;
        }
    }
    // Three letters can easily occur inside another word, so this weak sign is tried last; an id
    // holding both "tts" and "asr", without type fields, is therefore Tts.
    if (containsAny(id, {"asr"})) {
        return AudioKind::Stt;
    }
    return AudioKind::None;
}

ApiModelLists ModelListService::splitModels(const QList<ApiModelInfo> &models, const LlmProvider &provider)
{
    const QString url = normalizeBaseUrl(provider.baseUrl).toLower();
    // The registrable domain of the "openai" preset's API host.
    const bool openAi = provider.id == QLatin1String("openai") || url.contains(QLatin1String("openai.com"));
    const bool siliconFlow = provider.id == QLatin1String("siliconflow") || url.contains(QLatin1String("siliconflow"));
    ApiModelLists lists;
    for (ApiModelInfo model : models) {
        model.id = model.id.trimmed();
        if (model.id.isEmpty()) {
            continue;
        }
        switch (inferAudioKind(model, openAi, siliconFlow)) {
        // An audio model of a kind the provider does not support is left out altogether, not
        // offered for chat.
        case AudioKind::Tts:
            if (provider.supportsTts) {
                lists.ttsModels.append(model.id);
            }
            break;
        case AudioKind::Stt:
            if (provider.supportsStt) {
                lists.sttModels.append(model.id);
            }
            break;
        case AudioKind::None:
            lists.chatModels.append(model.id);
            break;
        }
    }
    lists.chatModels = sortedUnique(lists.chatModels);
    lists.ttsModels = sortedUnique(lists.ttsModels);
    lists.sttModels = sortedUnique(lists.sttModels);
    return lists;
}

} // namespace corvida
