#include "services/speech/tts_service.h"

#include "common/errors.h"
#include "common/json.h"
#include "common/precise_timer.h"
#include "common/time_format.h"
#include "llm/llm_http.h"
#include "platform/standard_folders.h"
#include "services/device/secure_storage_service.h"
#include "services/device/settings_repository.h"
#include "services/speech/tts_log_repository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>

#include <vector>

namespace corvida {

namespace {

Q_LOGGING_CATEGORY(lcTts, "corvida.tts")

using std::chrono::milliseconds;

const QString kSiliconFlowVoice = QStringLiteral("FunAudioLLM/CosyVoice2-0.5B:alex");
const QString kOpenAiVoice = QStringLiteral("alloy");
constexpr std::chrono::microseconds kStartedPosition{20000};

// The speech configuration of one request.
struct TtsConfig {
    QString baseUrl;
    QString model;
    QString voice;
    std::optional<bool> stream;
};

QString withoutTrailingSlashes(QString url)
{
    url = url.trimmed();
    while (url.endsWith(QLatin1Char('/'))) {
        url.chop(1);
    }
    return url;
}

std::optional<TtsConfig> resolveTtsConfig(const AppSetting &setting)
{
    const QString baseUrl = withoutTrailingSlashes(setting.baseUrl);
    const QString provider = setting.providerId.value_or(QString()).trimmed().toLower();
    const bool siliconFlow = provider == QLatin1String("siliconflow") || baseUrl.contains(QLatin1String("siliconflow"));
    const bool openAi = provider == QLatin1String("openai") || baseUrl.contains(QLatin1String("openai.com"));
    const QString model = setting.ttsModel.value_or(QString()).trimmed();
    if (model.isEmpty() || (!siliconFlow && !openAi)) {
        return std::nullopt;
    }
    if (siliconFlow) {
        return TtsConfig{baseUrl, model, kSiliconFlowVoice, false};
    }
    return TtsConfig{baseUrl, model, kOpenAiVoice, std::nullopt};
}

QString traceSuffix(const std::optional<QByteArray> &traceId)
{
    const QString trimmed = traceId ? QString::fromUtf8(*traceId).trimmed() : QString();
    return trimmed.isEmpty() ? QString() : QStringLiteral(" trace_id=") + trimmed;
}

// Connections that end with the scope that made them.
class ScopedConnections {
public:
    ScopedConnections() = default;
    ScopedConnections(const ScopedConnections &) = delete;
    ScopedConnections &operator=(const ScopedConnections &) = delete;
    ~ScopedConnections() { clear(); }
    void add(QMetaObject::Connection connection) { m_connections.push_back(std::move(connection)); }
    void clear()
    {
        for (const auto &connection : m_connections) {
            QObject::disconnect(connection);
        }
        m_connections.clear();
    }

private:
    std::vector<QMetaObject::Connection> m_connections;
};

enum class WaitOutcome { Done, Failed, TimedOut };

// Waits until `decide` settles on the player's state (true: done, false:
// failed), the player reports an error or goes away, or `timeout` passes.
QCoro::Task<WaitOutcome> waitForPlayer(QPointer<AudioPlayer> player, std::function<std::optional<bool>()> decide,
                                       milliseconds timeout)
{
    if (!player) {
        co_return WaitOutcome::Failed;
    }
    if (const std::optional<bool> decided = decide()) {
        co_return *decided ? WaitOutcome::Done : WaitOutcome::Failed;
    }
    SharedResult<WaitOutcome> result;
    ScopedConnections connections;
    connections.add(QObject::connect(player, &AudioPlayer::playerStateChanged, player, [result, decide]() mutable {
        if (const std::optional<bool> decided = decide(); decided && !result.isFinished()) {
            result.setValue(*decided ? WaitOutcome::Done : WaitOutcome::Failed);
        }
    }));
    connections.add(QObject::connect(player, &AudioPlayer::errorOccurred, player,
                                     [result]() mutable { result.setValue(WaitOutcome::Failed); }));
    connections.add(QObject::connect(player, &QObject::destroyed,
                                     [result]() mutable { result.setValue(WaitOutcome::Failed); }));
    TimerPtr timer = singleShotTimer(timeout, [result]() mutable { result.setValue(WaitOutcome::TimedOut); });
    const WaitOutcome outcome = co_await result;
    co_return outcome;
}

// Loaded: able to play. A player that falls idle after being given a
// source could not open it.
std::function<std::optional<bool>()> loadedCheck(QPointer<AudioPlayer> player)
{
    return [player]() -> std::optional<bool> {
        if (!player) {
            return false;
        }
        switch (player->processingState()) {
        case AudioProcessingState::Ready:
        case AudioProcessingState::Completed:
            return true;
        case AudioProcessingState::Idle:
            return false;
        case AudioProcessingState::Loading:
        case AudioProcessingState::Buffering:
            break;
        }
        return std::nullopt;
    };
}

// One attempt to play a clip to its end on one player.
QCoro::Task<bool> playWithPlayer(QPointer<AudioPlayer> player, QString file, TtsService::StartCallback onStart,
                                 TtsServiceTimings timings)
{
    try {
        if (!player) {
            co_return false;
        }
        player->setVolume(1.0);
        player->setSource(file);
        QCoro::Task<WaitOutcome> loading = waitForPlayer(player, loadedCheck(player), timings.loadTimeout);
        if (co_await std::move(loading) != WaitOutcome::Done || !player) {
            co_return false;
        }
        const std::optional<milliseconds> duration = player->duration();

        struct Attempt {
            SharedResult<bool> result;
            bool started = false;
            QMetaObject::Connection position;
        };
        auto attempt = std::make_shared<Attempt>();
        ScopedConnections connections;
        attempt->position = QObject::connect(
            player, &AudioPlayer::positionChanged, player, [attempt, onStart, duration](std::chrono::microseconds at) {
                if (attempt->started || attempt->result.isFinished() || at <= kStartedPosition) {
                    return;
                }
                attempt->started = true;
                QObject::disconnect(attempt->position);
                if (onStart) {
                    onStart(duration);
                }
            });
        connections.add(attempt->position);
        connections.add(QObject::connect(player, &AudioPlayer::playerStateChanged, player,
                                         [attempt](bool playing, AudioProcessingState state) {
                                             if (attempt->result.isFinished()) {
                                                 return;
                                             }
                                             if (state == AudioProcessingState::Completed) {
                                                 attempt->result.setValue(true);
                                             } else if (state == AudioProcessingState::Idle && !playing) {
                                                 attempt->result.setValue(false);
                                             }
                                         }));
        connections.add(QObject::connect(player, &QObject::destroyed, [attempt] { attempt->result.setValue(false); }));

        player->play();
        TimerPtr watchdog = singleShotTimer(timings.startWatchdog, [attempt, player] {
            if (attempt->result.isFinished() || attempt->started) {
                return;
            }
            attempt->result.setValue(false);
            if (player) {
                player->stop();
            }
        });
        const bool playedToEnd = co_await attempt->result;
        co_return playedToEnd;
    } catch (const std::exception &error) {
        qCDebug(lcTts).noquote() << "Playback attempt failed:" << errorText(error);
        co_return false;
    }
}

QString writeTempAudio(const QByteArray &bytes)
{
    const QDir folder(StandardFolders::temporary());
    qint64 stamp = currentEpochMicros();
    QString path = folder.filePath(QStringLiteral("tts_%1.mp3").arg(stamp));
    // Two chunks fetched within one microsecond must not share a file.
    while (QFileInfo::exists(path)) {
        path = folder.filePath(QStringLiteral("tts_%1.mp3").arg(++stamp));
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
        QFile::remove(path);
        throw StateError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    }
    return path;
}

void removeIfExists(const QString &path)
{
    if (QFileInfo::exists(path)) {
        QFile::remove(path);
    }
}

// Failures leave the clip without this chunk; the chunk is still spoken.
void appendMessageAudio(const std::optional<QString> &audioDir, const std::optional<qint64> &messageId,
                        const QByteArray &bytes)
{
    const QString folder = audioDir.value_or(QString()).trimmed();
    if (folder.isEmpty() || !messageId) {
        return;
    }
    QDir().mkpath(folder);
    QFile file(TtsService::buildMessageAudioPath(folder, *messageId));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(bytes) != bytes.size()) {
        qCDebug(lcTts).noquote() << "Cannot append to" << file.fileName() << file.errorString();
    }
}

void saveLastAudio(const QByteArray &bytes)
{
    QFile file(QDir(StandardFolders::documents()).filePath(QStringLiteral("tts_last.mp3")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        qCDebug(lcTts).noquote() << "Cannot write" << file.fileName() << file.errorString();
    }
}

} // namespace

TtsService::TtsService(std::shared_ptr<SecureStorageService> secureStorage, std::shared_ptr<SettingsRepository> settings,
                       std::shared_ptr<TtsLogRepository> log,
                       QObject *parent)
    : TtsService(std::move(secureStorage), std::move(settings), std::move(log), Options{}, parent)
{
}

TtsService::TtsService(std::shared_ptr<SecureStorageService> secureStorage, std::shared_ptr<SettingsRepository> settings,
                       std::shared_ptr<TtsLogRepository> log,
                       Options options, QObject *parent)
    : QObject(parent)
    , m_secureStorage(std::move(secureStorage))
    , m_settings(std::move(settings))
    , m_log(std::move(log))
    , m_playerFactory(options.playerFactory ? std::move(options.playerFactory) : qtAudioPlayerFactory())
    , m_timings(options.timings)
{
}

TtsService::~TtsService() = default;

void TtsService::ensurePlayers()
{
    if (m_livePlayer) {
        return;
    }
    m_livePlayer = m_playerFactory();
    m_replayPlayer = m_playerFactory();
    attachReplayListeners();
}

AudioPlayer &TtsService::livePlayer()
{
    ensurePlayers();
    return *m_livePlayer;
}

AudioPlayer &TtsService::replayPlayer()
{
    ensurePlayers();
    return *m_replayPlayer;
}

QString TtsService::buildMessageAudioPath(const QString &folder, qint64 messageId)
{
    return QDir(folder).filePath(QStringLiteral("tts_message_%1.mp3").arg(messageId));
}

void TtsService::enqueue(Chunk chunk)
{
    chunk.text = chunk.text.trimmed();
    if (chunk.text.isEmpty()) {
        return;
    }
    // Both the live player and a fallback may start the same chunk; its
    // caller hears of it once.
    if (chunk.onPlaybackStart) {
        chunk.onPlaybackStart = [fired = std::make_shared<bool>(false),
                                 inner = std::move(chunk.onPlaybackStart)](std::optional<milliseconds> duration) {
            if (!std::exchange(*fired, true)) {
                inner(duration);
            }
        };
    }
    runDetached(m_jobChain.run([self = QPointer<TtsService>(this), generation = m_queueGeneration,
                                chunk = std::move(chunk)]() { return runQueuedChunk(self, generation, chunk); }),
                QStringLiteral("Speech chunk"));
}

QCoro::Task<void> TtsService::runQueuedChunk(QPointer<TtsService> self, quint64 queueGeneration, Chunk chunk)
{
    auto complete = [&chunk](bool playedToEnd) {
        if (chunk.onComplete) {
            std::exchange(chunk.onComplete, {})(playedToEnd);
        }
    };
    auto dropped = [&self, queueGeneration] { return !self || self->m_queueGeneration != queueGeneration; };
    QString tempFile;
    bool playedToEnd = false;
    try {
        if (dropped()) {
            co_return;
        }
        QCoro::Task<std::optional<QByteArray>> request = requestAudio(self, chunk.text, chunk.sessionId);
        const std::optional<QByteArray> audio = co_await std::move(request);
        if (!audio) {
            if (self) {
                complete(false);
            }
            co_return;
        }
        appendMessageAudio(chunk.audioDir, chunk.messageId, *audio);
        if (dropped()) {
            co_return;
        }
        tempFile = writeTempAudio(*audio);
        const quint64 playbackGeneration = self->m_playbackGeneration;
        saveLastAudio(*audio);
        QCoro::Task<bool> playing = playFile(self, tempFile, chunk.onPlaybackStart, playbackGeneration);
        playedToEnd = co_await std::move(playing);
    } catch (const std::exception &error) {
        qCDebug(lcTts).noquote() << "Speech chunk failed:" << errorText(error);
        playedToEnd = false;
    }
    if (!tempFile.isEmpty()) {
        removeIfExists(tempFile);
    }
    // A service that is gone calls nobody back: its caller went with it.
    if (self) {
        complete(playedToEnd);
    }
}

QCoro::Task<std::optional<TtsPrefetchedAudio>> TtsService::prefetchAudio(QString text, std::optional<QString> audioDir,
                                                                         std::optional<qint64> messageId,
                                                                         qint64 sessionId)
{
    return fetchAhead(QPointer<TtsService>(this), std::move(text), std::move(audioDir), messageId, sessionId);
}

QCoro::Task<std::optional<TtsPrefetchedAudio>> TtsService::fetchAhead(QPointer<TtsService> self, QString text,
                                                                      std::optional<QString> audioDir,
                                                                      std::optional<qint64> messageId,
                                                                      qint64 sessionId)
{
    text = text.trimmed();
    if (text.isEmpty() || !self) {
        co_return std::nullopt;
    }
    const quint64 queueGeneration = self->m_queueGeneration;
    QCoro::Task<std::optional<QByteArray>> request = requestAudio(self, text, sessionId);
    const std::optional<QByteArray> audio = co_await std::move(request);
    if (!audio || !self || self->m_queueGeneration != queueGeneration) {
        co_return std::nullopt;
    }
    appendMessageAudio(audioDir, messageId, *audio);
    co_return TtsPrefetchedAudio{writeTempAudio(*audio), text, text.size(), sessionId};
}

QCoro::Task<bool> TtsService::playPrefetched(TtsPrefetchedAudio audio, CompletionCallback onComplete,
                                             StartCallback onPlaybackStart)
{
    return m_jobChain.run([self = QPointer<TtsService>(this), generation = m_queueGeneration, audio = std::move(audio),
                           onComplete = std::move(onComplete), onPlaybackStart = std::move(onPlaybackStart)]() {
        return runPrefetchedChunk(self, generation, audio, onComplete, onPlaybackStart);
    });
}

QCoro::Task<bool> TtsService::runPrefetchedChunk(QPointer<TtsService> self, quint64 queueGeneration,
                                                 TtsPrefetchedAudio audio, CompletionCallback onComplete,
                                                 StartCallback onPlaybackStart)
{
    bool playedToEnd = false;
    try {
        if (self && self->m_queueGeneration == queueGeneration && QFileInfo::exists(audio.file)) {
            QCoro::Task<bool> playing = playFile(self, audio.file, onPlaybackStart, self->m_playbackGeneration);
            playedToEnd = co_await std::move(playing);
        }
    } catch (const std::exception &error) {
        qCDebug(lcTts).noquote() << "Prefetched chunk failed:" << errorText(error);
        playedToEnd = false;
    }
    removeIfExists(audio.file);
    if (onComplete && self) {
        onComplete(playedToEnd);
    }
    co_return playedToEnd;
}

QCoro::Task<bool> TtsService::playFile(QPointer<TtsService> self, QString file, StartCallback onStart,
                                       quint64 playbackGeneration)
{
    if (!self) {
        co_return false;
    }
    const TtsServiceTimings timings = self->m_timings;
    QCoro::Task<bool> live = playWithPlayer(&self->livePlayer(), file, onStart, timings);
    if (co_await std::move(live)) {
        co_return true;
    }
    // A stop() since the chunk was queued for playing means the failure was
    // the stop itself: no second attempt.
    if (!self || self->m_playbackGeneration != playbackGeneration) {
        co_return false;
    }
    std::unique_ptr<AudioPlayer, void (*)(AudioPlayer *)> fallback(self->m_playerFactory().release(),
                                                                   [](AudioPlayer *player) { player->deleteLater(); });
    QCoro::Task<bool> retry = playWithPlayer(fallback.get(), file, onStart, timings);
    const bool playedToEnd = co_await std::move(retry);
    co_return playedToEnd;
}

QCoro::Task<std::optional<QByteArray>> TtsService::requestAudio(QPointer<TtsService> self, QString text,
                                                                qint64 sessionId)
{
    if (!self) {
        co_return std::nullopt;
    }
    const std::optional<TtsConfig> config = resolveTtsConfig(self->m_settings->load());
    if (!config) {
        co_return std::nullopt;
    }
    const QString apiKey = self->m_secureStorage->readApiKeyForBaseUrl(config->baseUrl).value_or(QString()).trimmed();
    if (apiKey.isEmpty()) {
        co_return std::nullopt;
    }

    Json body = Json::object();
    body["model"] = toStd(config->model);
    body["input"] = toStd(text);
    body["response_format"] = "mp3";
    if (!config->voice.trimmed().isEmpty()) {
        body["voice"] = toStd(config->voice);
    }
    if (config->stream) {
        body["stream"] = *config->stream;
    }
    HttpRequestSpec request;
    request.url = QUrl(config->baseUrl + QStringLiteral("/audio/speech"));
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey.toUtf8()}};
    request.body = dumpJsonUtf8(body);

    TtsLogRecord record;
    record.baseUrl = config->baseUrl;
    record.model = config->model;
    record.voice = config->voice;
    record.sessionId = sessionId;
    record.textSnippet = text;
    record.textLength = text.size();

    std::optional<BufferedHttpResponse> response;
    QString failure;
    try {
        auto control = std::make_shared<LlmCallControl>(new QNetworkAccessManager());
        self->m_requests.add(control);
        QCoro::Task<BufferedHttpResponse> sending = sendBufferedRequest(control, request, self->m_timings.requestTimeout);
        response = co_await std::move(sending);
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    if (!self) {
        co_return std::nullopt;
    }
    // Held: the service may go while this request's rows are written.
    const std::shared_ptr<TtsLogRepository> log = self->m_log;
    if (!response) {
        record.message = QStringLiteral("TTS request failed: ") + failure;
        co_await log->appendError(record);
        co_return std::nullopt;
    }
    record.statusCode = response->status;
    const QString trace = traceSuffix(response->header("x-siliconcloud-trace-id"));
    if (response->status < 200 || response->status > 299) {
        record.message =
            QStringLiteral("HTTP %1: %2").arg(response->status).arg(QString::fromUtf8(response->body)) + trace;
        co_await log->appendError(record);
        co_return std::nullopt;
    }
    record.message = QStringLiteral("Received TTS audio bytes (%1).").arg(response->body.size()) + trace;
    co_await log->appendEvent(QStringLiteral("response"), record);
    co_return response->body;
}

void TtsService::stop()
{
    ++m_queueGeneration;
    ++m_playbackGeneration;
    m_jobChain.reset();
    if (m_livePlayer) {
        m_livePlayer->stop();
    }
}

void TtsService::pause()
{
    if (m_livePlayer) {
        m_livePlayer->pause();
    }
}

void TtsService::resume()
{
    if (m_livePlayer) {
        m_livePlayer->play();
    }
}

QCoro::Task<void> TtsService::playSavedAudio(qint64 messageId, QString filePath)
{
    return replay(QPointer<TtsService>(this), messageId, std::move(filePath));
}

QCoro::Task<void> TtsService::replay(QPointer<TtsService> self, qint64 messageId, QString filePath)
{
    if (!self) {
        co_return;
    }
    self->stopReplay();
    self->m_replay = TtsPlaybackState{messageId, {}, std::nullopt, false, false};
    self->emitReplayState();
    const quint64 replayGeneration = ++self->m_replayGeneration;
    const TtsServiceTimings timings = self->m_timings;
    QPointer<AudioPlayer> player = &self->replayPlayer();
    player->setVolume(1.0);
    player->setSource(filePath);
    QCoro::Task<WaitOutcome> loading = waitForPlayer(player, loadedCheck(player), timings.loadTimeout);
    bool started = co_await std::move(loading) == WaitOutcome::Done;
    if (started && self && player) {
        // Only the start is bounded: once playing, the replay keeps its
        // state until it completes, is paused or is stopped.
        player->play();
        QCoro::Task<WaitOutcome> starting = waitForPlayer(
            player,
            [player]() -> std::optional<bool> {
                if (!player) {
                    return false;
                }
                if (player->isPlaying() || player->processingState() == AudioProcessingState::Completed) {
                    return true;
                }
                if (player->processingState() == AudioProcessingState::Idle) {
                    return false;
                }
                return std::nullopt;
            },
            timings.replayStartTimeout);
        started = co_await std::move(starting) == WaitOutcome::Done;
    }
    // A later replay owns the state now; this one leaves it alone.
    if (started || !self || self->m_replayGeneration != replayGeneration) {
        co_return;
    }
    self->clearReplayState();
    self->emitReplayState();
}

void TtsService::pauseReplay()
{
    if (m_replayPlayer) {
        m_replayPlayer->pause();
    }
    m_replay.paused = true;
    m_replay.playing = false;
    emitReplayState();
}

void TtsService::resumeReplay()
{
    if (m_replayPlayer) {
        m_replayPlayer->play();
    }
    m_replay.paused = false;
    emitReplayState();
}

void TtsService::stopReplay()
{
    ++m_replayGeneration;
    if (m_replayPlayer) {
        m_replayPlayer->stop();
    }
    clearReplayState();
    emitReplayState();
}

void TtsService::attachReplayListeners()
{
    AudioPlayer *player = m_replayPlayer.get();
    connect(player, &AudioPlayer::positionChanged, this, [this](std::chrono::microseconds position) {
        m_replay.position = position;
        emitReplayState();
    });
    connect(player, &AudioPlayer::durationChanged, this, [this](std::optional<milliseconds> duration) {
        m_replay.duration = duration;
        emitReplayState();
    });
    connect(player, &AudioPlayer::playerStateChanged, this, [this](bool playing, AudioProcessingState state) {
        m_replay.playing = playing;
        if (playing) {
            m_replay.paused = false;
        }
        const bool completed = state == AudioProcessingState::Completed;
        if (completed || state == AudioProcessingState::Idle) {
            m_replay.playing = false;
            m_replay.paused = false;
        }
        emitReplayState();
        if (completed) {
            m_replay.messageId.reset();
            emitReplayState();
        }
    });
}

void TtsService::clearReplayState()
{
    m_replay.messageId.reset();
    m_replay.position = {};
    m_replay.duration.reset();
    m_replay.playing = false;
    m_replay.paused = false;
}

void TtsService::emitReplayState()
{
    emit playbackStateChanged(m_replay);
}

} // namespace corvida
