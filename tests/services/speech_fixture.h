/*
 * Builds the settings repository on the database and the speech log on both, anew for each test.
 * The path of the log file is itself a setting, so the helpers that touch the raw file ask the
 * settings for it every time. Encryption state sits in the process-wide LogCryptoService, which is
 * cleared around each test and activated by signIn. A test can thus compare the raw JSON lines in
 * the file with the entries the log repository loads.
 */
#pragma once

// A database, settings and speech log below the test root, with helpers to
// sign in, place sessions and read the log file.

#include "db/app_database.h"
#include "llm/llm_service_ports.h"
#include "security/log_crypto_service.h"
#include "services/device/settings_repository.h"
#include "services/speech/tts_log_repository.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace corvida::test {

class SpeechFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service is a singleton that outlives the fixture, so a user signed in by an earlier
        // test could otherwise carry over.
        LogCryptoService::instance().clear();
        db = AppDatabase::open();
        settings = std::make_shared<SettingsRepository>(*db);
        log = std::make_shared<corvida::TtsLogRepository>(settings, *db);
    }
    void TearDown() override { LogCryptoService::instance().clear(); }

    static void signIn(qint64 userId, const QString &role, const QString &password = QStringLiteral("pw"))
    {
        run(LogCryptoService::instance().activate(password, role, userId));
    }

    // A session of `studentId` in a new course version of `teacherId`.
    struct PlacedSession {
        qint64 sessionId;
        qint64 courseVersionId;
    };
    PlacedSession addSession(qint64 studentId, qint64 teacherId)
    {
        const qint64 course = db->createCourseVersion(
            {.teacherId = teacherId, .subject = QStringLiteral("Algebra"), .granularity = 1, .textbookText = {}});
        const qint64 session = db->chatSessions().insert(
            {.studentId = studentId, .courseVersionId = course, .kpKey = QStringLiteral("1")});
        return {session, course};
    }

    // Base URL, provider id and speech model stored exactly as given.
    void configureSpeech(const QString &baseUrl, const std::optional<QString> &providerId,
                         const std::optional<QString> &ttsModel)
    {
        // The load creates the row if needed and supplies its id. The update then goes past the
        // repository, whose own update would trim the values.
        const AppSetting row = settings->load();
        db->appSettings().update({.baseUrl = baseUrl, .providerId = providerId, .ttsModel = ttsModel},
                                 db->appSettings().col.id == row.id);
    }

    QString logPath() { return settings->load().ttsLogPath.value_or(QString()); }

    QList<Json> logRows()
    {
        QList<Json> rows;
        QFile file(logPath());
        // A file that cannot be opened, such as one not yet written, gives an empty list and no
        // failure.
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                // The newline that ends the last row leaves an empty piece after the split, which
                // is not JSON.
                if (!line.trimmed().isEmpty()) {
                    rows.append(parseJson(line));
                }
            }
        }
        return rows;
    }

    void appendRawLine(const QByteArray &line)
    {
        // Opening for append creates a missing file but not a missing folder.
        QDir().mkpath(QFileInfo(logPath()).absolutePath());
        QFile file(logPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        file.write(line + '\n');
    }

    QStringList loadedMessages()
    {
        QStringList messages;
        for (const TtsLogEntry &entry : run(log->loadEntries())) {
            messages.append(entry.message);
        }
        return messages;
    }

    // A row appended after others; once it is written, so are they.
    static LlmLogRecord markerEntry()
    {
        LlmLogRecord entry;
        entry.promptName = QStringLiteral("marker");
        return entry;
    }

    static QString opened(const Json &value)
    {
        // An empty string can also mean that decryption gave no value.
        return run(LogCryptoService::instance().decryptForCurrentUser(json::toQString(value))).value_or(QString());
    }

    std::unique_ptr<AppDatabase> db;
    std::shared_ptr<SettingsRepository> settings;
    std::shared_ptr<corvida::TtsLogRepository> log;
};

} // namespace corvida::test
