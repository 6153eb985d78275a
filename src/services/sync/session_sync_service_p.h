#pragma once

// Pieces the files of SessionSyncService share.

#include "services/sync/session_sync_service.h"

#include <QHash>
#include <QMap>
#include <QSet>

namespace corvida {

inline const QString kStudentKpClass = QStringLiteral("student_kp");

// Working state of one chunked apply or one teacher view, shared by its chunks.
struct SessionSyncService::ApplyContext {
    QSet<QString> existingArtifactIds;
    QHash<qint64, qint64> courseVersionIdByRemoteCourseId;
    QHash<qint64, qint64> localStudentIdByRemoteStudentId;
    QSet<QString> ensuredAssignments; // "<local student id>:<course version id>"

    static ApplyContext fromManifest(const StudentKpArtifactManifest &manifest)
    {
        ApplyContext context;
        for (auto it = manifest.items.cbegin(); it != manifest.items.cend(); ++it) {
            context.existingArtifactIds.insert(it.key());
        }
        return context;
    }

    bool hasExistingArtifact(const QString &artifactId) const
    {
        return !artifactId.trimmed().isEmpty() && existingArtifactIds.contains(artifactId);
    }
};

// Raises the suppression depth for its lifetime, so the change hook ignores
// the service's own writes, also when they fail.
class SessionSyncService::SuppressionScope {
public:
    explicit SuppressionScope(int &depth) : m_depth(depth) { ++m_depth; }
    ~SuppressionScope() { --m_depth; }
    SuppressionScope(const SuppressionScope &) = delete;
    SuppressionScope &operator=(const SuppressionScope &) = delete;

private:
    int &m_depth;
};

namespace session_sync {

inline void reportProgress(const SyncProgressCallback &onProgress, const SyncProgress &progress)
{
    if (onProgress) {
        onProgress(progress);
    }
}

inline bool isStudent(const User &user) { return user.role == QLatin1String("student"); }
inline bool isTeacher(const User &user) { return user.role == QLatin1String("teacher"); }

} // namespace session_sync
} // namespace corvida
