#include "services/device/screen_lock_service.h"

#include "common/async.h"
#include "platform/linux_study_mode_platform_bridge.h"

#include <QPointer>
#include <QTimer>

#include <exception>

namespace corvida {

namespace {

class QtScreenLockTimer : public ScreenLockTimer {
public:
    QtScreenLockTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout)
        : m_timer(new QTimer)
    {
        m_timer->setTimerType(Qt::CoarseTimer);
        m_timer->setSingleShot(!periodic);
        m_timer->setInterval(interval);
        QObject::connect(m_timer, &QTimer::timeout, m_timer, std::move(onTimeout));
        m_timer->start();
    }

    ~QtScreenLockTimer() override
    {
        // The owner may cancel from inside the timer's own timeout.
        m_timer->stop();
        m_timer->deleteLater();
    }

private:
    QTimer *m_timer;
};

std::unique_ptr<ScreenLockTimer> startQtTimer(std::chrono::milliseconds interval, bool periodic,
                                              std::function<void()> onTimeout)
{
    return std::make_unique<QtScreenLockTimer>(interval, periodic, std::move(onTimeout));
}

LinuxStudyModePlatformBridge &processBridge()
{
    // Never destroyed: the process-wide service may still use it while
    // static objects are torn down.
    static auto *bridge = new LinuxStudyModePlatformBridge;
    return *bridge;
}

} // namespace

ScreenLockService &ScreenLockService::instance()
{
    static auto *service = new ScreenLockService(
        std::shared_ptr<StudyModePlatformBridge>(&processBridge(), [](StudyModePlatformBridge *) {}));
    return *service;
}

void ScreenLockService::setMainWindow(QWidget *window)
{
    processBridge().setWindow(window);
}

ScreenLockService::ScreenLockService(std::shared_ptr<StudyModePlatformBridge> bridge,
                                     ScreenLockTimerFactory timerFactory, QObject *parent)
    : QObject(parent),
      m_bridge(std::move(bridge)),
      m_timerFactory(timerFactory ? std::move(timerFactory) : ScreenLockTimerFactory(startQtTimer))
{
}

ScreenLockService::~ScreenLockService()
{
    m_bridge->removeWindowListener(this);
}

QCoro::Task<void> ScreenLockService::setEnabled(bool enabled)
{
    if (enabled == m_active) {
        co_return;
    }
    if (enabled) {
        co_await start();
    } else {
        co_await stop();
    }
}

QCoro::Task<void> ScreenLockService::start()
{
    QPointer<ScreenLockService> self(this);
    std::shared_ptr<StudyModePlatformBridge> bridge = m_bridge;
    m_active = true;
    QCoro::Task<bool> waking = awaitOwned(self, bridge->setScreenAwake(true));
    if (!co_await std::move(waking)) {
        co_return;
    }
    bridge->addWindowListener(this);
    co_await bridge->setPreventClose(true);
    QCoro::Task<bool> raising = awaitOwned(self, bridge->setAlwaysOnTop(true));
    if (!co_await std::move(raising)) {
        co_return;
    }
    m_enforcementTimer.reset();
    m_enforcementTimer = m_timerFactory(kEnforcementInterval, true, [this] {
        runDetached(runEnforcementCheck(), QStringLiteral("study-mode enforcement check"));
    });
}

QCoro::Task<void> ScreenLockService::stop()
{
    QPointer<ScreenLockService> self(this);
    std::shared_ptr<StudyModePlatformBridge> bridge = m_bridge;
    m_blurTimer.reset();
    m_enforcementTimer.reset();
    m_allowClose = false;
    m_active = false;

    // The window is released even when the display cannot be let sleep:
    // study mode is off, and a window that stayed unclosable would trap the
    // user. That failure still reaches the caller afterwards.
    std::exception_ptr awakeError;
    try {
        co_await bridge->setScreenAwake(false);
    } catch (...) {
        awakeError = std::current_exception();
    }
    if (self) {
        bridge->removeWindowListener(this);
    }
    try {
        co_await bridge->setPreventClose(false);
        co_await bridge->setAlwaysOnTop(false);
    } catch (...) {
    }
    if (awakeError) {
        std::rethrow_exception(awakeError);
    }
}

QCoro::Task<void> ScreenLockService::allowCloseOnce()
{
    std::shared_ptr<StudyModePlatformBridge> bridge = m_bridge;
    m_allowClose = true;
    co_await bridge->setPreventClose(false);
}

void ScreenLockService::onWindowBlur()
{
    if (!m_active) {
        return;
    }
    runDetached(bringWindowBack(), QStringLiteral("study-mode refocus"));
    m_blurTimer.reset();
    m_blurTimer = m_timerFactory(kBlurGrace, false, [this] {
        runDetached(lockIfUnfocused(), QStringLiteral("study-mode blur check"));
    });
}

void ScreenLockService::onWindowFocus()
{
    if (!m_active) {
        return;
    }
    m_blurTimer.reset();
    runDetached(reapplyWindowState(), QStringLiteral("study-mode window state"));
}

void ScreenLockService::onWindowCloseRequested()
{
    if (!m_active || m_allowClose) {
        return;
    }
    runDetached(bringWindowBack(), QStringLiteral("study-mode refocus"));
}

void ScreenLockService::onApplicationResumed()
{
    if (!m_active) {
        return;
    }
    runDetached(resume(), QStringLiteral("study-mode resume"));
}

QCoro::Task<void> ScreenLockService::bringWindowBack()
{
    std::shared_ptr<StudyModePlatformBridge> bridge = m_bridge;
    try {
        co_await bridge->show();
        co_await bridge->focus();
    } catch (...) {
        // A refused raise is retried on the next blur or check.
    }
}

QCoro::Task<void> ScreenLockService::lockIfUnfocused()
{
    QPointer<ScreenLockService> self(this);
    std::shared_ptr<StudyModePlatformBridge> bridge = m_bridge;
    if (!m_active) {
        co_return;
    }
    const bool focused = co_await bridge->isFocused();
    // Study mode may have ended while the answer was on its way.
    if (self && m_active && !focused) {
        bridge->lockWorkstation();
    }
}

QCoro::Task<void> ScreenLockService::runEnforcementCheck()
{
    QPointer<ScreenLockService> self(this);
    std::shared_ptr<StudyModePlatformBridge> bridge = m_bridge;
    if (!m_active) {
        co_return;
    }
    const bool focused = co_await bridge->isFocused();
    if (!self || !m_active) {
        co_return;
    }
    if (focused) {
        co_await reapplyWindowState();
    } else {
        bridge->lockWorkstation();
    }
}

QCoro::Task<void> ScreenLockService::reapplyWindowState()
{
    QPointer<ScreenLockService> self(this);
    std::shared_ptr<StudyModePlatformBridge> bridge = m_bridge;
    if (!m_active) {
        co_return;
    }
    const bool onTop = co_await bridge->isAlwaysOnTop();
    if (self && m_active && !onTop) {
        co_await bridge->setAlwaysOnTop(true);
    }
}

QCoro::Task<void> ScreenLockService::resume()
{
    QPointer<ScreenLockService> self(this);
    std::shared_ptr<StudyModePlatformBridge> bridge = m_bridge;
    co_await bridge->setScreenAwake(true);
    if (self) {
        co_await reapplyWindowState();
    }
}

} // namespace corvida
