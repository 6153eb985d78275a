/*
 * Appends encrypted rows to a JSON-lines log and reads back those that concern the signed-in user.
 * Appends pass through a serial chain; each notes the owner, seals the texts, makes sure the owner
 * is still the same and then adds one line, and a failure drops the row. Loading filters on the
 * ids kept in the clear before it decrypts anything. A table maps the encrypted keys back to plain
 * ones, so that one reader builds the entries from current rows and from plain rows of other
 * versions.
 */
#include "services/logs/llm_log_repository.h"

#include "common/errors.h"
#include "common/time_format.h"
#include "services/logs/json_lines_log_file.h"
#include "security/log_crypto_service.h"

#include <QLoggingCategory>

#include <algorithm>

namespace corvida {

namespace {

Q_LOGGING_CATEGORY(lcLlmLog, "corvida.llmlog")

const QString kFileName = QStringLiteral("llm_logs.jsonl");

// The encrypted texts of a row: required ones always hold an envelope (or
// "" for an empty text), optional ones may be null.
struct EncryptedField {
    const char *encryptedKey;
    const char *plainKey;
    bool required;
};
// writeRow spells out the encrypted keys itself, so a text sealed there needs its entry here as
// well. Without one, loadEntries copies the sealed value under its encrypted key, where fromJson
// does not look.
constexpr EncryptedField kEncryptedFields[] = {
    {"prompt_name_enc", "prompt_name", true},  {"model_enc", "model", true},
    {"base_url_enc", "base_url", true},        {"mode_enc", "mode", true},
    {"status_enc", "status", true},            {"call_hash_enc", "call_hash", false},
    {"parse_error_enc", "parse_error", false}, {"action_enc", "action", false},
    {"retry_reason_enc", "retry_reason", false}, {"reasoning_text_enc", "reasoning_text", false},
};

Json optionalJson(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

// Without this overload a std::optional<bool> would convert to std::optional<qint64>, and a flag
// would be stored as 1 or 0 instead of true or false.
Json optionalJson(const std::optional<bool> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

qint64 idOf(const Json &row, const char *key)
{
    return json::intOr(row, key, 0);
}

// Passes a row that names the user in their own role's id column, or that they wrote themselves.
// Take a row with teacher_id 7 and student_id 12, written by student 12: teacher 7 and student 12
// both pass, but teacher 12 does not, because the owner's role has to match along with the id. The
// row's role is lowercased and owner.role is not, so the latter has to be lower case already.
bool isRelevant(const Json &row, const LogCryptoService::Owner &owner)
{
    const QString ownerRole = json::stringOr(row, "owner_role").trimmed().toLower();
    const bool ownedByActive = ownerRole == owner.role && idOf(row, "owner_user_id") == owner.userId;
    if (owner.role == QLatin1String("teacher")) {
        return idOf(row, "teacher_id") == owner.userId || ownedByActive;
    }
    if (owner.role == QLatin1String("student")) {
        return idOf(row, "student_id") == owner.userId || ownedByActive;
    }
    // Other roles get nothing, not even rows they own.
    return false;
}

std::optional<QString> optionalText(const Json &row, const char *key)
{
    return json::optionalString(row, key);
}

} // namespace

LlmLogEntry LlmLogEntry::fromJson(const Json &row)
{
    LlmLogEntry entry;
    const std::optional<QDateTime> created = parseIso(json::stringOr(row, "created_at"));
    // A row without a readable time gets the moment of loading, so its time differs from one load
    // to the next.
    entry.createdAt = created ? *created : QDateTime::currentDateTime();
    entry.logVersion = static_cast<int>(json::intOr(row, "log_version", 1));
    entry.promptName = json::stringOr(row, "prompt_name");
    entry.model = json::stringOr(row, "model");
    entry.baseUrl = json::stringOr(row, "base_url");
    entry.mode = json::stringOr(row, "mode");
    entry.status = json::stringOr(row, "status", QStringLiteral("unknown"));
    entry.callHash = optionalText(row, "call_hash");
    entry.latencyMs = json::optionalInt(row, "latency_ms");
    entry.parseValid = json::optionalBool(row, "parse_valid");
    entry.parseError = optionalText(row, "parse_error");
    entry.teacherId = json::optionalInt(row, "teacher_id");
    entry.studentId = json::optionalInt(row, "student_id");
    entry.courseVersionId = json::optionalInt(row, "course_version_id");
    entry.sessionId = json::optionalInt(row, "session_id");
    entry.kpKey = optionalText(row, "kp_key");
    entry.action = optionalText(row, "action");
    entry.attempt = json::optionalInt(row, "attempt");
    entry.retryReason = optionalText(row, "retry_reason");
    entry.backoffMs = json::optionalInt(row, "backoff_ms");
    entry.renderedChars = json::optionalInt(row, "rendered_chars");
    entry.responseChars = json::optionalInt(row, "response_chars");
    entry.reasoningText = optionalText(row, "reasoning_text");
    entry.dbWriteOk = json::optionalBool(row, "db_write_ok");
    entry.uiCommitOk = json::optionalBool(row, "ui_commit_ok");
    entry.ownerUserId = json::optionalInt(row, "owner_user_id");
    entry.ownerRole = optionalText(row, "owner_role");
    return entry;
}

LlmLogRepository::LlmLogRepository(std::shared_ptr<LlmLogPathSource> settings)
    : LlmLogRepository(std::move(settings), LogCryptoService::instance())
{
}

LlmLogRepository::LlmLogRepository(std::shared_ptr<LlmLogPathSource> settings, LogCryptoService &crypto)
    : m_settings(std::move(settings))
    , m_crypto(crypto)
{
}

QCoro::Task<void> LlmLogRepository::appendEntry(LlmLogAppend entry)
{
    // The job hands copies to a coroutine with value parameters: nothing the
    // row needs lives in a lambda capture or in this object, so a row still
    // queued when the services are rebuilt is written all the same.
    return m_writeChain.run([settings = m_settings, crypto = &m_crypto, entry = std::move(entry)]() {
        // The settings are shared and the entry is copied, but the cipher is a raw pointer and has
        // to outlive the queued rows.
        return writeRow(settings, crypto, entry);
    });
}

QString LlmLogRepository::resolveFile(LlmLogPathSource &settings)
{
    return ensureJsonLinesLogFile(settings.llmLogPath(), kFileName);
}

QCoro::Task<void> LlmLogRepository::writeRow(std::shared_ptr<LlmLogPathSource> settings, LogCryptoService *crypto,
                                             LlmLogAppend entry)
{
    try {
        // Every field is sealed with the key active when the row starts; the
        // cipher completes without suspending, so a sign-out cannot fall
        // between two fields of one row.
        const std::optional<LogCryptoService::Owner> owner = crypto->activeOwner();
        if (!owner) {
            co_return; // nobody signed in: nothing may be written in the clear
        }
        // The path is asked for again with each row, and the file is created here if need be. An
        // error at this point ends in the catch below before any text is sealed.
        const QString path = resolveFile(*settings);

        auto seal = [crypto](const QString &text) { return crypto->encryptForCurrentUser(text); };
        // Gives JSON null for an absent text, while an empty one still goes through the cipher;
        // loadEntries keeps the two apart. The text is taken by value so that it lives in the
        // coroutine's own frame.
        auto sealOptional = [crypto](std::optional<QString> text) -> QCoro::Task<Json> {
            if (!text) {
                co_return Json(nullptr);
            }
            co_return Json(toStd(co_await crypto->encryptForCurrentUser(*text)));
        };
        const QString promptName = co_await seal(entry.promptName);
        const QString model = co_await seal(entry.model);
        const QString baseUrl = co_await seal(entry.baseUrl);
        const QString mode = co_await seal(entry.mode);
        const QString status = co_await seal(entry.status);
        const Json callHash = co_await sealOptional(entry.callHash);
        const Json parseError = co_await sealOptional(entry.parseError);
        const QString action = co_await seal(entry.action);
        const Json retryReason = co_await sealOptional(entry.retryReason);
        const Json reasoningText = co_await sealOptional(entry.reasoningText);
        if (const auto after = crypto->activeOwner(); !after || after->userId != owner->userId || after->role != owner->role) {
            co_return; // the key changed under the row: its owner would be wrong
        }

        Json row = Json::object();
        row["log_version"] = kLogVersion;
        row["created_at"] = toStd(formatLocalLogTimestamp(currentEpochMicros()));
        row["prompt_name_enc"] = toStd(promptName);
        row["model_enc"] = toStd(model);
        row["base_url_enc"] = toStd(baseUrl);
        row["mode_enc"] = toStd(mode);
        row["status_enc"] = toStd(status);
        row["call_hash_enc"] = callHash;
        // Absent numbers and flags are written as null rather than left out, so the rows written
        // here all have the same keys.
        row["latency_ms"] = optionalJson(entry.latencyMs);
        row["parse_valid"] = optionalJson(entry.parseValid);
        row["parse_error_enc"] = parseError;
        row["teacher_id"] = entry.teacherId;
        row["student_id"] = optionalJson(entry.studentId);
        row["course_version_id"] = entry.courseVersionId;
        row["session_id"] = entry.sessionId;
        row["kp_key"] = toStd(entry.kpKey);
        row["action_enc"] = toStd(action);
        row["attempt"] = optionalJson(entry.attempt);
        row["retry_reason_enc"] = retryReason;
        row["backoff_ms"] = optionalJson(entry.backoffMs);
        row["rendered_chars"] = optionalJson(entry.renderedChars);
        row["response_chars"] = optionalJson(entry.responseChars);
        row["reasoning_text_enc"] = reasoningText;
        row["db_write_ok"] = optionalJson(entry.dbWriteOk);
        row["ui_commit_ok"] = optionalJson(entry.uiCommitOk);
        // Owner and ids stay in the clear because isRelevant has to pick rows before anything is
        // decrypted.
        row["owner_user_id"] = owner->userId;
        row["owner_role"] = toStd(owner->role);

        // The row is complete before the file is opened for appending, so an error while sealing
        // leaves no part of a line behind.
        appendJsonLine(path, row);
    } catch (const std::exception &error) {
        // A log row never disturbs the call it records.
        qCDebug(lcLlmLog).noquote() << "LLM log row dropped:" << errorText(error);
    } catch (...) {
        qCDebug(lcLlmLog) << "LLM log row dropped";
    }
}

QCoro::Task<QList<LlmLogEntry>> LlmLogRepository::loadEntries()
{
    const std::optional<LogCryptoService::Owner> owner = m_crypto.activeOwner();
    if (!owner) {
        co_return QList<LlmLogEntry>();
    }
    // This creates an empty file when there is none, so a first load gives an empty list instead
    // of a read error.
    const QString path = resolveFile(*m_settings);
    const QStringList lines = readJsonLinesLogLines(path);

    QList<LlmLogEntry> entries;
    for (const QString &line : lines) {
        // The newline after the last row leaves an empty string at the end of the list.
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const Json row = parseJson(line);
        if (!row.is_object()) {
            throw StateError(QStringLiteral("LLM log row is not a JSON object."));
        }
        // This is only a first selection by clear ids; a row of the current version must also
        // decrypt below to be shown.
        if (!isRelevant(row, *owner)) {
            continue;
        }
        // Rows of another version are taken as plain and handed over as stored. One without a
        // version counts as 1, the same default fromJson uses.
        if (json::intOr(row, "log_version", 1) != kLogVersion) {
            entries.append(LlmLogEntry::fromJson(row));
            continue;
        }

        Json plain = Json::object();
        // One text that cannot be opened drops the whole row, so an entry is not shown with gaps.
        // The flag carries that verdict out of the loop over the keys.
        bool readable = true;
        for (const auto &item : row.items()) {
            // Named, not a structured binding: clang 14 (the fuzz build)
            // cannot capture a binding in a lambda.
            const auto &key = item.key();
            const Json &value = item.value();
            const auto field = std::find_if(std::begin(kEncryptedFields), std::end(kEncryptedFields),
                                            [&key](const EncryptedField &f) { return key == f.encryptedKey; });
            // Keys outside the table are in the clear already and keep their names.
            if (field == std::end(kEncryptedFields)) {
                plain[key] = value;
                continue;
            }
            const std::optional<QString> sealed = json::optionalString(row, field->encryptedKey);
            if (!sealed) {
                // writeRow does not store null for a required text, so a row with one is skipped;
                // an optional text simply stays null.
                if (field->required) {
                    readable = false;
                    break;
                }
                plain[field->plainKey] = nullptr;
                continue;
            }
            std::optional<QString> opened;
            try {
                opened = co_await m_crypto.decryptForCurrentUser(*sealed);
            } catch (const std::exception &) {
                // Damaged, or sealed with a key this user no longer has (an
                // older password): the row cannot be shown, the rest still can.
                opened.reset();
            }
            // An error and an empty result from the cipher end alike: this row is skipped and the
            // load goes on.
            if (!opened) {
                readable = false;
                break;
            }
            plain[field->plainKey] = toStd(*opened);
        }
        if (!readable) {
            continue;
        }
        entries.append(LlmLogEntry::fromJson(plain));
    }
    // Newest first comes from the order of the lines in the file, to which rows are only appended;
    // created_at is not compared.
    std::reverse(entries.begin(), entries.end());
    co_return entries;
}

} // namespace corvida
