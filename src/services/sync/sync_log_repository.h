#pragma once

#include "common/async.h"
#include "common/json.h"
#include "services/sync/sync_run_stats.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace corvida {

class SettingsRepository;

// One course-bundle file the sync moved, as the sync log records it.
struct SyncTransferLogItem {
    QString direction{}; // "upload" or "download"
    QString fileName{};
    qint64 sizeBytes = 0;
    QString courseSubject{};
    qint64 remoteCourseId = 0;
    std::optional<qint64> bundleId{};
    std::optional<qint64> bundleVersionId{};
    std::optional<QString> hash{};
    // "student_enrollment_sync", "teacher_course_sync" or "teacher_marketplace_upload".
    QString source{};

    // Every key, absent values as null.
    Json toJson() const;

    bool operator==(const SyncTransferLogItem &) const = default;
};

// What a sync run did instead of applying one downloaded artifact.
struct SyncArtifactIssue {
    QString artifactId{};
    QString action{}; // "skipped" (left as it was, tried again next run) or "reuploaded"
    QString reason{};

    bool operator==(const SyncArtifactIssue &) const = default;
};

// "sync_logs.jsonl" in the configured log folder: one "sync_run" row per
// logged sync run, one "sync_summary" row per teacher bundle upload and one
// "sync_artifact" row per artifact a run could not apply as it came.
// Appends are chained in call order; a failed write fails only its own
// caller and does not stop the appends after it.
class SyncLogRepository {
public:
    // Gives the configured log folder as stored (may be blank: the working
    // folder); throws on settings errors.
    using LogFolderSource = std::function<QString()>;

    explicit SyncLogRepository(std::shared_ptr<SettingsRepository> settings);
    explicit SyncLogRepository(LogFolderSource logFolder);

    // Writes a "sync_run" row; nothing for a successful run that moved
    // nothing. The error text is written trimmed, and only when not blank.
    QCoro::Task<void> appendRunEvent(QString actorRole, qint64 actorUserId, SyncRunStats stats, bool success,
                                     QString trigger, std::optional<QString> error = std::nullopt);
    // Writes a "sync_artifact" row: "actor_role", "actor_user_id",
    // "artifact_id", "action", "reason".
    QCoro::Task<void> appendArtifactIssue(QString actorRole, qint64 actorUserId, SyncArtifactIssue issue);
    // Writes a "sync_summary" row of a teacher's bundle upload; nothing for
    // an empty list.
    QCoro::Task<void> appendSummary(QString actorRole, qint64 actorUserId, QList<SyncTransferLogItem> uploaded);

private:
    QCoro::Task<void> queueRow(std::function<Json()> buildRow);
    static QCoro::Task<void> writeRow(LogFolderSource logFolder, std::function<Json()> buildRow);

    LogFolderSource m_logFolder;
    SerialChain m_writeChain;
};

} // namespace corvida
