#pragma once

// The two server-facing steps of a teacher's upload of a local course
// version to the marketplace: finding or making the server course and its
// bundle slot, then uploading the built zip, publishing an approved course
// and logging the transfer. The page builds and checks the zip in between.

#include "common/json.h"
#include "services/client/marketplace_api_service.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <vector>

namespace corvida {

class AppDatabase;
class SyncLogRepository;

// Where an upload goes.
struct ResolvedUploadTarget {
    qint64 courseId = 0;
    qint64 bundleId = 0;
    // As the teacher's course list gave it; "pending" when no listed course matched.
    QString approvalStatus{};

    bool operator==(const ResolvedUploadTarget &) const = default;
};

// A course name as courses are matched by it: trimmed, lower-cased, every
// run of white space one blank. The enrollment sync and the teacher home
// page match by the same key.
QString normalizeCourseNameKey(const QString &name);

class TeacherMarketplaceUploadService {
public:
    // The database and the log must outlive the calls.
    TeacherMarketplaceUploadService(AppDatabase &database, MarketplaceApiService api,
                                    std::shared_ptr<SyncLogRepository> syncLog);

    // The teacher's server course for the local course version, by name or
    // else by its link (made when neither finds one, and again when its
    // bundle slot answers 404), linked to the course version, with its
    // bundle slot.
    QCoro::Task<ResolvedUploadTarget> resolveUploadTarget(QString courseName, qint64 courseVersionId,
                                                          std::vector<qint64> subjectLabelIds);

    // Uploads the zip, publishes the course when its approval status is
    // exactly "approved", writes one summary line to the sync log, and
    // returns the upload answer with "approval_status" set to "approved" or
    // "pending".
    QCoro::Task<Json> uploadBundleAndPublish(QString actorRole, qint64 actorUserId, QString zipPath,
                                             QString courseName, ResolvedUploadTarget target);

private:
    AppDatabase &m_database;
    MarketplaceApiService m_api;
    std::shared_ptr<SyncLogRepository> m_syncLog;
};

} // namespace corvida
