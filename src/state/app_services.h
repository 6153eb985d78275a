#pragma once

// The long-lived services of one start of the widget tree, built in a fixed
// order by create(). It owns every service it builds, including those that
// are not fields (the LLM client and its call store, the bundle service, the
// artifact store), and is handed around as a shared pointer: a coroutine that
// holds it across a restart of the tree still finds its services alive.

#include "db/app_database.h"
#include "db/change_notice.h"
#include "platform/audio_player.h"
#include "state/home_sync_runs.h"
#include "state/session_sync_hooks.h"

#include <QCoroTask>
#include <QFuture>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace corvida {

class ArtifactSyncApiService;
class AudioRecorder;
class BackupService;
class CourseArtifactService;
class CourseBundleService;
class CourseService;
class DeviceIdentityService;
class EnrollmentSyncService;
class LlmCallRepository;
class LlmLogRepository;
class LlmService;
class MarketplaceApiService;
class PromptRepository;
class ProtectedStore;
class SecureStorageService;
class SessionService;
class SessionSyncService;
class StudentCourseRemovals;
class CourseListingCheck;
class SessionUploadCacheService;
class SessionUploadCapture;
class SettingsRepository;
class StudentKpArtifactStoreService;
class SttService;
class SyncLogRepository;
class TtsLogRepository;
class TtsService;

// A database whose file a worker thread opens (on a first start: creates,
// waiting for the disk) while the UI thread goes on. Nothing touches the
// database until `opened` has finished.
struct DatabaseOpening {
    std::shared_ptr<AppDatabase> database;
    QFuture<void> opened;

    static DatabaseOpening start(AppDatabase::Options options = {});
};

struct AppServicesOptions {
    // None: the platform's protected store.
    std::shared_ptr<ProtectedStore> protectedStore{};
    // Where the database lies and how it is upgraded; defaults as AppDatabase.
    AppDatabase::Options database{};
    // A database whose opening began earlier (the application's start begins
    // it before its window is drawn); none: one is opened from `database`.
    std::optional<DatabaseOpening> openingDatabase{};
    // The speech services' players and microphone; none: the platform's.
    AudioPlayerFactory audioPlayerFactory{};
    std::function<std::unique_ptr<AudioRecorder>()> audioRecorderFactory{};
};

// Awaited by the database change hook for every sync-relevant write; a
// failure passes to the write.
using SyncRelevantChangeHandler = std::function<void(const SyncRelevantChange &change)>;

// Runs `first` then `second` (either may be empty); a failure of `first`
// skips `second` and reaches the writer.
SyncRelevantChangeHook chainSyncRelevantChangeHandlers(SyncRelevantChangeHandler first,
                                                       SyncRelevantChangeHandler second);

class AppServices {
public:
    // Builds every service in order, awaiting each asynchronous step before
    // the next; the first failure fails the task and drops what was built.
    static QCoro::Task<std::shared_ptr<AppServices>> create(AppServicesOptions options = {});

    ~AppServices();
    AppServices(const AppServices &) = delete;
    AppServices &operator=(const AppServices &) = delete;

    std::shared_ptr<AppDatabase> database;
    std::shared_ptr<SettingsRepository> settingsRepository;
    std::shared_ptr<SecureStorageService> secureStorage;
    std::shared_ptr<DeviceIdentityService> deviceIdentity;
    std::shared_ptr<PromptRepository> promptRepository;
    std::shared_ptr<BackupService> backupService;
    std::shared_ptr<CourseArtifactService> courseArtifactService;
    std::shared_ptr<CourseService> courseService;
    std::shared_ptr<SessionService> sessionService;
    // Empty until the synchronisation services are built in create(); pages
    // and the change hook treat an empty one as "nothing to sync".
    std::shared_ptr<EnrollmentSyncService> enrollmentSyncService;
    std::shared_ptr<SessionSyncService> sessionSyncService;
    std::shared_ptr<SessionUploadCacheService> sessionUploadCacheService;
    // The courses the synchronisation took off a student's device, and why.
    std::shared_ptr<StudentCourseRemovals> courseRemovals;
    // Asks the server, before a new session or a saved tree view, whether it
    // still lists a student's course (taking it off the device when not).
    std::shared_ptr<CourseListingCheck> courseListing;
    // The home pages' sync runs under way and their timers' hold.
    std::shared_ptr<HomeSyncRuns> homeSyncRuns;
    // The session sync as the pages and the quit flow use it; empty hooks
    // until the session sync service is plugged in (tests put stand-ins here).
    SessionSyncHooks sessionSyncHooks;
    std::shared_ptr<SttService> sttService;
    std::shared_ptr<SyncLogRepository> syncLogRepository;
    std::shared_ptr<TtsService> ttsService;
    std::shared_ptr<TtsLogRepository> ttsLogRepository;
    std::shared_ptr<LlmLogRepository> llmLogRepository;

private:
    AppServices();

    // Reachable only through the services that were given them.
    std::shared_ptr<LlmCallRepository> m_llmCallRepository;
    std::shared_ptr<LlmService> m_llmService;
    std::shared_ptr<MarketplaceApiService> m_marketplaceApi;
    // Handed to the synchronisation services once they exist.
    std::shared_ptr<ArtifactSyncApiService> m_artifactSyncApi;
    std::shared_ptr<StudentKpArtifactStoreService> m_studentKpArtifactStore;
    // What the engine captures finished sessions with: the upload cache
    // once it exists, until then a capture that keeps nothing.
    std::shared_ptr<SessionUploadCapture> m_sessionUploadCapture;
};

} // namespace corvida
