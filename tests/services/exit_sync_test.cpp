/*
 * Checks what is told about a failed sync and when a sync runs before exit. The first test passes
 * stored exceptions and a step label to describeSyncFailure and compares the line for the user
 * with the line for the log. The others give syncBeforeExit a local sync function that counts its
 * runs or throws, so nothing goes over the network, and test::run drives the returned task to its
 * end.
 */
#include "services/sync/exit_sync_service.h"
#include "services/sync/sync_failure.h"

#include "common/errors.h"
#include "services/client/artifact_sync_api_service.h"
#include "services/client/marketplace_api_service.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace corvida {
namespace {

TEST(DescribeSyncFailure, NamesTheStepAndTellsUserAndLogDetailsApart)
{
    struct Case {
        // Held as an exception_ptr so one table can mix unrelated types, even a thrown int that
        // has no message to read.
        std::exception_ptr error;
        QString label;
        QString userText;
        QString logText;
    };
    // The label is trimmed, and a null or blank one falls back to "Sync": "  Sync setup " gives
    // "Sync setup failed: ...". The first two exceptions carry a separate text for the log, while
    // the others get their type name put before the message there. A blank what() becomes
    // "Unexpected error." for the user and leaves just the type name in the log.
    const std::vector<Case> cases{
        {std::make_exception_ptr(HomeSyncException(QStringLiteral("Session sync failed: offline"),
                                                   QStringLiteral("  Session sync failed: timeout after 15 s "))),
         QStringLiteral("Sync"), QStringLiteral("Sync failed: Session sync failed: offline"),
         QStringLiteral("Sync failed: Session sync failed: timeout after 15 s")},
        {std::make_exception_ptr(ArtifactSyncApiException(QStringLiteral("Unexpected response format."),
                                                          QStringLiteral("GET /api/artifacts/state: not an object"))),
         QStringLiteral("Session sync"), QStringLiteral("Session sync failed: Unexpected response format."),
         QStringLiteral("Session sync failed: GET /api/artifacts/state: not an object")},
        {std::make_exception_ptr(MarketplaceApiException(QStringLiteral("Server unavailable."), 503)),
         QStringLiteral("  Sync setup "), QStringLiteral("Sync setup failed: Server unavailable."),
         QStringLiteral("Sync setup failed: MarketplaceApiException: Server unavailable.")},
        {std::make_exception_ptr(StateError(QStringLiteral("Artifact store is missing."))), QString(),
         QStringLiteral("Sync failed: Bad state: Artifact store is missing."),
         QStringLiteral("Sync failed: StateError: Bad state: Artifact store is missing.")},
        {std::make_exception_ptr(std::runtime_error("  ")), QStringLiteral("   "),
         QStringLiteral("Sync failed: Unexpected error."), QStringLiteral("Sync failed: std::runtime_error")},
        {std::make_exception_ptr(42), QStringLiteral("Sync"), QStringLiteral("Sync failed: Unknown error"),
         QStringLiteral("Sync failed: unknown: Unknown error")},
    };
    for (const Case &c : cases) {
        const SyncFailurePresentation presentation = describeSyncFailure(c.error, c.label);
        EXPECT_EQ(presentation.userText, c.userText);
        EXPECT_EQ(presentation.logText, c.logText);
    }
}

User userWith(const QString &role, std::optional<qint64> remoteUserId)
{
    // The local id is 3 for every user built here, so a case can differ only in its role and its
    // server id.
    return User{.id = 3, .username = QStringLiteral("kai"), .pinHash = QStringLiteral("h"), .role = role,
                .teacherId = std::nullopt, .remoteUserId = remoteUserId};
}

TEST(ExitSyncService, RunsOneFullSessionSyncOnlyForStudentsAndTeachersTheServerKnows)
{
    // A sync needs both a fitting role and a server id above zero: the student with id 0 is
    // skipped just like the one with none.
    const std::vector<std::pair<User, bool>> cases{
        {userWith(QStringLiteral("student"), 12), true},
        {userWith(QStringLiteral("teacher"), 4), true},
        {userWith(QStringLiteral("admin"), 1), false},
        {userWith(QStringLiteral("teacher_pending"), 5), false},
        {userWith(QStringLiteral("student"), std::nullopt), false},
        {userWith(QStringLiteral("student"), 0), false},
    };
    for (const auto &[user, syncs] : cases) {
        int runs = 0;
        SessionSyncFunction sync = [&](User who, SyncProgressCallback onProgress,
                                       SessionSyncMode mode) -> QCoro::Task<void> {
            ++runs;
            EXPECT_EQ(who.username, QStringLiteral("kai"));
            // The exit sync passes an empty progress callback, so a sync function given to it must
            // check the callback before calling it.
            EXPECT_FALSE(onProgress);
            EXPECT_EQ(mode, SessionSyncMode::full);
            co_return;
        };
        test::run(ExitSyncService::instance().syncBeforeExit(sync, user));
        // The skipped users still go through test::run above, so the task has to finish without an
        // error for them too.
        EXPECT_EQ(runs, syncs ? 1 : 0) << user.role.toStdString();
    }
}

TEST(ExitSyncService, PassesTheSyncFailureOnUnchanged)
{
    SessionSyncFunction sync = [](User, SyncProgressCallback, SessionSyncMode) -> QCoro::Task<void> {
        throw StateError(QStringLiteral("artifact upload refused"));
        // Not reached, but it makes the lambda a coroutine: the exception is then stored in the
        // task and comes out where the task is awaited, not at the call.
        co_return;
    };
    try {
        test::run(ExitSyncService::instance().syncBeforeExit(sync, userWith(QStringLiteral("student"), 9)));
        FAIL() << "no failure";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("artifact upload refused"));
    }
}

} // namespace
} // namespace corvida
