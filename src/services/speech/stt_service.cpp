/*
 * Records a student's spoken answer to a temporary WAV clip, sends it to an OpenAI-style
 * transcription endpoint, and can later keep the clip as an MP3 beside the message it became. A
 * turn runs startRecording, then stopAndTranscribe or cancelRecording; stopping drops clips too
 * short or silent to send, tidies older leftovers, and passes the rest through transcribeFile to
 * upload. saveMessageAudio is a separate later step that converts through an FFmpeg binding or a
 * system ffmpeg. The recording flag, path, start time and peak level are shared between these
 * calls and reset on each start, stop and cancel. Log rows take their endpoint and model from
 * m_baseUrl and m_model, so the public steps refresh those before logging. The methods are
 * coroutines, and many hold a QPointer to the service because it may be destroyed while they are
 * suspended.
 */
#include "services/speech/stt_service.h"

#include "common/errors.h"
#include "common/json.h"
#include "llm/base_url.h"
#include "llm/llm_provider.h"
#include "platform/standard_folders.h"
#include "platform/wav_analysis.h"
#include "services/device/secure_storage_service.h"
#include "services/device/settings_repository.h"
#include "services/speech/tts_log_repository.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <atomic>
#include <cmath>

Q_LOGGING_CATEGORY(lcStt, "corvida.stt")

namespace corvida {

namespace {

using std::chrono::milliseconds;

// Fills m_model only until the settings are first read. A blank model in the settings is not
// replaced by it: resolveConfig then gives no configuration, and nothing is uploaded.
const QString kDefaultSttModel = QStringLiteral("gpt-4o-mini-transcribe");
const QString kTooShortOrSilent = QStringLiteral("Recording too short or silent.");
const QString kRequestFailed = QStringLiteral("STT request failed.");
constexpr qsizetype kErrorBodyLimit = 400;
// Shared by both discard checks: 4095 bytes is too small to send, 4096 passes. The recording check
// compares the whole file with it, the WAV check only the audio data.
constexpr qint64 kMinimumClipBytes = 4096;

// An id that is not among the default providers gives an empty string rather than an error.
QString presetBaseUrl(const QString &id)
{
    const auto preset = LlmProviders::findById(LlmProviders::defaultProviders(std::nullopt, std::nullopt), id);
    return preset ? preset->baseUrl : QString();
}

bool isRecordingFileName(const QString &path)
{
    static const QStringList extensions{QStringLiteral(".m4a"), QStringLiteral(".wav"), QStringLiteral(".aac"),
                                        QStringLiteral(".mp4"), QStringLiteral(".opus"), QStringLiteral(".flac"),
                                        QStringLiteral(".pcm"), QStringLiteral(".3gp")};
    const QString lower = path.toLower();
    if (!lower.contains(QStringLiteral("/stt_"))) {
        return false;
    }
    return std::any_of(extensions.begin(), extensions.end(), [&](const QString &ext) { return lower.endsWith(ext); });
}

bool endsWithWav(const QString &path)
{
    return path.endsWith(QStringLiteral(".wav"), Qt::CaseInsensitive);
}

// A file's size; a file that cannot be examined is a failure the caller sees.
qint64 fileSize(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        throw CorvidaError(QStringLiteral("Cannot read the size of %1.").arg(path));
    }
    return info.size();
}

// mkpath also succeeds when the folder already exists, so this can run before each recording and
// each save; only a real failure throws.
void makeFolder(const QString &path)
{
    if (!QDir().mkpath(path)) {
        throw CorvidaError(QStringLiteral("Cannot create the folder %1.").arg(path));
    }
}

// A form-data quoted string: a quote or line break in a file name must not
// end the header, so they are percent-encoded as browsers do.
QByteArray quotedFormValue(const QString &text)
{
    // For example, a file named a"b.wav becomes "a%22b.wav" with the outer quotes included, so
    // callers must not add quotes of their own.
    QByteArray bytes = text.toUtf8();
    bytes.replace("\r", "%0D").replace("\n", "%0A").replace("\"", "%22");
    return '"' + bytes + '"';
}

// Builds the whole request body in memory: the model field, then the file field, then the closing
// boundary with its two extra dashes. Each part needs the blank line after its headers and the
// CRLF after its content, or the server cannot tell where the part starts and ends. The boundary
// must be the same one named in the request's Content-Type header.
QByteArray multipartBody(const QByteArray &boundary, const QString &model, const QString &fileName,
                         const QByteArray &audio)
{
    QByteArray body;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"model\"\r\n\r\n";
    body += model.toUtf8() + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=" + quotedFormValue(fileName) + "\r\n";
    body += "Content-Type: audio/wav\r\n\r\n";
    body += audio + "\r\n";
    body += "--" + boundary + "--\r\n";
    return body;
}

// The first header with a non-blank value wins, so a blank provider-specific id still falls
// through to the general x-request-id. The id goes only into log messages.
std::optional<QString> traceIdOf(const StreamingHttpResponse &response)
{
    for (const QByteArray &name : {QByteArray("x-siliconcloud-trace-id"), QByteArray("x-request-id")}) {
        const auto value = response.rawHeader(name);
        if (value) {
            const QString trimmed = QString::fromUtf8(*value).trimmed();
            if (!trimmed.isEmpty()) {
                return trimmed;
            }
        }
    }
    return std::nullopt;
}

} // namespace

SttService::SttService(std::shared_ptr<SecureStorageService> secureStorage, std::shared_ptr<SettingsRepository> settings,
                       std::shared_ptr<TtsLogRepository> log,
                       QObject *parent)
    : SttService(std::move(secureStorage), std::move(settings), std::move(log), SttServiceOptions{}, parent)
{
}

// Options left empty get the platform recorder, the default HTTP client and the steady clock, so a
// caller can replace just one of them. The endpoint fields start from the OpenAI preset so that a
// log row has values even if the settings cannot be read.
SttService::SttService(std::shared_ptr<SecureStorageService> secureStorage, std::shared_ptr<SettingsRepository> settings,
                       std::shared_ptr<TtsLogRepository> log,
                       SttServiceOptions options, QObject *parent)
    : QObject(parent),
      m_secureStorage(std::move(secureStorage)),
      m_settings(std::move(settings)),
      m_log(std::move(log)),
      m_options(std::move(options)),
      m_baseUrl(presetBaseUrl(QStringLiteral("openai"))),
      m_model(kDefaultSttModel)
{
    if (!m_options.recorder) {
        m_options.recorder = createPlatformAudioRecorder();
    }
    if (!m_options.httpClientFactory) {
        m_options.httpClientFactory = defaultHttpClientFactory();
    }
    if (!m_options.clock) {
        m_options.clock = [] { return std::chrono::steady_clock::now(); };
    }
}

SttService::~SttService()
{
    // The microphone may still be open when the service goes (no page
    // cancelled it): the recorder's end closes the clip, which nobody sends.
    if (m_recording && m_recordingPath) {
        m_options.recorder.reset();
        // The recorder is released first because some platforms refuse to delete a file that is
        // still open. After a stop or a cancel m_recording is false, so a clip already handed on
        // is not touched here.
        QFile::remove(*m_recordingPath);
    }
}

// Message 42 gives stt_audio/stt_message_42.mp3 under the base folder. The name depends on the
// message alone, so saving again for the same message targets the same file.
QString SttService::buildMessageAudioPath(const QString &baseDirectory, qint64 messageId)
{
    return QDir(QDir(baseDirectory).filePath(QStringLiteral("stt_audio")))
        .filePath(QStringLiteral("stt_message_%1.mp3").arg(messageId));
}

QString SttService::recordingDirectory()
{
    return QDir(StandardFolders::temporary()).filePath(QStringLiteral("stt_tmp"));
}

QString SttService::recordingFileName(qint64 sessionId)
{
    // Two presses within one microsecond (or a clock stepping back) must not
    // record over an earlier clip.
    static std::atomic<qint64> last{0};
    const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    qint64 previous = last.load();
    qint64 next = 0;
    do {
        // With the last stamp at 1000 and the clock also at 1000 or behind it, the next stamp is
        // 1001. If another thread stores a stamp first, the exchange fails and reloads previous,
        // and the loop works out a new value from that. Stamp 1001 in session 7 gives
        // stt_1001_s7.wav.
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    return QStringLiteral("stt_%1_s%2.wav").arg(next).arg(sessionId);
}

// The endpoint and model are whatever was remembered last, not read from the settings here, so
// rememberConfiguredEndpoint or resolveConfig has to run before a step writes its rows.
TtsLogRecord SttService::logRecord(QString message, qint64 sessionId, std::optional<int> statusCode) const
{
    TtsLogRecord record;
    record.baseUrl = m_baseUrl;
    record.message = std::move(message);
    record.model = m_model;
    record.sessionId = sessionId;
    if (statusCode) {
        record.statusCode = *statusCode;
    }
    return record;
}

QCoro::Task<void> SttService::logEvent(QString event, QString message, qint64 sessionId,
                                       std::optional<int> statusCode, std::optional<QString> textSnippet,
                                       std::optional<qint64> textLength)
{
    TtsLogRecord record = logRecord(std::move(message), sessionId, statusCode);
    record.textLength = textLength;
    record.textSnippet = std::move(textSnippet);
    co_await m_log->appendEvent(event, record);
}

QCoro::Task<void> SttService::logError(QString message, qint64 sessionId, std::optional<int> statusCode)
{
    co_await m_log->appendError(logRecord(std::move(message), sessionId, statusCode));
}

// Keeps the loudest level of the current recording. Decibel values here rise towards zero, so
// after -50 and then -30 the peak is -30.
void SttService::onLevel(double currentDb, double maximumDb)
{
    // A pair of exact zeros is taken as no reading. Counting it would set the peak to 0 dB, the
    // silence rules could then never match, and m_levelSeen would keep the WAV's own samples from
    // being measured instead.
    if (!m_recording || (currentDb == 0.0 && maximumDb == 0.0)) {
        return;
    }
    m_levelSeen = true;
    const double level = std::max(currentDb, maximumDb);
    if (!m_peakDb || level > *m_peakDb) {
        m_peakDb = level;
    }
}

// Starting while a recording runs reports success and leaves that recording as it is. Otherwise
// permission, encoder support and the recorder's start are checked in that order, and the
// recording state is set only once the recorder has really started.
QCoro::Task<SttStartResult> SttService::startRecording(qint64 sessionId)
{
    QPointer<SttService> self(this);
    if (m_recording) {
        co_return SttStartResult{true, false, std::nullopt};
    }
    rememberConfiguredEndpoint();
    AudioRecorder &recorder = *m_options.recorder;
    bool permitted = false;
    // The error is carried out of the handler in a variable because C++ does not allow co_await
    // inside a catch block, and writing the log row needs one. The later steps use the same
    // pattern.
    std::optional<QString> permissionFailure;
    try {
        permitted = co_await recorder.hasPermission();
    } catch (const std::exception &error) {
        permissionFailure = errorText(error);
    }
    // The service may have been destroyed during the wait. From here on both the recorder
    // reference and the members would dangle, so this check must come before anything else touches
    // them.
    if (!self) {
        co_return SttStartResult{};
    }
    if (permissionFailure) {
        co_await logError(QStringLiteral("Permission check failed: ") + *permissionFailure, sessionId);
        co_return SttStartResult{false, false, QStringLiteral("Microphone permission check failed.")};
    }
    if (!permitted) {
        co_await logError(QStringLiteral("Microphone permission denied."), sessionId);
        co_return SttStartResult{false, true, std::nullopt};
    }
    // Checked before the folder and the file name are made, so an unsupported encoder leaves
    // nothing on disk.
    if (!recorder.isEncoderSupported(AudioEncoder::wav)) {
        co_await logError(QStringLiteral("Encoder %1 not supported.").arg(recorder.encoderName(AudioEncoder::wav)),
                          sessionId);
        co_return SttStartResult{false, false, QStringLiteral("Microphone encoder not supported.")};
    }
    const QString folder = recordingDirectory();
    makeFolder(folder);
    const QString path = QDir(folder).filePath(recordingFileName(sessionId));

    std::optional<QString> startFailure;
    try {
        co_await recorder.start(path);
    } catch (const std::exception &error) {
        startFailure = errorText(error);
    }
    if (!self) {
        co_return SttStartResult{};
    }
    if (startFailure) {
        m_recording = false;
        m_recordingPath.reset();
        m_startedAt.reset();
        m_peakDb.reset();
        m_levelSeen = false;
        co_await logError(QStringLiteral("Recording start failed: ") + *startFailure, sessionId);
        // The platform's own words ("No audio input device.") are what the
        // student can act on.
        co_return SttStartResult{false, false, QStringLiteral("Recording start failed: ") + *startFailure};
    }
    // Levels count only from here, since onLevel ignores them while m_recording is false. The peak
    // and the seen flag are cleared again so that nothing from an earlier clip affects this one's
    // silence check.
    m_recording = true;
    m_recordingPath = path;
    m_startedAt = m_options.clock();
    m_peakDb.reset();
    m_levelSeen = false;
    // The listener stays on the recorder across recordings, so it is added just once; adding it on
    // each start would call onLevel several times per reading.
    if (!m_subscribed) {
        m_subscribed = true;
        // The recorder belongs to this service and goes with it.
        recorder.addLevelListener([this](double current, double maximum) { onLevel(current, maximum); });
    }
    co_await logEvent(QStringLiteral("stt_record_start"), QStringLiteral("Recording started."), sessionId);
    co_return SttStartResult{true, false, std::nullopt};
}

// Ends the recording and takes the clip through its checks in order: it exists, it is not empty,
// it is not short or silent. Only a clip that passes them is uploaded. Each refusal comes back as
// an errorMessage in the result, while a settings or file-size failure can still leave as an
// exception.
QCoro::Task<SttTranscriptionResult> SttService::stopAndTranscribe(qint64 sessionId)
{
    QPointer<SttService> self(this);
    SttTranscriptionResult result;
    if (!m_recording) {
        result.errorMessage = QStringLiteral("Not recording.");
        co_return result;
    }
    rememberConfiguredEndpoint();
    // Cleared before the first wait, so a second stop arriving meanwhile gets "Not recording." and
    // late level readings are ignored. The start time and the peak are copied to locals because
    // the members are reset here, before the checks that need them.
    m_recording = false;
    const auto startedAt = m_startedAt;
    m_startedAt.reset();
    // Without a single usable reading the peak stays empty, which is different from a quiet peak:
    // it turns off the decibel rules and makes the WAV measurement below run instead.
    const std::optional<double> peakDb = m_levelSeen ? m_peakDb : std::nullopt;
    m_peakDb.reset();
    m_levelSeen = false;

    std::optional<QString> stopped;
    std::optional<QString> stopFailure;
    try {
        stopped = co_await m_options.recorder->stop();
    } catch (const std::exception &error) {
        stopFailure = errorText(error);
    }
    if (!self) {
        co_return result;
    }
    if (stopFailure) {
        co_await logError(QStringLiteral("Recording stop failed: ") + *stopFailure, sessionId);
    }
    // The recorder's own path is preferred, with the path given at the start as the fallback. A
    // failed stop is therefore only logged, and whether a usable file is there decides what
    // happens next.
    std::optional<QString> path = stopped && !stopped->isEmpty() ? stopped : m_recordingPath;
    m_recordingPath.reset();
    co_await logEvent(QStringLiteral("stt_record_stop"), QStringLiteral("Recording stopped."), sessionId);

    if (!path) {
        result.errorMessage = QStringLiteral("No recording captured.");
        co_return result;
    }
    result.audioPath = *path;
    if (!QFileInfo::exists(*path)) {
        co_await logError(QStringLiteral("Recording file missing: ") + *path, sessionId);
        result.errorMessage = QStringLiteral("Recording file missing.");
        co_return result;
    }
    if (fileSize(*path) == 0) {
        co_await logError(QStringLiteral("Recording file empty: ") + *path, sessionId);
        result.errorMessage = QStringLiteral("Recording file empty.");
        co_return result;
    }
    std::optional<qint64> durationMs;
    // Clock time since the recorder started, not a length read from the file. It includes the time
    // the stop and its log row took.
    if (startedAt) {
        durationMs = std::chrono::duration_cast<milliseconds>(m_options.clock() - *startedAt).count();
    }
    QCoro::Task<bool> discardingShort = discardIfShortSilentRecording(*path, durationMs, peakDb, sessionId);
    if (co_await std::move(discardingShort)) {
        result.errorMessage = kTooShortOrSilent;
        co_return result;
    }
    // The samples are measured only when the recorder gave no levels; with levels, the decibel
    // rules have already judged the clip.
    if (!peakDb && endsWithWav(*path)) {
        QCoro::Task<bool> discardingSilent = discardIfShortSilentWav(*path, sessionId);
        if (co_await std::move(discardingSilent)) {
            result.errorMessage = kTooShortOrSilent;
            co_return result;
        }
    }
    // Runs only once this clip is accepted, and is told its path so that it is passed over.
    co_await cleanupTempRecordings(*path, sessionId);
    co_await logEvent(QStringLiteral("stt_saved"), QStringLiteral("Saved recording: ") + *path, sessionId);
    co_return co_await transcribeFile(*path, sessionId);
}

// Does nothing when no recording runs. A failing stop is swallowed, because the caller wants the
// clip gone either way.
QCoro::Task<void> SttService::cancelRecording(qint64 sessionId)
{
    QPointer<SttService> self(this);
    if (!m_recording) {
        co_return;
    }
    rememberConfiguredEndpoint();
    m_recording = false;
    // The path is moved into a local before the wait, so the clip can still be deleted below when
    // the service is destroyed during the stop. The deletion uses locals only and therefore comes
    // before the self check.
    const std::optional<QString> recordingPath = std::exchange(m_recordingPath, std::nullopt);
    m_startedAt.reset();
    m_peakDb.reset();
    m_levelSeen = false;
    std::optional<QString> stopped;
    try {
        stopped = co_await m_options.recorder->stop();
    } catch (...) {
        // Nothing more to stop: the clip, as far as it came, goes below.
    }
    // Nobody sends a cancelled recording (a cancel, a page left, a quit):
    // its clip would lie in the temporary folder for good.
    for (const std::optional<QString> &clip : {stopped, recordingPath}) {
        // The two paths are often the same file; removing it a second time simply fails without
        // effect.
        if (clip && !clip->isEmpty()) {
            QFile::remove(*clip);
        }
    }
    if (!self) {
        co_return;
    }
    co_await logEvent(QStringLiteral("stt_record_cancel"), QStringLiteral("Recording cancelled."), sessionId);
}

// Returns true when the clip was dropped, with a log row written before the file is deleted. A
// path that no longer exists makes fileSize throw.
QCoro::Task<bool> SttService::discardIfShortSilentRecording(QString path, std::optional<qint64> durationMs,
                                                            std::optional<double> peakDb, qint64 sessionId)
{
    // An unknown length becomes 0, and each length rule asks for d > 0, so without a length only
    // the size rule can apply.
    const qint64 d = durationMs.value_or(0);
    const qint64 n = fileSize(path);
    // The longer the clip, the quieter it must be to count as silent. At -50 dB a clip of 1000 ms
    // is dropped but one of 2500 ms is kept; at -60 dB the 2500 ms clip goes too. From 3000 ms on,
    // no level drops a clip. Under 400 ms it goes however loud it is.
    const bool discard = (d > 0 && d < 400) || (n > 0 && n < kMinimumClipBytes)
                         || (peakDb && d > 0 && d < 1200 && *peakDb < -45.0)
                         || (peakDb && d > 0 && d < 3000 && *peakDb < -55.0);
    if (!discard) {
        co_return false;
    }
    co_await logEvent(QStringLiteral("stt_discard_short_silent"),
                      QStringLiteral("Discarded short/silent audio: ") + path + QStringLiteral(" (")
                          + QString::number(d) + QStringLiteral("ms, peakDb ")
                          + QString::number(peakDb.value_or(0.0), 'f', 1) + QStringLiteral(", bytes ")
                          + QString::number(n) + QStringLiteral(")"),
                      sessionId);
    QFile::remove(path);
    co_return true;
}

// The same decision made from the file itself: the length comes from the WAV header and the
// loudness from the samples, on a linear scale instead of decibels.
QCoro::Task<bool> SttService::discardIfShortSilentWav(QString path, qint64 sessionId)
{
    const std::optional<WavInfo> info = readWavInfo(path);
    // A file whose header cannot be read, or that holds no audio data, is kept: nothing shows that
    // it is silent.
    if (!info || info->dataSize <= 0) {
        co_return false;
    }
    const qint64 d = info->durationMs();
    const std::optional<AmplitudeStats> stats = measureAmplitudeStats(path, *info);
    bool discard = d < 400 || info->dataSize < kMinimumClipBytes;
    // When the samples could not be measured, length alone decides, with the shorter of the two
    // silence limits: 1000 ms is dropped, 1500 ms is kept.
    if (!discard && !stats) {
        discard = d < 1200;
    } else if (!discard) {
        // Peak and RMS must both be low, so one loud moment in a quiet clip keeps it. With peak
        // 0.03 and RMS 0.009, a clip of 1000 ms is dropped, while one of 2000 ms is kept because
        // its peak is not below 0.02.
        discard = (d < 1200 && stats->peak < 0.05 && stats->rms < 0.02)
                  || (d < 3000 && stats->peak < 0.02 && stats->rms < 0.01);
    }
    if (!discard) {
        co_return false;
    }
    const QString discarded = QStringLiteral("Discarded short/silent WAV: ") + path + QStringLiteral(" (")
                              + QString::number(d) + QStringLiteral("ms, peak ")
                              + QString::number(stats ? stats->peak : -1.0, 'f', 4) + QStringLiteral(", rms ")
                              + QString::number(stats ? stats->rms : -1.0, 'f', 4) + QStringLiteral(")");
    co_await logEvent(QStringLiteral("stt_discard_short_silent"), discarded, sessionId);
    QFile::remove(path);
    co_return true;
}

// Removes leftovers in the recording folder that are too small, or are short or silent WAV files.
// Longer clips with sound stay. A failure on one file ends the whole pass, but never the
// transcription that called it.
QCoro::Task<void> SttService::cleanupTempRecordings(QString keepPath, qint64 sessionId)
{
    QPointer<SttService> self(this);
    try {
        const QDir folder(recordingDirectory());
        if (!folder.exists()) {
            co_return;
        }
        // Made absolute so that it compares equal to the listed paths; otherwise a relative path
        // to the current clip would not be recognised and the clip could be judged again.
        const QString keep = QFileInfo(keepPath).absoluteFilePath();
        const QFileInfoList files = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
        for (const QFileInfo &file : files) {
            const QString path = file.absoluteFilePath();
            if (path == keep || !isRecordingFileName(path)) {
                continue;
            }
            // No length or level is known for an old file, so this call can only drop those of 1
            // to 4095 bytes. A larger WAV is then measured by its samples below. An empty optional
            // from awaitOwned means the service is gone, and the pass stops.
            const std::optional<bool> discarded =
                co_await awaitOwned(self, discardIfShortSilentRecording(path, std::nullopt, std::nullopt, sessionId));
            if (!discarded) {
                co_return;
            }
            if (!*discarded && endsWithWav(path)) {
                QCoro::Task<std::optional<bool>> discarding =
                    awaitOwned(self, discardIfShortSilentWav(path, sessionId));
                if (!co_await std::move(discarding)) {
                    co_return;
                }
            }
        }
    } catch (...) {
        // Tidying up is best effort.
    }
}

// The log folder setting is also the base for saved message audio; when it is missing or blank,
// the documents folder is used.
QString SttService::resolveAudioBaseDirectory()
{
    const QString configured = m_settings->load().logDirectory.value_or(QString()).trimmed();
    return configured.isEmpty() ? StandardFolders::documents() : configured;
}

// The provider id or a part of the base URL is enough to recognise a service, so a custom URL
// containing "openai" counts even under another provider id. OpenAI is tested first and wins if
// both names occur.
SttService::Endpoint SttService::configuredEndpoint(const AppSetting &settings)
{
    const QString base = normalizeBaseUrl(settings.baseUrl);
    const QString provider = settings.providerId.value_or(QString()).trimmed().toLower();
    const QString lowerBase = base.toLower();
    Endpoint endpoint{.baseUrl = base.isEmpty() ? presetBaseUrl(QStringLiteral("openai")) : base,
                      .model = settings.sttModel.value_or(QString()).trimmed(),
                      .served = true};
    if (provider == QStringLiteral("openai") || lowerBase.contains(QStringLiteral("openai"))) {
        return endpoint;
    }
    if (provider == QStringLiteral("siliconflow") || lowerBase.contains(QStringLiteral("siliconflow"))) {
        if (base.isEmpty()) {
            endpoint.baseUrl = presetBaseUrl(QStringLiteral("siliconflow"));
        }
        return endpoint;
    }
    // The URL and model stay filled in although nothing will be sent there, so that the error row
    // can name what was configured. With an empty base URL the row shows the OpenAI preset.
    endpoint.served = false;
    return endpoint;
}

// Used for log rows only, so a settings failure must not stop a recording or a save: it gives a
// warning and the earlier values stay. resolveConfig reads the same settings but lets the failure
// through.
void SttService::rememberConfiguredEndpoint()
{
    std::optional<Endpoint> endpoint;
    try {
        endpoint = configuredEndpoint(m_settings->load());
    } catch (const std::exception &error) {
        // The rows keep what was remembered before; the step itself reports
        // a settings failure where it needs them.
        qCWarning(lcStt) << "Reading the speech-to-text settings for the log failed:" << errorText(error);
        return;
    }
    m_baseUrl = endpoint->baseUrl;
    m_model = endpoint->model;
}

// The fields are set before the test, so the error row of a refused configuration shows that
// configuration. No value means either an unsupported service or a blank model.
std::optional<SttService::Config> SttService::resolveConfig()
{
    const Endpoint endpoint = configuredEndpoint(m_settings->load());
    m_baseUrl = endpoint.baseUrl;
    m_model = endpoint.model;
    if (!endpoint.served || endpoint.model.isEmpty()) {
        return std::nullopt;
    }
    return Config{endpoint.baseUrl, endpoint.model};
}

// Checks the configuration and then the key, so that nothing is sent without both. Each refusal is
// logged and returned with the clip's path still in the result.
QCoro::Task<SttTranscriptionResult> SttService::transcribeFile(QString file, qint64 sessionId)
{
    SttTranscriptionResult result;
    result.audioPath = file;
    const std::optional<Config> config = resolveConfig();
    if (!config) {
        const QString message = QStringLiteral("STT requires OpenAI or SiliconFlow.");
        co_await logError(message, sessionId);
        result.errorMessage = message;
        co_return result;
    }
    // The key is looked up by the resolved URL, so settings that leave the URL blank find the key
    // stored for the preset.
    const std::optional<QString> storedKey = m_secureStorage->readApiKeyForBaseUrl(config->baseUrl);
    const QString apiKey = storedKey.value_or(QString()).trimmed();
    if (apiKey.isEmpty()) {
        const QString message = QStringLiteral("Missing API key.");
        co_await logError(message, sessionId);
        result.errorMessage = message;
        co_return result;
    }
    m_baseUrl = config->baseUrl;
    m_model = config->model;
    co_await logEvent(QStringLiteral("stt_request"), QStringLiteral("Uploading audio for transcription."), sessionId);
    QCoro::Task<SttTranscriptionResult> uploading = upload(file, sessionId, *config, apiKey);
    co_return co_await std::move(uploading);
}

// Sends the clip and reads the answer. An exception from the file, the network or the JSON becomes
// one general message for the student, with its details only in the log; an HTTP error status gets
// a message with its number.
QCoro::Task<SttTranscriptionResult> SttService::upload(QString file, qint64 sessionId, Config config, QString apiKey)
{
    QPointer<SttService> self(this);
    SttTranscriptionResult result;
    result.audioPath = file;
    std::optional<QString> failure;
    std::optional<int> status;
    QByteArray body;
    std::optional<QString> traceId;
    try {
        QFile audio(file);
        if (!audio.open(QIODevice::ReadOnly)) {
            throw CorvidaError(QStringLiteral("Cannot read %1: %2").arg(file, audio.errorString()));
        }
        // A random 64-bit value makes it practically impossible for the boundary to occur inside
        // the audio bytes, where it would end the file part early.
        const QByteArray boundary = "CorvidaFormBoundary" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        HttpRequestSpec request;
        request.url = QUrl(config.baseUrl + QStringLiteral("/audio/transcriptions"));
        request.headers = {{"Authorization", "Bearer " + apiKey.toUtf8()},
                           {"Content-Type", "multipart/form-data; boundary=" + boundary}};
        request.body = multipartBody(boundary, config.model, QFileInfo(file).fileName(), audio.readAll());
        audio.close();

        auto control = std::make_shared<LlmCallControl>(m_options.httpClientFactory());
        m_requests.add(control);
        QCoro::Task<std::unique_ptr<StreamingHttpResponse>> sending =
            sendStreamingRequest(control, std::move(request), m_options.responseTimeout);
        std::unique_ptr<StreamingHttpResponse> response = co_await std::move(sending);
        status = response->status();
        traceId = traceIdOf(*response);
        // The body is read whatever the status is, because for an error status it holds the text
        // that goes into the log row.
        QCoro::Task<QByteArray> reading = response->readRest();
        body = co_await std::move(reading);
        response.reset();
        control->close();
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    // With the service gone there is nothing left to log with, so the result carries only the
    // path, with neither text nor an error message.
    if (!self) {
        co_return result;
    }
    // The status can be read here because without a failure the request got as far as setting it.
    // A 401 is logged with its trace id and up to 400 characters of the body, while the student
    // sees "Transcription failed (401)."
    if (!failure && (*status < 200 || *status > 299)) {
        const QString text = QString::fromUtf8(body).left(kErrorBodyLimit);
        const QString message = QStringLiteral("STT error ") + QString::number(*status)
                                + (traceId ? QStringLiteral(" (trace ") + *traceId + QStringLiteral(")") : QString())
                                + QStringLiteral(": ") + text;
        co_await logError(message, sessionId, status);
        result.statusCode = status;
        result.errorMessage = QStringLiteral("Transcription failed (%1).").arg(*status);
        co_return result;
    }
    std::optional<QString> text;
    if (!failure) {
        try {
            const Json decoded = parseJson(body);
            // A missing or null "text" is not an error at this point; it leaves text empty and is
            // reported below as missing text. A "text" of another type counts as a failed request.
            if (decoded.is_object() && decoded.contains("text") && !decoded["text"].is_null()) {
                if (!decoded["text"].is_string()) {
                    throw JsonReadError(QStringLiteral("The answer's \"text\" is not a string."));
                }
                text = json::toQString(decoded["text"]);
            }
        } catch (const std::exception &error) {
            failure = errorText(error);
        }
    }
    if (failure) {
        co_await logError(QStringLiteral("STT request failed: ") + *failure, sessionId);
        result.errorMessage = kRequestFailed;
        co_return result;
    }
    // Set only after the answer was parsed, so a request or parsing failure returns without a
    // status code.
    result.statusCode = status;
    const QString trimmed = text.value_or(QString()).trimmed();
    if (trimmed.isEmpty()) {
        const QString message = QStringLiteral("Transcription missing text.");
        co_await logError(message, sessionId, status);
        result.errorMessage = message;
        co_return result;
    }
    const QString message = QStringLiteral("STT response received (") + QString::number(body.size())
                            + QStringLiteral(" bytes")
                            + (traceId ? QStringLiteral(", trace ") + *traceId : QString()) + QStringLiteral(").");
    co_await logEvent(QStringLiteral("stt_response"), message, sessionId, status, trimmed, trimmed.size());
    result.text = trimmed;
    co_return result;
}

// Converts the temporary clip to the message's MP3. ok and savedPath are set only after a
// successful conversion; conversionFailed separates a failed encoder from a missing source or a
// folder that could not be made.
QCoro::Task<SttSaveResult> SttService::saveMessageAudio(SaveRequest request)
{
    QPointer<SttService> self(this);
    SttSaveResult result;
    const QString source = request.sourcePath.trimmed();
    if (source.isEmpty()) {
        result.errorMessage = QStringLiteral("Empty source path.");
        co_return result;
    }
    rememberConfiguredEndpoint();
    std::optional<QString> failure;
    try {
        if (!QFileInfo::exists(source)) {
            co_await logError(QStringLiteral("STT audio file missing: ") + source, request.sessionId);
            result.errorMessage = QStringLiteral("Source audio missing.");
            co_return result;
        }
        const QString target = buildMessageAudioPath(resolveAudioBaseDirectory(), request.messageId);
        makeFolder(QFileInfo(target).absolutePath());
        const std::optional<bool> converted =
            co_await awaitOwned(self, convertToMp3(source, target, request.sessionId));
        // No value means that the service was destroyed during the conversion. The source is then
        // left in place and the result has neither ok nor an error message.
        if (!converted) {
            co_return result;
        }
        if (!*converted) {
            result.conversionFailed = true;
            result.errorMessage = QStringLiteral("Conversion failed.");
            co_return result;
        }
        // Deleted only once the MP3 exists. After a failed conversion the source remains, so the
        // save can be tried again.
        QFile::remove(source);
        result.ok = true;
        result.savedPath = target;
        co_return result;
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    if (self) {
        co_await logError(QStringLiteral("Failed to save STT audio: ") + *failure, request.sessionId);
    }
    result.errorMessage = QStringLiteral("Save failed.");
    co_return result;
}

// Tries the FFmpeg binding first and a system ffmpeg second. The reason string only tells the
// fallback's log rows why the binding was not enough.
QCoro::Task<bool> SttService::convertToMp3(QString source, QString target, qint64 sessionId)
{
    QPointer<SttService> self(this);
    QString reason;
    QString logged;
    try {
        QCoro::Task<Mp3Encoder::BindingRun> running = m_options.mp3Encoder.runBinding(source, target);
        const Mp3Encoder::BindingRun run = co_await std::move(running);
        if (run.returnCode == 0) {
            co_return true;
        }
        logged = QStringLiteral("FFmpeg conversion failed: ") + run.log;
        reason = QStringLiteral("binding_failed");
    } catch (const Mp3BindingMissingError &error) {
        // This platform never has the binding: not a fault of this clip.
        qCDebug(lcStt).noquote() << "FFmpeg plugin missing:" << error.message();
        reason = QStringLiteral("missing_plugin");
    } catch (const std::exception &error) {
        logged = QStringLiteral("FFmpeg conversion error: ") + errorText(error);
        reason = QStringLiteral("binding_error");
    }
    if (!self) {
        co_return false;
    }
    // An absent binding leaves logged empty, so it writes no error row; a binding that ran and
    // failed, or threw, does.
    if (!logged.isEmpty()) {
        QCoro::Task<void> logging = logError(logged, sessionId);
        co_await std::move(logging);
    }
    QCoro::Task<bool> fallback = convertWithSystemFfmpeg(source, target, reason, sessionId);
    co_return co_await std::move(fallback);
}

// Tries the candidates in their given order and stops at the first that succeeds. A candidate that
// fails does not end the search: its output is removed, its error is logged, and the next one is
// tried.
QCoro::Task<bool> SttService::convertWithSystemFfmpeg(QString source, QString target, QString reason,
                                                      qint64 sessionId)
{
    QPointer<SttService> self(this);
    const QStringList candidates = m_options.mp3Encoder.systemCandidates();
    bool anyFound = false;
    for (const QString &executable : candidates) {
        QCoro::Task<Mp3Encoder::ProcessRun> running = m_options.mp3Encoder.runSystem(executable, source, target);
        const std::optional<Mp3Encoder::ProcessRun> finished = co_await awaitOwned(self, std::move(running));
        if (!finished) {
            co_return false;
        }
        const Mp3Encoder::ProcessRun &run = *finished;
        if (run.missing) {
            // Most places on the list hold no ffmpeg; only one that is there
            // and fails is worth an error row.
            qCDebug(lcStt).noquote() << "No ffmpeg at" << executable << ":" << run.error;
            continue;
        }
        anyFound = true;
        if (run.succeeded) {
            co_await logEvent(QStringLiteral("stt_convert_fallback"),
                              QStringLiteral("Converted via system ffmpeg (") + executable + QStringLiteral(") after ")
                                  + reason + QStringLiteral("."),
                              sessionId);
            co_return true;
        }
        // A half-written MP3 must not be taken for the message's clip.
        QFile::remove(target);
        // A process that ran has an exit code and error output to report; one that could not be
        // started has only the error of the attempt.
        if (run.started) {
            co_await logError(QStringLiteral("System ffmpeg failed (") + executable + QStringLiteral("): ")
                                  + QString::number(run.exitCode) + QLatin1Char(' ') + run.standardError,
                              sessionId);
        } else {
            co_await logError(QStringLiteral("System ffmpeg error (%1): %2").arg(executable, run.error), sessionId);
        }
        if (!self) {
            co_return false;
        }
    }
    // One row covers the whole search when no candidate was there. If at least one was found, its
    // failure has already been logged above.
    if (!anyFound) {
        const QString message = QStringLiteral("No system ffmpeg found after ") + reason + QStringLiteral(" (tried ")
                                + candidates.join(QStringLiteral(", ")) + QStringLiteral(").");
        QCoro::Task<void> logging = logError(message, sessionId);
        co_await std::move(logging);
    }
    co_return false;
}

} // namespace corvida
