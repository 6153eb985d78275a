/*
 * Adapts TtsService to the LiveSpeech interface, mostly by passing calls straight on. Prefetching
 * and prefetched playback are coroutines that hold their own share of the service, so they can
 * finish after the adapter is gone.
 */
#include "services/speech/live_speech.h"

#include "common/async.h"

namespace corvida {

namespace {

class TtsLiveSpeech final : public LiveSpeech {
public:
    explicit TtsLiveSpeech(std::shared_ptr<TtsService> service) : m_service(std::move(service)) {}

    void enqueue(TtsService::Chunk chunk) override { m_service->enqueue(std::move(chunk)); }

    // The text and folder are taken by value because the coroutine's frame must own them while it
    // waits; a reference could outlive the caller's string.
    QCoro::Task<std::optional<TtsPrefetchedAudio>> prefetchAudio(QString text, std::optional<QString> audioDir,
                                                                 std::optional<qint64> messageId,
                                                                 qint64 sessionId) override
    {
        // The service stays alive while its fetch runs.
        const std::shared_ptr<TtsService> service = m_service;
        QCoro::Task<std::optional<TtsPrefetchedAudio>> fetching =
            service->prefetchAudio(std::move(text), std::move(audioDir), messageId, sessionId);
        co_return co_await std::move(fetching);
    }

    void playPrefetched(TtsPrefetchedAudio audio, TtsService::CompletionCallback onComplete,
                        TtsService::StartCallback onPlaybackStart) override
    {
        // Returns without waiting for the clip. The caller learns of start and end through the two
        // callbacks.
        runDetached(play(m_service, std::move(audio), std::move(onComplete), std::move(onPlaybackStart)),
                    QStringLiteral("Playing a prefetched speech chunk"));
    }

    void stop() override { m_service->stop(); }
    void pause() override { m_service->pause(); }
    void resume() override { m_service->resume(); }

private:
    // Static, with the service as a parameter, so the frame depends on no adapter. The awaited
    // bool is dropped, as the callbacks carry the outcome.
    static QCoro::Task<void> play(std::shared_ptr<TtsService> service, TtsPrefetchedAudio audio,
                                  TtsService::CompletionCallback onComplete, TtsService::StartCallback onStart)
    {
        QCoro::Task<bool> playing = service->playPrefetched(std::move(audio), std::move(onComplete), std::move(onStart));
        co_await std::move(playing);
    }

    std::shared_ptr<TtsService> m_service;
};

} // namespace

// The service must not be null: the adapter dereferences it without a check.
std::shared_ptr<LiveSpeech> liveSpeechOf(std::shared_ptr<TtsService> service)
{
    return std::make_shared<TtsLiveSpeech>(std::move(service));
}

} // namespace corvida
