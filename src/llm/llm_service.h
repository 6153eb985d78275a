#pragma once

#include "common/json.h"
#include "llm/llm_call_types.h"
#include "llm/llm_http.h"
#include "llm/llm_provider.h"
#include "llm/llm_service_ports.h"
#include "llm/request_handle.h"
#include "llm/schema_validator.h"

#include <QLoggingCategory>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Every reply and reasoning text, for diagnosis. Off by default, since the
// texts are a student's conversation; enable with
// QT_LOGGING_RULES="corvida.llm.replies.info=true".
Q_DECLARE_LOGGING_CATEGORY(lcLlmReplies)

namespace corvida {

// The client's sense of time; the default is precise Qt timers. Tests
// replace it so that nothing waits.
struct LlmServiceTimers {
    // Every timer of a call: the connection and whole-answer deadlines and
    // the pause before a second attempt.
    LlmTimerFactory startTimer;

    // Every missing member filled with its real default.
    LlmServiceTimers withDefaults() const;
};

// One prompt to send.
struct LlmCallRequest {
    LlmCallContext context;
    std::optional<QString> modelOverride; // blank or none: the settings model
    QString promptName;
    QString renderedPrompt;
    std::optional<Json> responseSchema; // structured output, checked on arrival
};

// The provider-independent LLM client. Sends one rendered prompt as a single
// user message to the provider chosen in the settings (OpenAI-compatible chat
// completions or the Anthropic messages API), streams or reads the reply,
// checks a structured reply against its schema, records or replays the call
// by its hash and logs every live call. Settings, provider and API key are
// read anew for every call; calls to one provider share an HTTP client (and
// its open connections) per thread for the life of the service and its copies.
class LlmService {
public:
    using ChunkHandler = std::function<void(const QString &piece)>;

    LlmService(std::shared_ptr<LlmSettingsSource> settings, std::shared_ptr<ApiKeySource> apiKeys,
               std::shared_ptr<LlmCallStore> callStore, std::shared_ptr<LlmLogSink> log,
               HttpClientFactory clientFactory = defaultHttpClientFactory(), LlmServiceTimers timers = {});

    // Starts a streamed call and returns at once. onChunk receives each piece
    // of reply text as it arrives (live: the pieces make up the result's
    // text; replay: the whole recorded text once, when not empty).
    RequestHandle<LlmCallResult> startStreamingCall(LlmCallRequest request, ChunkHandler onChunk);
    // The same with the reply read whole.
    RequestHandle<LlmCallResult> startCall(LlmCallRequest request);

    // The provider of a settings row: the preset with its id, else the
    // preset with its base URL, else a plain OpenAI-compatible "custom" one.
    static LlmProvider resolveProvider(const LlmSettings &settings);

    // Exposed for tests of the wire format.
    struct BodyInput {
        const LlmProvider &provider;
        QString baseUrl;
        QString model;
        QString promptName;
        QString renderedPrompt;
        std::optional<Json> responseSchema;
        qint64 maxTokens = 0;
        QString reasoningEffort;
        bool stream = false;
    };
    static Json buildRequestBody(const BodyInput &input);
    static std::vector<std::pair<QByteArray, QByteArray>> buildHeaders(const LlmProvider &provider,
                                                                       const QString &apiKey);
    static QString buildStructuredOutputName(const QString &promptName);
    static Json stripSchemaMeta(const Json &schema);

    // The pause before a second attempt after a 429 or 5xx answer.
    static constexpr std::chrono::milliseconds kRetryPause{1000};

private:
    RequestHandle<LlmCallResult> start(LlmCallRequest request, ChunkHandler onChunk, bool streamed);

    struct Collaborators {
        std::shared_ptr<LlmSettingsSource> settings;
        std::shared_ptr<ApiKeySource> apiKeys;
        std::shared_ptr<LlmCallStore> callStore;
        std::shared_ptr<LlmLogSink> log;
    };
    Collaborators m_collaborators;
    std::shared_ptr<HttpClientPool> m_clients;
    LlmServiceTimers m_timers;
};

} // namespace corvida
