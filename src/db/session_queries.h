#pragma once

// Operations on tutoring sessions and their messages. Sessions and messages
// are inserted through their companions (ChatSessionsCompanion,
// ChatMessagesCompanion); none of these operations sends a change notice.

#include "db/query_params.h"
#include "db/query_stream.h"
#include "db/tables_tutoring.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class AppDatabase;

// One row of a student's session list across all courses. Immutable.
struct StudentSessionInfo {
    qint64 sessionId = 0;
    std::optional<QString> sessionTitle{};
    QDateTime startedAt{};
    qint64 courseVersionId = 0;
    std::optional<QString> courseSubject{}; // none when the course version is gone
    QString kpKey{};
    std::optional<QString> nodeTitle{}; // none when the knowledge point is not in the course version
    std::optional<QString> summaryText{};
    bool summaryLit = false;

    // Reads one result row of the list's query. session_id and
    // course_version_id must be integers, kp_key a text, the other texts
    // texts or NULL (DatabaseError otherwise). started_at: integer seconds
    // (milliseconds above 20,000,000,000) or an ISO-8601 text; anything else
    // gives the current time. summary_lit is true only for 1.
    static StudentSessionInfo fromRow(const SqlRow &row);

    bool operator==(const StudentSessionInfo &) const = default;
};

// The finished reply of an assistant message.
struct AssistantPayload {
    QString content{};
    std::optional<QString> rawContent{};
    std::optional<QString> parsedJson{};
};

// A session's tutor contract state; absent values are stored as NULL.
struct SessionContracts {
    std::optional<QString> controlStateJson{};
    std::optional<QDateTime> controlStateUpdatedAt{};
    std::optional<QString> evidenceStateJson{};
    std::optional<QDateTime> evidenceStateUpdatedAt{};
};

// A message of a session.
struct SessionMessageKey {
    qint64 sessionId = 0;
    qint64 messageId = 0;
};

// A base of AppDatabase: call these on the database object.
class SessionQueries {
public:
    std::optional<ChatSession> getSession(qint64 sessionId);
    // The student's sessions on the knowledge point, oldest first (sessions
    // started in the same second in the order they were made).
    std::vector<ChatSession> getSessionsForNode(const StudentKpKey &key);
    // The student's sessions in every course, newest first, with the subject
    // and knowledge-point title where they still exist.
    std::vector<StudentSessionInfo> getSessionsForStudent(qint64 studentId);

    // The session's messages in the order they were written (messages of one
    // second in insertion order).
    std::vector<ChatMessage> getMessagesForSession(qint64 sessionId);
    std::unique_ptr<QueryStream<std::vector<ChatMessage>>> watchMessagesForSession(qint64 sessionId);

    // Rewrites a message's content alone (a reply streaming in); returns the
    // rows changed.
    int updateChatMessageContent(qint64 messageId, const QString &content);
    // Stores the finished reply: content, raw content and parsed JSON, each as
    // given (NULL included); role, action and time stay.
    int updateChatMessageAssistantPayload(qint64 messageId, const AssistantPayload &payload);
    // Writes all four contract columns as given (a caller storing only the
    // control state clears the evidence state) and stamps sync_updated_at.
    int updateSessionContracts(qint64 sessionId, const SessionContracts &contracts);
    // Sets the title trimmed, NULL when nothing is left, and stamps
    // sync_updated_at.
    int renameSession(qint64 sessionId, const QString &title);
    // Deletes the message and every later message (by id) of the session.
    int deleteMessagesFrom(const SessionMessageKey &firstDeleted);
    // Deletes the session with its messages and recorded LLM calls, in one
    // transaction.
    void deleteSession(qint64 sessionId);
    // The same for many sessions: the messages, then the recorded LLM calls,
    // then the sessions themselves, a bounded number of ids per statement, in
    // one transaction (a savepoint inside the caller's). An empty list runs
    // no statement.
    void deleteSessionsWithRecords(const std::vector<qint64> &sessionIds);

protected:
    SessionQueries() = default;
    ~SessionQueries() = default;

private:
    AppDatabase &db();
};

} // namespace corvida
