/*
 * Stores LLM calls with their texts encrypted and finds them again by hash. An insert seals the
 * texts one after another and touches the database only after the last, so a cipher error leaves
 * no partial row. A lookup reads the row first and then opens its texts. The replay lookup builds
 * on the full one and passes on just the response text.
 */
#include "services/logs/llm_call_repository.h"

#include "security/log_crypto_service.h"

#include <QPointer>

#include <array>

namespace corvida {

namespace {

// The database may be closed and replaced (a restore) while a coroutine waits
// on the cipher; a write must never reach a closed one.
AppDatabase &stillOpen(const QPointer<AppDatabase> &database)
{
    // The QPointer turns null when the database object is destroyed, so this test also covers one
    // that went away during a wait.
    if (!database) {
        throw StateError(QLatin1String(SqlDatabase::kClosedMessage));
    }
    return *database;
}

} // namespace

LlmCallRepository::LlmCallRepository(AppDatabase &database, LogCryptoService &crypto)
    : m_database(database), m_crypto(crypto)
{
}

QCoro::Task<qint64> LlmCallRepository::insert(LlmCallRecord call)
{
    // Nothing of `this` is used after the first suspension.
    const QPointer<AppDatabase> database(&m_database);
    LogCryptoService &crypto = m_crypto;

    const QString renderedPrompt = co_await crypto.encryptForCurrentUser(call.renderedPrompt);
    const QString responseText = co_await crypto.encryptForCurrentUser(call.responseText);
    std::optional<QString> responseJson;
    if (call.responseJson) {
        responseJson = co_await crypto.encryptForCurrentUser(*call.responseJson);
    }
    std::optional<QString> parseError;
    if (call.parseError) {
        parseError = co_await crypto.encryptForCurrentUser(*call.parseError);
    }

    // The check and the insert share one expression with no co_await between them, so the
    // coroutine cannot be suspended after the database was found open.
    co_return stillOpen(database).llmCalls().insert({
        .callHash = call.callHash,
        .promptName = call.promptName,
        .renderedPrompt = renderedPrompt,
        .model = call.model,
        .baseUrl = call.baseUrl,
        .responseText = std::optional<QString>(responseText),
        .responseJson = responseJson,
        .parseValid = call.parseValid,
        .parseError = parseError,
        .latencyMs = std::optional<qint64>(call.latencyMs),
        .teacherId = std::optional<qint64>(call.teacherId),
        .studentId = call.studentId,
        .courseVersionId = std::optional<qint64>(call.courseVersionId),
        .sessionId = std::optional<qint64>(call.sessionId),
        .kpKey = call.kpKey,
        .action = std::optional<QString>(call.action),
        .mode = call.mode,
    });
}

QCoro::Task<std::optional<LlmCall>> LlmCallRepository::findCallByHash(QString callHash)
{
    LogCryptoService &crypto = m_crypto;
    // The database is used only before the first co_await; the found row is then a local value, so
    // no check like the one in insert is needed.
    auto &calls = m_database.llmCalls();
    std::optional<LlmCall> found =
        calls.selectFirst(calls.col.callHash == callHash, {calls.col.createdAt.desc(), calls.col.id.desc()});
    if (!found) {
        co_return std::nullopt;
    }
    LlmCall call = std::move(*found);

    const std::optional<QString> renderedPrompt = co_await crypto.decryptForCurrentUser(call.renderedPrompt);
    if (!renderedPrompt) {
        co_return std::nullopt;
    }
    call.renderedPrompt = *renderedPrompt;

    // A stored text that does not open for this user hides the whole call.
    const std::array<std::optional<QString> *, 3> fields{&call.responseText, &call.responseJson, &call.parseError};
    // The pointers lead into the local call, so each text is replaced in place. A null text is
    // skipped and stays null, which is not a failure to open.
    for (std::optional<QString> *field : fields) {
        if (!*field) {
            continue;
        }
        std::optional<QString> plain = co_await crypto.decryptForCurrentUser(**field);
        if (!plain) {
            co_return std::nullopt;
        }
        *field = std::move(plain);
    }
    co_return call;
}

QCoro::Task<std::optional<RecordedLlmCall>> LlmCallRepository::findByHash(QString callHash)
{
    const std::optional<LlmCall> call = co_await findCallByHash(std::move(callHash));
    if (!call) {
        co_return std::nullopt;
    }
    // A stored call whose response is null still gives a record; nullopt is kept for a call that
    // is missing or does not open.
    co_return RecordedLlmCall{.responseText = call->responseText};
}

} // namespace corvida
