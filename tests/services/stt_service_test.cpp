/*
 * Drives the speech-to-text service from the press of the talk control to the saved mp3, using a
 * scripted recorder, a local fake provider and a clock that the tests move by hand. A test calls
 * make() to build a service around a new fake recorder, then either holds and releases the control
 * or hands over a ready clip. Outcomes are checked in the returned struct, in the files on disk
 * and in the speech log rows. Settings, log and provider belong to the fixture and outlive a
 * single service, so rows and request counts add up when a test calls make() repeatedly. A derived
 * fixture covers the conversion to mp3, with shell scripts in the place of ffmpeg.
 */
#include "services/speech/stt_service.h"

#include "platform/standard_folders.h"
#include "services/device/secure_storage_service.h"
#include "speech_fixture.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_llm_provider.h"
#include "support/protected_store_doubles.h"
#include "support/wav_files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace corvida::test {

namespace {

using std::chrono::milliseconds;

// One speech log row as read back, in the order written.
struct Row {
    // The field order matters: rows() fills this struct by position, so a new field has to be
    // added there at the same place.
    QString event;
    QString message;
    std::optional<qint64> statusCode;
    std::optional<QString> textSnippet;
    std::optional<qint64> sessionId;
};

// A file that cannot be opened reads as empty, so a missing file and an empty one look the same
// here. Tests that care about the difference ask QFileInfo::exists as well.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// 16-bit mono: a click of `amplitude` every `every` samples, silence between.
QByteArray pcm16Clicks(int ms, double amplitude, int every)
{
    // Starts from silence of the full length and overwrites single samples, so the duration stays
    // exactly `ms`.
    QByteArray samples = pcm16Square(ms, 0.0);
    // Two bytes are one 16-bit sample. At 0.03 with a click every 100 samples the peak is 0.03,
    // while the rms is 0.03 / sqrt(100) = 0.003, which gives a clip whose two measures differ
    // clearly.
    const QByteArray click = pcm16Square(1, amplitude).left(2);
    // The offset counts bytes, hence 2 * every. The bound offset + 1 makes sure that a whole
    // sample is left to replace, so the array never grows.
    for (int offset = 0; offset + 1 < samples.size(); offset += 2 * every) {
        samples.replace(offset, 2, click);
    }
    return samples;
}

// Writes a shell script named ffmpeg into `folder` and returns its path. The body receives the
// encoder's real command line, so a script can write to the output path or exit with an error as
// the test needs.
QString executableStub(const QString &folder, const QByteArray &body)
{
    const QString path = writeTestFile(folder + QStringLiteral("/ffmpeg"), "#!/bin/sh\n" + body);
    // The script is started as a program, so it needs the execute bit. Adding it to the present
    // permissions keeps the file readable for the shell that interprets it.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

// The fixture has the same name as the class under test and hides it inside this namespace, which
// is why the real service is spelled corvida::SttService throughout. No service exists until a
// test calls make().
class SttService : public SpeechFixture {
protected:
    // Leaves a configuration that is served: an accepted provider, a model, and a key stored for
    // that same base URL. The blanks around the reply text and the key are deliberate, since tests
    // expect "hello there" and "Bearer key-1" without them.
    void SetUp() override
    {
        SpeechFixture::SetUp();
        signIn(7, QStringLiteral("student"));
        provider.setDefault(FakeHttpResponse::json(200, Json{{"text", "  hello there  "}}));
        configureStt(provider.baseUrl(QStringLiteral("/v1")), QStringLiteral("openai"), QStringLiteral("whisper-1"));
        storage.service->writeApiKeyForBaseUrl(provider.baseUrl(QStringLiteral("/v1")), QStringLiteral(" key-1 "));
    }

    // Writes straight to the settings row. Calling it after make() changes the configuration under
    // a living service, which is how tests show that the settings are read anew for later
    // requests.
    void configureStt(const QString &baseUrl, const std::optional<QString> &providerId,
                      const std::optional<QString> &sttModel)
    {
        // The row is loaded first for its id, so that the update below touches the row the
        // settings service itself uses.
        const AppSetting row = settings->load();
        db->appSettings().update({.baseUrl = baseUrl, .providerId = providerId, .sttModel = sttModel},
                                 db->appSettings().col.id == row.id);
    }

    // Builds a service with a new fake recorder and replaces the previous one, if there was one.
    // Script the recorder after this call, because anything set on the earlier fake is lost with
    // it.
    corvida::SttService &make(Mp3Encoder::Locations locations = {},
                              milliseconds responseTimeout = milliseconds(10000))
    {
        auto fake = std::make_unique<FakeAudioRecorder>();
        // Ownership moves to the service through the options, so the raw pointer has to be taken
        // before the move. It is valid only as long as that service lives; a test that resets the
        // service must not use it afterwards.
        recorder = fake.get();
        SttServiceOptions options;
        options.recorder = std::move(fake);
        options.mp3Encoder = Mp3Encoder(std::move(locations));
        options.responseTimeout = responseTimeout;
        // Reads the fixture's `now` at the time of the call, so moving `now` between start and
        // stop sets the length of a hold without any waiting.
        options.clock = [this] { return now; };
        service = std::make_unique<corvida::SttService>(storage.service, settings, log, std::move(options));
        return *service;
    }

    // Holds the talk control for `held`, reporting one level when given.
    SttTranscriptionResult holdAndRelease(milliseconds held, std::optional<double> peakDb = std::nullopt)
    {
        EXPECT_TRUE(run(service->startRecording(3)).ok);
        if (peakDb) {
            // The arguments are the current level and the peak. Keeping the current level 6 dB
            // lower lets a mix-up of the two show: at a peak of -44 dB the current level is -50
            // dB, which lies on the other side of the limit tested for a 1,100 ms hold.
            recorder->emitLevel(*peakDb - 6.0, *peakDb);
        }
        // The clock has to move after the start and before the stop, because the difference
        // between the two readings is the held time. The number of bytes recorded plays no part in
        // it.
        now += held;
        return run(service->stopAndTranscribe(3));
    }

    // Reads the whole log afresh on each call and returns copies, so back() is the newest row at
    // that moment. Rows written before an earlier make() in the same test are still included.
    std::vector<Row> rows()
    {
        std::vector<Row> result;
        for (const TtsLogEntry &entry : run(log->loadEntries())) {
            result.push_back({entry.event, entry.message, entry.statusCode, entry.textSnippet, entry.sessionId});
        }
        // The log hands out its newest entry first; reversing gives the order of writing that the
        // expected lists are written in.
        std::reverse(result.begin(), result.end());
        return result;
    }

    // Joins event and message as "event: message", so that one list comparison checks the wording,
    // the order and the number of rows, and an unexpected extra row fails the test.
    QStringList rowMessages()
    {
        QStringList messages;
        for (const Row &row : rows()) {
            messages.append(row.event + QStringLiteral(": ") + row.message);
        }
        return messages;
    }

    // A path in the folder the service records into. A file put there is also within reach of the
    // sweep that follows a recording, so its name and content can matter to a test that records.
    QString clip(const QString &name) const { return QDir(corvida::SttService::recordingDirectory()).filePath(name); }

    OpenedSecureStorage storage = makeOpenedSecureStorage();
    FakeLlmProvider provider;
    // Declared after storage and provider, so it is destroyed before them, and the service is gone
    // before the things it works with.
    std::unique_ptr<corvida::SttService> service;
    // Points into the current service's recorder and owns nothing. It is set by make() and dangles
    // once that service is destroyed.
    FakeAudioRecorder *recorder = nullptr;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

// The cases sit close to both sides of each limit. A 1,100 ms hold is dropped at -46 dB and kept
// at -44 dB; at 2,400 ms the limit lies lower, between -56 and -54 dB; at 3,100 ms even -75 dB is
// kept. The first case is dropped for its 350 ms although it is loud, and the last for its 4,000
// bytes although it is both long and loud.
TEST_F(SttService, ShortOrQuietRecordingsAreDiscardedByDurationLevelAndSize)
{
    // The size is the 44-byte header plus 200 ms at 44,100 samples per second, so 8,820 samples of
    // two bytes, or 17,640 bytes. It is large enough that size does not decide the cases that use
    // it, and its own 200 ms show that the held time counts here, not the length in the file.
    const QByteArray loudWav = wavFile({}, pcm16Square(200, 0.5)); // 17,684 bytes
    const struct {
        int heldMs;
        double peakDb;
        QByteArray bytes;
        bool discarded;
    } cases[] = {
        {350, -3.0, loudWav, true},        {1100, -46.0, loudWav, true}, {1100, -44.0, loudWav, false},
        {2400, -56.0, loudWav, true},      {2400, -54.0, loudWav, false}, {3100, -75.0, loudWav, false},
        {5000, -10.0, QByteArray(4000, 'x'), true},
    };
    for (const auto &c : cases) {
        make();
        recorder->recordedBytes = c.bytes;
        const SttTranscriptionResult result = holdAndRelease(milliseconds(c.heldMs), c.peakDb);
        // value(0) gives an empty string when the recorder was never started, so a failed start
        // shows up as failed expectations and not as a read past the end of the list.
        const QString path = recorder->startedPaths.value(0);
        const QString label = QStringLiteral("%1 ms at %2 dBFS").arg(c.heldMs).arg(c.peakDb);
        // The path is returned for a discarded recording too, although its file has been deleted
        // by then.
        EXPECT_EQ(result.audioPath, path) << label.toStdString();
        EXPECT_EQ(QFileInfo::exists(path), !c.discarded) << label.toStdString();
        if (c.discarded) {
            EXPECT_EQ(result.errorMessage, QStringLiteral("Recording too short or silent.")) << label.toStdString();
            const Row last = rows().back();
            EXPECT_EQ(last.event, QStringLiteral("stt_discard_short_silent"));
            EXPECT_EQ(last.message, QStringLiteral("Discarded short/silent audio: %1 (%2ms, peakDb %3, bytes %4)")
                                        .arg(path)
                                        .arg(c.heldMs)
                                        .arg(QString::number(c.peakDb, 'f', 1))
                                        .arg(c.bytes.size()));
            EXPECT_EQ(last.sessionId, 3);
        } else {
            EXPECT_EQ(result.text, QStringLiteral("hello there")) << label.toStdString();
        }
    }
    // Three of the seven cases are kept, and the provider counts across all the services made in
    // the loop. A discarded clip that was uploaded anyway would raise this number.
    EXPECT_EQ(provider.requestCount(), 3u);
}

// With no level report the hold of 5,000 ms does not save a clip; duration and loudness are taken
// from the WAV. A loud part that begins after 500 ms is not noticed in the 2,600 ms clip, whose
// measured peak is 0, while 3,300 ms of complete silence is kept for its length. Samples in an
// unknown format are logged with -1 for both measures.
TEST_F(SttService, WithoutLevelReportsTheWavItselfDecides)
{
    // 500 ms of silence and 2,100 ms of sound make the 2,600 ms in the expected row. The peak of
    // 0.0000 there shows that the measurement ended before the loud part.
    const QByteArray silentThenLoud = pcm16Square(500, 0.0) + pcm16Square(2100, 0.8);
    const struct {
        const char *name;
        QByteArray bytes;
        const char *discardMessage; // %1: the clip's path; none: uploaded
    } cases[] = {
        {"1,000 ms peaking at 0.03", wavFile({}, pcm16Clicks(1000, 0.03, 100)),
         "Discarded short/silent WAV: %1 (1000ms, peak 0.0300, rms 0.0030)"},
        {"1,000 ms peaking at 0.3", wavFile({}, pcm16Clicks(1000, 0.3, 100)), nullptr},
        {"2,600 ms silent for its first half second", wavFile({}, silentThenLoud),
         "Discarded short/silent WAV: %1 (2600ms, peak 0.0000, rms 0.0000)"},
        {"3,300 ms of silence", wavFile({}, pcm16Square(3300, 0.0)), nullptr},
        {"unknown sample format, 1,000 ms", wavFile({3, 1, 44100, 16, -1}, pcm16Square(1000, 0.0)),
         "Discarded short/silent WAV: %1 (1000ms, peak -1.0000, rms -1.0000)"},
        {"byte rate 0 (no header)", wavFile({1, 1, 44100, 16, 0}, pcm16Square(300, 0.0)), nullptr},
    };
    for (const auto &c : cases) {
        make();
        recorder->recordedBytes = c.bytes;
        // No peak is passed, so the recorder reports no level at all and the decision falls to the
        // WAV.
        const SttTranscriptionResult result = holdAndRelease(milliseconds(5000));
        const QString path = recorder->startedPaths.value(0);
        if (c.discardMessage) {
            EXPECT_EQ(result.errorMessage, QStringLiteral("Recording too short or silent.")) << c.name;
            EXPECT_FALSE(QFileInfo::exists(path)) << c.name;
            EXPECT_EQ(rows().back().message, QString::fromLatin1(c.discardMessage).arg(path)) << c.name;
        } else {
            EXPECT_EQ(result.text, QStringLiteral("hello there")) << c.name;
            EXPECT_TRUE(QFileInfo::exists(path)) << c.name;
        }
    }
}

TEST_F(SttService, AKeptRecordingIsLoggedSweptAndUploaded)
{
    // The left-overs have to be on disk before the recording is stopped, as the sweep runs during
    // the stop.
    make();
    // Left-overs of earlier presses: a short clip goes, a long one and files of other kinds stay.
    const QString stale = writeTestFile(clip(QStringLiteral("stt_1_s1.wav")), QByteArray(100, 'x'));
    // The extension is in capitals and the clip lasts 4,000 ms. It survives because of its length
    // and loudness.
    const QString oldLong = writeTestFile(clip(QStringLiteral("stt_2_s1.WAV")), wavFile({}, pcm16Square(4000, 0.5)));
    const QString other = writeTestFile(clip(QStringLiteral("stt_notes.txt")), QByteArray(100, 'x'));
    recorder->recordedBytes = wavFile({}, pcm16Square(1500, 0.5));
    const SttTranscriptionResult result = holdAndRelease(milliseconds(1500), -12.0);
    const QString path = recorder->startedPaths.value(0);

    EXPECT_TRUE(result.isSuccess());
    EXPECT_EQ(result.text, QStringLiteral("hello there"));
    EXPECT_EQ(result.statusCode, 200);
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo::exists(oldLong));
    EXPECT_TRUE(QFileInfo::exists(other));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("stt_")));
    // The number after the s is the session id that holdAndRelease passes, here 3.
    EXPECT_TRUE(path.endsWith(QStringLiteral("_s3.wav")));
    // The order is part of the test: the sweep comes after the stop row and before the new clip is
    // reported as saved. The swept file's row shows 0 ms and 0.0 dB together with its real size of
    // 100 bytes. The reply {"text":"  hello there  "} is 26 bytes long, so the count is of the raw
    // body and not of the trimmed text.
    EXPECT_EQ(rowMessages(),
              (QStringList{QStringLiteral("stt_record_start: Recording started."),
                           QStringLiteral("stt_record_stop: Recording stopped."),
                           QStringLiteral("stt_discard_short_silent: Discarded short/silent audio: %1 (0ms, peakDb "
                                          "0.0, bytes 100)")
                               .arg(stale),
                           QStringLiteral("stt_saved: Saved recording: ") + path,
                           QStringLiteral("stt_request: Uploading audio for transcription."),
                           QStringLiteral("stt_response: STT response received (26 bytes).")}));
}

// The cases fix how the trace is chosen: x-siliconcloud-trace-id wins over x-request-id, blanks
// around the value are removed, and a value of blanks counts as none. The body {"text":" hi "} has
// 15 bytes in all three.
TEST_F(SttService, TheUploadCarriesModelFileAndBearerAndTheReplyTraceIsLogged)
{
    make();
    const QString path = writeTestFile(clip(QStringLiteral("stt_5_s4.wav")), wavFile({}, pcm16Square(100, 0.5)));
    const struct {
        FakeHttpResponse answer;
        QString responseMessage;
    } cases[] = {
        {FakeHttpResponse::json(200, Json{{"text", " hi "}}).withHeader("x-request-id", " r-1 "),
         QStringLiteral("STT response received (15 bytes, trace r-1).")},
        {FakeHttpResponse::json(200, Json{{"text", " hi "}})
             .withHeader("x-siliconcloud-trace-id", "sc-9")
             .withHeader("x-request-id", "r-2"),
         QStringLiteral("STT response received (15 bytes, trace sc-9).")},
        {FakeHttpResponse::json(200, Json{{"text", " hi "}}).withHeader("x-request-id", "  "),
         QStringLiteral("STT response received (15 bytes).")},
    };
    for (const auto &c : cases) {
        // A queued answer is used for the next request in place of the fixture's default reply.
        provider.enqueue(c.answer);
        const SttTranscriptionResult result = run(service->transcribeFile(path, 4));
        EXPECT_EQ(result.text, QStringLiteral("hi"));
        EXPECT_EQ(result.audioPath, path);
        const Row last = rows().back();
        EXPECT_EQ(last.event, QStringLiteral("stt_response"));
        EXPECT_EQ(last.message, c.responseMessage);
        EXPECT_EQ(last.statusCode, 200);
        EXPECT_EQ(last.textSnippet, QStringLiteral("hi"));
    }
    // The uploads of the loop are alike, so looking at the first is enough.
    const FakeHttpRequest request = provider.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/audio/transcriptions");
    // The key was stored as " key-1 " with blanks around it; they must not reach the header.
    EXPECT_EQ(request.header("Authorization"), "Bearer key-1");
    ASSERT_TRUE(request.formPart("model"));
    EXPECT_EQ(request.formPart("model")->content, "whisper-1");
    const auto file = request.formPart("file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->fileName, "stt_5_s4.wav");
    EXPECT_EQ(file->contentType, "audio/wav");
    // Compares the uploaded part with the file byte for byte, so a changed header or a cut end
    // would be noticed.
    EXPECT_EQ(QByteArray::fromStdString(file->content), fileBytes(path));
    // The model and base URL of the request are written into every row.
    const Json raw = logRows().back();
    EXPECT_EQ(opened(raw["model_enc"]), QStringLiteral("whisper-1"));
    EXPECT_EQ(opened(raw["base_url_enc"]), provider.baseUrl(QStringLiteral("/v1")));
    // The length is that of the trimmed text "hi", not of the four characters in the reply.
    EXPECT_EQ(raw["text_length"], 2);
}

// Every row of a recording names the base URL and model the settings hold
// at the time, from the first row (before any request) to the last, also
// for a recording that the configuration then refuses.
TEST_F(SttService, EveryRowOfARecordingNamesTheConfiguredEndpoint)
{
    make();
    // Lists event, model and base URL for each raw row. It works on logRows() because the Row
    // struct does not carry the model and URL, which are stored encrypted and have to be opened
    // first.
    const auto endpoints = [&] {
        QStringList seen;
        for (const Json &row : logRows()) {
            seen.append(json::toQString(row["event"]) + QLatin1Char(' ') + opened(row["model_enc"]) +
                        QLatin1Char(' ') + opened(row["base_url_enc"]));
        }
        return seen;
    };
    const QString openAi = provider.baseUrl(QStringLiteral("/v1"));
    recorder->recordedBytes = wavFile({}, pcm16Square(1500, 0.5));
    EXPECT_TRUE(holdAndRelease(milliseconds(1500), -12.0).isSuccess());
    const QString other = provider.baseUrl(QStringLiteral("/deep"));
    // The trailing slash and the blanks around the model test the clean-up: the rows below are
    // expected to hold the URL without the slash and the plain model name. The same service goes
    // on running, so it has to pick up the new settings by itself.
    configureStt(other + QStringLiteral("/"), QStringLiteral("deepseek"), QStringLiteral(" whisper-2 "));
    // The provider is refused only after the recording has been stopped and saved, so the second
    // group of rows ends with an error in the place of the request and the response.
    EXPECT_EQ(holdAndRelease(milliseconds(1500), -12.0).errorMessage,
              QStringLiteral("STT requires OpenAI or SiliconFlow."));
    const QString first = QStringLiteral(" whisper-1 ") + openAi;
    const QString second = QStringLiteral(" whisper-2 ") + other;
    EXPECT_EQ(endpoints(), (QStringList{QStringLiteral("stt_record_start") + first,
                                        QStringLiteral("stt_record_stop") + first,
                                        QStringLiteral("stt_saved") + first,
                                        QStringLiteral("stt_request") + first,
                                        QStringLiteral("stt_response") + first,
                                        QStringLiteral("stt_record_start") + second,
                                        QStringLiteral("stt_record_stop") + second,
                                        QStringLiteral("stt_saved") + second,
                                        QStringLiteral("error") + second}));
}

// Separates three kinds of failure. An HTTP error gives its status and a row with the body; a
// well-formed reply without usable text keeps status 200; a reply that cannot be read as expected
// gives a general error, and the table expects no status for it.
TEST_F(SttService, FailedTranscriptionsGiveTheirErrorAndAnErrorRow)
{
    make();
    const QString path = writeTestFile(clip(QStringLiteral("stt_6_s4.wav")), wavFile({}, pcm16Square(100, 0.5)));
    // Longer than the 400 characters of the body that go into the row, so the cut shows. The
    // prefix "STT error 403 (trace t7): " has 26 characters, which makes a message of 426.
    const std::string longBody(450, 'e');
    const struct {
        const char *name;
        FakeHttpResponse answer;
        QString error;
        // None means that the status is left unchecked for that case, not that it is asserted to
        // be absent.
        std::optional<int> status;
        QString rowPrefix;
        // -1 skips the length check for rows that end in the text of a parse or type error, which
        // is not fixed here. For the 401 case the length is 15 for "STT error 401: " plus 6 for
        // "denied", so 21.
        qsizetype rowLength;
    } cases[] = {
        {"403 with a trace", FakeHttpResponse::text(403, longBody).withHeader("x-request-id", "t7"),
         QStringLiteral("Transcription failed (403)."), 403, QStringLiteral("STT error 403 (trace t7): eee"),
         qsizetype(QStringLiteral("STT error 403 (trace t7): ").size() + 400)},
        {"401 without a trace", FakeHttpResponse::text(401, "denied"), QStringLiteral("Transcription failed (401)."),
         401, QStringLiteral("STT error 401: denied"), 21},
        {"blank text", FakeHttpResponse::json(200, Json{{"text", " "}}), QStringLiteral("Transcription missing text."),
         200, QStringLiteral("Transcription missing text."), 27},
        {"no text", FakeHttpResponse::json(200, Json::array({1})), QStringLiteral("Transcription missing text."), 200,
         QStringLiteral("Transcription missing text."), 27},
        {"not JSON", FakeHttpResponse::text(200, "<html>"), QStringLiteral("STT request failed."), std::nullopt,
         QStringLiteral("STT request failed: "), -1},
        {"text not a string", FakeHttpResponse::json(200, Json{{"text", 5}}), QStringLiteral("STT request failed."),
         std::nullopt, QStringLiteral("STT request failed: "), -1},
    };
    for (const auto &c : cases) {
        provider.enqueue(c.answer);
        const SttTranscriptionResult result = run(service->transcribeFile(path, 4));
        EXPECT_FALSE(result.isSuccess()) << c.name;
        EXPECT_EQ(result.errorMessage, c.error) << c.name;
        EXPECT_EQ(result.audioPath, path) << c.name;
        const Row last = rows().back();
        EXPECT_EQ(last.event, QStringLiteral("error")) << c.name;
        EXPECT_TRUE(last.message.startsWith(c.rowPrefix)) << c.name << ": " << last.message.toStdString();
        if (c.rowLength >= 0) {
            EXPECT_EQ(last.message.size(), c.rowLength) << c.name;
        }
        if (c.status) {
            EXPECT_EQ(result.statusCode, c.status) << c.name;
            EXPECT_EQ(last.statusCode, *c.status) << c.name;
        }
    }
    // A failed transcription leaves the clip on disk, even after six failures in a row.
    EXPECT_TRUE(QFileInfo::exists(path));
}

TEST_F(SttService, AnAnswerThatDoesNotBeginInTimeFails)
{
    // The timeout is short so that the test ends soon; the provider accepts the request and then
    // sends nothing.
    make({}, milliseconds(200));
    const QString path = writeTestFile(clip(QStringLiteral("stt_7_s4.wav")), wavFile({}, pcm16Square(100, 0.5)));
    provider.enqueue(FakeHttpResponse::silence());
    const SttTranscriptionResult result = run(service->transcribeFile(path, 4));
    EXPECT_EQ(result.errorMessage, QStringLiteral("STT request failed."));
    EXPECT_TRUE(rows().back().message.startsWith(QStringLiteral("STT request failed: ")));
    provider.releaseSilent();
}

// Destroying the service must end a transcription that is still waiting, and the task must still
// run to its end afterwards.
TEST_F(SttService, GoingAwayCancelsTheUploadOnItsWay)
{
    make({}, milliseconds(5000));
    const QString path = writeTestFile(clip(QStringLiteral("stt_7_s4.wav")), wavFile({}, pcm16Square(100, 0.5)));
    provider.enqueue(FakeHttpResponse::silence());
    QCoro::Task<SttTranscriptionResult> transcribing = service->transcribeFile(path, 4);
    // Waits until the provider has the request, so that the service is destroyed during the upload
    // and not before it has begun.
    ASSERT_TRUE(provider.waitForRequests(1));

    service.reset();
    QElapsedTimer waited;
    waited.start();
    // The result is not looked at; what counts is that the task finishes at all and does so
    // quickly. Without the cancel it would wait for the 5,000 ms timeout given to make().
    run(std::move(transcribing));
    EXPECT_LT(waited.elapsed(), 1000); // well inside the answer's own 5 s deadline
    provider.releaseSilent();
}

// A request is sent when the provider is accepted and both a model and a key are present. A
// provider called "custom" is accepted because its base URL names openai, and " SiliconFlow "
// matches in spite of blanks and capitals. The last case passes the provider check and then fails
// because no key was stored for its URL.
TEST_F(SttService, OnlyOpenAiAndSiliconFlowWithAModelAndAKeyAreServed)
{
    // The key is stored without a trailing slash while the case below configures the URL with one.
    // It is still found, and the request path has no doubled slash.
    const QString openAiPath = provider.baseUrl(QStringLiteral("/openai/v1"));
    const QString plain = provider.baseUrl(QStringLiteral("/v1"));
    storage.service->writeApiKeyForBaseUrl(openAiPath, QStringLiteral("key-2"));
    const struct {
        const char *name;
        QString baseUrl;
        std::optional<QString> providerId;
        std::optional<QString> model;
        std::optional<QString> error; // none: served
        std::string path;
    } cases[] = {
        {"no model, OpenAI", plain, QStringLiteral("openai"), QStringLiteral("  "),
         QStringLiteral("STT requires OpenAI or SiliconFlow."), {}},
        {"another provider", plain, QStringLiteral("deepseek"), QStringLiteral("whisper-1"),
         QStringLiteral("STT requires OpenAI or SiliconFlow."), {}},
        {"base URL naming openai", openAiPath + QStringLiteral("/"), QStringLiteral("custom"),
         QStringLiteral("whisper-1"), std::nullopt, "/openai/v1/audio/transcriptions"},
        {"SiliconFlow in any case", plain, QStringLiteral(" SiliconFlow "), QStringLiteral("sense-voice"), std::nullopt,
         "/v1/audio/transcriptions"},
        {"no key for the base URL", provider.baseUrl(QStringLiteral("/other/openai")), QStringLiteral("openai"),
         QStringLiteral("whisper-1"), QStringLiteral("Missing API key."), {}},
    };
    make();
    const QString path = writeTestFile(clip(QStringLiteral("stt_8_s4.wav")), wavFile({}, pcm16Square(100, 0.5)));
    for (const auto &c : cases) {
        configureStt(c.baseUrl, c.providerId, c.model);
        // Counted before each call, since earlier cases have already added requests. An unchanged
        // count shows that a refusal comes before anything is sent.
        const std::size_t before = provider.requestCount();
        const SttTranscriptionResult result = run(service->transcribeFile(path, 4));
        if (c.error) {
            EXPECT_EQ(result.errorMessage, c.error) << c.name;
            EXPECT_EQ(provider.requestCount(), before) << c.name;
            EXPECT_EQ(rows().back().message, *c.error) << c.name;
        } else {
            EXPECT_EQ(result.text, QStringLiteral("hello there")) << c.name;
            ASSERT_EQ(provider.requestCount(), before + 1) << c.name;
            EXPECT_EQ(provider.requests().back().path, c.path) << c.name;
        }
    }
}

// Follows one service through its states: a stop or cancel while idle, a repeated start, a cancel,
// a stop that fails, and destruction during a recording. The steps build on each other, so their
// order cannot be changed freely.
TEST_F(SttService, StartStopAndCancelFollowTheRecordingState)
{
    make();
    recorder->recordedBytes = wavFile({}, pcm16Square(1500, 0.5));
    // Stopping while idle returns an error, and cancelling while idle does nothing. Neither writes
    // a row, as the check for an empty log shows.
    EXPECT_EQ(run(service->stopAndTranscribe(3)).errorMessage, QStringLiteral("Not recording."));
    run(service->cancelRecording(3));
    EXPECT_TRUE(rows().empty());

    EXPECT_TRUE(run(service->startRecording(3)).ok);
    // A second start during a recording succeeds without starting anything: there is still one
    // path and one level listener. A second listener would outlive the recording it was added for.
    EXPECT_TRUE(run(service->startRecording(3)).ok);
    EXPECT_EQ(recorder->startedPaths.size(), 1);
    EXPECT_EQ(recorder->listenerCount(), 1u);
    run(service->cancelRecording(3));
    EXPECT_FALSE(service->isRecording());
    EXPECT_FALSE(QFileInfo::exists(recorder->startedPaths.at(0))) << "a cancelled recording leaves no clip";
    // A level report after the cancel counts for nothing.
    recorder->emitLevel(-80.0, -80.0);

    EXPECT_TRUE(run(service->startRecording(3)).ok);
    // One listener after cancel and restart means that the cancel removed the first one.
    EXPECT_EQ(recorder->listenerCount(), 1u);
    // The clock has not moved between the two starts, yet the names differ, so a new recording
    // cannot overwrite an earlier one that began at the same reading.
    EXPECT_NE(recorder->startedPaths.at(1), recorder->startedPaths.at(0));
    // A failing stop is logged but does not lose the recording: the file has been written, so it
    // is still examined and uploaded. The error row comes before the stop row.
    recorder->stopError = QStringLiteral("device lost");
    recorder->emitLevel(0.0, 0.0); // ignored: no usable level, so the WAV decides
    now += milliseconds(1500);
    EXPECT_EQ(run(service->stopAndTranscribe(3)).text, QStringLiteral("hello there"));
    const QStringList messages = rowMessages();
    EXPECT_EQ(messages.mid(0, 5),
              (QStringList{QStringLiteral("stt_record_start: Recording started."),
                           QStringLiteral("stt_record_cancel: Recording cancelled."),
                           QStringLiteral("stt_record_start: Recording started."),
                           QStringLiteral("error: Recording stop failed: device lost"),
                           QStringLiteral("stt_record_stop: Recording stopped.")}));

    // The service goes (with the window) while the microphone is open.
    EXPECT_TRUE(run(service->startRecording(3)).ok);
    // Copied now, because the list of paths belongs to the fake recorder, which goes together with
    // the service.
    const QString open = recorder->startedPaths.constLast();
    ASSERT_TRUE(QFileInfo::exists(open));
    // Cleared before the reset so that no later line can reach the destroyed recorder.
    recorder = nullptr;
    service.reset();
    EXPECT_FALSE(QFileInfo::exists(open)) << "a recording nobody stopped leaves no clip";
}

// A start can fail at four points. A refused permission is told by its flag and carries no error
// text, while the other failures carry a text and leave the flag false. The log row may say more
// than the caller is told, as with "no portal".
TEST_F(SttService, StartFailuresAreReturnedAndLogged)
{
    const struct {
        const char *name;
        std::function<void(FakeAudioRecorder &)> script;
        SttStartResult expected;
        QString row;
    } cases[] = {
        {"permission question fails", [](FakeAudioRecorder &r) { r.permissionError = QStringLiteral("no portal"); },
         {false, false, QStringLiteral("Microphone permission check failed.")},
         QStringLiteral("Permission check failed: no portal")},
        {"permission refused", [](FakeAudioRecorder &r) { r.permission = false; }, {false, true, std::nullopt},
         QStringLiteral("Microphone permission denied.")},
        {"no WAV encoder", [](FakeAudioRecorder &r) { r.encoderSupported = false; },
         {false, false, QStringLiteral("Microphone encoder not supported.")},
         QStringLiteral("Encoder wav not supported.")},
        {"device fails to start", [](FakeAudioRecorder &r) { r.startError = QStringLiteral("No audio input device."); },
         {false, false, QStringLiteral("Recording start failed: No audio input device.")},
         QStringLiteral("Recording start failed: No audio input device.")},
    };
    for (const auto &c : cases) {
        make();
        // The script has to run between make() and the start, as it changes the recorder that the
        // new service has just received.
        c.script(*recorder);
        const SttStartResult result = run(service->startRecording(3));
        EXPECT_EQ(result.ok, c.expected.ok) << c.name;
        EXPECT_EQ(result.permissionDenied, c.expected.permissionDenied) << c.name;
        EXPECT_EQ(result.errorMessage, c.expected.errorMessage) << c.name;
        EXPECT_FALSE(service->isRecording()) << c.name;
        EXPECT_EQ(rows().back().event, QStringLiteral("error")) << c.name;
        EXPECT_EQ(rows().back().message, c.row) << c.name;
    }
}

TEST_F(SttService, StoppedRecordingsWithoutAUsableFileAreReported)
{
    const struct {
        const char *name;
        // None makes the recorder leave no file at all, whereas an empty array leaves a file of
        // zero bytes. The service reports the two differently.
        std::optional<QByteArray> bytes;
        QString error;
        QString rowPrefix;
    } cases[] = {
        {"missing", std::nullopt, QStringLiteral("Recording file missing."), QStringLiteral("Recording file missing: ")},
        {"empty", QByteArray(), QStringLiteral("Recording file empty."), QStringLiteral("Recording file empty: ")},
    };
    for (const auto &c : cases) {
        make();
        recorder->recordedBytes = c.bytes;
        recorder->stopGivesNoPath = true; // the service falls back to the path it chose
        const SttTranscriptionResult result = holdAndRelease(milliseconds(2000));
        EXPECT_EQ(result.errorMessage, c.error) << c.name;
        EXPECT_EQ(result.audioPath, recorder->startedPaths.value(0)) << c.name;
        EXPECT_EQ(rows().back().message, c.rowPrefix + recorder->startedPaths.value(0)) << c.name;
    }
}

// Adds what saving needs. saveMessageAudio takes a recorded clip and puts an mp3 under the log
// directory; the source is removed on success and stays when the conversion fails.
class SttServiceSave : public SttService {
protected:
    // Asks the service for the path, so that the checks look where the save writes. One test also
    // spells the name out, which guards the naming itself.
    QString target(qint64 messageId)
    {
        return corvida::SttService::buildMessageAudioPath(settings->load().logDirectory.value_or(QString()), messageId);
    }
    // Writes the same clip again on every call. Tests that save twice need this, as a successful
    // save removes its source.
    QString source()
    {
        return writeTestFile(clip(QStringLiteral("stt_9_s3.wav")), wavFile({}, pcm16Square(1000, 0.4)));
    }
    // Names two folders and a search list that all lie inside the test root. An ffmpeg installed
    // on the machine is therefore not found, and the scripts a test writes decide the result.
    Mp3Encoder::Locations stubs()
    {
        return {testRoot() + QStringLiteral("/app"), testRoot() + QStringLiteral("/work"),
                QStringList{testRoot() + QStringLiteral("/bin")}};
    }
};

// A blank path is refused without a log row, whereas a path to a file that is not there writes
// one. In the second case conversionFailed stays false, because no conversion was tried.
TEST_F(SttServiceSave, SourcePathsThatCannotBeKept)
{
    make(stubs());
    const SttSaveResult blank = run(service->saveMessageAudio({.messageId = 1, .sessionId = 3, .sourcePath = QStringLiteral("  ")}));
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(blank.errorMessage, QStringLiteral("Empty source path."));
    EXPECT_TRUE(rows().empty());

    const QString missing = clip(QStringLiteral("stt_none.wav"));
    const SttSaveResult absent =
        run(service->saveMessageAudio({.messageId = 1, .sessionId = 3, .sourcePath = missing}));
    EXPECT_EQ(absent.errorMessage, QStringLiteral("Source audio missing."));
    EXPECT_FALSE(absent.conversionFailed);
    EXPECT_EQ(rowMessages(), QStringList{QStringLiteral("error: STT audio file missing: ") + missing});
}

TEST_F(SttServiceSave, SystemFfmpegsAreTriedInOrderAfterTheMissingBinding)
{
    make(stubs());
    // Exits with 1 after writing to the error output; both the code and the text are expected in
    // the row, as "1 no lame".
    const QString failing = executableStub(testRoot() + QStringLiteral("/app"), "echo 'no lame' >&2\nexit 1\n");
    // The eighth argument is the output path, so the scripts depend on the order of the encoder's
    // arguments. If an argument is added before the output, "$8" has to change in each script.
    const QString working = executableStub(testRoot() + QStringLiteral("/work"), "printf ID3 > \"$8\"\n");
    const QString path = source();
    const SttSaveResult result = run(service->saveMessageAudio({.messageId = 42, .sessionId = 3, .sourcePath = path}));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.savedPath,
              QDir(settings->load().logDirectory.value_or(QString())).filePath(QStringLiteral("stt_audio/stt_message_42.mp3")));
    EXPECT_EQ(fileBytes(target(42)), "ID3");
    // The source goes once the mp3 is in place, so the clip is not kept twice.
    EXPECT_FALSE(QFileInfo::exists(path));
    // The binding this platform never has is no error of the clip.
    EXPECT_EQ(rowMessages(),
              (QStringList{QStringLiteral("error: System ffmpeg failed (%1): 1 no lame").arg(failing),
                           QStringLiteral("stt_convert_fallback: Converted via system ffmpeg (%1) after missing_plugin.")
                               .arg(working)}));
}

// Where an ffmpeg is merely absent nothing is logged: a clip saved by the
// one on the search path writes its one row; with none anywhere, one error
// row says what was looked for.
TEST_F(SttServiceSave, AnAbsentFfmpegIsNoErrorRow)
{
    make(stubs());
    const QString onPath = executableStub(testRoot() + QStringLiteral("/bin"), "printf ID3 > \"$8\"\n");
    EXPECT_TRUE(run(service->saveMessageAudio({.messageId = 45, .sessionId = 3, .sourcePath = source()})).ok);
    EXPECT_EQ(rowMessages(),
              QStringList{QStringLiteral("stt_convert_fallback: Converted via system ffmpeg (%1) after missing_plugin.")
                              .arg(onPath)});

    // Takes away the last ffmpeg, so the second save finds none in any of the three places.
    QFile::remove(onPath);
    const SttSaveResult failed = run(service->saveMessageAudio({.messageId = 46, .sessionId = 3, .sourcePath = source()}));
    EXPECT_TRUE(failed.conversionFailed);
    // mid(1) skips the row of the first, successful save. The search list appears in the message
    // as plain "ffmpeg", after the two full paths.
    EXPECT_EQ(rowMessages().mid(1),
              QStringList{QStringLiteral("error: No system ffmpeg found after missing_plugin (tried %1/app/ffmpeg, "
                                         "%1/work/ffmpeg, ffmpeg).")
                              .arg(testRoot())});
}

TEST_F(SttServiceSave, WhenEveryFfmpegFailsTheSourceStays)
{
    make(stubs());
    // Leaves a partly written output and then fails. The check on target(43) makes sure that such
    // a remnant does not pass for a saved recording.
    executableStub(testRoot() + QStringLiteral("/app"), "printf half > \"$8\"\nexit 1\n");
    // Written without the execute bit that executableStub adds, so it cannot be started. This is
    // logged as "System ffmpeg error", apart from "System ffmpeg failed", which stands for a
    // program that ran and returned an error code.
    writeTestFile(testRoot() + QStringLiteral("/work/ffmpeg"), "not a program");
    const QString path = source();
    const SttSaveResult result = run(service->saveMessageAudio({.messageId = 43, .sessionId = 3, .sourcePath = path}));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.conversionFailed);
    EXPECT_EQ(result.errorMessage, QStringLiteral("Conversion failed."));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(target(43)));
    const QStringList messages = rowMessages();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages.at(0).startsWith(QStringLiteral("error: System ffmpeg failed (%1/app/ffmpeg): 1").arg(testRoot())));
    EXPECT_TRUE(messages.at(1).startsWith(QStringLiteral("error: System ffmpeg error (%1/work/ffmpeg): ").arg(testRoot())));
}

// Uses a real ffmpeg and therefore needs one installed on the machine, with mp3 support. It covers
// what the scripts cannot: that the arguments are accepted and produce real mp3 data.
TEST_F(SttServiceSave, DebiansFfmpegMakesAnMp3)
{
    // The two folders hold no ffmpeg, and with no search list given the program has to come from
    // the system itself.
    make({testRoot() + QStringLiteral("/app"), testRoot() + QStringLiteral("/work"), std::nullopt});
    const QString path = source();
    const SttSaveResult result = run(service->saveMessageAudio({.messageId = 44, .sessionId = 3, .sourcePath = path}));
    ASSERT_TRUE(result.ok) << rowMessages().join(QLatin1Char('\n')).toStdString();
    const QByteArray mp3 = fileBytes(target(44));
    // Guards the access to the first two bytes below, which would be out of range for an empty
    // file.
    ASSERT_GE(mp3.size(), 3);
    // An mp3 begins either with an ID3 tag or directly with a frame, whose first eleven bits are
    // set: 0xff followed by a byte with its top three bits set, such as 0xfb. The casts to uchar
    // are needed because a signed char holding 0xff would compare as -1.
    EXPECT_TRUE(mp3.startsWith("ID3") || (uchar(mp3[0]) == 0xff && (uchar(mp3[1]) & 0xe0) == 0xe0));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(rows().back().message.contains(QStringLiteral("after missing_plugin.")));
}

} // namespace

} // namespace corvida::test
