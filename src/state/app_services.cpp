/*
 * Builds the application's service graph in one coroutine and connects its parts. Construction
 * runs from the database and key store through the LLM client and course services to
 * synchronisation and speech, because later constructors take the objects made earlier. Once the
 * hook is installed, a sync-relevant database write reaches enrollment sync first and session sync
 * second. Closures stored inside the graph hold weak pointers, since strong ones would keep the
 * graph alive in a cycle, while a running operation holds a strong pointer in its coroutine frame.
 */
#include "state/app_services.h"

#include "llm/llm_service.h"
#include "llm/prompt_repository.h"
#include "llm/schema_validator.h"
#include "platform/audio_recorder.h"
#include "platform/file_protected_store.h"
#include "security/log_crypto_service.h"
#include "services/client/artifact_sync_api_service.h"
#include "services/device/backup_service.h"
#include "services/course/course_artifact_service.h"
#include "services/course/course_bundle_service.h"
#include "services/course/course_service.h"
#include "services/tutoring/database_prompt_template_lookup.h"
#include "services/device/device_identity_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/logs/llm_call_repository.h"
#include "services/logs/llm_log_repository.h"
#include "services/logs/llm_log_repository_sink.h"
#include "services/client/marketplace_api_service.h"
#include "services/device/secure_storage_service.h"
#include "services/tutoring/session_service.h"
#include "services/sync/session_sync_service.h"
#include "services/tutoring/session_upload_cache_service.h"
#include "services/device/settings_repository.h"
#include "services/sync/student_course_removal.h"
#include "services/sync/student_kp_artifact_store_service.h"
#include "services/sync/student_server_copy_service.h"
#include "services/speech/stt_service.h"
#include "services/sync/sync_log_repository.h"
#include "services/speech/tts_log_repository.h"
#include "services/speech/tts_service.h"
#include "services/tutoring/tutoring_ports.h"

#include <QCoroFuture>
#include <QtConcurrent>

#include <utility>

namespace corvida {

namespace {

// A run holds all of the services, not only the sync service: that one
// borrows the database and the artifact store, and a run may outlive the
// tree that started it (a restart after a restore).
QCoro::Task<void> prepareSessionSync(std::weak_ptr<AppServices> weak)
{
    // If the services are gone or session sync was not built, the task simply completes, so a
    // caller can await it without checking first.
    const std::shared_ptr<AppServices> services = weak.lock();
    if (services && services->sessionSyncService) {
        // The task gets a name before it is awaited because g++ 12 destroys temporaries inside a
        // co_await expression twice; the other awaits of tasks here follow the same pattern.
        QCoro::Task<void> preparing = services->sessionSyncService->prepareForAutoSync();
        co_await std::move(preparing);
    }
}

QCoro::Task<void> runSessionSync(std::weak_ptr<AppServices> weak, User user, SyncProgressCallback onProgress,
                                 SessionSyncMode mode)
{
    const std::shared_ptr<AppServices> services = weak.lock();
    if (services && services->sessionSyncService) {
        QCoro::Task<SyncRunStats> running =
            services->sessionSyncService->syncNow(std::move(user), mode, std::move(onProgress));
        // The run's statistics are dropped here, but an exception from the run still passes
        // through the await to the caller.
        co_await std::move(running);
    }
}

// The tutoring engine's course listing check, over the student's
// enrollments on the server.
class ServerCourseListing final : public CourseListingCheck {
public:
    ServerCourseListing(std::shared_ptr<const MarketplaceApiService> api, std::shared_ptr<AppDatabase> database,
                        std::shared_ptr<StudentCourseRemovals> removals)
        : m_api(std::move(api)), m_database(std::move(database)), m_removals(std::move(removals))
    {
    }

    QCoro::Task<bool> stillListed(StudentCourseKey key) override
    {
        // The removal record passed along is the same object that create() gives to both sync
        // services, so a removal noted by one of them is visible to the others.
        return confirmStudentCourseListed(m_api, m_database, key.studentId, key.courseVersionId, m_removals);
    }

private:
    std::shared_ptr<const MarketplaceApiService> m_api;
    std::shared_ptr<AppDatabase> m_database;
    std::shared_ptr<StudentCourseRemovals> m_removals;
};

// Throws from the call itself, before a coroutine has started, so a caller of the server copy
// callbacks gets the StateError at once and not when it awaits a task.
template <typename Service>
std::shared_ptr<Service> requireSyncService(const std::shared_ptr<Service> &service)
{
    if (!service) {
        throw StateError(QStringLiteral("Sync services are not ready."));
    }
    return service;
}

// The copies hold the service for the whole operation, so a restore that
// rebuilds the services meanwhile cannot pull it away mid-run.
QCoro::Task<SyncRunStats> enrollmentForcePull(std::shared_ptr<EnrollmentSyncService> sync, User user,
                                              SyncProgressCallback onProgress)
{
    QCoro::Task<SyncRunStats> pull = sync->forcePullFromServer(std::move(user), std::move(onProgress));
    const SyncRunStats stats = co_await std::move(pull);
    co_return stats;
}

QCoro::Task<SyncRunStats> sessionForcePull(std::shared_ptr<SessionSyncService> sync, User user,
                                           SyncProgressCallback onProgress, bool wipe)
{
    QCoro::Task<SyncRunStats> pull = sync->forcePullFromServer(std::move(user), std::move(onProgress), wipe);
    const SyncRunStats stats = co_await std::move(pull);
    co_return stats;
}

QCoro::Task<SyncRunStats> sessionForcePush(std::shared_ptr<SessionSyncService> sync, User user,
                                           SyncProgressCallback onProgress)
{
    QCoro::Task<SyncRunStats> push = sync->forcePushLocalToServer(std::move(user), std::move(onProgress));
    const SyncRunStats stats = co_await std::move(push);
    co_return stats;
}

// What the pages use of the session sync. The hooks live in AppServices,
// so they only borrow it.
SessionSyncHooks sessionSyncHooksFor(const std::shared_ptr<AppServices> &services)
{
    // Two kinds of borrowing are needed: starting a run must lock the whole of AppServices for its
    // duration, while asking about a run in flight only needs the one service for a moment.
    const std::weak_ptr<AppServices> all = services;
    // This pointer and the one to homeSyncRuns are taken when the hooks are made, so both objects
    // must exist by then. An empty field at this point would make its hook report no run for good,
    // even if the service were set later. The two starting hooks differ: they read the field at
    // each call.
    const std::weak_ptr<SessionSyncService> weak = services->sessionSyncService;
    SessionSyncHooks hooks;
    hooks.prepareForAutoSync = [all] { return prepareSessionSync(all); };
    hooks.syncNow = [all](User user, SyncProgressCallback onProgress, SessionSyncMode mode) {
        return runSessionSync(all, std::move(user), std::move(onProgress), mode);
    };
    hooks.runInFlight = [weak]() -> std::optional<SharedResult<SyncRunStats>> {
        // A service that is already gone is reported as no run in flight.
        const std::shared_ptr<SessionSyncService> sync = weak.lock();
        return sync ? sync->runInFlight() : std::nullopt;
    };
    hooks.homeRunInFlight = [runs = std::weak_ptr<HomeSyncRuns>(services->homeSyncRuns)]()
        -> std::optional<SharedResult<void>> {
        const std::shared_ptr<HomeSyncRuns> home = runs.lock();
        return home ? home->runInFlight() : std::nullopt;
    };
    return hooks;
}

// The sync services' handlers for the database change hook. The database
// owns its hook, so a handler only borrows its service: holding it would keep
// the service (which holds the database) alive in a cycle.
SyncRelevantChangeHandler enrollmentSyncChangeHandler(const AppServices &services)
{
    // The weak pointer is taken when the handler is made, so create() has to build the service
    // first. After the service is gone, a write passes through without notice to it.
    return [weak = std::weak_ptr<EnrollmentSyncService>(services.enrollmentSyncService)](
               const SyncRelevantChange &change) {
        if (const auto sync = weak.lock()) {
            sync->handleLocalSyncRelevantChange(change);
        }
    };
}

SyncRelevantChangeHandler sessionSyncChangeHandler(const AppServices &services)
{
    return [weak = std::weak_ptr<SessionSyncService>(services.sessionSyncService)](const SyncRelevantChange &change) {
        if (const auto sync = weak.lock()) {
            sync->handleLocalSyncRelevantChange(change);
        }
    };
}

} // namespace

SyncRelevantChangeHook chainSyncRelevantChangeHandlers(SyncRelevantChangeHandler first,
                                                       SyncRelevantChangeHandler second)
{
    return [first = std::move(first), second = std::move(second)](const SyncRelevantChange &change) {
        // Calling an empty std::function throws std::bad_function_call, which would fail the
        // write, hence the test before each call.
        if (first) {
            first(change);
        }
        if (second) {
            second(change);
        }
    };
}

// Returns while the file may still be opening on a pool thread. A failure of openNow() is kept in
// the future and comes out where `opened` is awaited, so whoever takes the opening must await it
// before using the database.
DatabaseOpening DatabaseOpening::start(AppDatabase::Options options)
{
    DatabaseOpening opening;
    opening.database = std::shared_ptr<AppDatabase>(AppDatabase::open(std::move(options)));
    // The worker holds the database too: dropped before the opening ends,
    // it must not go from under the worker.
    opening.opened = QtConcurrent::run([database = opening.database] { database->openNow(); });
    return opening;
}

AppServices::AppServices() = default;

AppServices::~AppServices()
{
    // The speech services go first, whatever the field order: their players
    // and microphone stop before the rest goes.
    ttsService.reset();
    // Resetting drops only this owner's share: a speech service that something else still holds
    // lives on until that share goes too.
    sttService.reset();
}

QCoro::Task<std::shared_ptr<AppServices>> AppServices::create(AppServicesOptions options)
{
    // The constructor is private, which std::make_shared cannot reach, so the object is made with
    // new and handed to the pointer directly.
    std::shared_ptr<AppServices> services(new AppServices());
    AppServices &s = *services;

    // A database handed over opening is touched only once its worker is
    // done (after the keyring's answer, so that an unavailable keyring is
    // still what the start reports first); any other opens on first use.
    std::optional<DatabaseOpening> opening = std::exchange(options.openingDatabase, std::nullopt);
    // With an opening handed over, its database is used and options.database is left unread; the
    // two are alternatives and are not merged.
    s.database = opening ? opening->database
                         : std::shared_ptr<AppDatabase>(AppDatabase::open(std::move(options.database)));
    AppDatabase &database = *s.database;
    s.settingsRepository = std::make_shared<SettingsRepository>(database);
    s.secureStorage = std::make_shared<SecureStorageService>(
        options.protectedStore ? std::move(options.protectedStore) : createPlatformProtectedStore());
    // The exception is stored because a catch block cannot contain a co_await, and the worker that
    // opens the database still has to be waited for below.
    std::exception_ptr keyringFailure;
    try {
        QCoro::Task<void> readable = s.secureStorage->ensureReadableOrReset();
        co_await std::move(readable);
    } catch (...) {
        keyringFailure = std::current_exception();
    }
    if (opening) {
        co_await opening->opened;
    }
    if (keyringFailure) {
        std::rethrow_exception(keyringFailure);
    }
    // From here on the key store is read and changed, so these steps must stay below the check of
    // the keyring's failure.
    s.secureStorage->clearLegacySyncCompatibilityState();
    s.deviceIdentity = std::make_shared<DeviceIdentityService>(s.secureStorage);

    // Loading reads the database and so must come after the await of its opening. The base URL
    // found here is passed on as the slot for an API key stored the older way.
    const AppSetting settings = s.settingsRepository->load();
    s.secureStorage->copyLegacyApiKeyToBaseUrl(settings.baseUrl);

    s.promptRepository =
        std::make_shared<PromptRepository>(std::make_shared<DatabasePromptTemplateLookup>(database));
    s.m_llmCallRepository = std::make_shared<LlmCallRepository>(database, LogCryptoService::instance());
    s.syncLogRepository = std::make_shared<SyncLogRepository>(s.settingsRepository);
    s.llmLogRepository = std::make_shared<LlmLogRepository>(s.settingsRepository);
    auto llmSettings = std::make_shared<SettingsLlmSettingsSource>(s.settingsRepository);
    auto llmLog = std::make_shared<LlmLogRepositorySink>(s.llmLogRepository);
    // The client gets sources and not values, so it can ask for the settings and the key anew at a
    // later request. The same llmSettings and llmLog objects go to the session service below,
    // which keeps the engine and the client on one view of both.
    s.m_llmService = std::make_shared<LlmService>(
        llmSettings, std::make_shared<SecureStorageApiKeySource>(s.secureStorage), s.m_llmCallRepository, llmLog);
    s.backupService = std::make_shared<BackupService>(database);
    s.courseArtifactService = std::make_shared<CourseArtifactService>(CourseBundleService());
    s.courseService = std::make_shared<CourseService>(database, s.courseArtifactService->courseLoadRebuildStep());

    s.m_marketplaceApi = std::make_shared<MarketplaceApiService>(s.secureStorage);
    s.m_artifactSyncApi = std::make_shared<ArtifactSyncApiService>(s.secureStorage);
    // One record is shared by enrollment sync, the listing check and session sync. Giving one of
    // them a record of its own would hide its removals from the other two.
    s.courseRemovals = std::make_shared<StudentCourseRemovals>();
    // This service receives the shared database pointer and so can keep the database alive; that
    // is why the change hook, which the database owns, must not hold the service in return.
    s.enrollmentSyncService = std::make_shared<EnrollmentSyncService>(
        s.m_artifactSyncApi, s.courseArtifactService, s.courseService, s.database, s.m_marketplaceApi,
        s.promptRepository, s.secureStorage, EnrollmentSyncServiceOptions{.courseRemovals = s.courseRemovals});
    s.courseListing = std::make_shared<ServerCourseListing>(s.m_marketplaceApi, s.database, s.courseRemovals);
    s.sessionUploadCacheService = std::make_shared<SessionUploadCacheService>(database);
    // The same object under its capture interface: what the session service captures goes into the
    // cache that sessionUploadCacheService exposes. It has to be set before the session service is
    // built, which takes the pointer in its constructor.
    s.m_sessionUploadCapture = s.sessionUploadCacheService;

    s.sessionService = std::make_shared<SessionService>(
        database, s.m_llmService, s.promptRepository, llmSettings, llmLog, s.courseArtifactService,
        s.m_sessionUploadCapture, std::make_shared<DatabaseStudentPromptContextSource>(database));
    s.sessionService->setCourseListingCheck(s.courseListing);

    s.m_studentKpArtifactStore = std::make_shared<StudentKpArtifactStoreService>();
    // The artifact store and the database are passed by reference, so their owners in AppServices
    // must stay in place as long as this service can run.
    s.sessionSyncService = std::make_shared<SessionSyncService>(s.m_artifactSyncApi, *s.m_studentKpArtifactStore,
                                                               database, s.syncLogRepository, s.m_marketplaceApi);
    // Set before the cut-over and before the hook goes in, so the record is there by the time the
    // service does its first work.
    s.sessionSyncService->setCourseRemovals(s.courseRemovals);
    // The hook is installed after the cut-over, so its writes reach no handler.
    QCoro::Task<void> cutover = s.sessionSyncService->ensureLocalCutoverInitialized();
    co_await std::move(cutover);
    database.setOnSyncRelevantChange(
        chainSyncRelevantChangeHandlers(enrollmentSyncChangeHandler(s), sessionSyncChangeHandler(s)));
    s.homeSyncRuns = std::make_shared<HomeSyncRuns>();
    // Must follow the creation of homeSyncRuns just above, because the hooks take their weak
    // pointer to it now.
    s.sessionSyncHooks = sessionSyncHooksFor(services);

    s.ttsLogRepository = std::make_shared<TtsLogRepository>(s.settingsRepository, database);
    TtsService::Options ttsOptions;
    ttsOptions.playerFactory = std::move(options.audioPlayerFactory);
    s.ttsService =
        std::make_shared<TtsService>(s.secureStorage, s.settingsRepository, s.ttsLogRepository, std::move(ttsOptions));
    SttServiceOptions sttOptions;
    // The microphone is made once, here, while the player factory is passed on uncalled. Without a
    // recorder factory the option stays empty, which leaves the choice to the service; calling the
    // empty factory would throw.
    if (options.audioRecorderFactory) {
        sttOptions.recorder = options.audioRecorderFactory();
    }
    s.sttService =
        std::make_shared<SttService>(s.secureStorage, s.settingsRepository, s.ttsLogRepository, std::move(sttOptions));
    co_return services;
}

// The callbacks keep a plain pointer, so the returned service must not be used after these
// AppServices are gone. Each callback looks its sync service up when called: one that was plugged
// in after this point is found, and a missing one throws. The shared pointer is then handed to the
// coroutine, which holds it until the operation ends.
StudentServerCopyService StudentServerCopyService::fromAppServices(AppServices &services)
{
    AppServices *const app = &services;
    return StudentServerCopyService(
        [app](User user, SyncProgressCallback onProgress) {
            return enrollmentForcePull(requireSyncService(app->enrollmentSyncService), user, onProgress);
        },
        [app](User user, SyncProgressCallback onProgress, bool wipe) {
            return sessionForcePull(requireSyncService(app->sessionSyncService), user, onProgress, wipe);
        },
        [app](User user, SyncProgressCallback onProgress) {
            return sessionForcePush(requireSyncService(app->sessionSyncService), user, onProgress);
        });
}

} // namespace corvida
