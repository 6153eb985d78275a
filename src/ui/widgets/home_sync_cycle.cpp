/*
 * Runs the home page's syncs from its first Show event on: the login run, then afterStart, then
 * the periodic timer, which the lifecycle signal stops and rearms. Both kinds of run go through
 * runSyncCycle, which drops a run while the busy flag is set, shows the overlay for a login run
 * and puts a failure on the card. The coroutines hold a QPointer to the cycle and check it after a
 * wait, because the page can be destroyed meanwhile and takes its child, the cycle, with it.
 */
#include "ui/widgets/home_sync_cycle.h"

#include "state/auth_controller.h"
#include "ui/shell/app_context.h"
#include "ui/shell/server_sync_overlay.h"
#include "ui/widgets/page_environment.h"
#include "ui/widgets/page_task.h"
#include "ui/widgets/persistent_message_card.h"

#include <QCoroTimer>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace corvida {

QString describeHomeSyncFailure(std::exception_ptr error)
{
    QString text = pageErrorText(error).trimmed();
    if (text.isEmpty()) {
        text = QStringLiteral("Unexpected error.");
    }
    return QStringLiteral("Sync failed: ") + text;
}

HomeSyncCycle::HomeSyncCycle(AppContext &context, QWidget *page, PersistentMessageCard *card, Steps steps)
    : QObject(page)
    , m_context(context)
    , m_page(page)
    , m_card(card)
    , m_steps(std::move(steps))
{
    setObjectName(QStringLiteral("home_sync_cycle"));
    // The login run hangs on the next Show event, so the cycle must be built before its page is
    // shown.
    page->installEventFilter(this);
}

// Defined here because the header only forward-declares PageTimer, and unique_ptr needs the
// complete type to delete it.
HomeSyncCycle::~HomeSyncCycle() = default;

bool HomeSyncCycle::eventFilter(QObject *watched, QEvent *event)
{
    // The flag is set before the timer is queued, so hiding and showing the page again never
    // starts a second login run.
    if (watched == m_page && event->type() == QEvent::Show && !m_firstFrameSeen) {
        m_firstFrameSeen = true;
        // After the first frame has been drawn.
        QTimer::singleShot(0, this, &HomeSyncCycle::onFirstFrame);
    }
    return QObject::eventFilter(watched, event);
}

void HomeSyncCycle::onFirstFrame()
{
    // Connected only now, so lifecycle changes before the first frame do not reach the timers.
    connect(&m_context.lifecycle(), &AppLifecycle::stateChanged, this, &HomeSyncCycle::onLifecycle);
    startPageTask(this, firstFrameTask(), QStringLiteral("Home sync start"),
                  [self = QPointer<HomeSyncCycle>(this)](const QString &text) {
                      if (self) {
                          self->setPersistentMessage(text);
                      }
                  });
}

QCoro::Task<void> HomeSyncCycle::firstFrameTask()
{
    QPointer<HomeSyncCycle> self(this);
    QCoro::Task<void> login = startSync();
    co_await std::move(login);
    if (!self) {
        co_return;
    }
    if (auto afterStart = m_steps.afterStart) {
        startPageTask(this, callKeepingAlive(afterStart), QStringLiteral("Home refresh after start"),
                      [self](const QString &text) {
                          if (self) {
                              self->setPersistentMessage(text);
                          }
                      });
    }
    // Armed after the login run has ended, so the first tick from here comes a full 60 s after
    // that end, not after the page was shown.
    startAutoSync();
}

// Any state but Active cancels both the period and a pending resume, so a short visit to the front
// of under 3 s starts no run.
void HomeSyncCycle::onLifecycle(AppLifecycleState state)
{
    if (state == AppLifecycleState::Active) {
        scheduleResumeSync();
    } else {
        stopAutoSync();
    }
}

QCoro::Task<void> HomeSyncCycle::startSync()
{
    // Set before the wait, so a second call cannot start another login run. That call returns at
    // once and does not wait for the first one to finish.
    if (m_started) {
        co_return;
    }
    m_started = true;
    QCoro::Task<void> run = runSyncCycle(true);
    co_await std::move(run);
}

// Starts a run without waiting for it; an error that escapes runSyncCycle ends on the card through
// the callback.
void HomeSyncCycle::startRun(bool loginRun)
{
    startPageTask(this, runSyncCycle(loginRun), QStringLiteral("Home sync run"),
                  [self = QPointer<HomeSyncCycle>(this)](const QString &text) {
                      if (self) {
                          self->setPersistentMessage(text);
                      }
                  });
}

void HomeSyncCycle::startAutoSync()
{
    // Rearming discards the old timer first, so there is one period at most and it counts its 60 s
    // afresh.
    m_periodic.reset();
    m_periodic = m_context.timers().start(kPeriod, true, [self = QPointer<HomeSyncCycle>(this)] {
        if (self) {
            self->startTimerRun();
        }
    });
}

void HomeSyncCycle::stopAutoSync()
{
    m_periodic.reset();
    m_resume.reset();
}

void HomeSyncCycle::scheduleResumeSync()
{
    // Before the login run has been started there is nothing to resume, and a timer run must not
    // get ahead of it.
    if (!m_started) {
        return;
    }
    m_resume.reset();
    m_resume = m_context.timers().start(kResumeDelay, false, [self = QPointer<HomeSyncCycle>(this)] {
        if (!self) {
            return;
        }
        // The period restarts together with the resume run: back in front at 0 s, the run comes at
        // 3 s and the next tick at 63 s.
        self->startAutoSync();
        self->startTimerRun();
    });
}

void HomeSyncCycle::startTimerRun()
{
    // From a quit's or logout's click on no timer starts a run: the quit
    // runs the last sync itself. The period goes on, so the timers start
    // runs again once the user stays.
    const std::shared_ptr<HomeSyncRuns> &runs = m_context.services()->homeSyncRuns;
    if (runs && runs->timersHeld()) {
        qCInfo(lcPages) << "Timer sync run skipped: a quit or logout is under way.";
        return;
    }
    startRun(false);
}

std::optional<User> HomeSyncCycle::signedInUser() const
{
    // A page's own function has the last word: when it returns no user, the sign-in controller is
    // not asked.
    if (m_steps.currentUser) {
        return m_steps.currentUser();
    }
    return m_context.auth ? m_context.auth->currentUser() : std::nullopt;
}

QString HomeSyncCycle::failureText(std::exception_ptr error) const
{
    return m_steps.describeFailure ? m_steps.describeFailure(error) : describeHomeSyncFailure(error);
}

// One run from start to end. A run that finds the flag set is dropped, not queued; for a timer run
// the next tick tries again. No wait lies between testing and setting the flag, so two runs on the
// page's thread cannot both pass.
QCoro::Task<void> HomeSyncCycle::runSyncCycle(bool loginRun)
{
    QPointer<HomeSyncCycle> self(this);
    if (m_busy) {
        co_return;
    }
    setBusy(true);
    // Under way until the run ends, for a quit that must wait for it.
    HomeSyncRuns::Mark underWay;
    // Taken after the busy test, so a dropped run never counts as under way.
    if (const std::shared_ptr<HomeSyncRuns> &runs = m_context.services()->homeSyncRuns) {
        underWay = runs->begin();
    }
    if (loginRun) {
        setSyncState(QStringLiteral("Syncing enrollments from server..."), true);
        // Lets the overlay be drawn before the work starts.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!self) {
            co_return;
        }
    } else {
        setSyncState(QString(), false);
    }

    const std::optional<User> user = signedInUser();
    // Without a user the run ends quietly: the card keeps its message, and m_started stays set, so
    // signing in later does not bring the login run back through startSync.
    if (!user) {
        setSyncState(QString(), false);
        setBusy(false);
        co_return;
    }

    std::optional<QString> errorText;
    try {
        // Local copies: the functions must outlive the waits even if the
        // page goes meanwhile.
        auto run = m_steps.run;
        QCoro::Task<void> work =
            run(loginRun ? RunKind::Login : RunKind::Timer, *user, loginRun ? progressCallback() : SyncProgressCallback{});
        co_await std::move(work);
        if (!self) {
            co_return;
        }
        // Cleared before any refresh starts, so a message the refresh puts on the card is not
        // wiped.
        clearPersistentError();
        if (loginRun) {
            // The login refresh is not awaited and can outlast the busy flag; the timer refresh
            // below is awaited and stays under it.
            if (auto refresh = m_steps.refreshAfterLogin) {
                startPageTask(this, callKeepingAlive(refresh, *user), QStringLiteral("Home refresh after login sync"),
                              [self](const QString &text) {
                                  if (self) {
                                      self->setPersistentMessage(text);
                                  }
                              });
            }
        } else if (auto refresh = m_steps.refreshAfterTimer) {
            QCoro::Task<void> refreshed = refresh(*user);
            co_await std::move(refreshed);
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // describeFailure is the page's code and may throw itself; the text then describes that
        // second error. With the page gone the default text serves the log alone.
        try {
            errorText = self ? self->failureText(error) : describeHomeSyncFailure(error);
        } catch (...) {
            errorText = describeHomeSyncFailure(std::current_exception());
        }
        qCWarning(lcPages).noquote() << (loginRun ? "Login sync run failed:" : "Timer sync run failed:") << *errorText;
    }
    if (!self) {
        co_return;
    }
    // The overlay goes first, so whoever reacts to busyChanged directly finds it already hidden.
    // The message comes last, once the page is usable again.
    setSyncState(QString(), false);
    setBusy(false);
    if (errorText) {
        setPersistentMessage(*errorText);
    }
}

void HomeSyncCycle::setBusy(bool busy)
{
    // Setting the value it already has emits nothing and takes no second hold. Page work must test
    // busy() first, or its closing setBusy(false) would release the guard of a run still going.
    if (m_busy == busy) {
        return;
    }
    m_busy = busy;
    emit busyChanged(busy);
}

void HomeSyncCycle::setSyncState(const QString &message, bool visible, std::optional<double> progressValue,
                                 std::optional<QString> progressDetail)
{
    // The state is recorded even when no overlay widget exists yet. The widget is created on the
    // first visible call and then only hidden, so later runs reuse it.
    m_overlayVisible = visible;
    m_overlayMessage = message;
    m_overlayProgress = visible ? progressValue : std::nullopt;
    m_overlayDetail = visible ? progressDetail : std::nullopt;
    if (!visible) {
        if (m_overlay) {
            m_overlay->hide();
        }
        return;
    }
    if (!m_overlay) {
        m_overlay = new ServerSyncOverlay(m_page);
    }
    m_overlay->setState(message, m_overlayProgress, m_overlayDetail.value_or(QString()));
    // Fitted to the page on each visible call, and raised so that page widgets created since do
    // not cover it.
    m_overlay->setGeometry(m_page->rect());
    m_overlay->show();
    m_overlay->raise();
}

void HomeSyncCycle::applySyncProgress(const SyncProgress &progress)
{
    setSyncState(progress.message, true, progress.value(), progress.detail());
}

SyncProgressCallback HomeSyncCycle::progressCallback()
{
    return [self = QPointer<HomeSyncCycle>(this)](const SyncProgress &progress) {
        if (self) {
            self->applySyncProgress(progress);
        }
    };
}

void HomeSyncCycle::setPersistentMessage(const QString &text, bool isError)
{
    // The card is a QPointer: without one, or once it is destroyed, the message is dropped.
    if (m_card) {
        m_card->setMessage(text, isError);
    }
}

void HomeSyncCycle::clearPersistentError()
{
    if (m_card) {
        m_card->clearError();
    }
}

} // namespace corvida
