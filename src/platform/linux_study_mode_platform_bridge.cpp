#include "platform/linux_study_mode_platform_bridge.h"

#include <QCloseEvent>
#include <QCoroSignal>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QWidget>
#include <QWindow>

#include <algorithm>

Q_LOGGING_CATEGORY(lcStudyModePlatform, "corvida.studymode.platform")

namespace corvida {

namespace {

const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kScreenSaverInterface = QStringLiteral("org.freedesktop.ScreenSaver");

QDBusMessage screenSaverCall(const QString &method)
{
    return QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, method);
}

// Sends a call and waits for its answer without blocking the event loop.
QCoro::Task<QDBusMessage> callAsync(QDBusConnection bus, QDBusMessage message)
{
    QDBusPendingCallWatcher watcher(bus.asyncCall(message));
    if (!watcher.isFinished()) {
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    }
    co_return watcher.reply();
}

} // namespace

template <typename Callback>
void LinuxStudyModePlatformBridge::notifyListeners(Callback callback)
{
    // A listener may remove itself while being told.
    const std::vector<StudyModeWindowListener *> listeners = m_listeners;
    for (StudyModeWindowListener *listener : listeners) {
        if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end()) {
            callback(listener);
        }
    }
}

LinuxStudyModePlatformBridge::LinuxStudyModePlatformBridge(QWidget *window)
    : LinuxStudyModePlatformBridge(window, QDBusConnection::sessionBus(), QDBusConnection::systemBus())
{
}

LinuxStudyModePlatformBridge::LinuxStudyModePlatformBridge(QWidget *window, const QDBusConnection &sessionBus,
                                                           const QDBusConnection &systemBus)
    : m_sessionBus(sessionBus), m_systemBus(systemBus)
{
    setWindow(window);
    if (qGuiApp) {
        m_applicationState = QGuiApplication::applicationState();
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                &LinuxStudyModePlatformBridge::onApplicationStateChanged);
    }
}

LinuxStudyModePlatformBridge::~LinuxStudyModePlatformBridge()
{
    setWindow(nullptr);
}

void LinuxStudyModePlatformBridge::setWindow(QWidget *window)
{
    if (m_window == window) {
        return;
    }
    if (m_window) {
        m_window->removeEventFilter(this);
    }
    m_window = window;
    if (m_window) {
        m_window->installEventFilter(this);
    }
}

QWidget *LinuxStudyModePlatformBridge::window() const
{
    return m_window;
}

QCoro::Task<void> LinuxStudyModePlatformBridge::setAlwaysOnTop(bool onTop)
{
    if (!m_window || m_window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop) {
        co_return;
    }
    QWindow *handle = m_window->windowHandle();
    if (!handle) {
        // No native window yet: it is made with the flag when shown.
        m_window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
        co_return;
    }
    // QWidget::setWindowFlag would re-create the native window, leaving
    // the application without an active window or a focus widget, so the
    // keyboard shortcuts die. The native window takes the flag in place;
    // the widget's copy of the flags only follows it.
    m_window->overrideWindowFlags(m_window->windowFlags().setFlag(Qt::WindowStaysOnTopHint, onTop));
    handle->setFlags(handle->flags().setFlag(Qt::WindowStaysOnTopHint, onTop));
}

void LinuxStudyModePlatformBridge::lockWorkstation()
{
    // logind locks every kind of session; the screen saver interface is the
    // fallback for desktops without it (or when it refuses us). Nothing is
    // awaited and no failure is reported: the lock is best effort.
    const QDBusMessage login1Lock = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
        QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"));
    auto *watcher = new QDBusPendingCallWatcher(m_systemBus.asyncCall(login1Lock), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [sessionBus = m_sessionBus](QDBusPendingCallWatcher *done) {
        if (done->isError()) {
            QDBusConnection(sessionBus).send(screenSaverCall(QStringLiteral("Lock")));
        }
        done->deleteLater();
    });
}

QCoro::Task<bool> LinuxStudyModePlatformBridge::isFocused()
{
    // With no window there is nothing to keep the student at; saying
    // "unfocused" would lock the session every few seconds.
    if (!m_window) {
        co_return true;
    }
    const QWindow *handle = m_window->windowHandle();
    co_return handle != nullptr && handle->isActive();
}

QCoro::Task<void> LinuxStudyModePlatformBridge::focus()
{
    if (!m_window) {
        co_return;
    }
    m_window->raise();
    if (QWindow *handle = m_window->windowHandle()) {
        handle->requestActivate();
    } else {
        m_window->activateWindow();
    }
}

QCoro::Task<void> LinuxStudyModePlatformBridge::show()
{
    if (!m_window) {
        co_return;
    }
    if (m_window->isMinimized()) {
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    }
    m_window->show();
}

QCoro::Task<bool> LinuxStudyModePlatformBridge::isAlwaysOnTop()
{
    co_return m_window && m_window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

QCoro::Task<void> LinuxStudyModePlatformBridge::setPreventClose(bool prevent)
{
    m_preventClose = prevent;
    co_return;
}

void LinuxStudyModePlatformBridge::removeWindowListener(StudyModeWindowListener *listener)
{
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void LinuxStudyModePlatformBridge::addWindowListener(StudyModeWindowListener *listener)
{
    if (listener && std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
        m_listeners.push_back(listener);
    }
}

QCoro::Task<void> LinuxStudyModePlatformBridge::setScreenAwake(bool awake)
{
    QPointer<LinuxStudyModePlatformBridge> self(this);
    const QDBusConnection bus = m_sessionBus;
    if (!awake) {
        if (!m_inhibitCookie) {
            co_return;
        }
        const uint cookie = *std::exchange(m_inhibitCookie, std::nullopt);
        const QDBusMessage reply = co_await callAsync(bus, screenSaverCall(QStringLiteral("UnInhibit")) << cookie);
        if (self && reply.type() == QDBusMessage::ErrorMessage) {
            noteKeepAwakeFailure(reply.errorMessage());
        }
        co_return;
    }

    // Asked again on every resume: a screen saver that restarted meanwhile
    // has forgotten the old inhibition, so take a new one and release the
    // old, holding at most one.
    const QDBusMessage reply = co_await callAsync(
        bus, screenSaverCall(QStringLiteral("Inhibit")) << QStringLiteral("Corvida") << QStringLiteral("Study mode"));
    if (!self) {
        co_return;
    }
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        noteKeepAwakeFailure(reply.errorMessage());
        co_return;
    }
    const uint cookie = reply.arguments().constFirst().toUInt();
    const std::optional<uint> previous = std::exchange(m_inhibitCookie, cookie);
    if (previous && *previous != cookie) {
        QDBusConnection(bus).send(screenSaverCall(QStringLiteral("UnInhibit")) << *previous);
    }
}

void LinuxStudyModePlatformBridge::noteKeepAwakeFailure(const QString &error)
{
    // Many desktops have no such service; study mode must still work there,
    // so this is said once and not treated as an error.
    if (!m_keepAwakeFailureLogged) {
        m_keepAwakeFailureLogged = true;
        qCWarning(lcStudyModePlatform) << "Cannot keep the display awake:" << error;
    }
}

bool LinuxStudyModePlatformBridge::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window.data()) {
        return QObject::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::Close:
        if (m_preventClose) {
            event->ignore();
            notifyListeners([](StudyModeWindowListener *listener) { listener->onWindowCloseRequested(); });
            return true;
        }
        break;
    case QEvent::WindowActivate:
        notifyListeners([](StudyModeWindowListener *listener) { listener->onWindowFocus(); });
        break;
    case QEvent::WindowDeactivate:
        notifyListeners([](StudyModeWindowListener *listener) { listener->onWindowBlur(); });
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void LinuxStudyModePlatformBridge::onApplicationStateChanged(Qt::ApplicationState state)
{
    const bool resumed = state == Qt::ApplicationActive && m_applicationState != Qt::ApplicationActive;
    m_applicationState = state;
    if (resumed) {
        notifyListeners([](StudyModeWindowListener *listener) { listener->onApplicationResumed(); });
    }
}

} // namespace corvida
