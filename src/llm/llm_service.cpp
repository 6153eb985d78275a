/*
 * Runs each LLM call as a detached coroutine and hands its starter a handle to await or cancel.
 * start() packs shared collaborators, a fresh control and the request into a Call; run() executes
 * it and publishes the value or exception through a SharedResult. execute() loads the settings,
 * hashes the call and either replays a stored reply or sends the request through postStream or
 * postWhole, then validates, records and logs. The static builders turn settings and request into
 * the JSON body and headers. Control must be set up before anything is sent, and cancellation is
 * checked after waits, before their results are used.
 */
#include "llm/llm_service.h"

#include "common/async.h"
#include "llm/base_url.h"
#include "llm/llm_errors.h"
#include "llm/llm_hash.h"
#include "llm/llm_reasoning_support.h"
#include "common/reasoning_effort.h"
#include "llm/reply_extraction.h"
#include "llm/sse_stream_reader.h"

#include <QElapsedTimer>
#include <QRegularExpression>

// The QtWarningMsg threshold keeps the info lines of writeReplyLines silent until a logging rule
// enables them.
Q_LOGGING_CATEGORY(lcLlmReplies, "corvida.llm.replies", QtWarningMsg)
Q_LOGGING_CATEGORY(lcLlm, "corvida.llm")

namespace corvida {

namespace {

// Lets the starter return its handle before any of the call runs.
struct ResumeFromEventLoop {
    // Forces a suspension even when nothing is pending; returning true would run the call inside
    // start(), before its handle exists.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const { detail::resumeLater(handle); }
    void await_resume() const noexcept {}
};

// Everything one call works with; copied into the call's coroutine so that
// the call never reaches back into the service that started it.
struct Call {
    // Shared ownership keeps the collaborators alive while a call runs, even if the service is
    // destroyed first.
    std::shared_ptr<LlmSettingsSource> settingsSource;
    std::shared_ptr<ApiKeySource> apiKeys;
    std::shared_ptr<LlmCallStore> callStore;
    std::shared_ptr<LlmLogSink> log;
    // The same object that the handle's cancel function holds, so a cancel from outside reaches
    // the running exchange.
    std::shared_ptr<LlmCallControl> control;
    std::shared_ptr<HttpClientPool> clients;
    LlmCallRequest request;
    // Empty for startCall, hence the test before the replay branch uses it.
    LlmService::ChunkHandler onChunk;
    bool streamed = false;
};

// What the exchange needs once the call is prepared.
struct Exchange {
    std::shared_ptr<LlmCallControl> control;
    LlmProvider provider;
    LlmSettings settings;
    QString apiKey;
    // Model and effort are the resolved values that went into the call hash; use these, not the
    // raw ones still held in settings.
    QString model;
    QString effort;
    LlmCallRequest request;
    LlmService::ChunkHandler onChunk;
    std::shared_ptr<IdleConnections> idleConnections;
};

// Clamps before multiplying: 60 gives 60000 ms, while -5 gives 0, which stands for no time-out.
std::chrono::milliseconds timeoutOf(const LlmSettings &settings)
{
    return std::chrono::milliseconds(std::max<qint64>(0, settings.timeoutSeconds) * 1000);
}

// Malformed bytes become replacement characters instead of an error, so a garbled error body can
// still be carried in LlmHttpError.
QString lenientUtf8(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

// The URL is formed just as in execute(), which picks the shared client by it; change both
// together.
HttpRequestSpec chatRequest(const Exchange &exchange, const Json &body)
{
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = QUrl(normalizeBaseUrl(exchange.settings.baseUrl) + exchange.provider.chatPath);
    spec.headers = LlmService::buildHeaders(exchange.provider, exchange.apiKey);
    spec.body = dumpJsonUtf8(body);
    return spec;
}

Json bodyFor(const Exchange &exchange, bool stream)
{
    // BodyInput keeps the provider by reference, so it is built and consumed within this one
    // expression while exchange is alive.
    return LlmService::buildRequestBody({.provider = exchange.provider,
                                         .baseUrl = exchange.settings.baseUrl,
                                         .model = exchange.model,
                                         .promptName = exchange.request.promptName,
                                         .renderedPrompt = exchange.request.renderedPrompt,
                                         .responseSchema = exchange.request.responseSchema,
                                         .maxTokens = exchange.settings.maxTokens,
                                         .reasoningEffort = exchange.effort,
                                         .stream = stream});
}

// Takes the exchange by value because the coroutine frame must own it across suspensions; a
// reference could outlive the caller's object. A non-2xx answer throws, whereas an error inside
// the stream comes back in the response's streamError for execute() to handle.
QCoro::Task<LlmPreparedResponse> postStream(Exchange exchange)
{
    using Response = std::unique_ptr<StreamingHttpResponse>;
    // Built once and captured by the attempt, so a second attempt sends exactly the same body and
    // headers.
    const HttpRequestSpec spec = chatRequest(exchange, bodyFor(exchange, true));
    const auto control = exchange.control;
    const auto timeout = timeoutOf(exchange.settings);
    // Named, not temporaries of the co_await expression: g++ 12 mishandles
    // the destruction of non-trivial temporaries there.
    std::function<QCoro::Task<Response>()> attempt = [control, spec, timeout, idle = exchange.idleConnections] {
        // The URL decides the transport; the idle connections are passed on just to the own-socket
        // variant.
        return sendsOverOwnSocket(spec.url) ? sendStreamingRequestOverOwnSocket(control, spec, timeout, idle)
                                            : sendStreamingRequest(control, spec, timeout);
    };
    // Lets the shared retry helper, which also serves postWhole, read the status of this response
    // type.
    std::function<int(const Response &)> statusOf = [](const Response &r) { return r->status(); };
    std::function<QCoro::Task<void>(Response &)> drain = [](Response &r) -> QCoro::Task<void> {
        // Only releasing it; how the first answer's body ends is of no interest.
        try {
            co_await r->readRest();
        } catch (const std::exception &) {
        }
    };
    QCoro::Task<Response> sending = sendWithOneRetry<Response>(control, attempt, statusOf, drain, LlmService::kRetryPause);
    Response response = co_await std::move(sending);
    // Checked before the status, so a cancelled call ends as cancelled and not as an HTTP error.
    control->throwIfCancelled();
    // An error status that remains after the retry helper is done ends here: a second 429 becomes
    // an LlmHttpError with the provider's own message text.
    if (response->status() < 200 || response->status() > 299) {
        const QByteArray body = co_await response->readRest();
        throw LlmHttpError(response->status(), lenientUtf8(body));
    }
    const auto format = exchange.provider.apiFormat == LlmApiFormat::anthropicMessages
        ? SseStreamReader::Format::Anthropic
        : SseStreamReader::Format::OpenAiCompatible;
    // The lambda below captures the reader by reference; it lives in this coroutine's frame until
    // the reading has been awaited.
    SseStreamReader reader(format, exchange.onChunk);
    // Each network read's events are parsed and handed on where the read is
    // handled; a piece that ends the stream stops the reading.
    QCoro::Task<void> reading = response->readPieces([&reader](QByteArrayView piece) { return reader.feed(piece); });
    co_await std::move(reading);
    co_return reader.response();
}

QCoro::Task<LlmPreparedResponse> postWhole(Exchange exchange)
{
    const HttpRequestSpec spec = chatRequest(exchange, bodyFor(exchange, false));
    const auto control = exchange.control;
    const auto timeout = timeoutOf(exchange.settings);
    // No own-socket choice and no idle connections here: a reply read whole goes through
    // sendBufferedRequest whatever the URL.
    std::function<QCoro::Task<BufferedHttpResponse>()> attempt = [control, spec, timeout] {
        return sendBufferedRequest(control, spec, timeout);
    };
    std::function<int(const BufferedHttpResponse &)> statusOf = [](const BufferedHttpResponse &r) { return r.status; };
    // The empty drain suits a buffered response, whose body is already in memory and leaves
    // nothing to release.
    QCoro::Task<BufferedHttpResponse> sending =
        sendWithOneRetry<BufferedHttpResponse>(control, attempt, statusOf, {}, LlmService::kRetryPause);
    const BufferedHttpResponse response = co_await std::move(sending);
    control->throwIfCancelled();
    if (response.status < 200 || response.status > 299) {
        throw LlmHttpError(response.status, lenientUtf8(response.body));
    }
    Utf8StreamDecoder decoder;
    const QString text = decoder.decode(response.body);
    const Json answer = parseJson(text);
    // Valid JSON such as an array or a bare string is rejected here, since extractResponse is
    // given an object to look fields up in.
    if (!answer.is_object()) {
        throw StateError(QStringLiteral("LLM response is not a JSON object."));
    }
    LlmPreparedResponse prepared = ReplyExtraction::extractResponse(answer, exchange.provider);
    // Trims just for the test: a reply of blanks and line breaks fails, while " hi" is returned
    // with its leading space.
    if (prepared.text.trimmed().isEmpty()) {
        throw StateError(QStringLiteral("LLM response missing content."));
    }
    co_return prepared;
}

// With mode LIVE, prompt "tutor" and hash "ab12" the first line reads "[LLM][LIVE][tutor][ab12]
// response:", followed by the text. noquote() keeps QDebug from quoting the text and escaping its
// line breaks. Reasoning that is absent or blank writes no second entry.
void writeReplyLines(const QString &modeWord, const QString &promptName, const QString &callHash,
                     const QString &text, const std::optional<QString> &reasoning)
{
    const QString tag = QStringLiteral("[LLM][%1][%2][%3]").arg(modeWord, promptName, callHash);
    qCInfo(lcLlmReplies).noquote() << tag + QStringLiteral(" response:\n") + text;
    if (reasoning && !reasoning->trimmed().isEmpty()) {
        qCInfo(lcLlmReplies).noquote() << tag + QStringLiteral(" reasoning:\n") + reasoning->trimmed();
    }
}

// Fills the members every row must have, plus the student; callers add hash, latency, sizes and
// validation results.
LlmLogRecord logRecord(const LlmCallContext &context, const LlmSettings &settings, const QString &mode,
                       const QString &model, const QString &promptName, const QString &status)
{
    LlmLogRecord entry;
    entry.action = context.action;
    entry.baseUrl = settings.baseUrl;
    entry.courseVersionId = context.courseVersionId;
    // The log row has no "none" for this field, so a missing key becomes an empty string; the call
    // record keeps it optional.
    entry.kpKey = context.kpKey.value_or(QString());
    entry.mode = mode;
    entry.model = model;
    entry.promptName = promptName;
    entry.sessionId = context.sessionId;
    entry.status = status;
    entry.teacherId = context.teacherId;
    entry.studentId = context.studentId;
    return entry;
}

// Used both for a stream the provider broke off and for an exception, so the two kinds of failure
// give rows of the same shape.
LlmLogRecord failureLogRecord(const LlmCallContext &context, const LlmSettings &settings, const QString &mode,
                              const QString &model, const LlmCallRequest &request, const QString &callHash,
                              std::optional<qint64> latencyMs, const QString &failure, const LlmProvider &provider,
                              const QString &effort)
{
    LlmLogRecord entry = logRecord(context, settings, mode, model, request.promptName, QStringLiteral("error"));
    entry.callHash = callHash;
    entry.latencyMs = latencyMs;
    // Carries any failure text, including HTTP and network errors, not just schema errors.
    entry.parseError = failure;
    entry.reasoningText = ReplyExtraction::encodeReasoningLog(model, provider, effort, std::nullopt, std::nullopt);
    // Counts UTF-16 code units, so an emoji outside the basic plane adds 2.
    entry.renderedChars = request.renderedPrompt.size();
    return entry;
}

// A log row that cannot be written costs that row, never the call's own
// outcome: a good reply stays good, a failure keeps its own error.
QCoro::Task<void> appendLogEntry(std::shared_ptr<LlmLogSink> log, LlmLogRecord entry)
{
    try {
        co_await log->appendEntry(std::move(entry));
    } catch (const std::exception &error) {
        qCWarning(lcLlm) << "Cannot write an LLM log row:" << error.what();
    }
}

// Settings are read once and that snapshot serves the hash, the request, the record and the log.
// Failures inside the try block are logged and then rethrown; those before it, such as a replay
// miss or a missing key, go straight to run().
QCoro::Task<LlmCallResult> execute(Call call)
{
    // Refers into the coroutine's own copy of the call, so call.request must not be moved from
    // while this is in use.
    const LlmCallRequest &request = call.request;
    const LlmSettings settings = co_await call.settingsSource->loadLlmSettings();
    // An override of "  " trims to nothing and falls back to the settings model.
    const QString overrideModel = request.modelOverride.value_or(QString()).trimmed();
    const QString model = overrideModel.isEmpty() ? settings.model : overrideModel;
    // Normalized before hashing, so spellings that normalize alike find the same recording.
    const QString effort = ReasoningEffort::normalize(settings.reasoningEffort);
    const LlmMode mode = llmModeFromText(settings.llmMode);
    const LlmProvider provider = LlmService::resolveProvider(settings);
    // Token limit, schema and streaming are not among the inputs: a streamed and a whole call with
    // the same prompt share one hash, and a recording made by either can replay for the other.
    const QString callHash = LlmHash::compute({.baseUrl = settings.baseUrl,
                                               .model = model,
                                               .promptName = request.promptName,
                                               .reasoningEffort = effort,
                                               .renderedPrompt = request.renderedPrompt});

    // Returns before the key lookup and the HTTP client, so replay works without an API key or a
    // network, and it writes no log row.
    if (mode == LlmMode::Replay) {
        const std::optional<RecordedLlmCall> recorded = co_await call.callStore->findByHash(callHash);
        if (!recorded) {
            throw StateError(QStringLiteral("Replay miss for call hash: ") + callHash);
        }
        // The store lookup may have taken time; this keeps a caller that cancelled meanwhile from
        // receiving a chunk.
        call.control->throwIfCancelled();
        const QString text = recorded->responseText.value_or(QString());
        if (call.streamed && !text.isEmpty() && call.onChunk) {
            call.onChunk(text);
        }
        writeReplyLines(QStringLiteral("REPLAY"), request.promptName, callHash, text, std::nullopt);
        co_return LlmCallResult{text, callHash, model, settings.baseUrl};
    }

    const std::optional<QString> apiKey = co_await call.apiKeys->readApiKeyForBaseUrl(settings.baseUrl);
    if (!apiKey || apiKey->isEmpty()) {
        throw StateError(QStringLiteral("Missing API key. Set it in Settings."));
    }

    // Must precede the exchange, which sends through this control.
    call.control->useSharedClient(
        call.clients->clientFor(QUrl(normalizeBaseUrl(settings.baseUrl) + provider.chatPath)));
    const QString modeText = llmModeText(mode);
    const LlmCallContext &context = request.context;
    QElapsedTimer stopwatch;
    // Started after the settings and key are read, so latency covers the exchange alone, retry
    // included: 200 ms to a 429, a 1000 ms pause and 3000 ms for the second answer log about 4200.
    stopwatch.start();
    std::optional<qint64> latencyMs;
    std::exception_ptr failure;
    try {
        // Takes copies of settings, model and request because the log and record code below still
        // needs the originals.
        Exchange exchange{call.control, provider, settings, *apiKey, model, effort, request, call.onChunk,
                          call.clients->idleConnections()};
        QCoro::Task<LlmPreparedResponse> exchanging =
            call.streamed ? postStream(std::move(exchange)) : postWhole(std::move(exchange));
        const LlmPreparedResponse response = co_await std::move(exchanging);
        // Taken before validation and storage. If the insert fails later, the handler keeps this
        // value and doesn't count the storage time.
        latencyMs = stopwatch.elapsed();

        if (response.streamError) {
            // The provider broke the stream off: the attempt failed, and is
            // logged and never recorded as such. What came before still goes
            // to the caller, whose own check may ask again without streaming.
            LlmLogRecord entry = failureLogRecord(context, settings, modeText, model, request, callHash, latencyMs,
                                                  *response.streamError, provider, effort);
            QCoro::Task<void> logging = appendLogEntry(call.log, std::move(entry));
            co_await std::move(logging);
            co_return LlmCallResult{response.text, callHash, model, settings.baseUrl};
        }

        // Three states: none when no schema was asked for, true when the reply fits, false when it
        // doesn't. A misfit doesn't throw; the text is still recorded, logged with status "ok" and
        // returned.
        std::optional<bool> parseValid;
        std::optional<QString> parseError;
        std::optional<QString> responseJson;
        if (request.responseSchema) {
            const ValidationResult validation = SchemaValidator().validateJson(response.text, *request.responseSchema);
            parseValid = validation.isValid;
            parseError = validation.error;
            if (validation.value) {
                responseJson = dumpJson(*validation.value);
            }
        }

        // Replay has already returned, so this separates recording live calls from those that
        // leave no recording.
        if (mode == LlmMode::LiveRecord) {
            LlmCallRecord record;
            record.action = context.action;
            record.baseUrl = settings.baseUrl;
            record.callHash = callHash;
            record.courseVersionId = context.courseVersionId;
            record.kpKey = context.kpKey;
            record.latencyMs = *latencyMs;
            record.mode = QStringLiteral("LIVE_RECORD");
            record.model = model;
            record.parseError = parseError;
            record.parseValid = parseValid;
            record.promptName = request.promptName;
            record.renderedPrompt = request.renderedPrompt;
            record.responseJson = responseJson;
            record.responseText = response.text;
            record.sessionId = context.sessionId;
            record.studentId = context.studentId;
            record.teacherId = context.teacherId;
            // Awaited inside the try, so a failed insert fails the whole call even though the
            // reply arrived, unlike a failed log row. The "ok" row comes afterwards and thus never
            // stands for a call whose recording failed.
            co_await call.callStore->insert(std::move(record));
        }

        LlmLogRecord entry = logRecord(context, settings, modeText, model, request.promptName, QStringLiteral("ok"));
        entry.callHash = callHash;
        entry.latencyMs = latencyMs;
        entry.parseValid = parseValid;
        entry.parseError = parseError;
        entry.reasoningText = ReplyExtraction::encodeReasoningLog(model, provider, effort, response.reasoningText,
                                                                  response.reasoningTokens);
        entry.renderedChars = request.renderedPrompt.size();
        entry.responseChars = response.text.size();
        QCoro::Task<void> logging = appendLogEntry(call.log, std::move(entry));
        co_await std::move(logging);

        writeReplyLines(QStringLiteral("LIVE"), request.promptName, callHash, response.text, response.reasoningText);
        co_return LlmCallResult{response.text, callHash, model, settings.baseUrl};
    } catch (const std::exception &) {
        // C++ forbids co_await inside a handler, so the exception is kept here and the log row is
        // written after the block.
        failure = std::current_exception();
        if (!latencyMs) {
            latencyMs = stopwatch.elapsed();
        }
    }

    // Reached only through the handler, as every normal path in the try block returns.
    LlmLogRecord entry = failureLogRecord(context, settings, modeText, model, request, callHash, latencyMs,
                                          errorText(failure), provider, effort);
    QCoro::Task<void> logging = appendLogEntry(call.log, std::move(entry));
    co_await std::move(logging);
    // Rethrows the original object, so the caller can still tell an LlmHttpError from a
    // StateError.
    std::rethrow_exception(failure);
}

// Nobody awaits this task, so every outcome, including exceptions not derived from std::exception,
// must end up in result; otherwise the handle would wait forever.
QCoro::Task<void> run(Call call, SharedResult<LlmCallResult> result)
{
    ResumeFromEventLoop later;
    co_await later;
    // Copied out first because the next step moves call away, and both outcomes still need the
    // control.
    const auto control = call.control;
    try {
        LlmCallResult value = co_await execute(std::move(call));
        // Closed before the result is published, so code woken by the result finds the call
        // already finished.
        control->close();
        result.setValue(std::move(value));
    } catch (...) {
        control->close();
        result.setException(std::current_exception());
    }
}

} // namespace

LlmService::LlmService(std::shared_ptr<LlmSettingsSource> settings, std::shared_ptr<ApiKeySource> apiKeys,
                       std::shared_ptr<LlmCallStore> callStore, std::shared_ptr<LlmLogSink> log,
                       HttpClientFactory clientFactory, LlmServiceTimers timers)
    : m_collaborators{std::move(settings), std::move(apiKeys), std::move(callStore), std::move(log)},
      m_clients(std::make_shared<HttpClientPool>(std::move(clientFactory))), m_timers(timers.withDefaults())
{
}

LlmServiceTimers LlmServiceTimers::withDefaults() const
{
    // Works on a copy and fills only an empty member, so a timer supplied by a test is kept.
    LlmServiceTimers timers = *this;
    if (!timers.startTimer) {
        timers.startTimer = preciseLlmTimers();
    }
    return timers;
}

RequestHandle<LlmCallResult> LlmService::startStreamingCall(LlmCallRequest request, ChunkHandler onChunk)
{
    return start(std::move(request), std::move(onChunk), true);
}

RequestHandle<LlmCallResult> LlmService::startCall(LlmCallRequest request)
{
    return start(std::move(request), {}, false);
}

RequestHandle<LlmCallResult> LlmService::start(LlmCallRequest request, ChunkHandler onChunk, bool streamed)
{
    // One control per call, so cancelling one handle leaves the service's other calls running.
    auto control = std::make_shared<LlmCallControl>(m_timers.startTimer);
    SharedResult<LlmCallResult> result;
    Call call{m_collaborators.settings, m_collaborators.apiKeys, m_collaborators.callStore, m_collaborators.log,
              control, m_clients, std::move(request), std::move(onChunk), streamed};
    // Not awaited here: the handle's result is the call's outcome.
    (void)run(std::move(call), result);
    // The lambda shares ownership of the control, so it can still be invoked after the call has
    // ended and the coroutine is gone.
    return RequestHandle<LlmCallResult>(result, [control] { control->cancel(); });
}

LlmProvider LlmService::resolveProvider(const LlmSettings &settings)
{
    const QList<LlmProvider> providers = LlmProviders::fromEnvironment();
    if (auto byId = LlmProviders::findById(providers, settings.providerId)) {
        return *byId;
    }
    if (auto byUrl = LlmProviders::findByBaseUrl(providers, settings.baseUrl)) {
        return *byUrl;
    }
    // Members not set here keep LlmProvider's defaults.
    LlmProvider custom;
    custom.id = QStringLiteral("custom");
    custom.label = QStringLiteral("Custom");
    custom.baseUrl = settings.baseUrl;
    custom.maxTokensParam = MaxTokensParam::maxTokens;
    return custom;
}

Json LlmService::buildRequestBody(const BodyInput &input)
{
    Json body = Json::object();
    body["model"] = toStd(input.model);
    // The explicit array keeps a single message a list: [{"role": "user", "content": "..."}].
    body["messages"] = Json::array({{{"role", "user"}, {"content", toStd(input.renderedPrompt)}}});
    if (input.stream) {
        body["stream"] = true;
    }
    // The field's name depends on provider and model, so it is looked up instead of written out.
    body[toStd(input.provider.maxTokensField(input.model))] = input.maxTokens;
    const bool openAiFormat = input.provider.apiFormat == LlmApiFormat::openAiChatCompletions;
    // Asks for token counts, which a stream omits by default; sent to the "openai" preset alone,
    // not to other providers with the same format.
    if (input.stream && openAiFormat && input.provider.id == QLatin1String("openai")) {
        body["stream_options"] = {{"include_usage", true}};
    }
    // If any condition fails the schema is left out of the request, but execute() still checks the
    // reply against it.
    if (input.responseSchema && openAiFormat && input.provider.supportsStructuredOutputs
        && !normalizeBaseUrl(input.baseUrl).isEmpty()) {
        body["response_format"] = {{"type", "json_schema"},
                                   {"json_schema",
                                    {{"name", toStd(buildStructuredOutputName(input.promptName))},
                                     {"strict", true},
                                     {"schema", stripSchemaMeta(*input.responseSchema)}}}};
    }
    // The token limit is passed along because it caps thinking budgets: for Anthropic at high
    // effort, a limit of 8000 gives 4000 instead of 16384, and 1500 gives no thinking field, since
    // 750 is below 1024.
    LlmReasoningSupport::applyRequestFields(body, input.maxTokens, input.provider, input.reasoningEffort);
    return body;
}

std::vector<std::pair<QByteArray, QByteArray>> LlmService::buildHeaders(const LlmProvider &provider,
                                                                        const QString &apiKey)
{
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    headers.emplace_back("Content-Type", "application/json");
    // Prefix and key are joined as they are, so a prefix such as "Bearer " must bring its own
    // space.
    setHeader(headers, provider.authHeader.toUtf8(), (provider.authPrefix + apiKey).toUtf8());
    for (auto it = provider.extraHeaders.cbegin(); it != provider.extraHeaders.cend(); ++it) {
        setHeader(headers, it.key().toUtf8(), it.value().toUtf8());
    }
    return headers;
}

// " Tutor: Step-2 " becomes "tutor: step-2", then "tutor_step_2", and returns
// "tutor_step_2_output". A name with no usable character, such as "***", shrinks to "_" and then
// to nothing, which gives "structured_output".
QString LlmService::buildStructuredOutputName(const QString &promptName)
{
    static const QRegularExpression outside(QStringLiteral("[^a-z0-9_]+"));
    static const QRegularExpression underscores(QStringLiteral("_+"));
    // Lower-cased before the replacement, which would otherwise turn capitals into underscores.
    QString name = promptName.trimmed().toLower();
    name.replace(outside, QStringLiteral("_"));
    // Merges underscores already in the name with inserted ones: "a_-b" is "a__b" here and becomes
    // "a_b". It also leaves at most one at either end, so removing a single character below is
    // enough.
    name.replace(underscores, QStringLiteral("_"));
    if (name.startsWith(QLatin1Char('_'))) {
        name.remove(0, 1);
    }
    if (name.endsWith(QLatin1Char('_'))) {
        name.chop(1);
    }
    return name.isEmpty() ? QStringLiteral("structured_output") : name + QStringLiteral("_output");
}

Json LlmService::stripSchemaMeta(const Json &schema)
{
    Json copy = schema;
    // Erasing by key throws on a JSON value that isn't an object, such as the schema true. Only
    // the top-level "$schema" goes; nested ones stay.
    if (copy.is_object()) {
        copy.erase("$schema");
    }
    return copy;
}

} // namespace corvida
