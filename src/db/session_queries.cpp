#include "db/session_queries.h"

#include "common/time_format.h"
#include "db/app_database.h"
#include "db/row_fields.h"

#include <algorithm>

namespace corvida {

namespace {

// Ids per statement: well below the engine's limit on bound values, and few
// distinct statement texts for the statement cache.
constexpr std::size_t kIdsPerStatement = 500;

template <typename Delete>
void inChunks(const std::vector<qint64> &ids, Delete deleteChunk)
{
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
        const auto first = ids.begin() + std::ptrdiff_t(start);
        const auto last = ids.begin() + std::ptrdiff_t(std::min(ids.size(), start + kIdsPerStatement));
        deleteChunk(std::vector<qint64>(first, last));
    }
}

// Stored times are whole seconds; larger values were written in milliseconds.
constexpr qint64 kLargestSecondsValue = 20000000000LL;

QDateTime readStartedAt(const SqlValue *value)
{
    if (value != nullptr && value->kind() == SqlValue::Kind::Integer) {
        const qint64 stored = value->integer();
        return stored <= kLargestSecondsValue ? fromUnixSeconds(stored)
                                              : QDateTime::fromMSecsSinceEpoch(stored, Qt::LocalTime);
    }
    if (value != nullptr && value->kind() == SqlValue::Kind::Text) {
        if (const std::optional<QDateTime> parsed = parseIso(value->text())) {
            return parsed->toLocalTime();
        }
    }
    return QDateTime::currentDateTime();
}

const QString kSessionsForStudentSql = QStringLiteral(
    "SELECT s.id AS session_id, s.title AS session_title, s.started_at AS started_at, "
    "s.course_version_id AS course_version_id, s.kp_key AS kp_key, s.summary_text AS summary_text, "
    "s.summary_lit AS summary_lit, c.subject AS course_subject, n.title AS node_title "
    "FROM chat_sessions s "
    "LEFT JOIN course_versions c ON c.id = s.course_version_id "
    "LEFT JOIN course_nodes n ON n.course_version_id = s.course_version_id AND n.kp_key = s.kp_key "
    "WHERE s.student_id = ? "
    "ORDER BY s.started_at DESC, s.id DESC");

} // namespace

StudentSessionInfo StudentSessionInfo::fromRow(const SqlRow &row)
{
    const SqlValue *lit = row.find(u"summary_lit");
    return {.sessionId = rowfield::integer(row, u"session_id"),
            .sessionTitle = rowfield::textOrNull(row, u"session_title"),
            .startedAt = readStartedAt(row.find(u"started_at")),
            .courseVersionId = rowfield::integer(row, u"course_version_id"),
            .courseSubject = rowfield::textOrNull(row, u"course_subject"),
            .kpKey = rowfield::text(row, u"kp_key"),
            .nodeTitle = rowfield::textOrNull(row, u"node_title"),
            .summaryText = rowfield::textOrNull(row, u"summary_text"),
            .summaryLit = lit != nullptr && lit->kind() == SqlValue::Kind::Integer && lit->integer() == 1};
}

AppDatabase &SessionQueries::db()
{
    return static_cast<AppDatabase &>(*this);
}

std::optional<ChatSession> SessionQueries::getSession(qint64 sessionId)
{
    auto &sessions = db().chatSessions();
    return sessions.selectFirst(sessions.col.id == sessionId);
}

std::vector<ChatSession> SessionQueries::getSessionsForNode(const StudentKpKey &key)
{
    auto &sessions = db().chatSessions();
    return sessions.select(sessions.col.studentId == key.studentId &&
                               sessions.col.courseVersionId == key.courseVersionId && sessions.col.kpKey == key.kpKey,
                           {sessions.col.startedAt.asc(), sessions.col.id.asc()});
}

std::vector<StudentSessionInfo> SessionQueries::getSessionsForStudent(qint64 studentId)
{
    const std::vector<SqlRow> rows = db().select(
        {kSessionsForStudentSql,
         {studentId},
         {QStringLiteral("chat_sessions"), QStringLiteral("course_versions"), QStringLiteral("course_nodes")}});
    std::vector<StudentSessionInfo> sessions;
    sessions.reserve(rows.size());
    for (const SqlRow &row : rows) {
        sessions.push_back(StudentSessionInfo::fromRow(row));
    }
    return sessions;
}

std::vector<ChatMessage> SessionQueries::getMessagesForSession(qint64 sessionId)
{
    auto &messages = db().chatMessages();
    return messages.select(messages.col.sessionId == sessionId, {messages.col.createdAt.asc(), messages.col.id.asc()});
}

std::unique_ptr<QueryStream<std::vector<ChatMessage>>> SessionQueries::watchMessagesForSession(qint64 sessionId)
{
    auto &messages = db().chatMessages();
    return messages.watch(messages.col.sessionId == sessionId, {messages.col.createdAt.asc(), messages.col.id.asc()});
}

int SessionQueries::updateChatMessageContent(qint64 messageId, const QString &content)
{
    auto &messages = db().chatMessages();
    return messages.update({.content = content}, messages.col.id == messageId);
}

int SessionQueries::updateChatMessageAssistantPayload(qint64 messageId, const AssistantPayload &payload)
{
    auto &messages = db().chatMessages();
    return messages.update(
        {.content = payload.content, .rawContent = payload.rawContent, .parsedJson = payload.parsedJson},
        messages.col.id == messageId);
}

int SessionQueries::updateSessionContracts(qint64 sessionId, const SessionContracts &contracts)
{
    auto &sessions = db().chatSessions();
    return sessions.update({.controlStateJson = contracts.controlStateJson,
                            .controlStateUpdatedAt = contracts.controlStateUpdatedAt,
                            .evidenceStateJson = contracts.evidenceStateJson,
                            .evidenceStateUpdatedAt = contracts.evidenceStateUpdatedAt,
                            .syncUpdatedAt = std::optional(QDateTime::currentDateTime())},
                           sessions.col.id == sessionId);
}

int SessionQueries::renameSession(qint64 sessionId, const QString &title)
{
    const QString trimmed = title.trimmed();
    auto &sessions = db().chatSessions();
    return sessions.update({.title = trimmed.isEmpty() ? std::nullopt : std::optional(trimmed),
                            .syncUpdatedAt = std::optional(QDateTime::currentDateTime())},
                           sessions.col.id == sessionId);
}

int SessionQueries::deleteMessagesFrom(const SessionMessageKey &firstDeleted)
{
    auto &messages = db().chatMessages();
    return messages.deleteWhere(messages.col.sessionId == firstDeleted.sessionId &&
                                messages.col.id >= firstDeleted.messageId);
}

void SessionQueries::deleteSession(qint64 sessionId)
{
    deleteSessionsWithRecords({sessionId});
}

void SessionQueries::deleteSessionsWithRecords(const std::vector<qint64> &sessionIds)
{
    if (sessionIds.empty()) {
        return;
    }
    AppDatabase &database = db();
    database.transaction([&] {
        inChunks(sessionIds, [&](const std::vector<qint64> &ids) {
            database.chatMessages().deleteWhere(database.chatMessages().col.sessionId.isIn(ids));
        });
        inChunks(sessionIds, [&](const std::vector<qint64> &ids) {
            database.llmCalls().deleteWhere(database.llmCalls().col.sessionId.isIn(ids));
        });
        inChunks(sessionIds, [&](const std::vector<qint64> &ids) {
            database.chatSessions().deleteWhere(database.chatSessions().col.id.isIn(ids));
        });
    });
}

} // namespace corvida
