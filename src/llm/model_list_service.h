#pragma once

#include "common/json.h"
#include "llm/llm_http.h"
#include "llm/llm_provider.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace corvida {

// One model of a provider's list.
struct ApiModelInfo {
    QString id; // trimmed, never empty
    std::optional<QString> type;
    std::optional<QString> subType;

    bool operator==(const ApiModelInfo &) const = default;
};

struct ModelListResult {
    QList<ApiModelInfo> models;  // empty on failure
    std::optional<QString> error; // none on success
};

// A provider's models sorted into what each picker offers; each list sorted
// by UTF-16 code unit, without duplicates.
struct ApiModelLists {
    QStringList chatModels;
    QStringList ttsModels;
    QStringList sttModels;
};

struct ModelListRequest {
    QString apiKey;
    QString baseUrl;
    LlmProvider provider;
};

// Lists a provider's models (GET "<base URL>/models") and sorts them into
// chat, speech synthesis and transcription models. Stateless.
class ModelListService {
public:
    ModelListService() = delete;

    enum class AudioKind { None, Tts, Stt };

    static constexpr std::chrono::seconds kTimeout{20};

    // Never fails: a failure comes back as the result's error text.
    static QCoro::Task<ModelListResult> fetchModels(ModelListRequest request,
                                                    HttpClientFactory clientFactory = defaultHttpClientFactory());

    static ApiModelLists splitModels(const QList<ApiModelInfo> &models, const LlmProvider &provider);

    // The models of a list answer: a JSON array, or an object's "data" or
    // "models" array, of ids or objects with "id", "name" or "model".
    static QList<ApiModelInfo> extractModelList(const Json &answer);

    static AudioKind inferAudioKind(const ApiModelInfo &model, bool openAi, bool siliconFlow);
};

} // namespace corvida
