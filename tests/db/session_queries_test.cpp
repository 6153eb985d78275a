/*
 * Checks how chat sessions and their messages are read, changed and deleted through the database
 * object, and how a joined row becomes a StudentSessionInfo. The tests seed rows either through
 * short helpers or, where a column such as the start time matters, by direct inserts into the
 * table objects. They then call one query and read the rows back through others. Most seeds
 * include a near miss, such as another session, student or course, so that a filter that is too
 * wide shows up as an extra or a lost row.
 */
#include "db/app_database.h"

#include "course_fixture.h"
#include "db_test_util.h"
#include "notice_recorder.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// Adds nothing to its base and only gives these tests a common name. The unqualified helpers and
// db used below come from the included headers.
class SessionQueriesTest : public test::CourseFixture {};

// Reduces messages to their texts in the order given, so that one comparison checks the count, the
// order and the content together.
QStringList contents(const std::vector<ChatMessage> &messages)
{
    QStringList texts;
    for (const ChatMessage &m : messages) {
        texts << m.content;
    }
    return texts;
}

} // namespace

// Sorting needs both keys. "c" goes in first but is stamped 2000, so ordering by id alone would
// give c, a1, a2, a3, while time alone would leave the three rows of second 1000 in no fixed
// order.
TEST_F(SessionQueriesTest, MessagesOfOneSecondComeBackInInsertionOrder)
{
    const qint64 s = session(5, 1);
    auto &messages = db->chatMessages();
    // Inserted out of time order on purpose; within a second, the id decides.
    for (const auto &[text, seconds] : std::vector<std::pair<QString, qint64>>{{QStringLiteral("c"), 2000},
                                                                               {QStringLiteral("a1"), 1000},
                                                                               {QStringLiteral("a2"), 1000},
                                                                               {QStringLiteral("a3"), 1000}}) {
        messages.insert({.sessionId = s, .role = QStringLiteral("user"), .content = text, .createdAt = at(seconds)});
    }
    // A message in another session of the same student and course shows that the session id does
    // the filtering.
    message(session(5, 1), QStringLiteral("other session"));
    const QStringList expected{QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("a3"), QStringLiteral("c")};
    EXPECT_EQ(contents(db->getMessagesForSession(s)), expected);
    // A session id without messages yields an empty list and no error.
    EXPECT_TRUE(db->getMessagesForSession(s + 100).empty());

    const qint64 first = session(5, 1, QStringLiteral("k"));
    const qint64 second = session(5, 1, QStringLiteral("k"));
    // Gives student 5's sessions so far one common start, so only the id can put first before
    // second. It has to run before the next inserts, or the session in course 2 would be stamped
    // as well.
    db->chatSessions().update({.startedAt = at(3000)}, db->chatSessions().col.studentId == 5);
    // These two differ from the wanted key in one part each, the student here and the course in
    // the next line. Dropping either condition from the query would raise the count above 2.
    session(6, 1, QStringLiteral("k"));
    session(5, 2, QStringLiteral("k"));
    const auto forNode = db->getSessionsForNode({.studentId = 5, .courseVersionId = 1, .kpKey = QStringLiteral("k")});
    ASSERT_EQ(forNode.size(), 2u);
    EXPECT_EQ(forNode[0].id, first);
    EXPECT_EQ(forNode[1].id, second);
}

TEST_F(SessionQueriesTest, StreamingRewriteAndPayloadTouchOnlyTheirColumns)
{
    const qint64 s = session(5, 1);
    // Starts like a streamed reply, with no text yet. Raw content and action are filled in so that
    // the later checks can tell a column that was left alone from one that was cleared.
    const qint64 id = db->chatMessages().insert({.sessionId = s,
                                                 .role = QStringLiteral("assistant"),
                                                 .content = QString(),
                                                 .rawContent = QStringLiteral("old raw"),
                                                 .action = QStringLiteral("review"),
                                                 .createdAt = at(1000)});
    auto stream = db->watchMessagesForSession(s);
    QObject context;
    QStringList seen;
    // Calling front() relies on the message inserted above: the listener starts after that row
    // exists, so the list it gets here is not empty.
    stream->listen(&context, [&](const std::vector<ChatMessage> &rows) { seen << rows.front().content; });
    test::settle();

    EXPECT_EQ(db->updateChatMessageContent(id, QStringLiteral("Hel")), 1);
    // Waiting between the two writes lets the listener see "Hel" before "Hello" replaces it.
    test::settle();
    EXPECT_EQ(db->updateChatMessageContent(id, QStringLiteral("Hello")), 1);
    test::settle();
    // One entry for the initial state and one for each update. A null QString equals an empty one
    // in Qt, so the first entry only says that there was no text.
    EXPECT_EQ(seen, (QStringList{QString(), QStringLiteral("Hel"), QStringLiteral("Hello")}));
    EXPECT_EQ(db->getMessagesForSession(s).front().rawContent, QStringLiteral("old raw"));

    // Unlike the content update above, the payload write replaces all three of its columns: a
    // missing raw content stores NULL over "old raw" instead of keeping it.
    EXPECT_EQ(db->updateChatMessageAssistantPayload(
                  id, {.content = QStringLiteral("Hello!"), .rawContent = std::nullopt, .parsedJson = QStringLiteral("{}")}),
              1);
    const ChatMessage stored = db->getMessagesForSession(s).front();
    EXPECT_EQ(stored.content, QStringLiteral("Hello!"));
    EXPECT_EQ(stored.rawContent, std::nullopt);
    EXPECT_EQ(stored.parsedJson, QStringLiteral("{}"));
    EXPECT_EQ(stored.role, QStringLiteral("assistant"));
    EXPECT_EQ(stored.action, QStringLiteral("review"));
    EXPECT_EQ(stored.createdAt, at(1000));
    // An id that matches no row is reported by a count of 0, not by an exception.
    EXPECT_EQ(db->updateChatMessageContent(id + 100, QStringLiteral("x")), 0);
}

TEST_F(SessionQueriesTest, ContractsRenameAndStampsLeaveTheRestOfTheSession)
{
    // Fills the columns that the contract write must clear (evidence), keep (summary) or move on
    // (sync stamp, set to the old time 1000).
    const qint64 s = db->chatSessions().insert({.studentId = 5,
                                                .courseVersionId = 1,
                                                .kpKey = QStringLiteral("1"),
                                                .title = QStringLiteral("Old"),
                                                .summaryText = QStringLiteral("summary"),
                                                .evidenceStateJson = QStringLiteral("{\"e\":1}"),
                                                .syncUpdatedAt = std::optional(at(1000))});
    // Attached after the insert, so it records only what the following writes cause.
    test::NoticeRecorder recorder(*db);

    EXPECT_EQ(db->updateSessionContracts(s, {.controlStateJson = QStringLiteral("{\"c\":1}"),
                                             .controlStateUpdatedAt = at(5000)}),
              1);
    ChatSession stored = *db->getSession(s);
    EXPECT_EQ(stored.controlStateJson, QStringLiteral("{\"c\":1}"));
    EXPECT_EQ(stored.controlStateUpdatedAt, at(5000));
    EXPECT_EQ(stored.evidenceStateJson, std::nullopt); // only the control state given: evidence cleared
    EXPECT_EQ(stored.evidenceStateUpdatedAt, std::nullopt);
    EXPECT_GT(stored.syncUpdatedAt, at(1000));
    EXPECT_EQ(stored.summaryText, QStringLiteral("summary"));

    // Pairs a title as passed in with the value that should end up in the column, where nullopt
    // means NULL.
    struct Case {
        QString title;
        std::optional<QString> stored;
    };
    for (const Case &c : {Case{QStringLiteral("  Fractions  "), QStringLiteral("Fractions")},
                          Case{QStringLiteral("   "), std::nullopt}, Case{QString(), std::nullopt}}) {
        // Winds the sync stamp back before each rename. Without this, the stamp left by the
        // contract write or by the previous round would satisfy the check below, even if this
        // rename had not stamped anything.
        db->chatSessions().update({.syncUpdatedAt = std::optional(at(1000))}, db->chatSessions().col.id == s);
        EXPECT_EQ(db->renameSession(s, c.title), 1);
        stored = *db->getSession(s);
        EXPECT_EQ(stored.title, c.stored) << c.title.toStdString();
        EXPECT_GT(stored.syncUpdatedAt, at(1000));
    }
    // The renames must not disturb the control state written before them.
    EXPECT_EQ(stored.controlStateJson, QStringLiteral("{\"c\":1}"));
    EXPECT_EQ(db->renameSession(s + 1, QStringLiteral("x")), 0);
    EXPECT_FALSE(db->getSession(s + 1));
    // Neither the contract write nor the renames send a notice.
    EXPECT_TRUE(recorder.notices.empty());
}

// The message "other" is inserted between "2" and "3". A truncation that looked at position alone
// and forgot the session would delete three rows instead of two.
TEST_F(SessionQueriesTest, TruncateAndDeleteKeepToTheirSession)
{
    const qint64 s = session(5, 1);
    const qint64 other = session(5, 1);
    const qint64 m1 = message(s, QStringLiteral("1"));
    const qint64 m2 = message(s, QStringLiteral("2"));
    message(other, QStringLiteral("other"));
    message(s, QStringLiteral("3"));
    EXPECT_EQ(db->deleteMessagesFrom({.sessionId = s, .messageId = m2}), 2);
    EXPECT_EQ(contents(db->getMessagesForSession(s)), QStringList{QStringLiteral("1")});
    EXPECT_EQ(contents(db->getMessagesForSession(other)), QStringList{QStringLiteral("other")});
    // The boundary message may belong to a different session: m1 is in s, yet the one message of
    // the other session comes after it and is removed.
    EXPECT_EQ(db->deleteMessagesFrom({.sessionId = other, .messageId = m1}), 1);

    // The truncation has just emptied this session, so it gets a new message for the session
    // delete to remove.
    message(other);
    call(1, other);
    call(1, s);
    // Progress belongs to the student and course, not to a session, and therefore has to outlive
    // the delete.
    progress(5, 1);
    db->deleteSession(other);
    EXPECT_FALSE(db->getSession(other));
    EXPECT_TRUE(db->getMessagesForSession(other).empty());
    EXPECT_EQ(count(QStringLiteral("llm_calls"), QStringLiteral("session_id"), other), 0u);
    EXPECT_EQ(count(QStringLiteral("llm_calls"), QStringLiteral("session_id"), s), 1u);
    EXPECT_EQ(db->getProgressForCourse({.studentId = 5, .courseVersionId = 1}).size(), 1u);
    db->deleteSession(other); // nothing left: no error
}

TEST_F(SessionQueriesTest, StudentSessionsAcrossCoursesNewestFirstKeepMissingCoursesAndNodes)
{
    const qint64 math = course(1);
    // Only key "1" gets a node, which leaves the session on key "9" below without a title to join.
    db->courseNodes().insert({.courseVersionId = math, .kpKey = QStringLiteral("1"), .title = QStringLiteral("Counting"),
                              .description = QString(), .orderIndex = 0});
    const auto add = [&](qint64 courseVersionId, const QString &kpKey, qint64 startedAt) {
        return db->chatSessions().insert({.studentId = 5, .courseVersionId = courseVersionId, .kpKey = kpKey,
                                          .startedAt = at(startedAt), .summaryLit = true});
    };
    // The starts in insertion order are 1000, 3000, 2000 and 3000. Newest first with the higher id
    // winning a tie gives sameSecond, unknownNode, goneCourse, old.
    const qint64 old = add(math, QStringLiteral("1"), 1000);
    const qint64 unknownNode = add(math, QStringLiteral("9"), 3000);
    // No course has the id 777. The session must still be listed, with subject and node title
    // empty.
    const qint64 goneCourse = add(777, QStringLiteral("1"), 2000);
    const qint64 sameSecond = add(math, QStringLiteral("1"), 3000);
    add(math, QStringLiteral("1"), 9000);
    // Hands the latest session to student 6. It would head the list if the query ignored the
    // student.
    db->chatSessions().update({.studentId = 6}, db->chatSessions().col.startedAt == at(9000));

    const auto rows = db->getSessionsForStudent(5);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].sessionId, sameSecond);
    EXPECT_EQ(rows[1].sessionId, unknownNode);
    EXPECT_EQ(rows[2].sessionId, goneCourse);
    EXPECT_EQ(rows[3].sessionId, old);
    EXPECT_EQ(rows[3].startedAt, at(1000));
    EXPECT_EQ(rows[3].courseSubject, QStringLiteral("Math"));
    EXPECT_EQ(rows[3].nodeTitle, QStringLiteral("Counting"));
    EXPECT_TRUE(rows[3].summaryLit);
    EXPECT_EQ(rows[1].nodeTitle, std::nullopt);
    EXPECT_EQ(rows[2].courseSubject, std::nullopt);
    EXPECT_EQ(rows[2].nodeTitle, std::nullopt);
}

TEST(StudentSessionInfoFromRow, ReadsTheStartTimeInEveryStoredForm)
{
    // Builds a result row by hand, without a database. Names and values are matched by position,
    // so the two lists must stay in the same order; only the start time, the lit flag and the
    // session id vary.
    const auto row = [](SqlValue startedAt, SqlValue lit = SqlValue(qint64(1)), SqlValue sessionId = SqlValue(qint64(4))) {
        return SqlRow(std::make_shared<const SqlColumnNames>(QStringList{
                          QStringLiteral("session_id"), QStringLiteral("session_title"), QStringLiteral("started_at"),
                          QStringLiteral("course_version_id"), QStringLiteral("kp_key"), QStringLiteral("summary_text"),
                          QStringLiteral("summary_lit"), QStringLiteral("course_subject"), QStringLiteral("node_title")}),
                      {sessionId, SqlValue(), startedAt, SqlValue(qint64(2)), SqlValue(QStringLiteral("1")), SqlValue(),
                       lit, SqlValue(), SqlValue()});
    };
    // The size of the integer decides its unit: 1700000000 is taken as seconds and multiplied by
    // 1000, while 1700000000123 in the next check is already milliseconds.
    EXPECT_EQ(StudentSessionInfo::fromRow(row(qint64(1700000000))).startedAt.toMSecsSinceEpoch(), 1700000000000);
    EXPECT_EQ(StudentSessionInfo::fromRow(row(qint64(1700000000123))).startedAt.toMSecsSinceEpoch(), 1700000000123);
    EXPECT_EQ(StudentSessionInfo::fromRow(row(QStringLiteral("2023-11-14T22:13:20Z"))).startedAt.toMSecsSinceEpoch(),
              1700000000000);
    const QDateTime before = QDateTime::currentDateTime();
    // Text that is no date, NULL and a real number all fall back to the current time, so the
    // result cannot lie before the moment noted above.
    for (const SqlValue &unreadable : {SqlValue(QStringLiteral("yesterday")), SqlValue(), SqlValue(2.5)}) {
        EXPECT_GE(StudentSessionInfo::fromRow(row(unreadable)).startedAt, before) << unreadable.debugText().toStdString();
    }
    EXPECT_TRUE(StudentSessionInfo::fromRow(row(qint64(0))).summaryLit);
    // Only 1 has been seen to count as lit: 2 and NULL both read as false.
    EXPECT_FALSE(StudentSessionInfo::fromRow(row(qint64(0), SqlValue(qint64(2)))).summaryLit);
    EXPECT_FALSE(StudentSessionInfo::fromRow(row(qint64(0), SqlValue())).summaryLit);
    // The session id gets no such leniency. The text "4" is refused with an exception and not
    // converted.
    EXPECT_THROW(StudentSessionInfo::fromRow(row(qint64(0), SqlValue(), SqlValue(QStringLiteral("4")))), DatabaseError);
}

TEST_F(SessionQueriesTest, BulkSessionDeleteCrossesStatementChunksAndIsAllOrNothing)
{
    // More ids than one statement binds, so the last chunk holds one id.
    std::vector<qint64> doomed;
    // One transaction around the inserts spares the engine a commit for each of the 1001 sessions.
    db->transaction([&] {
        for (int i = 0; i < 1001; ++i) {
            doomed.push_back(session(5, 1));
        }
    });
    // Records hang on the first and the last id, so both the first chunk and the final one have
    // something to delete.
    message(doomed.front());
    message(doomed.back());
    call(1, doomed.back());
    const qint64 kept = session(5, 1);
    message(kept);
    call(1, kept);
    // A call without a session must survive: its NULL session id belongs to no deleted session.
    call(1, std::nullopt);

    // A failure in the last step undoes the earlier ones.
    db->execute(QStringLiteral("CREATE TRIGGER keep_sessions BEFORE DELETE ON chat_sessions "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // The trigger refuses the session rows, and the message and the call of the last session must
    // still be there afterwards.
    EXPECT_ANY_THROW(db->deleteSessionsWithRecords(doomed));
    EXPECT_EQ(contents(db->getMessagesForSession(doomed.back())), QStringList{QStringLiteral("hi")});
    EXPECT_EQ(count(QStringLiteral("llm_calls"), QStringLiteral("session_id"), doomed.back()), 1u);
    // Has to go before the second attempt, which would otherwise be refused in the same way.
    db->execute(QStringLiteral("DROP TRIGGER keep_sessions"));

    db->deleteSessionsWithRecords(doomed);
    EXPECT_FALSE(db->getSession(doomed.front()));
    EXPECT_FALSE(db->getSession(doomed.back()));
    EXPECT_TRUE(db->getMessagesForSession(doomed.back()).empty());
    EXPECT_EQ(count(QStringLiteral("llm_calls"), QStringLiteral("session_id"), doomed.back()), 0u);
    // Of the 1002 sessions in this course only the kept one is left.
    EXPECT_EQ(count(QStringLiteral("chat_sessions"), QStringLiteral("course_version_id"), 1), 1u);
    EXPECT_EQ(contents(db->getMessagesForSession(kept)), QStringList{QStringLiteral("hi")});
    // The two remaining calls are the one of the kept session and the one without a session.
    EXPECT_EQ(count(QStringLiteral("llm_calls"), QStringLiteral("course_version_id"), 1), 2u);
}
