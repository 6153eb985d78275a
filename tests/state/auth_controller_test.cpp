/*
 * Drives the auth controller against a test server, with a real local database, secure storage and
 * a study-mode double that records its calls. A successful sign-in has to leave several places in
 * agreement: the stored tokens, the local user row, the owner of the log keys, study mode and the
 * controller's current user. The tests check that agreement, and that a refusal, a late failure or
 * the loss of the controller leaves no tokens or log owner behind. The changed signal is counted
 * because listeners depend on it: one for a completed sign-in or a logout, none for a failed
 * attempt.
 */
#include "state/auth_controller.h"

#include "db/app_database.h"
#include "security/log_crypto_service.h"
#include "security/password_hash.h"
#include "security/pin_hasher.h"
#include "services/device/device_identity_service.h"
#include "services/device/secure_storage_service.h"
#include "state/study_mode_sync.h"
#include "support/first_party_test_support.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace corvida;

namespace {

// Records what sign-in asks of study mode, and fails on cue.
class RecordingStudyMode : public StudyModeSync {
public:
    QStringList calls;
    bool failSync = false;
    // Runs inside the sync, after the call is recorded and before any failure, so a test can act
    // in the middle of a sign-in.
    std::function<void()> duringSync;

    QCoro::Task<void> syncAuthUser(std::optional<User> user) override
    {
        // A missing user is recorded as "sync:none", which keeps it distinct from the "clear"
        // entry below.
        calls << (user ? QStringLiteral("sync:") + user->username : QStringLiteral("sync:none"));
        if (duringSync) {
            duringSync();
        }
        if (failSync) {
            // Thrown inside a coroutine, so the error reaches the caller when it awaits the task,
            // not when it calls the method.
            throw StateError(QStringLiteral("lock-down failed"));
        }
        co_return;
    }
    QCoro::Task<void> clear() override
    {
        calls << QStringLiteral("clear");
        co_return;
    }
};

// GoogleTest builds a new fixture for each test, so accounts, rows and tokens do not carry over.
// Member order matters: the identity service is built from the storage declared above it.
// Controllers are locals of the test bodies and are gone before these members are destroyed.
class AuthControllerTest : public ::testing::Test {
protected:
    test::TestServer server;
    std::unique_ptr<AppDatabase> db = AppDatabase::open();
    test::OpenedSecureStorage storage = test::makeOpenedSecureStorage();
    DeviceIdentityService identity{storage.service};
    RecordingStudyMode studyMode;
    std::shared_ptr<test::RecordingApiHttpClient> recorder = std::make_shared<test::RecordingApiHttpClient>();

    // The log crypto service is one instance for the whole process. An owner left active would
    // make signedOutEverywhere() fail in a later test.
    void TearDown() override { LogCryptoService::instance().clear(); }

    // Controllers made in one test share the database, storage and recorder, so a second one
    // stands for a restart of the app on the same device.
    std::unique_ptr<AuthController> makeController()
    {
        return std::make_unique<AuthController>(
            *db, storage.service, identity, studyMode,
            AuthControllerOptions{.baseUrl = server.baseUrl(), .clientFactory = recorder->factory()});
    }
    // Covers stored state only. The controller's own current user is held in memory, so tests
    // check it separately.
    bool signedOutEverywhere() const
    {
        return !storage.service->readAuthAccessToken() && !storage.service->readAuthRefreshToken()
            && !LogCryptoService::instance().activeOwner();
    }
    // The index counts requests over all controllers made by makeController() in a test. An index
    // past the end throws from at() and fails the test.
    Json sentBody(std::size_t index) const { return parseJson(recorder->requests().at(index).request.body); }
};

TEST_F(AuthControllerTest, ARegisteredStudentSignsInOnANewControllerUnderTheLowerCaseName)
{
    auto registering = makeController();
    const std::optional<User> registered =
        test::run(registering->registerStudent(QStringLiteral(" Ada "), QStringLiteral("ada@example.org"),
                                               QStringLiteral(" pass word ")));
    ASSERT_TRUE(registered) << registering->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(registered->username, QStringLiteral("ada"));
    // Registration trims the name but sends its case unchanged, while the local user gets "ada".
    // Login, checked below, sends the name both trimmed and in lower case.
    EXPECT_EQ(sentBody(0)["username"], "Ada");
    test::run(registering->logout());

    auto controller = makeController();
    QSignalSpy changed(controller.get(), &AuthController::changed);
    // Registering and logging out have already used study mode, so the record is emptied to leave
    // just this login's calls.
    studyMode.calls.clear();
    EXPECT_TRUE(test::run(controller->login(QStringLiteral("  ADA "), QStringLiteral(" pass word "))));

    // Index 1 is the login: registration was request 0, and the logout between them added none to
    // the recorder. The password keeps its outer spaces, since trimming it would make it a
    // different password.
    EXPECT_EQ(sentBody(1)["username"], "ada");
    EXPECT_EQ(sentBody(1)["password"], " pass word ");
    const User user = controller->currentUser().value();
    // The same id shows that login found the row made at registration and did not add a second
    // one.
    EXPECT_EQ(user.id, registered->id);
    EXPECT_EQ(user.username, QStringLiteral("ada"));
    EXPECT_EQ(user.role, QStringLiteral("student"));
    EXPECT_TRUE(user.pinHash.startsWith(QStringLiteral("pbkdf2_sha256$")));
    EXPECT_EQ(PasswordHash::verify(QStringLiteral(" pass word "), user.pinHash), PasswordHash::Match::Yes);
    // A missing remote id becomes 0 here and fails the check.
    EXPECT_GE(user.remoteUserId.value_or(0), 1);
    EXPECT_EQ(db->getUserById(user.id), user);
    EXPECT_EQ(controller->lastError(), std::nullopt);
    EXPECT_EQ(studyMode.calls, QStringList{QStringLiteral("sync:ada")});
    const auto owner = LogCryptoService::instance().activeOwner();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->userId, user.id);
    EXPECT_EQ(owner->role, QStringLiteral("student"));
    EXPECT_EQ(changed.count(), 1);
    // The stored pair is the server's own.
    EXPECT_FALSE(storage.service->readAuthAccessToken().value_or(QString()).isEmpty());
    EXPECT_EQ(server.post("/api/auth/refresh",
                          Json{{"refresh_token", toStd(storage.service->readAuthRefreshToken().value())}})
                  .status,
              200);
}

TEST_F(AuthControllerTest, SignInBodiesCarryTheDeviceInItsKeyOrderWithOneDeviceKey)
{
    server.seedAccount(QStringLiteral("bo"), server::Role::Student, QStringLiteral("secret"));
    auto controller = makeController();
    ASSERT_TRUE(test::run(controller->login(QStringLiteral("bo"), QStringLiteral("secret"))));
    // Signing in again without a logout is allowed, and gives a second body to compare the device
    // key with.
    ASSERT_TRUE(test::run(controller->login(QStringLiteral("bo"), QStringLiteral("secret"))));

    const Json first = sentBody(0);
    std::vector<std::string> keys;
    for (const auto &item : first.items()) {
        keys.push_back(item.key());
    }
    // Comparing vectors makes a missing, extra or moved key fail, not just a wrong set of names.
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "password", "device_key", "device_name", "platform",
                                              "timezone_name", "timezone_offset_minutes", "app_version"}));
    EXPECT_EQ(sentBody(0)["platform"], "linux");
    EXPECT_EQ(sentBody(0)["app_version"], "");
    EXPECT_TRUE(sentBody(0)["timezone_offset_minutes"].is_number_integer());
    EXPECT_FALSE(sentBody(0)["device_key"].get<std::string>().empty());
    EXPECT_EQ(sentBody(1)["device_key"], sentBody(0)["device_key"]);
}

TEST_F(AuthControllerTest, RefusalsKeepTheServersMessageAndChangeNothing)
{
    server.seedAccount(QStringLiteral("cy"), server::Role::Student, QStringLiteral("right"));
    auto controller = makeController();
    QSignalSpy changed(controller.get(), &AuthController::changed);

    EXPECT_FALSE(test::run(controller->login(QStringLiteral("cy"), QStringLiteral("wrong"))));
    EXPECT_EQ(controller->lastError(), QStringLiteral("Invalid user name or password."));
    EXPECT_FALSE(test::run(controller->resetPassword(QStringLiteral("cy@example.org"), QStringLiteral("000000"),
                                                     QStringLiteral("new"))));
    EXPECT_EQ(controller->lastError(), QStringLiteral("The recovery code is invalid or has expired."));
    EXPECT_EQ(controller->currentUser(), std::nullopt);
    EXPECT_TRUE(signedOutEverywhere());
    EXPECT_TRUE(studyMode.calls.isEmpty());
    // A refusal sets lastError without emitting changed, so callers must read the error after the
    // call returns false and not wait for the signal.
    EXPECT_EQ(changed.count(), 0);

    // Unreachable server: the words every first-party client gives.
    auto offline = std::make_unique<AuthController>(*db, storage.service, identity, studyMode,
                                                    AuthControllerOptions{.baseUrl = QStringLiteral("http://127.0.0.1:1")});
    // This controller has no recording client factory and points at a port where no server is
    // expected. The message names the host without its port.
    EXPECT_FALSE(test::run(offline->login(QStringLiteral("cy"), QStringLiteral("right"))));
    EXPECT_EQ(offline->lastError(),
              QStringLiteral("Could not contact 127.0.0.1. Check network, proxy, VPN, or firewall settings and retry."));
}

TEST_F(AuthControllerTest, ATeacherRegistrationWaitsForApproval)
{
    auto controller = makeController();
    const std::optional<User> user = test::run(controller->registerTeacher(TeacherRegistration{
        .username = QStringLiteral("Ms Wu"),
        .email = QStringLiteral("wu@example.org"),
        .password = QStringLiteral("teach me"),
        .displayName = QStringLiteral(" Ms. Wu "),
        .contactPublished = true,
    }));
    ASSERT_TRUE(user) << controller->lastError().value_or(QString()).toStdString();
    // A pending teacher still becomes a local user and is passed to study mode; only the role
    // marks the missing approval.
    EXPECT_EQ(user->role, QStringLiteral("teacher_pending"));
    EXPECT_EQ(sentBody(0)["display_name"], "Ms. Wu");
    EXPECT_EQ(sentBody(0)["contact_published"], true);
    // No subjects were given, and the body carries an empty array for them, not null or a missing
    // key.
    EXPECT_EQ(sentBody(0)["subject_label_ids"], Json::array());
    EXPECT_EQ(studyMode.calls, QStringList{QStringLiteral("sync:ms wu")});
}

TEST_F(AuthControllerTest, APasswordIsRecoveredThroughTheServersMailAndSignsIn)
{
    server.seedAccount(QStringLiteral("dee"), server::Role::Student, QStringLiteral("forgotten"),
                       QStringLiteral("dee@example.org"));
    auto controller = makeController();

    EXPECT_TRUE(test::run(controller->requestRecovery(QStringLiteral(" dee@example.org "))));
    ASSERT_EQ(server.outboxMessages().size(), 1);
    // The greedy group first takes the full stop as well, then gives it back to match the final
    // "\.". From "recovery code is 123456." it captures 123456.
    const QRegularExpressionMatch code =
        QRegularExpression(QStringLiteral("recovery code is (\\S+)\\.")).match(server.outboxMessages().at(0));
    ASSERT_TRUE(code.hasMatch()) << server.outboxMessages().at(0).toStdString();
    EXPECT_TRUE(test::run(controller->resetPassword(QStringLiteral("dee@example.org"), code.captured(1),
                                                    QStringLiteral("remembered"))));
    // A reset changes the password but signs nobody in, so a separate login has to follow.
    EXPECT_EQ(controller->currentUser(), std::nullopt);

    EXPECT_FALSE(test::run(controller->login(QStringLiteral("dee"), QStringLiteral("forgotten"))));
    EXPECT_TRUE(test::run(controller->login(QStringLiteral("dee"), QStringLiteral("remembered"))));
}

TEST_F(AuthControllerTest, LogoutClearsEverythingAndNotifiesEvenWhenSignedOut)
{
    // Tokens are written straight to storage, so the controller has no user in memory while there
    // is still something to remove.
    storage.service->writeAuthTokens(QStringLiteral("a"), QStringLiteral("r"));
    storage.store->persisted.insert(QStringLiteral("remote_study_mode_pin_hash"), QStringLiteral("x"));
    auto controller = makeController();
    QSignalSpy changed(controller.get(), &AuthController::changed);

    test::run(controller->logout());

    EXPECT_TRUE(signedOutEverywhere());
    EXPECT_EQ(studyMode.calls, QStringList{QStringLiteral("clear")});
    // The signal comes even though the current user was empty before and after.
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(AuthControllerTest, AFailureAfterTheTokensWereWrittenUndoesTheSignIn)
{
    server.seedAccount(QStringLiteral("eve"), server::Role::Student, QStringLiteral("pw"));
    // Each row breaks a different step. The expected text is "Login failed: " followed by the
    // message of the thrown error, so the cause stays visible to the user.
    const struct {
        const char *step;
        std::function<void()> arrange;
        QString lastError;
    } cases[] = {
        {"the local user row",
         [&] { db->setOnSyncRelevantChange([](const SyncRelevantChange &) { throw StateError(QStringLiteral("hook down")); }); },
         QStringLiteral("Login failed: hook down")},
        {"the study-mode reset", [&] { studyMode.failSync = true; }, QStringLiteral("Login failed: lock-down failed")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        // Both switches are reset before a row arranges its own failure. Otherwise the hook from
        // the first row would still throw in the second and hide the study-mode error.
        db->setOnSyncRelevantChange({});
        studyMode.failSync = false;
        studyMode.calls.clear();
        c.arrange();
        auto controller = makeController();
        QSignalSpy changed(controller.get(), &AuthController::changed);

        EXPECT_FALSE(test::run(controller->login(QStringLiteral("eve"), QStringLiteral("pw"))));

        EXPECT_EQ(controller->lastError(), c.lastError);
        EXPECT_EQ(controller->currentUser(), std::nullopt);
        EXPECT_TRUE(signedOutEverywhere());
        // Undoing ends with a clear of study mode, whichever step failed. value() returns an empty
        // string for an index out of range, so an empty record fails the comparison instead of
        // stopping the run.
        EXPECT_EQ(studyMode.calls.value(studyMode.calls.size() - 1), QStringLiteral("clear"));
        // Unlike logout, the undo is silent: no listener was told of the sign-in, so there is
        // nothing to take back.
        EXPECT_EQ(changed.count(), 0);
    }
}

TEST_F(AuthControllerTest, ASignInCutOffByItsControllerGoingAwayLeavesNoTokens)
{
    server.seedAccount(QStringLiteral("gus"), server::Role::Student, QStringLiteral("pw"));
    auto controller = makeController();
    // The tokens are stored by then; the page that owned the controller closes.
    studyMode.duringSync = [&] {
        // Proves the tokens were stored before the sync; without it the final check could pass
        // because nothing had been written.
        EXPECT_TRUE(storage.service->readAuthAccessToken());
        // Destroys the controller while its own login is waiting on this sync, which then ends
        // normally. The rest of the login must notice that the controller is gone, remove the
        // tokens and return false without using its members.
        controller.reset();
    };
    EXPECT_FALSE(test::run(controller->login(QStringLiteral("gus"), QStringLiteral("pw"))));
    EXPECT_EQ(controller, nullptr);
    EXPECT_TRUE(signedOutEverywhere());
}

TEST_F(AuthControllerTest, ALegacyLocalHashIsReplacedByTheSaltedFormAtTheNextSignIn)
{
    const test::SeededAccount account =
        server.seedAccount(QStringLiteral("hal"), server::Role::Student, QStringLiteral("pw"));
    // The local row exists before the first login and carries the server's id for the account, so
    // the login has a row to match.
    const qint64 id = db->createUser({.username = QStringLiteral("hal"),
                                      .pinHash = PinHasher::hash(QStringLiteral("pw")),
                                      .role = QStringLiteral("student"),
                                      .remoteUserId = account.userId});
    auto controller = makeController();
    EXPECT_TRUE(test::run(controller->login(QStringLiteral("hal"), QStringLiteral("pw"))));
    const QString stored = db->getUserById(id)->pinHash;
    // The id is unchanged, so the hash was replaced in the existing row and data tied to that id
    // still belongs to the user.
    EXPECT_EQ(controller->currentUser()->id, id);
    EXPECT_TRUE(stored.startsWith(QStringLiteral("pbkdf2_sha256$600000$")));
    EXPECT_EQ(PasswordHash::verify(QStringLiteral("pw"), stored), PasswordHash::Match::Yes);
}

TEST_F(AuthControllerTest, ReadingTheUserAgainFollowsItsRow)
{
    server.seedAccount(QStringLiteral("fay"), server::Role::Student, QStringLiteral("pw"));
    auto controller = makeController();
    // Log access needs a signed-in user, and asking without one throws. Refreshing without one is
    // harmless and does not touch study mode.
    EXPECT_THROW(test::run(controller->activateLogAccess(QStringLiteral("pw"))), StateError);
    test::run(controller->refreshCurrentUser());
    EXPECT_TRUE(studyMode.calls.isEmpty());

    ASSERT_TRUE(test::run(controller->login(QStringLiteral("fay"), QStringLiteral("pw"))));
    // The row is deleted behind the controller's back, so its user in memory is out of date until
    // the refresh below.
    db->users().deleteWhere(db->users().col.id == controller->currentUser()->id);
    QSignalSpy changed(controller.get(), &AuthController::changed);
    test::run(controller->refreshCurrentUser());

    EXPECT_EQ(controller->currentUser(), std::nullopt);
    // A vanished row is reported as a sync with no user, where logout uses clear().
    EXPECT_EQ(studyMode.calls.value(studyMode.calls.size() - 1), QStringLiteral("sync:none"));
    EXPECT_EQ(changed.count(), 1);
}

} // namespace
