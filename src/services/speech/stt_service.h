#pragma once

#include "llm/llm_http.h"
#include "platform/audio_recorder.h"
#include "platform/mp3_encoder.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvida {

class SecureStorageService;
class SettingsRepository;
struct AppSetting;
class TtsLogRepository;
struct TtsLogRecord;

struct SttStartResult {
    bool ok = false;
    bool permissionDenied = false;
    std::optional<QString> errorMessage;
};

struct SttTranscriptionResult {
    std::optional<QString> text;
    std::optional<QString> errorMessage;
    std::optional<int> statusCode;
    std::optional<QString> audioPath;

    bool isSuccess() const { return text && !text->trimmed().isEmpty(); }
};

struct SttSaveResult {
    bool ok = false;
    std::optional<QString> savedPath;
    bool conversionFailed = false;
    std::optional<QString> errorMessage;
};

// What the service waits on and measures with; tests replace them.
struct SttServiceOptions {
    std::unique_ptr<AudioRecorder> recorder;  // default: the platform's microphone
    Mp3Encoder mp3Encoder;
    HttpClientFactory httpClientFactory;      // default: defaultHttpClientFactory()
    // The longest wait for the transcription's answer to begin.
    std::chrono::milliseconds responseTimeout{60000};
    // Measures how long a recording ran.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// Speech to text: records the microphone while the talk control is held,
// drops clips that are too short or silent, uploads the rest to the
// provider's "/audio/transcriptions" endpoint, and keeps the clip of a sent
// message as an MP3. Every step writes a speech log row and waits for it
// before going on. All calls run on the UI thread; failures named by the
// results are returned, never thrown.
class SttService : public QObject {
public:
    SttService(std::shared_ptr<SecureStorageService> secureStorage, std::shared_ptr<SettingsRepository> settings,
               std::shared_ptr<TtsLogRepository> log,
               QObject *parent = nullptr);
    SttService(std::shared_ptr<SecureStorageService> secureStorage, std::shared_ptr<SettingsRepository> settings,
               std::shared_ptr<TtsLogRepository> log,
               SttServiceOptions options, QObject *parent = nullptr);
    ~SttService() override;

    QCoro::Task<SttStartResult> startRecording(qint64 sessionId);
    QCoro::Task<SttTranscriptionResult> stopAndTranscribe(qint64 sessionId);
    QCoro::Task<void> cancelRecording(qint64 sessionId);
    QCoro::Task<SttTranscriptionResult> transcribeFile(QString file, qint64 sessionId);

    struct SaveRequest {
        qint64 messageId = 0;
        qint64 sessionId = 0;
        QString sourcePath;
    };
    QCoro::Task<SttSaveResult> saveMessageAudio(SaveRequest request);

    // <base>/stt_audio/stt_message_<id>.mp3
    static QString buildMessageAudioPath(const QString &baseDirectory, qint64 messageId);
    // The folder recordings are made in: "stt_tmp" in the temporary folder.
    static QString recordingDirectory();
    // "stt_<µs since the epoch>_s<session>.wav"; never the same twice in one process.
    static QString recordingFileName(qint64 sessionId);

    bool isRecording() const { return m_recording; }

private:
    struct Config {
        QString baseUrl;
        QString model;
    };
    // What the settings name: the base URL (the provider's default when
    // blank), the model (blank when none), and whether the provider is one
    // the service serves.
    struct Endpoint {
        QString baseUrl;
        QString model;
        bool served = false;
    };
    static Endpoint configuredEndpoint(const AppSetting &settings);

    void onLevel(double currentDb, double maximumDb);
    // The configured base URL and model become the ones the next rows
    // carry, so a row names what was configured, not a default nor what an
    // earlier transcription used.
    void rememberConfiguredEndpoint();
    // The configuration a transcription uses (remembered as well); none when
    // no model is set or the provider is not served.
    std::optional<Config> resolveConfig();
    QString resolveAudioBaseDirectory();
    // A row with the remembered base URL and model and an empty voice.
    TtsLogRecord logRecord(QString message, qint64 sessionId, std::optional<int> statusCode) const;
    QCoro::Task<void> logEvent(QString event, QString message, qint64 sessionId,
                               std::optional<int> statusCode = std::nullopt,
                               std::optional<QString> textSnippet = std::nullopt,
                               std::optional<qint64> textLength = std::nullopt);
    QCoro::Task<void> logError(QString message, qint64 sessionId, std::optional<int> statusCode = std::nullopt);
    QCoro::Task<bool> discardIfShortSilentRecording(QString path, std::optional<qint64> durationMs,
                                                    std::optional<double> peakDb, qint64 sessionId);
    QCoro::Task<bool> discardIfShortSilentWav(QString path, qint64 sessionId);
    QCoro::Task<void> cleanupTempRecordings(QString keepPath, qint64 sessionId);
    QCoro::Task<bool> convertToMp3(QString source, QString target, qint64 sessionId);
    QCoro::Task<bool> convertWithSystemFfmpeg(QString source, QString target, QString reason, qint64 sessionId);
    QCoro::Task<SttTranscriptionResult> upload(QString file, qint64 sessionId, Config config, QString apiKey);

    // Held, not borrowed: a call under way holds this service past the
    // window's end or a restart, and still logs and reads settings.
    std::shared_ptr<SecureStorageService> m_secureStorage;
    std::shared_ptr<SettingsRepository> m_settings;
    std::shared_ptr<TtsLogRepository> m_log;
    SttServiceOptions m_options;

    QString m_baseUrl;
    QString m_model;

    bool m_recording = false;
    std::optional<QString> m_recordingPath;
    std::optional<std::chrono::steady_clock::time_point> m_startedAt;
    std::optional<double> m_peakDb;
    bool m_levelSeen = false;
    bool m_subscribed = false;
    LlmCallsInFlight m_requests;
};

} // namespace corvida
