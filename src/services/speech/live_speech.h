#pragma once

// What a spoken reply needs of the speech service: live chunks, prefetch,
// and pause/resume/stop of the live player. TtsService serves it in the
// app; tests hand in a scripted one.

#include "services/speech/tts_service.h"

#include <QCoroTask>

#include <memory>
#include <optional>

namespace corvida {

class LiveSpeech {
public:
    virtual ~LiveSpeech() = default;

    virtual void enqueue(TtsService::Chunk chunk) = 0;
    virtual QCoro::Task<std::optional<TtsPrefetchedAudio>> prefetchAudio(QString text, std::optional<QString> audioDir,
                                                                         std::optional<qint64> messageId,
                                                                         qint64 sessionId) = 0;
    // Queued behind whatever runs; the callbacks report as for enqueue().
    virtual void playPrefetched(TtsPrefetchedAudio audio, TtsService::CompletionCallback onComplete,
                                TtsService::StartCallback onPlaybackStart) = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
};

// The speech service as a LiveSpeech (which keeps it alive).
std::shared_ptr<LiveSpeech> liveSpeechOf(std::shared_ptr<TtsService> service);

} // namespace corvida
