#pragma once

// The only way the application ends itself and the only logout. Both pass
// two gates: the teacher's PIN when study mode requires it (accepted by the
// server), then a final sync of the signed-in user's sessions under a dialog
// that blocks the window. A refused gate leaves the application running and
// signed in. One at a time: a quit or logout asked for while one is under
// way brings that one forward. From the click until the user stays, the
// home pages' timers start no sync run. The registered-devices page uses
// the PIN gate alone.

#include <QCoroTask>

#include <chrono>
#include <functional>

class QWidget;

namespace corvida {

class AppContext;

class AppQuitFlow {
public:
    // Under two minutes from the click to the choice, with room for the
    // dialogs and a loaded machine.
    static constexpr std::chrono::milliseconds kLeaveLimit{std::chrono::seconds(100)};

    struct Hooks {
        // Lets the window's next close through the study-mode lock-down;
        // none: the lock-down the study-mode controller drives.
        std::function<QCoro::Task<void>()> allowClose;
        // Ends the process with this code.
        std::function<void(int code)> exit;
        // How long a quit or logout may wait on the server in all, from the
        // click: the study-mode check, runs in flight, the final sync and
        // the PIN's check. A server that never answers then ends in the
        // failed sync's choice to stay or leave anyway.
        std::chrono::milliseconds limit = kLeaveLimit;
    };

    // Each runs for `page`, a widget of the app whose context `app` is.

    // False when a gate refused, or when a quit or logout was under way
    // already (brought forward instead); after both gates passed the window
    // closes and the process ends with 0 (through the exit hook), and the
    // task gives true. Without an app (the start-up screen) it goes straight
    // there.
    static QCoro::Task<bool> handleQuit(QWidget *page, AppContext *app);
    // True when the user was logged out (the sign-in routing then shows the
    // welcome page); false as handleQuit's.
    static QCoro::Task<bool> handleLogout(QWidget *page, AppContext *app);
    // True when no PIN is needed or the server accepted the one entered.
    static QCoro::Task<bool> confirmTeacherPinIfRequired(QWidget *page, AppContext *app);

    // handleQuit / handleLogout for callers that do not wait for the result.
    static QCoro::Task<void> quit(QWidget *page, AppContext *app);
    static QCoro::Task<void> logout(QWidget *page, AppContext *app);

    // Tests replace the real hooks (ScreenLockService, QCoreApplication::exit).
    static void setHooks(Hooks hooks);
    static Hooks defaultHooks();

private:
    static Hooks &hooks();
};

} // namespace corvida
