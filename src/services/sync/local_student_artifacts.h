#pragma once

#include "common/json.h"
#include "db/app_database.h"
#include "services/sync/student_kp_artifact_store_service.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// One student, course and knowledge point as found locally: the unit of a
// "student_kp" artifact.
struct LocalStudentKpScope {
    qint64 studentId = 0;
    qint64 studentRemoteUserId = 0;
    QString studentUsername{}; // trimmed
    qint64 courseVersionId = 0;
    qint64 courseId = 0; // the server course linked to the course version
    QString courseSubject{}; // trimmed
    qint64 teacherRemoteUserId = 0;
    QString kpKey{}; // trimmed, never empty and never the view-state key

    bool operator==(const LocalStudentKpScope &) const = default;
};

// An artifact id taken apart.
struct ArtifactIdentity {
    qint64 studentRemoteUserId = 0;
    qint64 courseId = 0;
    QString kpKey{};

    bool operator==(const ArtifactIdentity &) const = default;
};

// Artifacts a rebuild has just written, held in memory for the upload that
// follows it, which then need not read each file back and hash it again.
// An entry serves only the item whose digest it was built with, and is
// given up once taken. What does not fit the budget is read from its file
// as before.
struct FreshArtifactBytes {
    static constexpr qsizetype kBudget = 64 * 1024 * 1024;

    void keep(const QString &storageFile, const QString &sha256, QByteArray bytes)
    {
        if (storageFile.isEmpty() || m_size + bytes.size() > kBudget) {
            return;
        }
        m_size += bytes.size();
        m_byStorageFile.insert(storageFile, {sha256, std::move(bytes)});
    }
    // The bytes kept for `item`'s file when they are the ones it names.
    std::optional<QByteArray> take(const StudentKpArtifactManifestItem &item)
    {
        const auto found = m_byStorageFile.find(item.storageFile);
        if (found == m_byStorageFile.end()) {
            return std::nullopt;
        }
        Entry entry = std::move(*found);
        m_byStorageFile.erase(found);
        m_size -= entry.bytes.size();
        if (entry.sha256 != item.sha256.trimmed()) {
            return std::nullopt;
        }
        return std::move(entry.bytes);
    }

private:
    struct Entry {
        QString sha256;
        QByteArray bytes;
    };
    QHash<QString, Entry> m_byStorageFile;
    qsizetype m_size = 0;
};

// Turns a student's local sessions, messages and progress into "student_kp"
// artifacts in the store and keeps the student's manifest in step: one live
// item per local scope, a deletion mark for a vanished scope the server
// holds. Also the readers that applying downloaded artifacts shares.
//
// Synchronous: the database and the store are synchronous layers. Failures
// are StateErrors with fixed texts.
class LocalStudentArtifacts {
public:
    static constexpr const char *kSchema = "student_kp_artifact_v1";

    LocalStudentArtifacts(AppDatabase &database, StudentKpArtifactStoreService &store);

    // The student's scopes, by server course id, then key. Other roles have
    // none.
    std::vector<LocalStudentKpScope> listLocalStudentKpScopes(const User &user);
    // "student_kp:<student server id>:<server course id>:<key>".
    static QString artifactIdForScope(const LocalStudentKpScope &scope);
    LocalArtifactBuildResult buildLocalArtifact(const LocalStudentKpScope &scope);
    // sync_updated_at, else started_at, in UTC.
    static QDateTime resolveSessionUpdatedAt(const ChatSession &session);
    // Rebuilds every scope's artifact file, turns vanished scopes into
    // deletion marks (or drops them when never on the server), saves the
    // manifest and returns it as read back. `fresh`, when given, takes the
    // artifacts' bytes as written.
    StudentKpArtifactManifest refreshLocalArtifactsForStudent(const User &student,
                                                              FreshArtifactBytes *fresh = nullptr);

    // Takes an artifact id apart and, given a payload, checks that the
    // payload names the same student, course and key and the known schema.
    static ArtifactIdentity parseArtifactIdentity(const QString &artifactId, const Json *payload = nullptr);
    // A JSON timestamp: null or blank text gives nullopt; text is read with
    // the lenient ISO-8601 reader and given in UTC.
    static std::optional<QDateTime> parseIsoTime(const Json &value);
    // The user's server id; StateError "User <id> (<username>) is missing
    // remoteUserId." unless it is 1 or more.
    static qint64 requireRemoteUserId(const User &user);
    // The canonical form of a JSON value: sorted keys, nulls dropped.
    static Json canonicalizeJson(const Json &value);

    // What a scope's artifact holds besides its sessions: its course version
    // (nullopt when gone), the course's node and the student's progress row
    // for its key.
    struct ScopeRows {
        std::optional<CourseVersion> course;
        std::optional<CourseNode> node{};
        std::optional<ProgressEntry> progress{};
    };
    // Messages by session id, each session's in the order they were written.
    using SessionMessages = QHash<qint64, std::vector<ChatMessage>>;

    // A scope's payload: `sessions` and `rows` are the scope's; `messages`
    // holds at least its sessions' messages, which are taken out of it.
    // `updatedAt` gets the latest of its sessions' and progress's times.
    // As a JSON value:
    static Json buildPayload(const LocalStudentKpScope &scope, std::vector<ChatSession> sessions,
                             SessionMessages &messages, const ScopeRows &rows, QDateTime &updatedAt);
    // As that value's canonical text (the artifact's payload.json), written
    // straight from the rows: a rebuild writes thousands of payloads.
    static QByteArray writePayload(const LocalStudentKpScope &scope, std::vector<ChatSession> sessions,
                                   SessionMessages &messages, const ScopeRows &rows, QDateTime &updatedAt);

private:
    ScopeRows readScopeRows(const LocalStudentKpScope &scope);
    // The messages of these sessions, read a slice of sessions at a time.
    SessionMessages readMessagesOfSessions(const std::vector<qint64> &sessionIds);
    static LocalArtifactBuildResult buildLocalArtifact(const LocalStudentKpScope &scope,
                                                       std::vector<ChatSession> sessions, SessionMessages &messages,
                                                       const ScopeRows &rows);

    AppDatabase &m_database;
    StudentKpArtifactStoreService &m_store;
};

} // namespace corvida
