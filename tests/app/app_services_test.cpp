/*
 * Drives the start of the application's services against a protected store kept in memory and a
 * database file under the test root. AppServices::create is run over entries and rows seeded
 * beforehand, and the tests then check what it copied, wiped and hooked up. The fixture's helpers
 * point seeding and services at one file, so what a test writes first is what the start finds.
 * Other tests put the same creation behind AppBootstrap and follow its shell while the start
 * waits, fails and is tried again. The handler chain for database writes is also checked by
 * itself, without any services.
 */
#include "state/app_services.h"

#include "app/restart_widget.h"
#include "common/async.h"
#include "db/user_queries.h"
#include "services/sync/enrollment_fingerprints.h"
#include "services/device/secure_storage_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/student_kp_artifact_store_service.h"
#include "services/device/settings_repository.h"
#include "services/sync/student_server_copy_service.h"
#include "common/errors.h"
#include "support/app_services_options.h"
#include "support/fake_audio_player.h"
#include "support/fake_audio_recorder.h"
#include "support/protected_store_doubles.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>

#include <QPushButton>

#include <gtest/gtest.h>

namespace corvida {
namespace {

const QString kLegacyKeyName = QStringLiteral("openai_api_key");
// The settings row holds this address with a blank on either side, while key slots are written and
// read under it as it stands here. The copied key therefore turns up only if those blanks do not
// count.
const QString kBaseUrl = QStringLiteral("https://llm.test/v2");

class AppServicesTest : public ::testing::Test {
protected:
    // A database write schedules a refresh of the enrollment state for the
    // next turn of the event loop; it runs before the fixture goes.
    void TearDown() override { EXPECT_TRUE(test::drainDetachedTasks()); }

    // Each call makes new options over the same database file, so a second start in one test meets
    // the first one's rows. The store is shared: a test that keeps its own pointer can look into
    // it afterwards.
    AppServicesOptions options(std::shared_ptr<test::MemoryProtectedStore> store)
    {
        return test::appServicesOptions(std::move(store), databaseFile, audio);
    }

    // A settings row whose base URL carries blanks, as an old version left it.
    void seedSettingsRow()
    {
        // The database is open only inside this function. Its pointer goes at the closing brace,
        // so the row is in the file before AppServices::create opens it.
        AppDatabase::Options dbOptions;
        dbOptions.locateFile = [file = databaseFile] { return file; };
        std::unique_ptr<AppDatabase> db = AppDatabase::open(dbOptions);
        // Loaded for its id, which limits the update below to that one row.
        const AppSetting row = SettingsRepository(*db).load();
        db->appSettings().update({.baseUrl = QStringLiteral(" ") + kBaseUrl + QStringLiteral(" ")},
                                 db->appSettings().col.id == row.id);
    }

    const QString databaseFile = QDir(test::testRoot()).filePath(QStringLiteral("app.db"));
    test::FakeAudioBackend audio;
};

TEST_F(AppServicesTest, CopiesTheLegacyApiKeyIntoAnEmptySlotOfTheSettingsBaseUrlOnly)
{
    // A nullopt in legacy or slot means that nothing is written to the store, which is a different
    // start from a blank string that is written. A nullopt in expectedSlot means that reading the
    // slot must find no entry.
    struct Case {
        const char *name;
        std::optional<QString> legacy;
        std::optional<QString> slot;
        std::optional<QString> expectedSlot;
    };
    const std::vector<Case> cases{
        {"empty slot gets the trimmed key", QStringLiteral("\tlegacy-9 "), std::nullopt, QStringLiteral("legacy-9")},
        {"blank slot counts as empty", QStringLiteral("legacy-9"), QStringLiteral("  "), QStringLiteral("legacy-9")},
        {"filled slot is kept", QStringLiteral("legacy-9"), QStringLiteral("mine"), QStringLiteral("mine")},
        {"blank legacy key writes nothing", QStringLiteral(" \t"), std::nullopt, std::nullopt},
    };
    // Once is enough for all the cases: they share the database file, and only the protected store
    // is made anew for each of them.
    seedSettingsRow();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto seeded = test::makeOpenedSecureStorage();
        if (c.legacy) {
            seeded.service->store().write(kLegacyKeyName, *c.legacy);
        }
        if (c.slot) {
            seeded.service->writeApiKeyForBaseUrl(kBaseUrl, *c.slot);
        }
        // The services start from a second store holding only the entries the first had persisted,
        // as a later run of the application would, and share no object with the service that
        // seeded them.
        auto store = std::make_shared<test::MemoryProtectedStore>(seeded.store->persisted);

        std::shared_ptr<AppServices> services = test::run(AppServices::create(options(store)));

        const std::optional<QString> slot = services->secureStorage->readApiKeyForBaseUrl(kBaseUrl);
        // An absent slot stays distinct from a blank one here. In the last case a start that wrote
        // an empty string would give "" where nullopt is expected, and fail.
        EXPECT_EQ(slot ? std::optional<QString>(slot->trimmed()) : std::nullopt,
                  c.expectedSlot ? std::optional<QString>(c.expectedSlot->trimmed()) : std::nullopt);
        // The key is copied, not moved: the old entry must read back exactly as seeded, so
        // "\tlegacy-9 " still has its tab and its blank.
        EXPECT_EQ(services->secureStorage->store().read(kLegacyKeyName), c.legacy);
    }
}

TEST_F(AppServicesTest, BuildsTheServicesAndInstallsTheChangeHook)
{
    auto store = std::make_shared<test::MemoryProtectedStore>();
    std::shared_ptr<AppServices> services = test::run(AppServices::create(options(store)));
    EXPECT_TRUE(services->database && services->settingsRepository && services->secureStorage
                && services->deviceIdentity && services->promptRepository && services->backupService
                && services->courseArtifactService && services->courseService && services->sessionService
                && services->syncLogRepository && services->llmLogRepository && services->sttService
                && services->ttsService && services->ttsLogRepository && services->enrollmentSyncService
                && services->sessionSyncService && services->sessionUploadCacheService);
    // Shows only that some handler is installed. What it does, and in which order, is checked by
    // the cut-over test below through real writes.
    EXPECT_TRUE(static_cast<bool>(services->database->onSyncRelevantChange()));
}

TEST_F(AppServicesTest, TheCopiesLookUpTheSyncServicesAtEachOperation)
{
    auto store = std::make_shared<test::MemoryProtectedStore>();
    std::shared_ptr<AppServices> services = test::run(AppServices::create(options(store)));
    const StudentServerCopyService copies = StudentServerCopyService::fromAppServices(*services);
    User student;
    student.id = 1;
    student.role = QStringLiteral("student");
    student.remoteUserId = 7;
    const auto noProgress = [](const SyncProgress &) {};
    // Runs the task to its end and turns the outcome into text, so that both directions can be
    // compared with the same message. An exception of another type is not caught and fails the
    // test.
    const auto errorOf = [](auto task) {
        try {
            test::run(std::move(task));
        } catch (const CorvidaError &error) {
            return error.message();
        }
        // A task that ends without throwing gives this text, which shows up as a readable mismatch
        // instead of passing unnoticed.
        return QStringLiteral("<no error>");
    };

    // Made while the services stood; a restore that takes them down meanwhile is seen.
    services->enrollmentSyncService.reset();
    // The copy service was made before either reset. Had it kept the two services it saw then, the
    // calls below would not report them as missing.
    services->sessionSyncService.reset();
    EXPECT_EQ(errorOf(copies.takeServerCopy(student, noProgress)), QStringLiteral("Sync services are not ready."));
    EXPECT_EQ(errorOf(copies.takeThisDeviceCopy(student, noProgress)), QStringLiteral("Sync services are not ready."));
}

TEST(SyncRelevantChangeHookTest, RunsEnrollmentThenSessionAndAFirstFailureSkipsTheSecondAndReachesTheWriter)
{
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    // Created before the handlers are installed, so this write leaves nothing in the record.
    const qint64 userId = db->createUser({.username = QStringLiteral("ada"), .pinHash = QStringLiteral("h"),
                                          .role = QStringLiteral("student")});
    QStringList calls;
    bool failFirst = false;
    // Both lambdas capture by reference, so setting failFirst later changes the handler already
    // installed and the chain need not be built again.
    db->setOnSyncRelevantChange(chainSyncRelevantChangeHandlers(
        [&](const SyncRelevantChange &change) {
            calls << QStringLiteral("enrollment:%1").arg(change.userIds().front());
            if (failFirst) {
                throw StateError(QStringLiteral("enrollment sync failed"));
            }
        },
        [&](const SyncRelevantChange &) { calls << QStringLiteral("session"); }));

    db->updateUsername(userId, QStringLiteral("ada2"));
    EXPECT_EQ(calls, (QStringList{QStringLiteral("enrollment:%1").arg(userId), QStringLiteral("session")}));

    // Without this the record would still hold the two entries of the first write, and the last
    // check could not tell which handlers ran for the second.
    calls.clear();
    failFirst = true;
    // The handler's exception comes out of the write call itself. The record then holds the
    // enrollment entry alone, because the chain stopped before the session handler.
    EXPECT_THROW(db->updateUsername(userId, QStringLiteral("ada3")), StateError);
    EXPECT_EQ(calls, QStringList{QStringLiteral("enrollment:%1").arg(userId)});
}

// Records, at every save, whether the session sync had written the
// student's manifest yet: the enrollment handler saves its local state, so
// the order of the two handlers shows in the record.
class SaveOrderStore : public test::MemoryProtectedStore {
public:
    // Empty until a test sets it, and saves made before that leave no record.
    std::function<bool()> manifestWritten;
    // One entry for each save, oldest first, so after a clear the front tells how things stood at
    // the next save.
    std::vector<bool> manifestAtSave;

protected:
    // Asks before handing the entries on, so the record shows the manifest as it was when the save
    // began.
    void save(const ProtectedEntries &entries) override
    {
        if (manifestWritten) {
            manifestAtSave.push_back(manifestWritten());
        }
        MemoryProtectedStore::save(entries);
    }
};

TEST_F(AppServicesTest, TheCutOverWipesLegacyRowsUnseenByTheHookAndLaterWritesRunEnrollmentThenSession)
{
    const qint64 remoteStudent = 8;
    const qint64 remoteCourse = 31;
    // Filled in by the block below. addSession captures both ids by reference, so it must not be
    // called before they are set.
    qint64 studentId = 0;
    qint64 courseVersionId = 0;
    // The sync id follows from the key, so both calls with "1.1" give "sync-1.1". The second comes
    // only after the start has removed the first row.
    auto addSession = [&](AppDatabase &db, const QString &kpKey) {
        db.chatSessions().insert({.studentId = studentId, .courseVersionId = courseVersionId, .kpKey = kpKey,
                                  .title = QStringLiteral("About ") + kpKey,
                                  .startedAt = QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC),
                                  .syncId = QStringLiteral("sync-") + kpKey,
                                  .syncUpdatedAt = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC)});
    };
    {
        // Rows an old version left, before any cut-over marker existed.
        std::unique_ptr<AppDatabase> db = AppDatabase::open({.locateFile = [file = databaseFile] { return file; }});
        const qint64 teacherId = db->users().insert({.username = QStringLiteral("ada"), .pinHash = QStringLiteral("h"),
                                                     .role = QStringLiteral("teacher"), .remoteUserId = 2});
        studentId = db->users().insert({.username = QStringLiteral("sam"), .pinHash = QStringLiteral("h"),
                                        .role = QStringLiteral("student"), .remoteUserId = remoteStudent});
        courseVersionId = db->createCourseVersion({.teacherId = teacherId, .subject = QStringLiteral("Algebra"),
                                                   .granularity = 1, .textbookText = QStringLiteral("1.1 One\n")});
        db->courseNodes().insert({.courseVersionId = courseVersionId, .kpKey = QStringLiteral("1.1"),
                                  .title = QStringLiteral("One"), .description = QString(), .orderIndex = 0});
        // Ties the local course version to the server's course, whose number is part of the
        // artifact id looked for below.
        db->upsertCourseRemoteLink({.courseVersionId = courseVersionId, .remoteCourseId = remoteCourse});
        db->assignStudent({.studentId = studentId, .courseVersionId = courseVersionId});
        addSession(*db, QStringLiteral("1.1"));
        db->progressEntries().insert({.studentId = studentId, .courseVersionId = courseVersionId,
                                      .kpKey = QStringLiteral("1.1"), .lit = true});
    }
    StudentKpArtifactStoreService artifacts;
    // Built from the remote ids, not the local row ids: student 8 and course 31 give
    // "student_kp:8:31:1.1".
    const QString artifactId = QStringLiteral("student_kp:%1:%2:1.1").arg(remoteStudent).arg(remoteCourse);
    auto store = std::make_shared<SaveOrderStore>();
    store->manifestWritten = [&] { return artifacts.loadManifest(remoteStudent).items.contains(artifactId); };

    // The cut-over happens in here, over the file filled above. The sessions and progress entries
    // go, while the student's row stays and is renamed further down.
    std::shared_ptr<AppServices> services = test::run(AppServices::create(options(store)));
    AppDatabase &db = *services->database;
    const QString category = QString::fromLatin1(enrollmentsync::kStudentCategory);

    EXPECT_TRUE(db.chatSessions().select().empty());
    EXPECT_TRUE(db.progressEntries().select().empty());
    // Neither handler saw the wipe: no enrollment state, no rebuilt manifest.
    EXPECT_EQ(services->secureStorage->readLocalSyncState2(category, remoteStudent), std::nullopt);
    // Also the starting point for the order check: since the manifest is empty now, finding the
    // artifact in it later means that it was built after the start.
    EXPECT_TRUE(artifacts.loadManifest(remoteStudent).items.isEmpty());

    // A database write for the student reaches the enrollment handler.
    db.updateUsername(studentId, QStringLiteral("sam2"));
    EXPECT_NE(services->secureStorage->readLocalSyncState2(category, remoteStudent), std::nullopt);

    // A notice for both: enrollment saves its state before the session sync
    // rebuilds the student's artifacts.
    addSession(db, QStringLiteral("1.1"));
    // Cleared after the insert and just before the notice, so that saves caused by the start or
    // the rename cannot be taken for the first save of the notice.
    store->manifestAtSave.clear();
    db.onSyncRelevantChange()(SyncRelevantChange({studentId}, true, true));
    // Fatal, because front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(store->manifestAtSave.empty());
    // False means that the first save came while the manifest still lacked the artifact. Had the
    // session sync run first, the artifact would already be there and this would be true.
    EXPECT_FALSE(store->manifestAtSave.front());
    EXPECT_TRUE(artifacts.loadManifest(remoteStudent).items.contains(artifactId));
}

TEST_F(AppServicesTest, ALockedKeyringExplainsItselfChangesNothingAndTryAgainStarts)
{
    auto store = std::make_shared<test::MemoryProtectedStore>(
        ProtectedEntries{{kLegacyKeyName, QStringLiteral("legacy-9")}});
    // One failure is queued, for one opening. The first start uses it up, and the retry finds the
    // store answering.
    store->failOpens.push_back(test::StoreFailure::Unavailable);
    const ProtectedEntries before = store->persisted;
    BootstrapOptions bootstrapOptions;
    // Called again for the retry, with the same store and database file, so the second attempt
    // continues from whatever the first left behind.
    bootstrapOptions.createServices = [this, store] { return AppServices::create(options(store)); };
    bootstrapOptions.createApp = [](std::shared_ptr<AppServices>) { return new QWidget(); };
    AppBootstrap bootstrap(bootstrapOptions);
    // The shell may not exist at first, and then shows the starting message. Waiting for another
    // message means that the failure has been reported before the checks below read it.
    ASSERT_TRUE(test::waitUntil([&] { return bootstrap.shell() && bootstrap.shell()->message() != "Starting Corvida..."; }));

    BootstrapShell *shell = bootstrap.shell();
    EXPECT_TRUE(shell->message().contains(QStringLiteral("login keyring"))) << shell->message().toStdString();
    EXPECT_TRUE(shell->detail().contains(test::MemoryProtectedStore::kLockedReason)) << shell->detail().toStdString();
    EXPECT_FALSE(shell->showsProgress());
    ASSERT_NE(shell->retryButton(), nullptr);
    EXPECT_EQ(shell->retryButton()->text(), QStringLiteral("Try again"));
    EXPECT_EQ(shell->quitButton()->text(), QStringLiteral("Quit"));
    EXPECT_EQ(bootstrap.app(), nullptr);
    EXPECT_EQ(store->persisted, before);
    // Comparing the entries alone would miss a save that wrote the same ones back, so the number
    // of saves is checked too.
    EXPECT_EQ(store->saves, 0);

    // The keyring answers the second time: the app starts over the same entries.
    shell->retryButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return bootstrap.app() != nullptr; }));
    EXPECT_EQ(store->persisted.value(kLegacyKeyName), QStringLiteral("legacy-9"));
}

// The start hands over a database a worker began opening before the window
// was drawn: the services take that very database once it is open, and a
// keyring that cannot be asked is still what the start reports, even when
// the database could not be opened either.
TEST_F(AppServicesTest, ADatabaseOpenedAheadIsTakenAndAnUnavailableKeyringStillComesFirst)
{
    AppServicesOptions ahead = options(std::make_shared<test::MemoryProtectedStore>());
    ahead.openingDatabase = DatabaseOpening::start(ahead.database);
    // Kept before the options are moved into create, to compare afterwards. Equal pointers show
    // that the services use this very object and not a second database opened on the same file.
    const std::shared_ptr<AppDatabase> opened = ahead.openingDatabase->database;
    const std::shared_ptr<AppServices> services = test::run(AppServices::create(std::move(ahead)));
    EXPECT_EQ(services->database, opened);
    EXPECT_EQ(services->database->state(), SqlDatabase::State::Open);
    EXPECT_EQ(services->database->filePath(), databaseFile);

    // A plain file where the database's folder should be: the opening fails.
    const QString blocker = QDir(test::testRoot()).filePath(QStringLiteral("blocker"));
    QFile blockerFile(blocker);
    ASSERT_TRUE(blockerFile.open(QIODevice::WriteOnly));
    blockerFile.close();
    auto locked = std::make_shared<test::MemoryProtectedStore>();
    locked->failOpens.push_back(test::StoreFailure::Unavailable);
    AppServicesOptions failing = options(locked);
    AppDatabase::Options unopenable;
    // The path runs through the plain file as if it were a folder, so no database file can be
    // created there.
    unopenable.locateFile = [blocker] { return QDir(blocker).filePath(QStringLiteral("app.db")); };
    failing.openingDatabase = DatabaseOpening::start(unopenable);
    // Both the keyring and the database fail here, and the type of the exception tells which of
    // the two is reported.
    EXPECT_THROW(test::run(AppServices::create(std::move(failing))), ProtectedStoreUnavailable);
}

TEST_F(AppServicesTest, TheStartUpScreenShowsWhileTheServicesAreBuilt)
{
    // Holds the creation back until the test lets it go, so the start-up screen can be examined
    // without racing against the services.
    SharedResult<void> gate;
    auto store = std::make_shared<test::MemoryProtectedStore>();
    BootstrapOptions bootstrapOptions;
    // A coroutine lambda's captures live in the lambda object and not in the coroutine, so that
    // object, the gate and the store must all still exist when the wait ends. The gate and the
    // store are declared before the bootstrap and so outlive it.
    bootstrapOptions.createServices = [&]() -> QCoro::Task<std::shared_ptr<AppServices>> {
        co_await gate;
        QCoro::Task<std::shared_ptr<AppServices>> creating = AppServices::create(options(store));
        std::shared_ptr<AppServices> services = co_await std::move(creating);
        co_return services;
    };
    bootstrapOptions.createApp = [](std::shared_ptr<AppServices>) { return new QWidget(); };
    AppBootstrap bootstrap(bootstrapOptions);
    // One pass of the event loop is enough for the shell, and however far the start gets, it
    // cannot pass the gate.
    QCoreApplication::processEvents();

    ASSERT_NE(bootstrap.shell(), nullptr);
    EXPECT_EQ(bootstrap.shell()->message(), QStringLiteral("Starting Corvida..."));
    EXPECT_EQ(bootstrap.shell()->detail(), QString());
    EXPECT_TRUE(bootstrap.shell()->showsProgress());
    EXPECT_EQ(bootstrap.app(), nullptr);

    // Only from here can AppServices::create run, so an app that appears now was made after the
    // services were built.
    gate.setFinished();
    ASSERT_TRUE(test::waitUntil([&] { return bootstrap.app() != nullptr; }));
}

} // namespace
} // namespace corvida
