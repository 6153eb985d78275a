#include "services/speech/tts_log_repository.h"

#include "common/errors.h"
#include "common/time_format.h"
#include "services/logs/json_lines_log_file.h"
#include "db/app_database.h"
#include "security/log_crypto_service.h"
#include "services/device/settings_repository.h"

#include <QHash>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvida {

namespace {

Q_LOGGING_CATEGORY(lcTtsLog, "corvida.ttslog")

const QString kFileName = QStringLiteral("tts_logs.jsonl");

// Where a row belongs.
struct LogScope {
    std::optional<qint64> teacherId;
    std::optional<qint64> studentId;
    std::optional<qint64> courseVersionId;
};

using ScopeCache = QHash<qint64, LogScope>;
using Owner = LogCryptoService::Owner;

Json optionalJson(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

// A number under `key` cut to an integer; null or absent gives nullopt,
// anything else throws JsonReadError.
std::optional<qint64> optionalTruncated(const Json &row, const char *key)
{
    const std::optional<double> number = json::optionalNumber(row, key);
    if (!number) {
        return std::nullopt;
    }
    if (row[key].is_number_integer()) {
        return json::optionalInt(row, key);
    }
    const double cut = std::trunc(*number);
    if (!std::isfinite(cut) || std::fabs(cut) > 9.0e18) {
        throw JsonReadError(QStringLiteral("JSON value %1 is not an integer in range").arg(QLatin1String(key)));
    }
    return static_cast<qint64>(cut);
}

// "log_version" 2 marks a sealed row; an absent or other value an older one.
bool isSealedRow(const Json &row)
{
    const auto it = row.find("log_version");
    return it != row.end() && it->is_number() && std::trunc(it->get<double>()) == TtsLogRepository::kLogVersion;
}

QString resolveFile(SettingsRepository &settings)
{
    return ensureJsonLinesLogFile(settings.load().ttsLogPath.value_or(QString()), kFileName);
}

LogScope resolveScope(AppDatabase *database, qint64 sessionId, const std::optional<Owner> &owner, ScopeCache *cache)
{
    const bool teacherOwner = owner && owner->role == QLatin1String("teacher");
    const bool studentOwner = owner && owner->role == QLatin1String("student");
    LogScope scope;
    if (sessionId < 1) {
        if (teacherOwner) {
            scope.teacherId = owner->userId;
        } else if (studentOwner) {
            scope.studentId = owner->userId;
        }
        return scope;
    }
    if (cache) {
        if (const auto cached = cache->constFind(sessionId); cached != cache->constEnd()) {
            return *cached;
        }
    }
    if (!database) {
        throw StateError(QStringLiteral("The database is closed."));
    }
    if (const std::optional<ChatSession> session = database->getSession(sessionId)) {
        scope.studentId = session->studentId;
        scope.courseVersionId = session->courseVersionId;
        if (const std::optional<CourseVersion> course = database->getCourseVersionById(session->courseVersionId)) {
            scope.teacherId = course->teacherId;
        }
    }
    if (teacherOwner && !scope.teacherId) {
        scope.teacherId = owner->userId;
    } else if (studentOwner && !scope.studentId) {
        scope.studentId = owner->userId;
    }
    if (cache) {
        cache->insert(sessionId, scope);
    }
    return scope;
}

bool isRelevant(const std::optional<QString> &rowOwnerRole, const std::optional<qint64> &rowOwnerId,
                const std::optional<qint64> &studentId, const std::optional<qint64> &teacherId, const Owner &active)
{
    const bool ownedByActive = rowOwnerRole == active.role && rowOwnerId == active.userId;
    if (active.role == QLatin1String("teacher")) {
        return teacherId == active.userId || ownedByActive;
    }
    if (active.role == QLatin1String("student")) {
        return studentId == active.userId || ownedByActive;
    }
    return false;
}

QCoro::Task<void> writeRow(std::shared_ptr<SettingsRepository> settings, QPointer<AppDatabase> database,
                           LogCryptoService *crypto, QString event, TtsLogRecord record)
{
    try {
        const QString path = resolveFile(*settings);
        const std::optional<Owner> owner = crypto->activeOwner();
        if (!owner) {
            co_return; // nothing may be written in the clear
        }
        const LogScope scope = resolveScope(database.data(), record.sessionId, owner, nullptr);

        // The cipher completes without suspending, so the key cannot change
        // between the owner read above and the fields sealed here.
        const QString message = co_await crypto->encryptForCurrentUser(record.message.left(TtsLogRepository::kMessageLimit));
        Json snippet = nullptr;
        if (record.textSnippet && !record.textSnippet->isEmpty()) {
            snippet = toStd(co_await crypto->encryptForCurrentUser(record.textSnippet->left(TtsLogRepository::kSnippetLimit)));
        }
        const QString baseUrl = co_await crypto->encryptForCurrentUser(record.baseUrl);
        const QString model = co_await crypto->encryptForCurrentUser(record.model);
        const QString voice = co_await crypto->encryptForCurrentUser(record.voice);
        if (const auto after = crypto->activeOwner(); !after || after->userId != owner->userId || after->role != owner->role) {
            co_return;
        }

        Json row = Json::object();
        row["log_version"] = TtsLogRepository::kLogVersion;
        row["created_at"] = toStd(formatLocalLogTimestamp(currentEpochMicros()));
        row["event"] = toStd(event);
        row["message_enc"] = toStd(message);
        row["status_code"] = optionalJson(record.statusCode);
        row["base_url_enc"] = toStd(baseUrl);
        row["model_enc"] = toStd(model);
        row["voice_enc"] = toStd(voice);
        row["text_snippet_enc"] = snippet;
        row["session_id"] = record.sessionId;
        row["teacher_id"] = optionalJson(scope.teacherId);
        row["student_id"] = optionalJson(scope.studentId);
        row["course_version_id"] = optionalJson(scope.courseVersionId);
        row["owner_user_id"] = owner->userId;
        row["owner_role"] = toStd(owner->role);
        row["text_length"] = optionalJson(record.textLength);

        appendJsonLine(path, row);
    } catch (const std::exception &error) {
        // A log row never disturbs the speech it records.
        qCDebug(lcTtsLog).noquote() << "Speech log row dropped:" << errorText(error);
    } catch (...) {
        qCDebug(lcTtsLog) << "Speech log row dropped";
    }
}

// Opens one sealed field; nullopt when the row cannot be shown to this user:
// sealed for someone else, or with a key this user no longer has (an older
// password), or damaged.
QCoro::Task<std::optional<QString>> openField(LogCryptoService &crypto, std::optional<QString> sealed)
{
    try {
        co_return co_await crypto.decryptForCurrentUser(std::move(sealed));
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

} // namespace

TtsLogEntry TtsLogEntry::fromJson(const Json &row)
{
    TtsLogEntry entry;
    const auto created = row.find("created_at");
    std::optional<QDateTime> parsed;
    if (created != row.end() && created->is_string()) {
        parsed = parseIso(json::toQString(*created));
    }
    entry.createdAt = parsed ? *parsed : QDateTime::currentDateTime();
    entry.event = json::optionalString(row, "event").value_or(QStringLiteral("error"));
    if (const auto message = json::optionalString(row, "message")) {
        entry.message = *message;
    } else {
        entry.message = json::optionalString(row, "error_message").value_or(QString());
    }
    entry.statusCode = optionalTruncated(row, "status_code");
    entry.sessionId = optionalTruncated(row, "session_id");
    entry.baseUrl = json::optionalString(row, "base_url");
    entry.model = json::optionalString(row, "model");
    entry.voice = json::optionalString(row, "voice");
    entry.textSnippet = json::optionalString(row, "text_snippet");
    for (const char *key : {"teacher_id", "student_id", "course_version_id", "text_length"}) {
        json::optionalNumber(row, key); // type check only
    }
    return entry;
}

TtsLogRepository::TtsLogRepository(std::shared_ptr<SettingsRepository> settings, AppDatabase &database)
    : TtsLogRepository(std::move(settings), database, LogCryptoService::instance())
{
}

TtsLogRepository::TtsLogRepository(std::shared_ptr<SettingsRepository> settings, AppDatabase &database,
                                   LogCryptoService &crypto)
    : m_settings(std::move(settings))
    , m_database(&database)
    , m_crypto(crypto)
{
}

QCoro::Task<void> TtsLogRepository::appendEvent(QString event, TtsLogRecord record)
{
    // Copies only: a row still queued when the services are rebuilt is
    // written all the same.
    return m_writeChain.run([settings = m_settings, database = m_database, crypto = &m_crypto,
                             event = std::move(event), record = std::move(record)]() {
        return writeRow(settings, database, crypto, event, record);
    });
}

QCoro::Task<void> TtsLogRepository::appendError(TtsLogRecord record)
{
    return appendEvent(QStringLiteral("error"), std::move(record));
}

QCoro::Task<QList<TtsLogEntry>> TtsLogRepository::loadEntries()
{
    const std::optional<Owner> owner = m_crypto.activeOwner();
    if (!owner) {
        co_return QList<TtsLogEntry>();
    }
    const QString path = resolveFile(*m_settings);
    const QStringList lines = readJsonLinesLogLines(path);

    ScopeCache cache;
    QList<TtsLogEntry> entries;
    for (const QString &line : lines) {
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const Json row = parseJson(line);
        if (!row.is_object()) {
            throw StateError(QStringLiteral("TTS log row is not a JSON object."));
        }
        if (!isSealedRow(row)) {
            const auto sessionId = row.find("session_id");
            if (sessionId == row.end() || !sessionId->is_number() || std::trunc(sessionId->get<double>()) < 1) {
                continue;
            }
            const LogScope scope =
                resolveScope(m_database.data(), static_cast<qint64>(std::trunc(sessionId->get<double>())), owner, &cache);
            if (isRelevant(std::nullopt, std::nullopt, scope.studentId, scope.teacherId, *owner)) {
                entries.append(TtsLogEntry::fromJson(row));
            }
            continue;
        }

        std::optional<QString> ownerRole = json::optionalString(row, "owner_role");
        if (ownerRole) {
            ownerRole = ownerRole->trimmed();
        }
        if (!isRelevant(ownerRole, json::optionalInt(row, "owner_user_id"), json::optionalInt(row, "student_id"),
                        json::optionalInt(row, "teacher_id"), *owner)) {
            continue;
        }
        Json plain = row;
        bool readable = true;
        for (const auto &[sealedKey, plainKey] : {std::pair{"message_enc", "message"}, {"text_snippet_enc", "text_snippet"},
                                                  {"base_url_enc", "base_url"}, {"model_enc", "model"},
                                                  {"voice_enc", "voice"}}) {
            const std::optional<QString> sealed = json::optionalString(row, sealedKey);
            const bool nullable = std::string_view(sealedKey) == "text_snippet_enc";
            std::optional<QString> opened = co_await openField(m_crypto, sealed);
            if (!opened && (sealed || !nullable)) {
                readable = false;
                break;
            }
            plain.erase(sealedKey);
            plain[plainKey] = opened ? Json(toStd(*opened)) : Json(nullptr);
        }
        if (readable) {
            entries.append(TtsLogEntry::fromJson(plain));
        }
    }
    std::reverse(entries.begin(), entries.end());
    co_return entries;
}

} // namespace corvida
