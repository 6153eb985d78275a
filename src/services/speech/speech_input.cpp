/*
 * Adapts SttService to the SpeechInput interface. Each public method passes m_service by value to
 * a static coroutine, which calls the service and awaits its answer.
 */
#include "services/speech/speech_input.h"

namespace corvida {

namespace {

// Each call holds the service in its own frame, so the service outlives the
// call even when the page that made it is gone.
class SttSpeechInput final : public SpeechInput {
public:
    explicit SttSpeechInput(std::shared_ptr<SttService> service) : m_service(std::move(service)) {}

    QCoro::Task<SttStartResult> startRecording(qint64 sessionId) override
    {
        // Not a coroutine itself: the share is copied during this call, so the returned task no
        // longer needs the adapter.
        return start(m_service, sessionId);
    }
    QCoro::Task<SttTranscriptionResult> stopAndTranscribe(qint64 sessionId) override
    {
        return transcribe(m_service, sessionId);
    }
    QCoro::Task<void> cancelRecording(qint64 sessionId) override { return cancel(m_service, sessionId); }
    QCoro::Task<SttSaveResult> saveMessageAudio(SttService::SaveRequest request) override
    {
        // The request is moved on at each step, so its strings end up owned by the coroutine's
        // frame and not by the caller.
        return save(m_service, std::move(request));
    }

private:
    static QCoro::Task<SttStartResult> start(std::shared_ptr<SttService> service, qint64 sessionId)
    {
        QCoro::Task<SttStartResult> task = service->startRecording(sessionId);
        // An exception from the service passes through this await to whoever awaits the outer
        // task; nothing is caught or turned into a result here.
        co_return co_await std::move(task);
    }
    static QCoro::Task<SttTranscriptionResult> transcribe(std::shared_ptr<SttService> service, qint64 sessionId)
    {
        QCoro::Task<SttTranscriptionResult> task = service->stopAndTranscribe(sessionId);
        co_return co_await std::move(task);
    }
    static QCoro::Task<void> cancel(std::shared_ptr<SttService> service, qint64 sessionId)
    {
        QCoro::Task<void> task = service->cancelRecording(sessionId);
        co_await std::move(task);
    }
    static QCoro::Task<SttSaveResult> save(std::shared_ptr<SttService> service, SttService::SaveRequest request)
    {
        QCoro::Task<SttSaveResult> task = service->saveMessageAudio(std::move(request));
        co_return co_await std::move(task);
    }

    std::shared_ptr<SttService> m_service;
};

} // namespace

// The service must not be null, as each call dereferences it unchecked.
std::shared_ptr<SpeechInput> speechInputOf(std::shared_ptr<SttService> service)
{
    return std::make_shared<SttSpeechInput>(std::move(service));
}

} // namespace corvida
