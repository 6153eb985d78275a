/*
 * Declares a log table for LLM calls and two tables of synchronisation state, each as a column
 * list expanded by a table macro. The call log has its own id and no further keys, while the
 * synchronisation tables have no id column and are identified by a primary key of several columns
 * given in keys(). One of those two uses the read-only macro, which takes no companion type.
 */
#pragma once

// Recorded LLM calls and the two tables of synchronisation bookkeeping.

#include "db/sql_record.h"

namespace corvida {

// The response, parse result and latency are nullable, so a row can record a call that has none of
// them. parse_valid has three states: true, false and NULL. Reading it with SqlRow::boolean would
// throw on NULL, so it needs booleanOrNull.
#define CORVIDA_LLM_CALLS_COLUMNS(COLUMN)                                             \
    COLUMN(id,              "id",                Id,       NotNull,  none())          \
    COLUMN(callHash,        "call_hash",         Text,     NotNull,  none())          \
    COLUMN(promptName,      "prompt_name",       Text,     NotNull,  none())          \
    COLUMN(renderedPrompt,  "rendered_prompt",   Text,     NotNull,  none())          \
    COLUMN(model,           "model",             Text,     NotNull,  none())          \
    COLUMN(baseUrl,         "base_url",          Text,     NotNull,  none())          \
    COLUMN(responseText,    "response_text",     Text,     Nullable, none())          \
    COLUMN(responseJson,    "response_json",     Text,     Nullable, none())          \
    COLUMN(parseValid,      "parse_valid",       Boolean,  Nullable, none())          \
    COLUMN(parseError,      "parse_error",       Text,     Nullable, none())          \
    COLUMN(latencyMs,       "latency_ms",        Integer,  Nullable, none())          \
    COLUMN(teacherId,       "teacher_id",        Integer,  Nullable, none())          \
    COLUMN(studentId,       "student_id",        Integer,  Nullable, none())          \
    COLUMN(courseVersionId, "course_version_id", Integer,  Nullable, none())          \
    COLUMN(sessionId,       "session_id",        Integer,  Nullable, none())          \
    COLUMN(kpKey,           "kp_key",            Text,     Nullable, none())          \
    COLUMN(action,          "action",            Text,     Nullable, none())          \
    COLUMN(createdAt,       "created_at",        DateTime, NotNull,  now())           \
    COLUMN(mode,            "mode",              Text,     NotNull,  none())
// call_hash is not declared unique, so several rows may carry the same hash and a lookup by it has
// to allow for more than one result.
CORVIDA_DB_TABLE(LlmCalls, "llm_calls", LlmCall, LlmCallsCompanion, CORVIDA_LLM_CALLS_COLUMNS)
inline sql::TableKeys LlmCalls::keys() { return {}; }

// Written only with upsert(): on a key conflict the row keeps its key and
// takes the new value and time.
#define CORVIDA_SYNC_METADATA_ENTRIES_COLUMNS(COLUMN)                          \
    COLUMN(remoteUserId, "remote_user_id", Integer,  NotNull, none())          \
    COLUMN(kind,         "kind",           Text,     NotNull, none())          \
    COLUMN(domain,       "domain",         Text,     NotNull, none())          \
    COLUMN(scopeKey,     "scope_key",      Text,     NotNull, none())          \
    COLUMN(value,        "value",          Text,     NotNull, none())          \
    COLUMN(updatedAt,    "updated_at",     DateTime, NotNull, now())
// An upsert recognises an existing entry by the primary key below, so the four key columns must be
// filled in exactly as before; any difference adds a second row instead of replacing the value.
CORVIDA_DB_TABLE(SyncMetadataEntries, "sync_metadata_entries", SyncMetadataEntry, SyncMetadataEntriesCompanion,
                 CORVIDA_SYNC_METADATA_ENTRIES_COLUMNS)
inline sql::TableKeys SyncMetadataEntries::keys()
{
    // Two entries for user 7 with the same kind and domain but different scope_key values live
    // side by side. Only a match in all four columns is a conflict.
    return {.primaryKey = {"remote_user_id", "kind", "domain", "scope_key"}};
}

// Kept from an earlier design of synchronisation: created, upgraded and
// cleared, never written row by row, so it has no companion.
#define CORVIDA_SYNC_ITEM_STATES_COLUMNS(COLUMN)                               \
    COLUMN(remoteUserId,  "remote_user_id",  Integer,  NotNull, none())        \
    COLUMN(domain,        "domain",          Text,     NotNull, none())        \
    COLUMN(scopeKey,      "scope_key",       Text,     NotNull, none())        \
    COLUMN(contentHash,   "content_hash",    Text,     NotNull, none())        \
    COLUMN(lastChangedAt, "last_changed_at", DateTime, NotNull, none())        \
    COLUMN(lastSyncedAt,  "last_synced_at",  DateTime, NotNull, none())
// The key has no kind column, unlike the table above, so there is one row per user, domain and
// scope. Neither time column has a default, unlike updated_at above.
CORVIDA_DB_READ_ONLY_TABLE(SyncItemStates, "sync_item_states", SyncItemStateRow, CORVIDA_SYNC_ITEM_STATES_COLUMNS)
inline sql::TableKeys SyncItemStates::keys() { return {.primaryKey = {"remote_user_id", "domain", "scope_key"}}; }

} // namespace corvida
