/*
 * Spells out four tables as column lists, hands each list to CORVIDA_DB_TABLE together with the
 * table name and two type names, and states each table's unique keys next to it. A message points
 * at its session by session_id, while sessions and progress rows are matched by the values of
 * student, course version and knowledge point key. Merging two users relies on these keys:
 * sessions can change student with a plain update, but progress rows that would clash have to be
 * folded first.
 */
#pragma once

// Tutoring sessions with their messages, progress per knowledge point, and
// students' pass configurations.

#include "db/sql_record.h"

namespace corvida {

// A session inserted with just its required values gets status "active", the current time as its
// start, and null in every nullable column. That makes the summary flags three-valued: a null
// summaryLit means nothing was recorded, which is not the same as false, so readers must test for
// null first.
#define CORVIDA_CHAT_SESSIONS_COLUMNS(COLUMN)                                                  \
    COLUMN(id,                     "id",                        Id,       NotNull,  none())    \
    COLUMN(studentId,              "student_id",                Integer,  NotNull,  none())    \
    COLUMN(courseVersionId,        "course_version_id",         Integer,  NotNull,  none())    \
    COLUMN(kpKey,                  "kp_key",                    Text,     NotNull,  none())    \
    COLUMN(title,                  "title",                     Text,     Nullable, none())    \
    COLUMN(startedAt,              "started_at",                DateTime, NotNull,  now())     \
    COLUMN(endedAt,                "ended_at",                  DateTime, Nullable, none())    \
    COLUMN(status,                 "status",                    Text,     NotNull,  literal("active")) \
    COLUMN(summaryText,            "summary_text",              Text,     Nullable, none())    \
    COLUMN(summaryLit,             "summary_lit",               Boolean,  Nullable, none())    \
    COLUMN(summaryLitPercent,      "summary_lit_percent",       Integer,  Nullable, none())    \
    COLUMN(summaryRawResponse,     "summary_raw_response",      Text,     Nullable, none())    \
    COLUMN(summaryValid,           "summary_valid",             Boolean,  Nullable, none())    \
    COLUMN(summarizeCallId,        "summarize_call_id",         Integer,  Nullable, none())    \
    COLUMN(controlStateJson,       "control_state_json",        Text,     Nullable, none())    \
    COLUMN(controlStateUpdatedAt,  "control_state_updated_at",  DateTime, Nullable, none())    \
    COLUMN(evidenceStateJson,      "evidence_state_json",       Text,     Nullable, none())    \
    COLUMN(evidenceStateUpdatedAt, "evidence_state_updated_at", DateTime, Nullable, none())    \
    COLUMN(syncId,                 "sync_id",                   Text,     Nullable, none())    \
    COLUMN(syncUpdatedAt,          "sync_updated_at",           DateTime, Nullable, none())    \
    COLUMN(syncUploadedAt,         "sync_uploaded_at",          DateTime, Nullable, none())
// No unique key is declared for sessions, so one student can hold several for the same course
// version and knowledge point. A merge of two students can therefore move them all in a single
// update.
CORVIDA_DB_TABLE(ChatSessions, "chat_sessions", ChatSession, ChatSessionsCompanion, CORVIDA_CHAT_SESSIONS_COLUMNS)
inline sql::TableKeys ChatSessions::keys() { return {}; }

// Messages carry no student id. They belong to a student through their session alone, so they
// follow when the session's student_id changes and need no update of their own.
#define CORVIDA_CHAT_MESSAGES_COLUMNS(COLUMN)                                  \
    COLUMN(id,         "id",          Id,       NotNull,  none())              \
    COLUMN(sessionId,  "session_id",  Integer,  NotNull,  none())              \
    COLUMN(role,       "role",        Text,     NotNull,  none())              \
    COLUMN(content,    "content",     Text,     NotNull,  none())              \
    COLUMN(rawContent, "raw_content", Text,     Nullable, none())              \
    COLUMN(parsedJson, "parsed_json", Text,     Nullable, none())              \
    COLUMN(action,     "action",      Text,     Nullable, none())              \
    COLUMN(createdAt,  "created_at",  DateTime, NotNull,  now())
CORVIDA_DB_TABLE(ChatMessages, "chat_messages", ChatMessage, ChatMessagesCompanion, CORVIDA_CHAT_MESSAGES_COLUMNS)
inline sql::TableKeys ChatMessages::keys() { return {}; }

// Beside chat_messages: a session's messages are read by session id, once per
// session when a student's artifacts are built, so without it that build
// scans the whole table for every session.
inline constexpr const char *kChatMessagesSessionIdIndexStatement =
    "CREATE INDEX IF NOT EXISTS ix_chat_messages_session_id ON chat_messages(session_id)";

// Unlike the summary flags of a session, lit and the counters are never null: a fresh row reads as
// not lit, 0 percent and no passes. The default of updatedAt covers the insert; a later change to
// the row has to bring its own time.
#define CORVIDA_PROGRESS_ENTRIES_COLUMNS(COLUMN)                                            \
    COLUMN(id,                 "id",                   Id,       NotNull,  none())          \
    COLUMN(studentId,          "student_id",           Integer,  NotNull,  none())          \
    COLUMN(courseVersionId,    "course_version_id",    Integer,  NotNull,  none())          \
    COLUMN(kpKey,              "kp_key",               Text,     NotNull,  none())          \
    COLUMN(lit,                "lit",                  Boolean,  NotNull,  literal(false))  \
    COLUMN(litPercent,         "lit_percent",          Integer,  NotNull,  literal(0))      \
    COLUMN(questionLevel,      "question_level",       Text,     Nullable, none())          \
    COLUMN(easyPassedCount,    "easy_passed_count",    Integer,  NotNull,  literal(0))      \
    COLUMN(mediumPassedCount,  "medium_passed_count",  Integer,  NotNull,  literal(0))      \
    COLUMN(hardPassedCount,    "hard_passed_count",    Integer,  NotNull,  literal(0))      \
    COLUMN(summaryText,        "summary_text",         Text,     Nullable, none())          \
    COLUMN(summaryRawResponse, "summary_raw_response", Text,     Nullable, none())          \
    COLUMN(summaryValid,       "summary_valid",        Boolean,  Nullable, none())          \
    COLUMN(updatedAt,          "updated_at",           DateTime, NotNull,  now())
CORVIDA_DB_TABLE(ProgressEntries, "progress_entries", ProgressEntry, ProgressEntriesCompanion,
                 CORVIDA_PROGRESS_ENTRIES_COLUMNS)
inline sql::TableKeys ProgressEntries::keys()
{
    // The outer braces list the keys and the inner ones the columns of one key, so this is a
    // single key over three columns. Student 7 may have rows for "a" and "b" in course version 3,
    // but not two for "a". All three columns are NotNull, which matters because SQL unique keys
    // let nulls repeat.
    return {.uniqueKeys = {{"student_id", "course_version_id", "kp_key"}}};
}

// The progress row that holds the skill tree's saved view, one per student
// and course version.
inline constexpr const char *kViewStateKpKey = "__view_state__";

// With the defaults, four easy weights (4 x 0.25), two medium ones (2 x 0.5) or one hard one (1 x
// 1.0) each add up to the pass threshold of 1.0. Changing one default shifts that balance.
// updatedAt has no default and stays null until a write sets it.
#define CORVIDA_STUDENT_PASS_CONFIGS_COLUMNS(COLUMN)                                       \
    COLUMN(id,              "id",                Id,       NotNull,  none())               \
    COLUMN(courseVersionId, "course_version_id", Integer,  NotNull,  none())               \
    COLUMN(studentId,       "student_id",        Integer,  NotNull,  none())               \
    COLUMN(easyWeight,      "easy_weight",       Real,     NotNull,  literal(0.25))        \
    COLUMN(mediumWeight,    "medium_weight",     Real,     NotNull,  literal(0.5))         \
    COLUMN(hardWeight,      "hard_weight",       Real,     NotNull,  literal(1.0))         \
    COLUMN(passThreshold,   "pass_threshold",    Real,     NotNull,  literal(1.0))         \
    COLUMN(createdAt,       "created_at",        DateTime, NotNull,  now())                \
    COLUMN(updatedAt,       "updated_at",        DateTime, Nullable, none())
CORVIDA_DB_TABLE(StudentPassConfigs, "student_pass_configs", StudentPassConfig, StudentPassConfigsCompanion,
                 CORVIDA_STUDENT_PASS_CONFIGS_COLUMNS)
inline sql::TableKeys StudentPassConfigs::keys()
{
    // One configuration per student and course version: a second insert for the same pair fails,
    // so a change to the weights has to update the existing row.
    return {.uniqueKeys = {{"course_version_id", "student_id"}}};
}

} // namespace corvida
