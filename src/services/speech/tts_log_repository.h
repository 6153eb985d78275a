#pragma once

#include "common/async.h"
#include "common/json.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace corvida {

class AppDatabase;
class LogCryptoService;
class SettingsRepository;

// One speech event as a writer hands it in. The texts are encrypted on the
// way out; the session id places the row.
struct TtsLogRecord {
    QString baseUrl{};
    QString message{};
    QString model{};
    qint64 sessionId = 0;
    std::optional<qint64> statusCode{};
    std::optional<qint64> textLength{};
    std::optional<QString> textSnippet{};
    QString voice{};
};

// One row as the log viewer shows it, texts in the clear.
struct TtsLogEntry {
    QDateTime createdAt;
    QString event;
    QString message;
    std::optional<qint64> statusCode;
    std::optional<QString> baseUrl;
    std::optional<QString> model;
    std::optional<QString> voice;
    std::optional<QString> textSnippet;
    std::optional<qint64> sessionId;

    // A row with plain keys. A value of the wrong type under one of the
    // row's keys throws JsonReadError.
    static TtsLogEntry fromJson(const Json &row);
};

// "tts_logs.jsonl": one JSON line per speech event, free texts encrypted for
// the signed-in user, the ids that place a row in the clear. Appends are
// chained in call order and never fail their caller.
class TtsLogRepository {
public:
    static constexpr int kLogVersion = 2;
    static constexpr qsizetype kMessageLimit = 800;
    static constexpr qsizetype kSnippetLimit = 8000;

    TtsLogRepository(std::shared_ptr<SettingsRepository> settings, AppDatabase &database);
    TtsLogRepository(std::shared_ptr<SettingsRepository> settings, AppDatabase &database, LogCryptoService &crypto);

    // Complete once this row is written or dropped (nobody signed in,
    // settings, database or file errors); never throw.
    QCoro::Task<void> appendEvent(QString event, TtsLogRecord record);
    QCoro::Task<void> appendError(TtsLogRecord record);

    // The rows the signed-in teacher or student may see, newest first.
    // Empty when nobody is signed in. Throws for an unreadable file, a line
    // that is not JSON or not an object, or a wrongly typed value; a row
    // sealed with a key this user no longer has is left out.
    QCoro::Task<QList<TtsLogEntry>> loadEntries();

private:
    std::shared_ptr<SettingsRepository> m_settings;
    QPointer<AppDatabase> m_database;
    LogCryptoService &m_crypto;
    SerialChain m_writeChain;
};

} // namespace corvida
