#pragma once

// What hold-to-talk needs of speech to text. SttService serves it in the
// app; tests hand in a scripted one that can hold a call open.

#include "services/speech/stt_service.h"

#include <QCoroTask>

#include <memory>

namespace corvida {

class SpeechInput {
public:
    virtual ~SpeechInput() = default;

    virtual QCoro::Task<SttStartResult> startRecording(qint64 sessionId) = 0;
    virtual QCoro::Task<SttTranscriptionResult> stopAndTranscribe(qint64 sessionId) = 0;
    virtual QCoro::Task<void> cancelRecording(qint64 sessionId) = 0;
    virtual QCoro::Task<SttSaveResult> saveMessageAudio(SttService::SaveRequest request) = 0;
};

// The speech-to-text service as a SpeechInput (which keeps it alive).
std::shared_ptr<SpeechInput> speechInputOf(std::shared_ptr<SttService> service);

} // namespace corvida
