/*
 * Builds JSON rows about sync activity and appends them to a log file, one row per line. Each
 * append method captures its arguments by value in a row builder and hands that to a shared serial
 * chain, which later runs the write. The folder is looked up and the row built only when its turn
 * comes, so both reflect the time of writing and not of the call. Failures to find, open or write
 * the file surface through the task of the append concerned.
 */
#include "services/sync/sync_log_repository.h"

#include "common/errors.h"
#include "common/time_format.h"
#include "services/device/settings_repository.h"

#include <QDir>
#include <QFile>

namespace corvida {

namespace {

const QString kFileName = QStringLiteral("sync_logs.jsonl");

Json optionalJson(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

// Rounds up, so a small transfer never shows as 0 KB: 1 byte gives 1, 1024 give 1 and 1025 give 2.
// Zero or less gives 0.
qint64 roundBytesToKb(qint64 bytes)
{
    return bytes > 0 ? (bytes + 1023) / 1024 : 0;
}

// Runs for each row, so a changed log folder takes effect with the next row written. A blank
// folder falls back to the process's working directory, and missing parent folders are made too.
QString resolveFile(const SyncLogRepository::LogFolderSource &logFolder)
{
    QString folder = logFolder().trimmed();
    if (folder.isEmpty()) {
        folder = QDir::currentPath();
    }
    if (!QDir().mkpath(folder)) {
        throw CorvidaError(QStringLiteral("Could not create folder %1").arg(folder));
    }
    const QString path = QDir(folder).filePath(kFileName);
    // Creates an empty file up front, so that a folder that cannot be written to is reported as a
    // failure to create the file. Append mode keeps whatever another writer may have put there
    // since the check.
    if (!QFile::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            throw CorvidaError(QStringLiteral("Could not create %1: %2").arg(path, file.errorString()));
        }
    }
    return path;
}

// The timestamp is taken when the row is built, so a row that waited in the chain carries its
// write time.
Json rowStart(const char *event)
{
    Json row = Json::object();
    row["created_at"] = toStd(formatLocalLogTimestamp(currentEpochMicros()));
    row["event"] = event;
    return row;
}

} // namespace

Json SyncTransferLogItem::toJson() const
{
    Json object = Json::object();
    object["direction"] = toStd(direction);
    object["file_name"] = toStd(fileName);
    object["size_bytes"] = sizeBytes;
    object["course_subject"] = toStd(courseSubject);
    object["remote_course_id"] = remoteCourseId;
    object["bundle_id"] = optionalJson(bundleId);
    object["bundle_version_id"] = optionalJson(bundleVersionId);
    // Absent values are written as null and not left out, so each item has the same keys.
    object["hash"] = hash ? Json(toStd(*hash)) : Json(nullptr);
    object["source"] = toStd(source);
    return object;
}

// The lambda shares ownership of the settings and loads them afresh on every call, so the folder
// is never cached here. An unset log directory becomes an empty string, which resolveFile
// replaces.
SyncLogRepository::SyncLogRepository(std::shared_ptr<SettingsRepository> settings)
    : SyncLogRepository([settings = std::move(settings)]() { return settings->load().logDirectory.value_or(QString()); })
{
}

SyncLogRepository::SyncLogRepository(LogFolderSource logFolder)
    : m_logFolder(std::move(logFolder))
{
}

QCoro::Task<void> SyncLogRepository::appendRunEvent(QString actorRole, qint64 actorUserId, SyncRunStats stats,
                                                    bool success, QString trigger, std::optional<QString> error)
{
    // A failed run is logged even when it moved nothing; only success with all four values at zero
    // is skipped. The skipped case returns an already finished task, so callers can await it as
    // usual.
    if (success && stats.isZero()) {
        return []() -> QCoro::Task<void> { co_return; }();
    }
    const QString errorText = error.value_or(QString()).trimmed();
    // Captured by value because the builder runs after this method may have returned; references
    // to its parameters would dangle.
    return queueRow([=]() {
        Json row = rowStart("sync_run");
        row["status"] = success ? "success" : "failed";
        row["trigger"] = toStd(trigger.trimmed());
        row["actor_role"] = toStd(actorRole);
        row["actor_user_id"] = actorUserId;
        row["uploaded_count"] = stats.uploadedCount();
        row["downloaded_count"] = stats.downloadedCount();
        row["uploaded_bytes"] = stats.uploadedBytes();
        row["downloaded_bytes"] = stats.downloadedBytes();
        row["uploaded_kb"] = roundBytesToKb(stats.uploadedBytes());
        row["downloaded_kb"] = roundBytesToKb(stats.downloadedBytes());
        if (!errorText.isEmpty()) {
            row["error"] = toStd(errorText);
        }
        return row;
    });
}

QCoro::Task<void> SyncLogRepository::appendArtifactIssue(QString actorRole, qint64 actorUserId,
                                                         SyncArtifactIssue issue)
{
    return queueRow([=]() {
        Json row = rowStart("sync_artifact");
        row["actor_role"] = toStd(actorRole);
        row["actor_user_id"] = actorUserId;
        row["artifact_id"] = toStd(issue.artifactId);
        row["action"] = toStd(issue.action);
        row["reason"] = toStd(issue.reason.trimmed());
        return row;
    });
}

QCoro::Task<void> SyncLogRepository::appendSummary(QString actorRole, qint64 actorUserId,
                                                   QList<SyncTransferLogItem> uploaded)
{
    if (uploaded.isEmpty()) {
        return []() -> QCoro::Task<void> { co_return; }();
    }
    // The byte total is summed from the same list that fills the item array, so the two agree. The
    // download fields are fixed at zero and empty because this row describes uploads alone.
    return queueRow([=]() {
        Json items = Json::array();
        qint64 bytes = 0;
        for (const SyncTransferLogItem &item : uploaded) {
            items.push_back(item.toJson());
            bytes += item.sizeBytes;
        }
        Json row = rowStart("sync_summary");
        row["domain"] = "teacher_marketplace_upload";
        row["actor_role"] = toStd(actorRole);
        row["actor_user_id"] = actorUserId;
        row["uploaded_count"] = uploaded.size();
        row["downloaded_count"] = 0;
        row["uploaded_bytes"] = bytes;
        row["downloaded_bytes"] = 0;
        row["uploaded"] = std::move(items);
        row["downloaded"] = Json::array();
        return row;
    });
}

QCoro::Task<void> SyncLogRepository::queueRow(std::function<Json()> buildRow)
{
    // The job hands copies to a coroutine with value parameters, so a row
    // still queued when the services are rebuilt is written all the same.
    return m_writeChain.run(
        [logFolder = m_logFolder, buildRow = std::move(buildRow)]() { return writeRow(logFolder, buildRow); });
}

// Static, with value parameters held in the coroutine frame, so it depends on no repository
// object. It has no suspension point of its own and does the file work synchronously once started.
QCoro::Task<void> SyncLogRepository::writeRow(LogFolderSource logFolder, std::function<Json()> buildRow)
{
    // The path comes first, so when the folder cannot be resolved the row is never built.
    const QString path = resolveFile(logFolder);
    const QByteArray line = dumpJsonUtf8(buildRow()) + '\n';
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        throw CorvidaError(QStringLiteral("Could not open %1: %2").arg(path, file.errorString()));
    }
    // A short write counts as a failure. The flush pushes QFile's buffer out here, because an
    // error met only when the file closes would go unreported.
    if (file.write(line) != line.size() || !file.flush()) {
        throw CorvidaError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    }
    co_return;
}

} // namespace corvida
