#pragma once

// The sync cycle of a home page: one login run right after the page's
// first frame (with the blocking overlay), a timer run every 60 s while
// the application is in front, and one 3 s after it comes back; the timers
// start none while a quit or logout holds them, and every run counts as
// under way (HomeSyncRuns) until it ends. The cycle
// owns the busy flag, the overlay state and the page's persistent message
// card; the page gives the work of a run and its refresh steps.
//
// The busy flag is the only guard: a run, and any other work of the page
// that must not overlap one (the copy operations of the student home),
// tests and sets it before its first wait.

#include "db/tables_accounts.h"
#include "services/sync/sync_progress.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace corvida {

class AppContext;
class PageTimer;
class PersistentMessageCard;
class ServerSyncOverlay;
enum class AppLifecycleState;

class HomeSyncCycle : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kPeriod{60'000};
    static constexpr std::chrono::milliseconds kResumeDelay{3'000};

    enum class RunKind { Login, Timer };

    struct Steps {
        // The work of one run; a login run reports through `progress`, a
        // timer run gets none.
        std::function<QCoro::Task<void>(RunKind kind, User user, SyncProgressCallback progress)> run;
        // After a good login run, started without waiting (its failures
        // that it leaves uncaught end on the card).
        std::function<QCoro::Task<void>(User user)> refreshAfterLogin{};
        // After a good timer run, awaited: a failure fails the run.
        std::function<QCoro::Task<void>(User user)> refreshAfterTimer{};
        // Once the first login run has ended, whatever its outcome, before
        // the period is armed; started without waiting.
        std::function<QCoro::Task<void>()> afterStart{};
        // The card text of a failed run; default "Sync failed: <error>"
        // ("Unexpected error." for a blank one).
        std::function<QString(std::exception_ptr error)> describeFailure{};
        // The signed-in user; default the app's sign-in controller.
        std::function<std::optional<User>()> currentUser{};
    };

    // A child of `page`, a page of the app `context`; starts after the
    // page's first frame.
    HomeSyncCycle(AppContext &context, QWidget *page, PersistentMessageCard *card, Steps steps);
    ~HomeSyncCycle() override;

    bool started() const { return m_started; }
    bool busy() const { return m_busy; }
    // For the page's own work that must not overlap a run.
    void setBusy(bool busy);

    bool overlayVisible() const { return m_overlayVisible; }
    const QString &overlayMessage() const { return m_overlayMessage; }
    std::optional<double> overlayProgress() const { return m_overlayProgress; }
    std::optional<QString> overlayDetail() const { return m_overlayDetail; }

    // Shows (or hides) the overlay; progress and detail count only while
    // it is visible.
    void setSyncState(const QString &message, bool visible, std::optional<double> progressValue = std::nullopt,
                      std::optional<QString> progressDetail = std::nullopt);
    // Shows the event on the overlay; never hides it and never touches the
    // busy flag: whoever hands it out hides the overlay when done.
    void applySyncProgress(const SyncProgress &progress);
    // A progress callback that does nothing once the page is gone.
    SyncProgressCallback progressCallback();

    void setPersistentMessage(const QString &text, bool isError = true);
    void clearPersistentError();
    PersistentMessageCard *card() const { return m_card; }

    // The cycle's operations, public for the page and its tests.
    QCoro::Task<void> startSync();
    void startAutoSync();
    void stopAutoSync();
    void scheduleResumeSync();
    QCoro::Task<void> runSyncCycle(bool loginRun);

    bool periodicArmed() const { return m_periodic != nullptr; }
    bool resumeArmed() const { return m_resume != nullptr; }

signals:
    void busyChanged(bool busy);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onFirstFrame();
    void onLifecycle(AppLifecycleState state);
    QCoro::Task<void> firstFrameTask();
    void startRun(bool loginRun);
    // A run the period or the return to the front asks for.
    void startTimerRun();
    std::optional<User> signedInUser() const;
    QString failureText(std::exception_ptr error) const;

    AppContext &m_context;
    QWidget *m_page;
    QPointer<PersistentMessageCard> m_card;
    Steps m_steps;
    bool m_firstFrameSeen = false;
    bool m_started = false;
    bool m_busy = false;
    bool m_overlayVisible = false;
    QString m_overlayMessage;
    std::optional<double> m_overlayProgress;
    std::optional<QString> m_overlayDetail;
    QPointer<ServerSyncOverlay> m_overlay;
    std::unique_ptr<PageTimer> m_periodic;
    std::unique_ptr<PageTimer> m_resume;
};

// "Sync failed: " and the error's text (its trimmed pageErrorText,
// "Unexpected error." when blank).
QString describeHomeSyncFailure(std::exception_ptr error);

} // namespace corvida
