#pragma once

// The application as main starts and ends it (startCorvidaWindow,
// runCorvidaWindow), for tests that quit it while something is under way:
// our real server behind a relay that can hold its answers, a fake provider
// whose answers can be held, a student signed in through the application and
// a course of the student's on the device. Run it in a child process of its
// own (support/threads_at_exit.h): the window takes the single-instance lock
// and the process's sound server.
//
//   test::StartedApp started;
//   started.start({.speech = true});
//   if (HasFatalFailure()) return;
//   ChatSessionPage *chat = started.openChat();
//   ... get something under way ...
//   EXPECT_EQ(started.quit(test::QuitBy::CloseButton), 0);
//   started.expectEverythingFreed();

#include "support/fake_llm_provider.h"
#include "support/holding_relay.h"
#include "support/private_pulse_audio.h"
#include "support/test_server.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace corvida {

class AppContext;
class AppDatabase;
class AppServices;
class ChatSessionPage;
class CorvidaApp;
class RestartWidget;
class SessionService;
class SttService;
class TtsService;

namespace test {

// How the student ends the application.
enum class QuitBy {
    // The window manager's close (Alt+F4): the window's end, no final sync.
    WindowClose,
    // The app bar's close button on the page on top.
    CloseButton,
    // Back to the home page first, then its close button.
    CloseButtonAtHome,
};

struct StartedAppOptions {
    // Plays and records through a sound server of the test's own.
    bool speech = false;
    // The speech models set in the settings (with speech).
    QString ttsModel = QStringLiteral("tts-1");
    QString sttModel = QStringLiteral("whisper-1");
};

// A tutor's answer under the JSON contract.
std::string tutorReply(const std::string &text);

class StartedApp {
public:
    StartedApp();
    ~StartedApp();
    StartedApp(const StartedApp &) = delete;
    StartedApp &operator=(const StartedApp &) = delete;

    // Starts the application, signs the student in and waits for the home
    // page's first sync to end. Fails the test (fatally) on the way.
    void start(StartedAppOptions options = {});

    // The local course of the student's (one knowledge point, "1.1"), linked
    // to the server's course; made once.
    qint64 course();
    // Opens the skill tree of course() and taps "1.1", answered by the
    // tutor's welcome; waits until the chat is ready for a message. None
    // (and a failure) when it did not open.
    ChatSessionPage *openChat();
    // Types `text` into the chat's field (heap text, as a user types) and
    // sends it.
    void send(ChatSessionPage *chat, const QString &text);

    // Ends the application as the student does and as main does; the exit
    // code. The window is gone afterwards.
    int quit(QuitBy by);
    // After quit(): the services, the database and the speech services have
    // been freed.
    void expectEverythingFreed() const;

    TestServer server;
    SeededAccount teacher;
    SeededAccount student;
    qint64 remoteCourse = 0;
    FakeLlmProvider provider;
    std::unique_ptr<HoldingRelay> relay;
    std::optional<PrivatePulseAudio> pulse;
    std::unique_ptr<RestartWidget> window;
    CorvidaApp *app = nullptr;
    AppContext *context = nullptr;

private:
    std::weak_ptr<AppServices> m_services;
    std::weak_ptr<SessionService> m_sessions;
    std::weak_ptr<AppDatabase> m_database;
    std::weak_ptr<TtsService> m_speech;
    std::weak_ptr<SttService> m_speechInput;
    qint64 m_course = 0;
};

} // namespace test
} // namespace corvida
