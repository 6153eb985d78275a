// The home page sync cycle with stand-in run and refresh steps, on the
// harness's hand-driven timers and lifecycle.

#include "common/async.h"
#include "common/errors.h"
#include "support/page_harness.h"
#include "support/test_env.h"
#include "ui/shell/page_navigator.h"
#include "ui/shell/server_sync_overlay.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/persistent_message_card.h"

#include <QProgressBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <chrono>

namespace corvida {
namespace {

using namespace std::chrono_literals;
using RunKind = HomeSyncCycle::RunKind;

// What the stand-in steps saw and how they behave.
struct Script {
    std::vector<RunKind> runs;
    std::vector<RunKind> refreshes;
    // A run waits here while it is set.
    std::optional<SharedResult<void>> gate;
    // The next runs fail with this text.
    std::optional<QString> failWith;
    std::optional<User> user = User{.id = 1, .username = QStringLiteral("sam"), .role = QStringLiteral("student")};
    std::vector<SyncProgress> progressToReport;
};

QCoro::Task<void> standInRun(Script *script, RunKind kind, SyncProgressCallback progress)
{
    script->runs.push_back(kind);
    for (const SyncProgress &event : script->progressToReport) {
        if (progress) {
            progress(event);
        }
    }
    if (script->gate) {
        SharedResult<void> gate = *script->gate;
        co_await gate;
    }
    if (script->failWith) {
        throw StateError(*script->failWith);
    }
}

QCoro::Task<void> standInRefresh(Script *script, RunKind kind)
{
    script->refreshes.push_back(kind);
    co_return;
}

class CyclePage : public QWidget {
public:
    CyclePage(AppContext &context, Script *script)
        : card(new PersistentMessageCard())
    {
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(card);
        layout->addStretch(1);
        HomeSyncCycle::Steps steps;
        steps.run = [script](RunKind kind, User, SyncProgressCallback progress) {
            return standInRun(script, kind, std::move(progress));
        };
        steps.refreshAfterLogin = [script](User) { return standInRefresh(script, RunKind::Login); };
        steps.refreshAfterTimer = [script](User) { return standInRefresh(script, RunKind::Timer); };
        steps.currentUser = [script] { return script->user; };
        cycle = new HomeSyncCycle(context, this, card, std::move(steps));
    }
    PersistentMessageCard *card;
    HomeSyncCycle *cycle;
};

class HomeSyncCycleTest : public ::testing::Test {
protected:
    // Shows the page; the login run starts after its first frame.
    CyclePage *show()
    {
        page = new CyclePage(harness.context(), &script);
        harness.navigator().push(page);
        harness.settle();
        return page;
    }
    void settleUntil(const std::function<bool()> &done) { ASSERT_TRUE(test::waitUntil(done)); }
    int periodicTimers() { return harness.timers().liveCount(test::ManualPageTimers::kPeriodic); }
    int resumeTimers() { return harness.timers().liveCount(test::ManualPageTimers::kOneShot); }
    void advance(std::chrono::milliseconds by)
    {
        harness.timers().advance(by);
        harness.settle();
    }

    test::PageHarness harness;
    Script script;
    CyclePage *page = nullptr;
};

TEST_F(HomeSyncCycleTest, TheLoginRunShowsItsOverlayAndThePeriodIsArmedOnlyAfterIt)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        script = Script{};
        script.gate = SharedResult<void>();
        if (fails) {
            script.failWith = QStringLiteral("offline");
        }
        show();
        settleUntil([&] { return script.runs.size() == 1; });
        EXPECT_EQ(script.runs[0], RunKind::Login);
        EXPECT_TRUE(page->cycle->busy());
        EXPECT_TRUE(page->cycle->overlayVisible());
        auto *overlay = page->findChild<ServerSyncOverlay *>();
        ASSERT_NE(overlay, nullptr);
        EXPECT_TRUE(overlay->isVisible());
        EXPECT_EQ(overlay->message(), QStringLiteral("Syncing enrollments from server..."));
        EXPECT_EQ(periodicTimers(), 0);

        script.gate->setFinished();
        settleUntil([&] { return !page->cycle->busy(); });
        harness.settle();
        EXPECT_FALSE(overlay->isVisible());
        EXPECT_EQ(periodicTimers(), 1);
        EXPECT_EQ(harness.timers().nextDue(test::ManualPageTimers::kPeriodic), harness.timers().now() + 60s);
        if (fails) {
            EXPECT_EQ(page->card->message(), QStringLiteral("Sync failed: Bad state: offline"));
            EXPECT_TRUE(page->card->isError());
            EXPECT_TRUE(script.refreshes.empty());
        } else {
            EXPECT_FALSE(page->card->message().has_value());
            EXPECT_EQ(script.refreshes, std::vector<RunKind>{RunKind::Login});
        }
        harness.navigator().pop();
        harness.settle();
        EXPECT_EQ(periodicTimers(), 0) << "the timers go with the page";
    }
}

TEST_F(HomeSyncCycleTest, ATickDuringARunIsDroppedAndTimerRunsShowNoOverlay)
{
    show();
    settleUntil([&] { return periodicTimers() == 1; });
    script.gate = SharedResult<void>();
    advance(60s);
    ASSERT_EQ(script.runs.size(), 2u);
    EXPECT_EQ(script.runs[1], RunKind::Timer);
    EXPECT_TRUE(page->cycle->busy());
    EXPECT_FALSE(page->cycle->overlayVisible());
    advance(60s);
    EXPECT_EQ(script.runs.size(), 2u) << "a tick while busy is neither run nor queued";
    script.gate->setFinished();
    settleUntil([&] { return !page->cycle->busy(); });
    EXPECT_EQ(script.refreshes.back(), RunKind::Timer);
    script.gate.reset();
    advance(60s);
    EXPECT_EQ(script.runs.size(), 3u);
}

TEST_F(HomeSyncCycleTest, AResumeBeforeTheFirstRunArmsNothing)
{
    page = new CyclePage(harness.context(), &script);
    page->cycle->scheduleResumeSync();
    EXPECT_FALSE(page->cycle->resumeArmed());
    script.gate = SharedResult<void>();
    harness.navigator().push(page);
    harness.lifecycle().set(AppLifecycleState::Active);
    harness.settle();
    EXPECT_EQ(resumeTimers(), 0);
    script.gate->setFinished();
    settleUntil([&] { return periodicTimers() == 1; });
}

TEST_F(HomeSyncCycleTest, TwoResumesWithinThreeSecondsGiveOneRunThreeSecondsAfterTheSecond)
{
    show();
    settleUntil([&] { return periodicTimers() == 1; });
    harness.lifecycle().set(AppLifecycleState::Active);
    advance(2500ms);
    harness.lifecycle().set(AppLifecycleState::Active);
    advance(2900ms);
    EXPECT_EQ(script.runs.size(), 1u);
    advance(100ms);
    ASSERT_EQ(script.runs.size(), 2u);
    EXPECT_EQ(script.runs[1], RunKind::Timer);
    EXPECT_EQ(harness.timers().nextDue(test::ManualPageTimers::kPeriodic), harness.timers().now() + 60s)
        << "the resume starts a fresh period";
}

TEST_F(HomeSyncCycleTest, LeavingTheForegroundCancelsBothTimersAndARunInProgressEnds)
{
    show();
    settleUntil([&] { return periodicTimers() == 1; });
    harness.lifecycle().set(AppLifecycleState::Active);
    EXPECT_EQ(resumeTimers(), 1);
    script.gate = SharedResult<void>();
    advance(3s);
    for (const AppLifecycleState state :
         {AppLifecycleState::Inactive, AppLifecycleState::Hidden, AppLifecycleState::Suspended}) {
        harness.lifecycle().set(AppLifecycleState::Active);
        harness.lifecycle().set(state);
        EXPECT_EQ(periodicTimers(), 0);
        EXPECT_EQ(resumeTimers(), 0);
    }
    script.gate->setFinished();
    settleUntil([&] { return !page->cycle->busy(); });
    advance(120s);
    EXPECT_EQ(script.runs.size(), 2u);
}

TEST_F(HomeSyncCycleTest, ARunWithNobodySignedInEndsQuietly)
{
    script.user.reset();
    show();
    settleUntil([&] { return periodicTimers() == 1; });
    EXPECT_TRUE(script.runs.empty());
    EXPECT_FALSE(page->cycle->busy());
    EXPECT_FALSE(page->cycle->overlayVisible());
    EXPECT_FALSE(page->card->message().has_value());
}

TEST_F(HomeSyncCycleTest, AGoodRunRemovesAnErrorCardButNotAnInformationCard)
{
    script.failWith = QStringLiteral("down");
    show();
    settleUntil([&] { return page->card->message().has_value(); });
    script.failWith.reset();
    advance(60s);
    settleUntil([&] { return !page->cycle->busy(); });
    EXPECT_FALSE(page->card->message().has_value());

    page->cycle->setPersistentMessage(QStringLiteral("Server copy completed."), false);
    advance(60s);
    settleUntil([&] { return !page->cycle->busy(); });
    EXPECT_EQ(page->card->message(), QStringLiteral("Server copy completed."));
}

TEST_F(HomeSyncCycleTest, ProgressEventsDriveTheOverlayBar)
{
    script.gate = SharedResult<void>();
    script.progressToReport = {SyncProgress{.message = QStringLiteral("Downloading"), .done = 2, .total = 4, .bytes = 1572864}};
    show();
    settleUntil([&] { return script.runs.size() == 1; });
    auto *overlay = page->findChild<ServerSyncOverlay *>();
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->message(), QStringLiteral("Downloading"));
    EXPECT_EQ(overlay->detail(), QStringLiteral("2 / 4 | 1.5 MB"));
    EXPECT_EQ(overlay->progressBar()->maximum(), 1000);
    page->cycle->applySyncProgress(SyncProgress::phase(QStringLiteral("Checking server sync state...")));
    EXPECT_EQ(overlay->progressBar()->maximum(), 0) << "no counts: an indeterminate bar";
    script.gate->setFinished();
    settleUntil([&] { return !page->cycle->busy(); });
}

} // namespace
} // namespace corvida
