/*
 * Gathers one viewer's LLM calls from the database and the JSON-lines log, then files the merged
 * entries into nested sections. The load reads both sources first, keeps the rows the viewer's
 * role and id allow, looks up user names, decrypts the kept rows one after another, and hands both
 * lists to buildLlmLogViewEntries. Grouping is a separate, synchronous step over the finished
 * entries; its sections hold indexes, so they are only meaningful next to the list they were built
 * from.
 */
#include "services/logs/llm_log_view_loader.h"

#include "db/app_database.h"
#include "security/log_crypto_service.h"
#include "services/logs/llm_log_repository.h"

#include <QHash>
#include <QLoggingCategory>
#include <QSet>

namespace corvida {

namespace {

Q_LOGGING_CATEGORY(lcLlmLogView, "corvida.llmlog.view")

bool isVisibleTo(const LlmCallLogRow &row, const LlmLogViewer &viewer)
{
    // Trimming and lowercasing make " Teacher " count as "teacher"; the user id is then compared
    // with the column that belongs to that role.
    const QString role = viewer.role.trimmed().toLower();
    if (role == QLatin1String("teacher")) {
        return row.teacherId == viewer.userId;
    }
    if (role == QLatin1String("student")) {
        return row.studentId == viewer.userId;
    }
    // Any other role matches no recorded row. The log lines do not pass through this check, so
    // such a viewer can still get entries made from lines.
    return false;
}

// Prefers the name joined to the row, then the name looked up by id, else none. A joined name of
// blanks counts as absent: with id 7 and names {7: "ana"}, "  " resolves to "ana".
std::optional<QString> resolveUsername(const std::optional<QString> &joined, const std::optional<qint64> &id,
                                       const QHash<qint64, QString> &names)
{
    if (joined) {
        if (const QString trimmed = joined->trimmed(); !trimmed.isEmpty()) {
            return trimmed;
        }
    }
    if (id) {
        if (const auto found = names.constFind(*id); found != names.constEnd()) {
            return *found;
        }
    }
    return std::nullopt;
}

// Passes no joined name, so the result rests on the id lookup alone.
std::optional<QString> mappedName(const std::optional<qint64> &id, const QHash<qint64, QString> &names)
{
    return resolveUsername(std::nullopt, id, names);
}

// An absent value becomes JSON null rather than a missing key, which keeps the metadata object the
// same shape for every line.
Json nullable(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json nullable(const std::optional<bool> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json nullable(const std::optional<QString> &value)
{
    return value ? Json(toStd(*value)) : Json(nullptr);
}

// Every key is set for every line. The entry builder reads only "latency_ms" and "reasoning_text",
// so renaming either of those here would silently drop it from the merged entry.
Json buildMetadata(const LlmLogEntry &line)
{
    Json metadata = Json::object();
    metadata["source"] = "llm_jsonl";
    metadata["log_version"] = line.logVersion;
    metadata["status"] = toStd(line.status);
    metadata["attempt"] = nullable(line.attempt);
    metadata["retry_reason"] = nullable(line.retryReason);
    metadata["backoff_ms"] = nullable(line.backoffMs);
    metadata["latency_ms"] = nullable(line.latencyMs);
    metadata["rendered_chars"] = nullable(line.renderedChars);
    metadata["response_chars"] = nullable(line.responseChars);
    metadata["reasoning_text"] = nullable(line.reasoningText);
    metadata["db_write_ok"] = nullable(line.dbWriteOk);
    metadata["ui_commit_ok"] = nullable(line.uiCommitOk);
    metadata["owner_user_id"] = nullable(line.ownerUserId);
    metadata["owner_role"] = nullable(line.ownerRole);
    return metadata;
}

// The four sealed texts of a record in the clear, or none when the record is
// not the viewer's to read: sealed for another user or role, or, since a
// password change gives the same user a new key, under a key the viewer no
// longer has, or damaged. Such a record is left out; it never hides the rest.
struct OpenedTexts {
    QString renderedPrompt;
    std::optional<QString> responseText;
};

// All or nothing: one sealed text that does not open drops the whole record. The JSON response and
// the parse error are opened only as part of this test and their text is discarded. Both
// parameters are references, so the caller must keep the service and the row alive until the task
// is done.
QCoro::Task<std::optional<OpenedTexts>> openRecord(LogCryptoService &crypto, const LlmCallLogRow &row)
{
    std::optional<QString> prompt;
    std::optional<QString> response;
    try {
        prompt = co_await crypto.decryptForCurrentUser(row.renderedPrompt);
        if (!prompt) {
            co_return std::nullopt;
        }
        // The list holds pointers, so the sealed strings are not copied and each field can be told
        // apart by its address.
        for (const std::optional<QString> *sealed : {&row.responseText, &row.responseJson, &row.parseError}) {
            std::optional<QString> opened = co_await crypto.decryptForCurrentUser(*sealed);
            // A field the record never had is no failure; only a present value that yields nothing
            // rejects the record.
            if (*sealed && !opened) {
                co_return std::nullopt;
            }
            // Compares addresses, not text, so a response JSON equal to the response text is not
            // mistaken for it.
            if (sealed == &row.responseText) {
                response = std::move(opened);
            }
        }
    } catch (const std::exception &error) {
        // Without this test a missing key would fail record by record and the log would look empty
        // instead of raising an error.
        if (!crypto.activeOwner()) {
            throw; // no key at all: nothing of the log can be read
        }
        qCDebug(lcLlmLogView).noquote() << "Recorded LLM call left out:" << errorText(error);
        co_return std::nullopt;
    }
    // The prompt is set here: every path that leaves it empty has returned or thrown.
    co_return OpenedTexts{.renderedPrompt = *prompt, .responseText = std::move(response)};
}

// A named party keeps id 0, and parties compare by all their fields. Entries for "Ana" with id 3
// and "Ana" with id 9 therefore share one section, while unnamed ids 3 and 9 stay apart.
LlmLogParty namedOrNumbered(const std::optional<QString> &name, const std::optional<qint64> &id)
{
    if (name) {
        return {.kind = LlmLogParty::Kind::Named, .name = *name};
    }
    if (id) {
        return {.kind = LlmLogParty::Kind::Numbered, .id = *id};
    }
    return {};
}

// Finds the section whose given member equals the key, or appends one, so sections stay in
// first-seen order. The pointer to member lets one template serve all three levels. The returned
// reference holds only until the same vector grows again.
template <typename Section, typename Key>
Section &sectionFor(std::vector<Section> &sections, const Key &key, Key Section::*field)
{
    // Entries come newest first: a match is most often the last section.
    for (auto section = sections.rbegin(); section != sections.rend(); ++section) {
        if ((*section).*field == key) {
            return *section;
        }
    }
    Section &added = sections.emplace_back();
    added.*field = key;
    return added;
}

} // namespace

LlmLogViewLoader::LlmLogViewLoader(std::shared_ptr<AppDatabase> database, std::shared_ptr<LlmLogRepository> log,
                                   LogCryptoService &crypto)
    : m_database(std::move(database))
    , m_log(std::move(log))
    , m_crypto(crypto)
{
}

// Hands copies of the shared pointers to a static coroutine, so the running load never touches
// this object. The crypto service goes along as a bare pointer and must outlive the load.
QCoro::Task<std::vector<LlmLogViewEntry>> LlmLogViewLoader::loadEntries(std::optional<LlmLogViewer> viewer) const
{
    return load(m_database, m_log, &m_crypto, std::move(viewer));
}

QCoro::Task<std::vector<LlmLogViewEntry>> LlmLogViewLoader::load(std::shared_ptr<AppDatabase> database,
                                                                std::shared_ptr<LlmLogRepository> log,
                                                                LogCryptoService *crypto,
                                                                std::optional<LlmLogViewer> viewer)
{
    // Returns before either source is read.
    if (!viewer) {
        co_return std::vector<LlmLogViewEntry>();
    }
    const std::vector<LlmCallLogRow> rows = database->getLlmLogEntries();
    QCoro::Task<QList<LlmLogEntry>> reading = log->loadEntries();
    const QList<LlmLogEntry> lines = co_await std::move(reading);

    // Points into rows, which is const and lives as long as this coroutine, so the addresses stay
    // valid across the awaits below.
    std::vector<const LlmCallLogRow *> relevant;
    QList<qint64> ids;
    QSet<qint64> seen;
    // Keeps each id once, so every user costs one database lookup however many calls mention them.
    auto collect = [&](const std::optional<qint64> &id) {
        if (id && !seen.contains(*id)) {
            seen.insert(*id);
            ids.append(*id);
        }
    };
    for (const LlmCallLogRow &row : rows) {
        if (isVisibleTo(row, *viewer)) {
            relevant.push_back(&row);
            collect(row.teacherId);
            collect(row.studentId);
        }
    }
    for (const LlmLogEntry &line : lines) {
        collect(line.teacherId);
        collect(line.studentId);
    }

    QHash<qint64, QString> names;
    for (const qint64 id : ids) {
        // An unknown user or a blank name gets no map entry; unless the row brought its own name,
        // the party is then shown by number.
        if (const std::optional<User> user = database->getUserById(id)) {
            if (const QString name = user->username.trimmed(); !name.isEmpty()) {
                names.insert(id, name);
            }
        }
    }

    std::vector<LlmLogDbAttemptInput> attempts;
    attempts.reserve(relevant.size());
    for (const LlmCallLogRow *row : relevant) {
        // Only rows that passed the visibility check reach decryption, and awaiting each in turn
        // keeps the attempts in row order.
        QCoro::Task<std::optional<OpenedTexts>> opening = openRecord(*crypto, *row);
        std::optional<OpenedTexts> opened = co_await std::move(opening);
        if (!opened) {
            continue;
        }
        attempts.push_back({.createdAt = row->createdAt,
                            .callHash = row->callHash,
                            .promptName = row->promptName,
                            .renderedPrompt = std::move(opened->renderedPrompt),
                            .model = row->model,
                            .baseUrl = row->baseUrl,
                            .responseText = std::move(opened->responseText),
                            .parseValid = row->parseValid,
                            .latencyMs = row->latencyMs,
                            .teacherId = row->teacherId,
                            .studentId = row->studentId,
                            .kpKey = row->kpKey,
                            .action = row->action,
                            .mode = row->mode,
                            .teacherName = resolveUsername(row->teacherName, row->teacherId, names),
                            .studentName = resolveUsername(row->studentName, row->studentId, names)});
    }

    std::vector<LlmLogFileEventInput> events;
    events.reserve(std::size_t(lines.size()));
    for (const LlmLogEntry &line : lines) {
        events.push_back({.createdAt = line.createdAt,
                          .promptName = line.promptName,
                          .model = line.model,
                          .baseUrl = line.baseUrl,
                          .mode = line.mode,
                          .status = line.status,
                          .callHash = line.callHash,
                          .parseValid = line.parseValid,
                          .teacherId = line.teacherId,
                          .studentId = line.studentId,
                          .teacherName = mappedName(line.teacherId, names),
                          .studentName = mappedName(line.studentId, names),
                          .kpKey = line.kpKey,
                          .action = line.action,
                          .metadata = buildMetadata(line)});
    }
    co_return buildLlmLogViewEntries(attempts, events);
}

LlmLogParty llmLogTeacherParty(const LlmLogViewEntry &entry)
{
    return namedOrNumbered(entry.teacherName(), entry.teacherId());
}

LlmLogParty llmLogStudentParty(const LlmLogViewEntry &entry)
{
    // The id gates the name: an entry with student name "Ben" but no student id is filed under the
    // missing party.
    const std::optional<qint64> id = entry.studentId();
    return id ? namedOrNumbered(entry.studentName(), id) : LlmLogParty{};
}

std::vector<LlmLogTeacherSection> groupLlmLogViewEntries(const std::vector<LlmLogViewEntry> &entries)
{
    std::vector<LlmLogTeacherSection> teachers;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const LlmLogViewEntry &entry = entries[i];
        // These references are used only within this pass, before the next one can grow the
        // vectors they point into.
        LlmLogTeacherSection &teacher = sectionFor(teachers, llmLogTeacherParty(entry), &LlmLogTeacherSection::teacher);
        LlmLogStudentSection &student =
            sectionFor(teacher.students, llmLogStudentParty(entry), &LlmLogStudentSection::student);
        // The day is taken after conversion to local time: an entry of 23:30 UTC falls on the next
        // date for a viewer two hours ahead of UTC.
        LlmLogDateSection &date =
            sectionFor(student.dates, entry.createdAt().toLocalTime().date(), &LlmLogDateSection::date);
        date.entries.push_back(i);
    }
    return teachers;
}

} // namespace corvida
