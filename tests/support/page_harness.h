#pragma once

// The app as a page test sees it: the real services over temporary folders,
// an in-memory protected store, the first-party server in-process on a free
// port (the sign-in controller and every page's client talk to it), scripted
// speakers and microphone, the application's pages on the sign-in routes,
// and CorvidaApp shown offscreen with a lock-down over a fake window.
//
//   test::PageHarness harness;                        // services built, app shown
//   harness.setLanguage(QStringLiteral("zh"));        // the Chinese UI
//   harness.navigator().push(new MyPage());           // AppContext::of(page) works
//   harness.server().seedAccount("ada", server::Role::Student);
//   harness.signIn("ada");                            // AuthGate shows her home page
//   harness.grab().save(path);

#include "support/fake_audio_player.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_study_mode_platform_bridge.h"
#include "support/protected_store_doubles.h"
#include "support/test_server.h"

#include <QImage>
#include <QString>

#include <memory>
#include <optional>

namespace corvida {
class AppContext;
class AppServices;
class CorvidaApp;
class PageNavigator;
class ScreenLockService;
} // namespace corvida

namespace corvida::test {

class PageHarness {
public:
    struct Options {
        // The system's UI languages the app falls back on.
        QStringList systemLanguages{QStringLiteral("en-US")};
        QSize windowSize{1280, 800};
    };

    PageHarness();
    explicit PageHarness(Options options);
    ~PageHarness();

    TestServer &server() { return m_server; }
    MemoryProtectedStore &protectedStore() { return *m_store; }
    const std::shared_ptr<AppServices> &services() const { return m_services; }
    CorvidaApp &app() { return *m_app; }
    AppContext &context();
    PageNavigator &navigator();
    ScreenLockService &screenLock() { return *m_screenLock; }
    FakeStudyModePlatformBridge &windowBridge() { return *m_bridge; }
    // The speech services' players and microphone.
    FakeAudioBackend &audio() { return m_audio; }
    FakeAudioRecorder &microphone() { return *m_microphone; }

    // Signs an account seeded on the server in through the app's own
    // controller; the password is the seeding default unless given.
    void signIn(const QString &username,
                const QString &password = QStringLiteral("correct horse battery"));

    // Stores the language setting (none: the system's) and lets the widgets
    // re-label themselves.
    void setLanguage(const std::optional<QString> &code);
    // Lets queued work (layouts, deferred deletes, LanguageChange) run.
    static void settle();
    // The window as drawn now.
    QImage grab();

private:
    TestServer m_server;
    FakeAudioBackend m_audio;
    FakeAudioRecorder *m_microphone = nullptr;
    std::shared_ptr<MemoryProtectedStore> m_store;
    std::shared_ptr<FakeStudyModePlatformBridge> m_bridge;
    std::unique_ptr<ScreenLockService> m_screenLock;
    std::shared_ptr<AppServices> m_services;
    std::unique_ptr<CorvidaApp> m_app;
};

} // namespace corvida::test
