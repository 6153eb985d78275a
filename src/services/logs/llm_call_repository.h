#pragma once

#include "db/app_database.h"
#include "llm/llm_service_ports.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvida {

class LogCryptoService;

// Recorded LLM calls (llm_calls) for record and replay. The rendered prompt,
// the response text, the response JSON and the parse error are sealed for
// the signed-in user; everything else is stored plain. It is the LLM
// client's call store.
class LlmCallRepository final : public LlmCallStore {
public:
    LlmCallRepository(AppDatabase &database, LogCryptoService &crypto);

    // Encrypts the four texts (an empty text stays empty, null stays null)
    // and inserts one row; returns its id. Throws the cipher's StateError
    // "Encrypted logging requires an authenticated user session." when a
    // non-empty text must be sealed and nobody is signed in; nothing is
    // written then.
    QCoro::Task<qint64> insert(LlmCallRecord call) override;

    // The newest row with this exact call hash (by creation time, then id),
    // its four texts decrypted; nullopt when there is none or when that row
    // belongs to another user or role. Throws the cipher's errors, among them
    // "Encrypted log access requested without active user credentials." when
    // nobody is signed in.
    QCoro::Task<std::optional<LlmCall>> findCallByHash(QString callHash);

    // LlmCallStore: findCallByHash as replay reads it.
    QCoro::Task<std::optional<RecordedLlmCall>> findByHash(QString callHash) override;

private:
    AppDatabase &m_database;
    LogCryptoService &m_crypto;
};

} // namespace corvida
