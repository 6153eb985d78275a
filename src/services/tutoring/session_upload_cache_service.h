#pragma once

#include "db/app_database.h"
#include "services/tutoring/background_json_service.h"
#include "services/tutoring/session_service_ports.h"
#include "services/tutoring/session_upload_cache_records.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvida {

// Keeps a JSON snapshot of every session the tutoring engine touches, and per
// course version and chapter an index of the chapter's cached sessions with a
// semantic hash of each and one over the chapter. Nothing else reads these
// files. Every file is replaced whole (written beside and renamed), so a cut
// write never leaves an index that fails the chapter's later captures.
//
// Layout under the root (default documents/"sync_artifacts"/"sessions"):
// "sessions/session_<id>.json" and
// "chapters/course_<course version id>__chapter_<chapter with "_" for ".">.json".
class SessionUploadCacheService final : public SessionUploadCapture {
public:
    struct Options {
        QString rootDirectory;
    };

    explicit SessionUploadCacheService(AppDatabase &database, BackgroundJsonService json = {},
                                       Options options = {});

    // Writes the session's snapshot and its chapter index, or removes a
    // session whose row is gone. StateErrors: "Session id must be
    // positive.", "Session sync id is missing for session <id>.", "Course
    // version <id> is missing for session <id>."; file and JSON errors pass on.
    QCoro::Task<void> captureSession(qint64 sessionId) override;
    // Removes the session's snapshot and its member of the chapter index.
    QCoro::Task<void> deleteSession(qint64 sessionId);
    // The chapter index with members whose snapshot is gone dropped (the file
    // rewritten, or deleted when no member is left); nullopt when none.
    QCoro::Task<std::optional<SessionUploadChapterSnapshot>> readChapter(QString chapterKey, qint64 courseVersionId);

    // The second-level chapter of a knowledge-point key: "3.12" for
    // "3.12.4", "A.b" for "A.b.c", "ungrouped" for a blank key.
    static QString extractSecondLevelChapter(const QString &kpKey);

    QString rootDirectory() const;
    QString sessionFile(qint64 sessionId) const;
    QString chapterFile(qint64 courseVersionId, const QString &chapterKey) const;

private:
    QCoro::Task<void> upsertChapterSnapshot(SessionUploadCacheSnapshot snapshot);
    QCoro::Task<void> removeFromChapterSnapshot(SessionUploadCacheSnapshot snapshot);
    QCoro::Task<Json> readJsonFile(QString path) const;

    AppDatabase &m_database;
    BackgroundJsonService m_json;
    QString m_rootDirectory;
};

} // namespace corvida
