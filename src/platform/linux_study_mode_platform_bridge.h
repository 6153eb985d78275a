#pragma once

// The study-mode lock-down on a Linux desktop, over the application's main
// window and the desktop's D-Bus services.
//
// The app shell hands its main window to setWindow (or to the constructor);
// the bridge then watches it through an event filter: while prevent-close is
// on, every close of that window (the title bar's button, Alt+F4,
// QWidget::close) is refused and reported as a close request, and
// activation changes are reported as focus and blur. Keeping the display
// awake asks org.freedesktop.ScreenSaver on the session bus for an
// inhibition; locking asks logind on the system bus, else the screen saver.
//
// Where the display server ignores a request (Wayland compositors commonly
// refuse stay-on-top and focus stealing), the window does what it is allowed
// to; the close refusal and the session lock work everywhere.

#include "platform/study_mode_platform_bridge.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

#include <optional>
#include <vector>

class QWidget;

namespace corvida {

class LinuxStudyModePlatformBridge : public QObject, public StudyModePlatformBridge {
    Q_OBJECT

public:
    // Uses the user's session bus and the system bus.
    explicit LinuxStudyModePlatformBridge(QWidget *window = nullptr);
    // Tests pass connections to buses of their own.
    LinuxStudyModePlatformBridge(QWidget *window, const QDBusConnection &sessionBus, const QDBusConnection &systemBus);
    ~LinuxStudyModePlatformBridge() override;

    // The window to lock down; it may be replaced (a new main window) or be
    // null. The prevent-close flag carries over to the new window at once;
    // stay-on-top is re-applied by the lock-down's next check.
    void setWindow(QWidget *window);
    QWidget *window() const;

    QCoro::Task<void> setAlwaysOnTop(bool onTop) override;
    void lockWorkstation() override;
    QCoro::Task<bool> isFocused() override;
    QCoro::Task<void> focus() override;
    QCoro::Task<void> show() override;
    QCoro::Task<bool> isAlwaysOnTop() override;
    QCoro::Task<void> setPreventClose(bool prevent) override;
    void removeWindowListener(StudyModeWindowListener *listener) override;
    QCoro::Task<void> setScreenAwake(bool awake) override;
    void addWindowListener(StudyModeWindowListener *listener) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    template <typename Callback>
    void notifyListeners(Callback callback);
    void onApplicationStateChanged(Qt::ApplicationState state);
    void noteKeepAwakeFailure(const QString &error);

    QPointer<QWidget> m_window;
    QDBusConnection m_sessionBus;
    QDBusConnection m_systemBus;
    std::vector<StudyModeWindowListener *> m_listeners;
    bool m_preventClose = false;
    std::optional<uint> m_inhibitCookie;
    bool m_keepAwakeFailureLogged = false;
    Qt::ApplicationState m_applicationState = Qt::ApplicationActive;
};

} // namespace corvida
