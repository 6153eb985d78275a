#pragma once

// Leaving the application: the close button and a back request refused in
// study mode end here. The last step lets the lock-down pass one close,
// closes the window and exits with 0; the teacher-PIN check and the final
// sync run before it.

#include <QCoroTask>

#include <functional>

class QWidget;

namespace corvida {

class AppQuitFlow {
public:
    struct Hooks {
        // Lets the window's next close through the study-mode lock-down.
        std::function<QCoro::Task<void>()> allowClose;
        // Ends the process with this code.
        std::function<void(int code)> exit;
    };

    // Runs the flow for the page of `context`; a flow that cannot finish
    // reports why and leaves the application open.
    static QCoro::Task<void> handleQuit(QWidget *context);

    // Tests replace the real hooks (ScreenLockService, QCoreApplication::exit).
    static void setHooks(Hooks hooks);
    static Hooks defaultHooks();

private:
    static Hooks &hooks();
};

} // namespace corvida
