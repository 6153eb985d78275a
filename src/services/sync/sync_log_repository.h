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

// "sync_logs.jsonl" in the configured log folder: one "sync_run" row per
// logged sync run and one "sync_summary" row per teacher bundle upload.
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
