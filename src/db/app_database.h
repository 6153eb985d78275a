#pragma once

// The application's local database: one SQLite file, one connection opened
// on the first operation, the 17 tables, transactions and watched queries.
// The operations are grouped by purpose in bases of AppDatabase (one header
// each: course_queries.h, assignment_queries.h, ...), so that callers reach
// every one of them on the database object itself: db->getProgress(...).

#include "db/api_config_queries.h"
#include "db/assignment_queries.h"
#include "db/change_notice.h"
#include "db/course_queries.h"
#include "db/db_path_provider.h"
#include "db/llm_call_queries.h"
#include "db/pass_rule_queries.h"
#include "db/progress_queries.h"
#include "db/prompt_queries.h"
#include "db/session_queries.h"
#include "db/sql_database.h"
#include "db/sql_table.h"
#include "db/tables_accounts.h"
#include "db/tables_llm_sync.h"
#include "db/tables_prompts_settings.h"
#include "db/tables_tutoring.h"
#include "db/user_queries.h"

#include <functional>
#include <memory>
#include <vector>

namespace corvida {

using UsersTable = SqlTable<Users>;
using CourseVersionsTable = SqlTable<CourseVersions>;
using CourseNodesTable = SqlTable<CourseNodes>;
using CourseEdgesTable = SqlTable<CourseEdges>;
using StudentCourseAssignmentsTable = SqlTable<StudentCourseAssignments>;
using ProgressEntriesTable = SqlTable<ProgressEntries>;
using ChatSessionsTable = SqlTable<ChatSessions>;
using ChatMessagesTable = SqlTable<ChatMessages>;
using LlmCallsTable = SqlTable<LlmCalls>;
using AppSettingsTable = SqlTable<AppSettings>;
using ApiConfigsTable = SqlTable<ApiConfigs>;
using PromptTemplatesTable = SqlTable<PromptTemplates>;
using StudentPromptProfilesTable = SqlTable<StudentPromptProfiles>;
using StudentPassConfigsTable = SqlTable<StudentPassConfigs>;
using CourseRemoteLinksTable = SqlTable<CourseRemoteLinks>;
using SyncItemStatesTable = SqlTable<SyncItemStates>;
using SyncMetadataEntriesTable = SqlTable<SyncMetadataEntries>;

class AppDatabase final : public SqlDatabase,
                          public CourseQueries,
                          public AssignmentQueries,
                          public SessionQueries,
                          public ProgressQueries,
                          public PassRuleQueries,
                          public UserQueries,
                          public PromptQueries,
                          public ApiConfigQueries,
                          public LlmCallQueries {
    Q_OBJECT

public:
    static constexpr int kSchemaVersion = 31;
    // What an earlier build of this program wrote when it added the session
    // index of chat_messages; such a file has nothing else over version 31.
    static constexpr int kSessionIndexVersion = 32;

    // Brings a file at `fromVersion` (neither 0 nor kSchemaVersion) to
    // `toVersion`, inside the opener's transaction.
    using SchemaUpgrade = std::function<void(AppDatabase &database, int fromVersion, int toVersion)>;

    struct Options {
        // Where the file lies; default DbPathProvider::getDatabaseFile.
        std::function<QString()> locateFile = {};
        // The upgrade step; default upgradeAppDatabase (db/schema_upgrade.h).
        SchemaUpgrade upgrade = {};
    };

    // A new database object. It touches no file and runs no SQL: the file is
    // opened by the first operation, whose failure every later operation
    // raises again.
    static std::unique_ptr<AppDatabase> open();
    static std::unique_ptr<AppDatabase> open(Options options);

    ~AppDatabase() override;

    // The tables, in declaration (and creation) order.
    UsersTable &users() { return m_users; }
    CourseVersionsTable &courseVersions() { return m_courseVersions; }
    CourseNodesTable &courseNodes() { return m_courseNodes; }
    CourseEdgesTable &courseEdges() { return m_courseEdges; }
    StudentCourseAssignmentsTable &studentCourseAssignments() { return m_studentCourseAssignments; }
    ProgressEntriesTable &progressEntries() { return m_progressEntries; }
    ChatSessionsTable &chatSessions() { return m_chatSessions; }
    ChatMessagesTable &chatMessages() { return m_chatMessages; }
    LlmCallsTable &llmCalls() { return m_llmCalls; }
    AppSettingsTable &appSettings() { return m_appSettings; }
    ApiConfigsTable &apiConfigs() { return m_apiConfigs; }
    PromptTemplatesTable &promptTemplates() { return m_promptTemplates; }
    StudentPromptProfilesTable &studentPromptProfiles() { return m_studentPromptProfiles; }
    StudentPassConfigsTable &studentPassConfigs() { return m_studentPassConfigs; }
    CourseRemoteLinksTable &courseRemoteLinks() { return m_courseRemoteLinks; }
    SyncItemStatesTable &syncItemStates() { return m_syncItemStates; }
    SyncMetadataEntriesTable &syncMetadataEntries() { return m_syncMetadataEntries; }

    // All 17, in creation order.
    std::vector<SqlTableBase *> allTables();

    // The change hook: null when the database is built; the service wiring
    // sets it once both synchronisation services exist. See change_notice.h.
    void setOnSyncRelevantChange(SyncRelevantChangeHook hook) { m_onSyncRelevantChange = std::move(hook); }
    const SyncRelevantChangeHook &onSyncRelevantChange() const noexcept { return m_onSyncRelevantChange; }

protected:
    int schemaVersion() const override { return kSchemaVersion; }
    void createSchema() override;
    void upgradeSchema(int fromVersion, int toVersion) override;
    // Makes sure of the session index of chat_messages (files of every age)
    // and writes a file at kSessionIndexVersion back to kSchemaVersion. A file
    // of a newer build is left as it is.
    void settleSchema(int openedVersion) override;

private:
    // The query groups reach the change notice below.
    friend class CourseQueries;
    friend class AssignmentQueries;
    friend class SessionQueries;
    friend class ProgressQueries;
    friend class PassRuleQueries;
    friend class UserQueries;
    friend class PromptQueries;
    // Tests reach the affected-user computations through it.
    friend class SyncNoticeProbe;

    AppDatabase(FileLocator locateFile, SchemaUpgrade upgrade);

    // The change notice (change_notice.cpp). A writer computes its affected
    // users whether or not a hook is installed, then notifies.
    //
    // Sends one notice naming these users (ids of 0 or less and repeats left
    // out), marked enrollment-relevant and not session-relevant; nothing when
    // no hook is installed or no user is left. Returns after the hook.
    void notifySyncRelevantUsers(const OrderedIdSet &userIds);
    void notifySyncRelevantChange(const SyncRelevantChange &change);

    // Who a write may affect; each gives ids above 0 in first-insertion order.
    // A user: a teacher as a teacher, a student as a student, any other role
    // (admin, pending teacher, ...) alone; a missing row gives nobody.
    OrderedIdSet syncAffectedUsersForUser(qint64 userId);
    // The student and the teachers of the course versions assigned to them.
    OrderedIdSet syncAffectedUsersForStudent(qint64 studentId);
    // The teacher and the students assigned to the teacher's course versions.
    OrderedIdSet syncAffectedUsersForTeacher(qint64 teacherId);
    // The course version's teacher and the students assigned to it (the
    // assignments are read even when the course version row is missing).
    OrderedIdSet syncAffectedUsersForCourseVersion(qint64 courseVersionId);
    // The course version's teacher alone.
    OrderedIdSet syncAffectedUsersForCourseTeacherOnly(qint64 courseVersionId);
    // The teacher alone; reads nothing.
    static OrderedIdSet syncAffectedUsersForTeacherOnly(qint64 teacherId);

    SchemaUpgrade m_upgrade;
    SyncRelevantChangeHook m_onSyncRelevantChange;
    UsersTable m_users{*this};
    CourseVersionsTable m_courseVersions{*this};
    CourseNodesTable m_courseNodes{*this};
    CourseEdgesTable m_courseEdges{*this};
    StudentCourseAssignmentsTable m_studentCourseAssignments{*this};
    ProgressEntriesTable m_progressEntries{*this};
    ChatSessionsTable m_chatSessions{*this};
    ChatMessagesTable m_chatMessages{*this};
    LlmCallsTable m_llmCalls{*this};
    AppSettingsTable m_appSettings{*this};
    ApiConfigsTable m_apiConfigs{*this};
    PromptTemplatesTable m_promptTemplates{*this};
    StudentPromptProfilesTable m_studentPromptProfiles{*this};
    StudentPassConfigsTable m_studentPassConfigs{*this};
    CourseRemoteLinksTable m_courseRemoteLinks{*this};
    SyncItemStatesTable m_syncItemStates{*this};
    SyncMetadataEntriesTable m_syncMetadataEntries{*this};
};

} // namespace corvida
