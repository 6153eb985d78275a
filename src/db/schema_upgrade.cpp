#include "db/schema_upgrade.h"

#include "common/errors.h"
#include "db/app_database.h"

#include <QStringList>

#include <algorithm>
#include <optional>

namespace corvida {

namespace {

using Kind = SchemaChange::Kind;

SchemaChange addColumn(const char *table, const char *column, int minimumVersion = 0)
{
    return {Kind::AddColumn, table, column, nullptr, minimumVersion};
}

SchemaChange createTable(const char *table)
{
    return {Kind::CreateTable, table, nullptr, nullptr, 0};
}

SchemaChange addColumnAsWritten(const char *table, const char *column, const char *sql)
{
    return {Kind::AddColumnAsWritten, table, column, sql, 0};
}

const char *const kLlmCallsCreateNew = "CREATE TABLE llm_calls_new (\n"
                                       "  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
                                       "  call_hash TEXT NOT NULL,\n"
                                       "  prompt_name TEXT NOT NULL,\n"
                                       "  rendered_prompt TEXT NOT NULL,\n"
                                       "  model TEXT NOT NULL,\n"
                                       "  base_url TEXT NOT NULL,\n"
                                       "  response_text TEXT NULL,\n"
                                       "  response_json TEXT NULL,\n"
                                       "  parse_valid INTEGER NULL CHECK (parse_valid IN (0, 1)),\n"
                                       "  parse_error TEXT NULL,\n"
                                       "  latency_ms INTEGER NULL,\n"
                                       "  teacher_id INTEGER NULL,\n"
                                       "  student_id INTEGER NULL,\n"
                                       "  course_version_id INTEGER NULL,\n"
                                       "  session_id INTEGER NULL,\n"
                                       "  kp_key TEXT NULL,\n"
                                       "  action TEXT NULL,\n"
                                       "  created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', "
                                       "CURRENT_TIMESTAMP) AS INTEGER)),\n"
                                       "  mode TEXT NOT NULL\n"
                                       ")\n";

#define CORVIDA_LLM_CALLS_REBUILD_COLUMN_LINES                                                              \
    "  id,\n  call_hash,\n  prompt_name,\n  rendered_prompt,\n  model,\n  base_url,\n  response_text,\n"     \
    "  response_json,\n  parse_valid,\n  parse_error,\n  latency_ms,\n  teacher_id,\n  student_id,\n"        \
    "  course_version_id,\n  session_id,\n  kp_key,\n  action,\n  created_at,\n  mode\n"

const char *const kLlmCallsCopyRows = "INSERT INTO llm_calls_new (\n" CORVIDA_LLM_CALLS_REBUILD_COLUMN_LINES
                                      ")\n"
                                      "SELECT\n" CORVIDA_LLM_CALLS_REBUILD_COLUMN_LINES "FROM llm_calls\n"
                                      "ORDER BY id\n";

#undef CORVIDA_LLM_CALLS_REBUILD_COLUMN_LINES

// --- The merge of users sharing a server id, on a version-24 file ---------
//
// At that point progress_entries has no pass counts, chat_sessions no
// contract-state columns and student_pass_configs does not exist, so the
// rows are read and moved with raw statements over the columns that exist.

struct UserRow {
    qint64 id = 0;
    QString pinHash;
    QString role;
    std::optional<qint64> teacherId;
    std::optional<qint64> remoteUserId;
};

UserRow readUserRow(const SqlRow &row)
{
    return {row.integer(u"id"), row.text(u"pin_hash"), row.text(u"role"), row.integerOrNull(u"teacher_id"),
            row.integerOrNull(u"remote_user_id")};
}

std::optional<UserRow> findUser(AppDatabase &db, qint64 id)
{
    const std::vector<SqlRow> rows = db.select(
        {QStringLiteral("SELECT id, pin_hash, role, teacher_id, remote_user_id FROM users WHERE id = ?"), {id}, {}});
    if (rows.empty()) {
        return std::nullopt;
    }
    return readUserRow(rows.front());
}

// Folds the dropped student's progress row into the kept student's row of
// the same knowledge point. Without pass counts, the merged percent is the
// larger stored percent.
void foldProgressRow(AppDatabase &db, const SqlRow &target, const SqlRow &other)
{
    const bool lit = target.boolean(u"lit") || other.boolean(u"lit");
    const qint64 percent = std::clamp(std::max(target.integer(u"lit_percent"), other.integer(u"lit_percent")),
                                      qint64(0), qint64(100));
    const bool otherIsNewer = other.integer(u"updated_at") > target.integer(u"updated_at");
    const SqlRow &summary = otherIsNewer ? other : target;
    db.execute(QStringLiteral("UPDATE progress_entries SET lit = ?, lit_percent = ?, question_level = NULL, "
                              "summary_text = ?, summary_raw_response = ?, summary_valid = ?, updated_at = ? "
                              "WHERE id = ?"),
               {lit, percent, summary.value(u"summary_text"), summary.value(u"summary_raw_response"),
                summary.value(u"summary_valid"), summary.value(u"updated_at"), target.integer(u"id")});
    db.execute(QStringLiteral("DELETE FROM progress_entries WHERE id = ?"), {other.integer(u"id")});
}

void moveStudentRows(AppDatabase &db, qint64 kept, qint64 dropped)
{
    // Assignments the kept student already has keep their own time. The
    // change hook is never installed while a file is upgraded, so there is
    // nobody to notify.
    const std::vector<SqlRow> assignments = db.select(
        {QStringLiteral("SELECT course_version_id FROM student_course_assignments WHERE student_id = ? ORDER BY id"),
         {dropped},
         {}});
    for (const SqlRow &row : assignments) {
        db.assignStudent({.studentId = kept, .courseVersionId = row.integer(u"course_version_id")},
                         {.notifySyncUsers = false});
    }

    const QString progressColumns = QStringLiteral(
        "id, course_version_id, kp_key, lit, lit_percent, summary_text, summary_raw_response, summary_valid, "
        "updated_at");
    const std::vector<SqlRow> progress =
        db.select({QStringLiteral("SELECT %1 FROM progress_entries WHERE student_id = ? ORDER BY id").arg(progressColumns),
                   {dropped},
                   {}});
    for (const SqlRow &row : progress) {
        const std::vector<SqlRow> targets =
            db.select({QStringLiteral("SELECT %1 FROM progress_entries WHERE student_id = ? AND course_version_id = ? "
                                      "AND kp_key = ?")
                           .arg(progressColumns),
                       {kept, row.value(u"course_version_id"), row.value(u"kp_key")},
                       {}});
        if (targets.empty()) {
            db.execute(QStringLiteral("UPDATE progress_entries SET student_id = ? WHERE id = ?"),
                       {kept, row.integer(u"id")});
        } else {
            foldProgressRow(db, targets.front(), row);
        }
    }

    for (const char *table : {"chat_sessions", "llm_calls", "prompt_templates", "student_prompt_profiles"}) {
        db.execute(QStringLiteral("UPDATE %1 SET student_id = ? WHERE student_id = ?").arg(QLatin1String(table)),
                   {kept, dropped});
    }
    db.execute(QStringLiteral("DELETE FROM student_course_assignments WHERE student_id = ?"), {dropped});
}

void mergeUserAtVersion24(AppDatabase &db, qint64 kept, qint64 dropped)
{
    db.transaction([&] {
        const std::optional<UserRow> keptUser = findUser(db, kept);
        const std::optional<UserRow> droppedUser = findUser(db, dropped);
        if (!keptUser || !droppedUser) {
            return;
        }
        for (const char *table :
             {"users", "course_versions", "llm_calls", "prompt_templates", "student_prompt_profiles"}) {
            db.execute(QStringLiteral("UPDATE %1 SET teacher_id = ? WHERE teacher_id = ?").arg(QLatin1String(table)),
                       {kept, dropped});
        }
        moveStudentRows(db, kept, dropped);
        db.execute(QStringLiteral("DELETE FROM users WHERE id = ?"), {dropped});

        const std::optional<qint64> teacherId = keptUser->teacherId ? keptUser->teacherId : droppedUser->teacherId;
        const std::optional<qint64> remoteUserId =
            keptUser->remoteUserId ? keptUser->remoteUserId : droppedUser->remoteUserId;
        const QString role = UserQueries::preferCanonicalRole(keptUser->role, droppedUser->role);
        if (remoteUserId) {
            db.execute(QStringLiteral("UPDATE users SET role = ?, teacher_id = ?, remote_user_id = ? WHERE id = ?"),
                       {role, teacherId, remoteUserId, kept});
        } else {
            db.execute(QStringLiteral("UPDATE users SET role = ?, teacher_id = ? WHERE id = ?"),
                       {role, teacherId, kept});
        }
    });
}

// Real users are kept before placeholders, the oldest first; the others of
// the group are merged into the kept one, oldest first, one transaction each.
void mergeUsersSharingRemoteId(AppDatabase &db)
{
    for (const qint64 remoteUserId : db.getSharedRemoteUserIds()) {
        std::vector<UserRow> users;
        for (const SqlRow &row : db.select({QStringLiteral("SELECT id, pin_hash, role, teacher_id, remote_user_id "
                                                           "FROM users WHERE remote_user_id = ? ORDER BY id"),
                                            {remoteUserId},
                                            {}})) {
            users.push_back(readUserRow(row));
        }
        if (users.size() < 2) {
            continue;
        }
        const auto kept = std::min_element(users.begin(), users.end(), [](const UserRow &a, const UserRow &b) {
            return UserQueries::canonicalUserRank(a.id, a.pinHash) < UserQueries::canonicalUserRank(b.id, b.pinHash);
        });
        const qint64 keptId = kept->id;
        for (const UserRow &user : users) {
            if (user.id != keptId) {
                mergeUserAtVersion24(db, keptId, user.id);
            }
        }
    }
}

SqlTableBase &tableNamed(AppDatabase &db, const char *name)
{
    for (SqlTableBase *table : db.allTables()) {
        if (table->sqlName() == QLatin1String(name)) {
            return *table;
        }
    }
    throw StateError(QStringLiteral("The schema has no table %1.").arg(QLatin1String(name)));
}

void apply(AppDatabase &db, const SchemaChange &change)
{
    switch (change.kind) {
    case Kind::AddColumn:
        tableNamed(db, change.table).addColumn(QString::fromLatin1(change.column));
        break;
    case Kind::CreateTable:
        tableNamed(db, change.table).create();
        break;
    case Kind::AddColumnAsWritten:
    case Kind::Statement:
        db.execute(QLatin1String(change.sql));
        break;
    case Kind::MergeUsersSharingRemoteId:
        mergeUsersSharingRemoteId(db);
        break;
    case Kind::RebuildLlmCalls:
        for (const char *statement : llmCallsRebuildStatements()) {
            db.execute(QLatin1String(statement));
        }
        break;
    }
}

} // namespace

const std::vector<const char *> &llmCallsRebuildStatements()
{
    static const std::vector<const char *> statements = {
        kLlmCallsCreateNew,
        kLlmCallsCopyRows,
        "DROP TABLE llm_calls",
        "ALTER TABLE llm_calls_new RENAME TO llm_calls",
    };
    return statements;
}

const std::vector<SchemaUpgradeStep> &schemaUpgradeSteps()
{
    // Columns a step adds stand at the end of their tables. A file older than
    // version 5 (7) receives api_configs (prompt_templates) whole from its
    // creating step, so the later steps add their columns only to files that
    // already had the table.
    static const std::vector<SchemaUpgradeStep> steps = {
        {2, 0, {addColumn("course_versions", "tree_gen_valid"), addColumn("chat_sessions", "summary_valid")}},
        {3, 0, {addColumn("course_versions", "tree_gen_parse_error")}},
        {4,
         0,
         {addColumn("llm_calls", "teacher_id"), addColumn("llm_calls", "student_id"),
          addColumn("llm_calls", "course_version_id"), addColumn("llm_calls", "session_id"),
          addColumn("llm_calls", "kp_key"), addColumn("llm_calls", "action")}},
        {5, 0, {createTable("api_configs")}},
        {6,
         0,
         {addColumn("progress_entries", "summary_text"), addColumn("progress_entries", "summary_raw_response"),
          addColumn("progress_entries", "summary_valid")}},
        {7, 0, {addColumn("app_settings", "locale"), createTable("prompt_templates")}},
        {8, 0, {addColumn("app_settings", "provider_id")}},
        {9, 0, {addColumn("chat_sessions", "title")}},
        {16, 7, {addColumn("prompt_templates", "course_key"), addColumn("prompt_templates", "student_id")}},
        {10, 0, {addColumn("progress_entries", "question_level")}},
        {11, 0, {addColumn("course_versions", "source_path")}},
        {12, 0, {addColumn("app_settings", "tts_initial_delay_ms")}},
        {13, 0, {addColumn("app_settings", "tts_audio_path")}},
        {14,
         0,
         {addColumn("app_settings", "log_directory"), addColumn("app_settings", "llm_log_path"),
          addColumn("app_settings", "tts_log_path")}},
        {15, 0, {addColumn("app_settings", "tts_text_lead_ms")}},
        {17,
         0,
         {addColumn("app_settings", "tts_model"), addColumn("app_settings", "stt_model"),
          addColumn("app_settings", "stt_auto_send"), addColumn("api_configs", "tts_model", 5),
          addColumn("api_configs", "stt_model", 5)}},
        {18, 0, {addColumn("app_settings", "study_mode_enabled")}},
        {19, 0, {addColumn("progress_entries", "lit_percent"), addColumn("chat_sessions", "summary_lit_percent")}},
        {20, 0, {addColumn("chat_messages", "raw_content"), addColumn("chat_messages", "parsed_json")}},
        {21, 0, {addColumn("app_settings", "enter_to_send")}},
        {22, 0, {createTable("student_prompt_profiles")}},
        {23,
         0,
         {addColumn("users", "remote_user_id"), addColumn("chat_sessions", "sync_id"),
          addColumn("chat_sessions", "sync_updated_at"), addColumn("chat_sessions", "sync_uploaded_at"),
          createTable("course_remote_links")}},
        {24, 0, {createTable("sync_item_states"), createTable("sync_metadata_entries")}},
        // The index would refuse a file whose users share a server id, so
        // those users are merged first.
        {25,
         0,
         {{Kind::MergeUsersSharingRemoteId},
          {Kind::Statement, "users", nullptr, kUsersRemoteUserIdIndexStatement}}},
        {26,
         0,
         {addColumn("chat_sessions", "control_state_json"), addColumn("chat_sessions", "control_state_updated_at"),
          addColumn("chat_sessions", "evidence_state_json"),
          addColumn("chat_sessions", "evidence_state_updated_at")}},
        {27, 0, {addColumn("app_settings", "reasoning_effort"), addColumn("api_configs", "reasoning_effort", 5)}},
        {28,
         0,
         {addColumnAsWritten("progress_entries", "easy_passed_count",
                             "ALTER TABLE progress_entries ADD COLUMN easy_passed_count INTEGER NOT NULL DEFAULT 0"),
          addColumnAsWritten("progress_entries", "medium_passed_count",
                             "ALTER TABLE progress_entries ADD COLUMN medium_passed_count INTEGER NOT NULL DEFAULT 0"),
          addColumnAsWritten("progress_entries", "hard_passed_count",
                             "ALTER TABLE progress_entries ADD COLUMN hard_passed_count INTEGER NOT NULL DEFAULT 0")}},
        {29, 0, {createTable("student_pass_configs")}},
        {30, 0, {{Kind::RebuildLlmCalls, "llm_calls"}}},
        // Every template of every teacher goes, announced to no watched
        // query and to no synchronisation.
        {31, 0, {{Kind::Statement, "prompt_templates", nullptr, "DELETE FROM prompt_templates"}}},
    };
    return steps;
}

void upgradeAppDatabase(AppDatabase &database, int fromVersion, int toVersion)
{
    for (const SchemaUpgradeStep &step : schemaUpgradeSteps()) {
        if (step.number > toVersion || !step.appliesTo(fromVersion)) {
            continue;
        }
        for (const SchemaChange &change : step.changes) {
            if (fromVersion >= change.minimumVersion) {
                apply(database, change);
            }
        }
    }
}

} // namespace corvida
