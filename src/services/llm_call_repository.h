#pragma once

#include "db/app_database.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvida {

class LogCryptoService;

// One answered provider call to record.
struct LlmCallInsert {
    QString callHash;
    QString promptName;
    QString renderedPrompt;
    QString model;
    QString baseUrl;
    QString mode;
    QString responseText;
    std::optional<QString> responseJson;
    std::optional<QString> parseError;
    std::optional<bool> parseValid;
    qint64 latencyMs = 0;
    qint64 teacherId = 0;
    qint64 courseVersionId = 0;
    qint64 sessionId = 0;
    std::optional<qint64> studentId;
    std::optional<QString> kpKey;
    std::optional<QString> action;
};

// Recorded LLM calls (llm_calls) for record and replay. The rendered prompt,
// the response text, the response JSON and the parse error are sealed for
// the signed-in user; everything else is stored plain.
class LlmCallRepository {
public:
    LlmCallRepository(AppDatabase &database, LogCryptoService &crypto);

    // Encrypts the four texts (an empty text stays empty, null stays null)
    // and inserts one row; returns its id. Throws the cipher's StateError
    // "Encrypted logging requires an authenticated user session." when a
    // non-empty text must be sealed and nobody is signed in; nothing is
    // written then.
    QCoro::Task<qint64> insert(LlmCallInsert call);

    // The newest row with this exact call hash (by creation time, then id),
    // its four texts decrypted; nullopt when there is none or when that row
    // belongs to another user or role. Throws the cipher's errors, among them
    // "Encrypted log access requested without active user credentials." when
    // nobody is signed in.
    QCoro::Task<std::optional<LlmCall>> findByHash(QString callHash);

private:
    AppDatabase &m_database;
    LogCryptoService &m_crypto;
};

} // namespace corvida
