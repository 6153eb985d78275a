#include "platform/linux_study_mode_platform_bridge.h"

#include "platform/fake_desktop_services.h"
#include "support/qt_printers.h"
#include "support/test_env.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace corvida {
namespace {

using test::FakeBusService;
using test::FakeLogin1Session;
using test::FakeScreenSaver;

const QString kScreenSaverName = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kLogin1Name = QStringLiteral("org.freedesktop.login1");
const QString kLogin1SessionPath = QStringLiteral("/org/freedesktop/login1/session/auto");

constexpr const char *kNameTaken = "A desktop service already owns the name: run the tests inside dbus-run-session "
                                   "(scripts/test.sh).";

class RecordingListener : public StudyModeWindowListener {
public:
    QStringList events;
    void onWindowBlur() override { events.append(QStringLiteral("blur")); }
    void onWindowFocus() override { events.append(QStringLiteral("focus")); }
    void onWindowCloseRequested() override { events.append(QStringLiteral("close")); }
    void onApplicationResumed() override { events.append(QStringLiteral("resumed")); }
};

// The bridge talks to the test's session bus through two connections of its
// own; the one it takes for the system bus reaches the fake logind there.
class LinuxStudyModeBridgeBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "No D-Bus session bus: run the tests inside dbus-run-session (scripts/test.sh).";
        }
        bridge = std::make_unique<LinuxStudyModePlatformBridge>(
            nullptr, QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("bridge-session")),
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("bridge-system")));
    }

    void TearDown() override
    {
        bridge.reset();
        services.clear();
        QDBusConnection::disconnectFromBus(QStringLiteral("bridge-session"));
        QDBusConnection::disconnectFromBus(QStringLiteral("bridge-system"));
    }

    // False when the name is taken, by a real desktop service when the tests
    // run outside dbus-run-session.
    bool serve(const QString &name, const QString &path, QObject *object)
    {
        services.push_back(std::make_unique<FakeBusService>(name, path, object));
        return services.back()->registered();
    }

    std::unique_ptr<LinuxStudyModePlatformBridge> bridge;
    std::vector<std::unique_ptr<FakeBusService>> services;
};

TEST_F(LinuxStudyModeBridgeBusTest, KeepAwakeInhibitsAndReleasesWithTheCookieItWasGiven)
{
    FakeScreenSaver screenSaver;
    if (!serve(kScreenSaverName, kScreenSaverPath, &screenSaver)) {
        GTEST_SKIP() << kNameTaken;
    }

    test::run(bridge->setScreenAwake(true));
    // A resume asks again: the new inhibition replaces the old one.
    test::run(bridge->setScreenAwake(true));
    ASSERT_TRUE(test::waitUntil([&] { return screenSaver.calls.size() == 3; }));
    test::run(bridge->setScreenAwake(false));
    test::run(bridge->setScreenAwake(false));

    EXPECT_EQ(screenSaver.calls, (QStringList{"Inhibit(Corvida,Study mode)", "Inhibit(Corvida,Study mode)",
                                              "UnInhibit(4242)", "UnInhibit(4243)"}));
}

TEST_F(LinuxStudyModeBridgeBusTest, LockGoesToTheLogindSession)
{
    FakeLogin1Session session;
    if (!serve(kLogin1Name, kLogin1SessionPath, &session)) {
        GTEST_SKIP() << kNameTaken;
    }

    bridge->lockWorkstation();
    EXPECT_TRUE(test::waitUntil([&] { return session.calls == QStringList{"Lock"}; }));
}

TEST_F(LinuxStudyModeBridgeBusTest, LockFallsBackToTheScreenSaverWithoutLogind)
{
    FakeScreenSaver screenSaver;
    if (!serve(kScreenSaverName, kScreenSaverPath, &screenSaver)) {
        GTEST_SKIP() << kNameTaken;
    }

    bridge->lockWorkstation();
    EXPECT_TRUE(test::waitUntil([&] { return screenSaver.calls == QStringList{"Lock"}; }));
}

TEST_F(LinuxStudyModeBridgeBusTest, MissingDesktopServicesAreNotErrors)
{
    EXPECT_NO_THROW(bridge->lockWorkstation());
    EXPECT_NO_THROW(test::run(bridge->setScreenAwake(true)));
    EXPECT_NO_THROW(test::run(bridge->setScreenAwake(false)));
}

TEST(LinuxStudyModeBridgeWindowTest, TheWindowRefusesToCloseOnlyWhilePreventCloseIsOn)
{
    QWidget window;
    window.show();
    const QDBusConnection noBus(QStringLiteral("corvida-no-bus"));
    LinuxStudyModePlatformBridge bridge(&window, noBus, noBus);
    RecordingListener listener;
    bridge.addWindowListener(&listener);

    test::run(bridge.setPreventClose(true));
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(listener.events, QStringList{"close"});

    test::run(bridge.setPreventClose(false));
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
}

TEST(LinuxStudyModeBridgeWindowTest, ActivationChangesAreFocusAndBlur)
{
    QWidget window;
    QWidget other;
    window.show();
    other.show();
    const QDBusConnection noBus(QStringLiteral("corvida-no-bus"));
    LinuxStudyModePlatformBridge bridge(&window, noBus, noBus);
    RecordingListener listener;
    bridge.addWindowListener(&listener);

    // Let the activations of showing both windows pass first.
    other.activateWindow();
    ASSERT_TRUE(test::waitUntil([&] { return other.isActiveWindow(); }));
    listener.events.clear();

    test::run(bridge.focus());
    ASSERT_TRUE(test::waitUntil([&] { return listener.events == QStringList{"focus"}; }));
    EXPECT_TRUE(test::run(bridge.isFocused()));

    other.activateWindow();
    ASSERT_TRUE(test::waitUntil([&] { return listener.events == QStringList{"focus", "blur"}; }));
    EXPECT_FALSE(test::run(bridge.isFocused()));
}

TEST(LinuxStudyModeBridgeWindowTest, StayOnTopKeepsTheWindowShownActiveAndItsFocus)
{
    QWidget window;
    auto *field = new QLineEdit(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    const QDBusConnection noBus(QStringLiteral("corvida-no-bus"));
    LinuxStudyModePlatformBridge bridge(&window, noBus, noBus);
    const QWindow *native = window.windowHandle();

    for (const bool onTop : {true, false}) {
        SCOPED_TRACE(onTop ? "on top" : "no longer on top");
        test::run(bridge.setAlwaysOnTop(onTop));
        QCoreApplication::processEvents();
        EXPECT_EQ(test::run(bridge.isAlwaysOnTop()), onTop);
        EXPECT_EQ(window.windowHandle(), native);
        EXPECT_EQ(native->flags().testFlag(Qt::WindowStaysOnTopHint), onTop);
        EXPECT_TRUE(window.isVisible());
        // The keys still reach the widget the user was typing in.
        EXPECT_EQ(QApplication::activeWindow(), &window);
        EXPECT_EQ(QApplication::focusWidget(), field);
    }

    // A window not shown yet is made on top when it is.
    QWidget later;
    bridge.setWindow(&later);
    test::run(bridge.setAlwaysOnTop(true));
    later.show();
    ASSERT_NE(later.windowHandle(), nullptr);
    EXPECT_TRUE(later.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(test::run(bridge.isAlwaysOnTop()));
}

} // namespace
} // namespace corvida
