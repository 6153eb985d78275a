#pragma once

// The platform operations the study-mode lock-down needs: keeping one window
// on top, focused and open, keeping the display awake, and locking the
// session. The lock-down logic talks only to this interface, so it runs
// against any window layer (and against a recording fake in tests).

#include <QCoroTask>

namespace corvida {

// Receives what happens to the locked-down window and to the application.
// Callbacks arrive on the UI thread.
class StudyModeWindowListener {
public:
    virtual ~StudyModeWindowListener() = default;

    virtual void onWindowBlur() = 0;
    virtual void onWindowFocus() = 0;
    // The user tried to close the window while prevent-close was on; the
    // window stayed open.
    virtual void onWindowCloseRequested() = 0;
    // The application came back to the foreground (or the machine woke up).
    virtual void onApplicationResumed() = 0;
};

class StudyModePlatformBridge {
public:
    virtual ~StudyModePlatformBridge() = default;

    virtual QCoro::Task<void> setAlwaysOnTop(bool onTop) = 0;
    // Locks the user's session. Never waits and never fails: whatever goes
    // wrong is ignored.
    virtual void lockWorkstation() = 0;
    virtual QCoro::Task<bool> isFocused() = 0;
    virtual QCoro::Task<void> focus() = 0;
    virtual QCoro::Task<void> show() = 0;
    virtual QCoro::Task<bool> isAlwaysOnTop() = 0;
    // While on, a close of the window is refused and reported to the
    // listeners as a close request instead.
    virtual QCoro::Task<void> setPreventClose(bool prevent) = 0;
    virtual void removeWindowListener(StudyModeWindowListener *listener) = 0;
    virtual QCoro::Task<void> setScreenAwake(bool awake) = 0;
    virtual void addWindowListener(StudyModeWindowListener *listener) = 0;
};

} // namespace corvida
