#pragma once

// Keeps the signed-in user's "course_bundle" artifacts (one per server
// course: the enrolled or taught course's current bundle) in step with the
// server: the timer run (once a minute per category, behind the state2
// gate), the login run's pass over a state1 list, the force pull, and the
// re-storing of the local state after local changes.
//
// A student's pass imports, reloads or keeps each changed course, applies
// the bundle's prompt metadata, removes the courses the server dropped and
// merges stale duplicate copies. A teacher's pass links each server course
// to one local course version, owns it and its students, scaffolds the
// enrolled students and pulls a changed bundle unless the course holds
// local edits not uploaded yet.
//
// The three runs share one running flag: a run that finds it set returns
// zeros at once. While a run's body is active the suppression depth is
// raised, so the database change hook does not re-store the local state for
// each of the pass's own writes; the pass re-stores once at its end.
//
// The service's state lives in a shared engine that every running coroutine
// holds, so the service object may go while a run is suspended.

#include "db/app_database.h"
#include "services/client/artifact_sync_records.h"
#include "services/client/bundle_download.h"
#include "services/sync/enrollment_local_state.h"
#include "services/sync/sync_progress.h"
#include "services/sync/sync_run_stats.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvida {

class ArtifactSyncApiService;
class CourseArtifactService;
class CourseService;
class MarketplaceApiService;
class PromptRepository;
class SecureStorageService;
class StudentCourseRemovals;

struct EnrollmentSyncServiceOptions {
    // The current time; the system clock (UTC) unless given.
    std::function<QDateTime()> now = {};
    // Told of every course a student's pass takes off the device.
    std::shared_ptr<StudentCourseRemovals> courseRemovals = {};
};

// What the sync's progress shows of one course download, in the app's
// language: the bar at the bytes kept (megabytes), and from the second send
// on that the download resumes or starts again, and which try it is.
SyncProgress courseDownloadProgress(const QString &courseSubject, const BundleDownloadStatus &status);
// The failure of a course download whose every send was cut: how often it
// was tried, and that the course on this device stays as it was.
QString courseDownloadCutOffText(const QString &courseSubject, int sends);

class EnrollmentSyncService {
public:
    using Options = EnrollmentSyncServiceOptions;

    EnrollmentSyncService(std::shared_ptr<ArtifactSyncApiService> artifactSyncApi,
                          std::shared_ptr<CourseArtifactService> courseArtifacts,
                          std::shared_ptr<CourseService> courseService, std::shared_ptr<AppDatabase> database,
                          std::shared_ptr<MarketplaceApiService> marketplaceApi,
                          std::shared_ptr<PromptRepository> promptRepository,
                          std::shared_ptr<SecureStorageService> secureStorage, Options options = {});
    ~EnrollmentSyncService();
    EnrollmentSyncService(const EnrollmentSyncService &) = delete;
    EnrollmentSyncService &operator=(const EnrollmentSyncService &) = delete;

    // The timer run: a student's legacy clean-up, then the role's category
    // when its last run is a minute old or more, behind the state2 gate.
    QCoro::Task<SyncRunStats> syncIfReady(User user);
    // The student's timer run, which leaves new and changed courses to the
    // next login, still takes off the device every assigned course the
    // server no longer lists among the student's enrollments (a course
    // never studied here has nothing the session sync would notice gone),
    // recorded with why. Zeros for another role or while a run is going.
    QCoro::Task<SyncRunStats> removeCoursesGoneFromServer(User user);
    // The login run's pass over a state1 list fetched once for all classes:
    // no throttle, no gate, no clean-up; nothing when nothing differs.
    // `onProgress` hears how far each course download is.
    QCoro::Task<SyncRunStats> syncFromCanonicalState1(User user, std::vector<ArtifactState1Item> items,
                                                      SyncProgressCallback onProgress = {});
    QCoro::Task<ArtifactState1Result> readCanonicalRemoteState1() const;
    QCoro::Task<QString> readCanonicalRemoteState2() const;
    // The user's "course_bundle:<id>" -> hash map; empty without a server id.
    VisibleArtifactHashes buildCanonicalVisibleArtifactHashes(const User &user) const;
    // Forgets the category's run times and pulls every enrolled course whose
    // bundle differs, fetching every bundle ahead into a file (one resumable
    // download each) before anything is imported. `onProgress` hears how far
    // each download is.
    QCoro::Task<SyncRunStats> forcePullFromServer(User user, SyncProgressCallback onProgress = {});

    // Rebuild and store the user's state1 fingerprints and local state2 (a
    // teacher's course hashes may prepare upload bundles).
    QCoro::Task<void> refreshStoredLocalState2(User user) const;
    // For each id of at least 1, once, in order, when the user exists with a
    // server id: a student's refresh at once (database and protected store
    // only, so inside the change hook a failure rolls the writer back); a
    // teacher's refresh scheduled for the next event-loop turn, since it may
    // need bundles prepared.
    void refreshStoredLocalState2ForLocalUsers(const std::vector<qint64> &localUserIds) const;
    // For a teacher: a local student and an assignment for every active
    // enrollment the server lists; nothing for other roles.
    QCoro::Task<void> repairTeacherEnrollmentScaffoldsFromServer(User user) const;
    // The database change hook's handler: ignored while the suppression
    // depth is raised, otherwise a refresh of the users the notice names.
    void handleLocalSyncRelevantChange(const SyncRelevantChange &change) const;

    // After a student downloaded and imported a course from the marketplace
    // page: records the installed bundle and re-stores the local state. Only
    // for a student with a server id and a server course id above 0.
    void recordStudentMarketplaceDownload(const QString &bundleHash, qint64 bundleVersionId, const User &user,
                                          qint64 remoteCourseId) const;

    // A teacher's pull of the server's latest bundle of one course over the
    // course version: found by its link, else by name (the link is then
    // rewritten), imported with its prompt metadata, and recorded as in step.
    // Throws StateError for another role, a teacher without server id, no
    // matching server course or a course without a bundle.
    QCoro::Task<CourseVersion> pullLatestTeacherCourse(CourseVersion courseVersion, User user);
    // After a teacher uploaded a bundle: records it as the course's synced
    // state and re-stores the local state. Only for a teacher with a server
    // id and a server course id above 0.
    QCoro::Task<void> recordTeacherMarketplaceUpload(QString bundleHash, qint64 bundleVersionId, User user,
                                                     qint64 serverCourseId);

    // Raises the suppression depth for the guard's lifetime (the runs' bodies
    // hold one; so may any other caller of many of the sync's own writes).
    class RefreshSuppression {
    public:
        RefreshSuppression(RefreshSuppression &&other) noexcept;
        RefreshSuppression &operator=(RefreshSuppression &&) = delete;
        ~RefreshSuppression();

    private:
        friend class EnrollmentSyncService;
        friend struct EnrollmentSyncEngine;
        explicit RefreshSuppression(std::shared_ptr<int> depth);
        std::shared_ptr<int> m_depth;
    };
    RefreshSuppression suppressLocalState2Refresh() const;

    bool isRunning() const;
    int suppressionDepth() const;

private:
    std::shared_ptr<struct EnrollmentSyncEngine> m_engine;
};

} // namespace corvida
