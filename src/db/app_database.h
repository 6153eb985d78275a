#pragma once

// The application's local database: one SQLite file, one connection opened
// on the first operation, the 17 tables, transactions and watched queries.
// Later operations (queries grouped by purpose) are added as members here.

#include "db/db_path_provider.h"
#include "db/llm_call_log_row.h"
#include "db/operation_types.h"
#include "db/sql_database.h"
#include "db/sql_table.h"
#include "db/tables_accounts.h"
#include "db/tables_llm_sync.h"
#include "db/tables_prompts_settings.h"
#include "db/tables_tutoring.h"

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

class AppDatabase final : public SqlDatabase {
    Q_OBJECT

public:
    static constexpr int kSchemaVersion = 31;

    // Brings a file at `fromVersion` (neither 0 nor kSchemaVersion) to `toVersion`.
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

    // --- Users ---

    // PIN hashes of placeholder users, the local rows made for server users
    // who never signed in on this machine. The identity services store the
    // student and teacher hashes; the generic one is only recognised.
    static const QString &remoteUserPlaceholderPinHash();
    static const QString &remoteStudentPlaceholderPinHash();
    static const QString &remoteTeacherPlaceholderPinHash();
    static bool isPlaceholderUser(const User &user);

    // A plain insert; fails on a taken user name or server id. No notice.
    qint64 createUser(const NewUser &user);
    std::optional<User> getUserById(qint64 userId);
    // Exact, case-sensitive, untrimmed comparison.
    std::optional<User> findUserByUsername(const QString &username);
    std::optional<User> findUserByRemoteId(qint64 remoteUserId);
    // Stores the name as given.
    void updateUsername(qint64 userId, const QString &username);
    // Rows changed (0 for a missing user). No notice.
    int updateUserPin(qint64 userId, const QString &pinHash);
    // Links a student (a row whose role is "student") to a teacher.
    void updateStudentTeacherId(qint64 studentId, qint64 teacherId);
    // The students whose teacher_id is the teacher.
    std::unique_ptr<QueryStream<std::vector<User>>> watchStudents(qint64 teacherId);

    // Records the user who has just signed in against the server, in one
    // transaction: the name is trimmed and lower-cased; the rows matched by
    // server id and by name are merged when they differ (a real user wins
    // over a placeholder, else the lower id); the row found is rewritten
    // (name, PIN hash, role, and the server id when given), or a new row is
    // made. Returns the row as stored.
    User upsertAuthenticatedUser(const AuthenticatedUser &signIn);

    // Moves every reference to the dropped user onto the kept one, folds
    // their progress, deletes the dropped row and gives the kept row the
    // stronger role and any teacher or server id it lacked. Equal ids do
    // nothing; a missing row writes nothing.
    void mergeUsers(qint64 keptUserId, qint64 droppedUserId);

    // Merges every group of users sharing one server user id into one (a
    // real user before placeholders, then the lowest id).
    void ensureRemoteUserUniqueness();

    // --- Prompt templates (versions per teacher, prompt name and scope) ---

    // Adds an active version; the slot's other versions become inactive.
    qint64 insertPromptTemplate(const PromptSlot &slot, const QString &content);
    // As insert, but a stored version with the same content and creation
    // second is reactivated instead of copied. Returns the active version's id.
    qint64 importPromptTemplate(const PromptSlot &slot, const QString &content, const QDateTime &createdAt);
    // Activates one of the slot's versions; an id outside the slot leaves the
    // slot with no active version.
    void setActivePromptTemplate(const PromptSlot &slot, qint64 templateId);
    void clearActivePromptTemplates(const PromptSlot &slot);
    std::optional<PromptTemplate> getActivePromptTemplate(const PromptSlot &slot);
    // Every version of the slot, newest first.
    std::unique_ptr<QueryStream<std::vector<PromptTemplate>>> watchPromptTemplates(const PromptSlot &slot);

    // --- Student prompt profiles (one per teacher and exact scope) ---

    std::optional<StudentPromptProfile> getStudentPromptProfile(qint64 teacherId, const PromptScope &scope);
    // Updates the scope's newest row in place (blank texts stored as NULL),
    // or inserts one; updated_at is now.
    void upsertStudentPromptProfile(qint64 teacherId, const PromptScope &scope, const StudentPromptProfileFields &fields);
    // As upsert, with the given times (each falling back on the other, then
    // on now); an existing row takes the creation time too.
    void importStudentPromptProfile(qint64 teacherId, const PromptScope &scope, const StudentPromptProfileFields &fields,
                                    const std::optional<QDateTime> &createdAt,
                                    const std::optional<QDateTime> &updatedAt);
    // Removes every row of the scope.
    void deleteStudentPromptProfile(qint64 teacherId, const PromptScope &scope);
    // Each text taken from the narrowest scope that has it (course and
    // student, student, course, teacher-wide), in the fixed line order.
    StudentPromptContext resolveStudentPromptContext(qint64 teacherId, const PromptScope &scope);

    // --- Saved API configurations ---

    // Stores a configuration at most once: no row is added when one agrees in
    // all six values, a missing speech model matching a missing one. Texts
    // are trimmed, a blank effort becomes "medium" and any other is
    // lower-cased; blank speech models are stored as NULL. Returns the new
    // row's id, or the id of the row already stored.
    qint64 insertApiConfig(const ApiConfigInput &config);
    // Every configuration, newest first, then by base URL.
    std::unique_ptr<QueryStream<std::vector<ApiConfig>>> watchApiConfigs();
    int deleteApiConfigById(qint64 id);

    // --- Recorded LLM calls ---

    // Every recorded call with its teacher's and student's user names, newest
    // first; the encrypted texts are left as stored.
    std::vector<LlmCallLogRow> getLlmLogEntries();

protected:
    int schemaVersion() const override { return kSchemaVersion; }
    void createSchema() override;
    void upgradeSchema(int fromVersion, int toVersion) override;

private:
    AppDatabase(FileLocator locateFile, SchemaUpgrade upgrade);

    void mergeTeacherReferences(qint64 keptUserId, qint64 droppedUserId);
    void mergeStudentReferences(qint64 keptUserId, qint64 droppedUserId);
    std::optional<StudentPromptProfile> newestStudentPromptProfile(qint64 teacherId, const PromptScope &scope);
    void writeStudentPromptProfile(qint64 teacherId, const PromptScope &scope, const StudentPromptProfileFields &fields,
                                   const QDateTime &updatedAt, const std::optional<QDateTime> &createdAt);

    SchemaUpgrade m_upgrade;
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
