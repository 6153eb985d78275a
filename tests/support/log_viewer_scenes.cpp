#include "support/log_viewer_scenes.h"

#include "db/app_database.h"
#include "server/server.h"
#include "services/device/settings_repository.h"
#include "services/logs/llm_log_repository.h"
#include "services/speech/tts_log_repository.h"
#include "state/app_services.h"
#include "support/log_seeds.h"
#include "support/page_harness.h"
#include "support/test_env.h"

#include <QFile>

namespace corvida::test {

namespace {

const QDateTime kMidnight(QDate(2026, 3, 2), QTime(0, 0));

} // namespace

QString llmLogFile(PageHarness &harness)
{
    return harness.services()->settingsRepository->load().llmLogPath.value_or(QString());
}

QString ttsLogFile(PageHarness &harness)
{
    return harness.services()->settingsRepository->load().ttsLogPath.value_or(QString());
}

LlmLogScene seedLlmLogScene(PageHarness &harness)
{
    harness.server().seedAccount(QStringLiteral("tia"), server::Role::Teacher);
    harness.signIn(QStringLiteral("tia"));
    // A harness of the same test shares the log folder: start from an empty log.
    QFile::remove(llmLogFile(harness));
    AppDatabase &db = *harness.services()->database;
    LlmLogScene scene;
    scene.teacherId = harness.currentUser()->id;
    scene.meiId = db.createUser({.username = QStringLiteral("mei"), .pinHash = QStringLiteral("h"),
                                 .role = QStringLiteral("student")});
    scene.blankStudentId = db.createUser({.username = QStringLiteral("   "), .pinHash = QStringLiteral("h"),
                                          .role = QStringLiteral("student")});

    const QString reply = QStringLiteral(
        R"({"text":"A fraction names part of a whole: 3/4 is three of four equal parts.","mastery":{"lit":true}})");
    storeLlmCall(db,
                 sampleLlmCall(QStringLiteral("c0ffee01"), scene.teacherId, scene.meiId,
                      QStringLiteral("Explain fractions to a Year 4 student in two sentences."), reply),
                 kMidnight.addSecs(-50));
    storeLlmCall(db,
                 sampleLlmCall(QStringLiteral("c0ffee02"), scene.teacherId, scene.meiId,
                      QStringLiteral("Give one practice question on equivalent fractions."),
                      QStringLiteral(R"({"text":"Which is bigger, 2/3 or 3/5?"})")),
                 kMidnight.addSecs(25));
    storeLlmCall(db,
                 sampleLlmCall(QStringLiteral("c0ffee03"), scene.teacherId, scene.blankStudentId,
                      QStringLiteral("Summarise the lesson."), QStringLiteral("Summary: halves and quarters.")),
                 kMidnight.addSecs(-3600));
    LlmCallRecord failed = sampleLlmCall(QStringLiteral("c0ffee04"), scene.teacherId, std::nullopt,
                                QStringLiteral("Outline the course."), QStringLiteral("{broken"));
    failed.parseValid = false;
    failed.kpKey.reset();
    failed.action = QString();
    storeLlmCall(db, failed, kMidnight.addSecs(-7200));

    LlmLogRepository &log = *harness.services()->llmLogRepository;
    LlmLogAppend error = sampleLlmLogLine(QStringLiteral("c0ffee01"), QStringLiteral("error"), scene.teacherId, scene.meiId);
    error.latencyMs = 30000;
    error.parseError = QStringLiteral("Request timed out.");
    LlmLogAppend retry = sampleLlmLogLine(QStringLiteral("c0ffee01"), QStringLiteral("retry"), scene.teacherId, scene.meiId);
    retry.attempt = 2;
    retry.retryReason = QStringLiteral("timeout");
    retry.backoffMs = 500;
    LlmLogAppend ok = sampleLlmLogLine(QStringLiteral("c0ffee01"), QStringLiteral("ok"), scene.teacherId, scene.meiId);
    ok.latencyMs = 1830;
    ok.parseValid = true;
    ok.reasoningText = QStringLiteral("The student is in Year 4: keep it concrete.");
    LlmLogAppend persist = sampleLlmLogLine(QStringLiteral("c0ffee01"), QStringLiteral("persist"), scene.teacherId, scene.meiId);
    persist.dbWriteOk = true;
    LlmLogAppend second = sampleLlmLogLine(QStringLiteral("c0ffee02"), QStringLiteral("ok"), scene.teacherId, scene.meiId);
    second.latencyMs = 950;
    second.parseValid = true;
    LlmLogAppend commit = sampleLlmLogLine(std::nullopt, QStringLiteral("ui_commit"), scene.teacherId, scene.meiId);
    commit.uiCommitOk = true;
    for (const LlmLogAppend &row : {error, retry, ok, persist, second, commit}) {
        run(log.appendEntry(row));
    }
    setLogLineTimes(llmLogFile(harness), {kMidnight.addSecs(-80), kMidnight.addSecs(-79), kMidnight.addSecs(-50),
                                          kMidnight.addSecs(-49), kMidnight.addSecs(25), kMidnight.addSecs(26)});
    return scene;
}

void seedTtsLogScene(PageHarness &harness)
{
    harness.server().seedAccount(QStringLiteral("mei"), server::Role::Student);
    harness.signIn(QStringLiteral("mei"));
    QFile::remove(ttsLogFile(harness));
    TtsLogRepository &log = *harness.services()->ttsLogRepository;
    const TtsLogRecord spoken{.baseUrl = QStringLiteral("https://api.openai.com/v1"),
                              .message = QStringLiteral("Speaking 64 characters."),
                              .model = QStringLiteral("tts-1"),
                              .sessionId = 17,
                              .textLength = 64,
                              .textSnippet = QStringLiteral("A fraction names part of a whole: 3/4 is three of four."),
                              .voice = QStringLiteral("alloy")};
    TtsLogRecord answered = spoken;
    answered.message = QStringLiteral("Audio received (48 KB).");
    answered.statusCode = 200;
    TtsLogRecord failed = spoken;
    failed.message = QStringLiteral("Playback failed: the audio device is busy.");
    failed.statusCode = 500;
    TtsLogRecord heard{.baseUrl = QStringLiteral("https://api.openai.com/v1"),
                       .message = QStringLiteral("STT response received (26 bytes)."),
                       .model = QStringLiteral("whisper-1"),
                       .sessionId = 17,
                       .statusCode = 200,
                       .textLength = 14,
                       .textSnippet = QStringLiteral("three quarters")};
    TtsLogRecord unheard{.baseUrl = QStringLiteral("https://api.openai.com/v1"),
                         .message = QStringLiteral("Recording start failed: No audio input device."),
                         .model = QStringLiteral("whisper-1"),
                         .sessionId = 17};
    run(log.appendEvent(QStringLiteral("request"), spoken));
    run(log.appendEvent(QStringLiteral("response"), answered));
    run(log.appendError(failed));
    run(log.appendEvent(QStringLiteral("stt_response"), heard));
    run(log.appendError(unheard));
    const QDateTime t(QDate(2026, 3, 1), QTime(16, 20, 5));
    setLogLineTimes(ttsLogFile(harness), {t, t.addSecs(2), t.addSecs(3), t.addSecs(63), t.addSecs(70)});
}

void appendBrokenLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write("[1, 2, 3]\n") < 0) {
        throw StateError(QStringLiteral("Cannot write ") + path);
    }
}

} // namespace corvida::test
