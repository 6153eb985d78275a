#pragma once

// The app as a page test sees it: the real services over temporary folders,
// an in-memory protected store, the first-party server in-process on a free
// port (the sign-in controller and every page's client talk to it), the fake
// LLM provider as the configured endpoint (with a stored key), scripted
// speakers and microphone, the application's pages on the sign-in routes,
// page timers on a hand-driven clock, a lifecycle set by hand, a scripted
// folder dialog, and CorvidaApp shown offscreen with a lock-down over a fake
// window.
//
//   test::PageHarness harness;                        // services built, app shown
//   harness.setLanguage(QStringLiteral("zh"));        // the Chinese UI
//   harness.navigator().push(new MyPage(harness.context()));
//   harness.pages().setStudentHomeSync(...);          // the homes' sync runs
//   harness.server().seedAccount("ada", server::Role::Student);
//   harness.signIn("ada");                            // AuthGate shows her home page
//   harness.grab().save(path);
//   harness.timers().advance(std::chrono::seconds(60));  // the pages' timers
//   harness.lifecycle().set(AppLifecycleState::Inactive);
//   harness.find<QPushButton>("load_course_button");  // lookups by objectName
//   harness.waitForDialog(); harness.answerDialog("dialog_confirm_button");

#include "support/fake_audio_player.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_llm_provider.h"
#include "support/page_fakes.h"
#include "support/fake_study_mode_platform_bridge.h"
#include "support/holding_relay.h"
#include "support/protected_store_doubles.h"
#include "support/test_server.h"

#include "db/tables_accounts.h"
#include "services/client/api_http_client.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

namespace corvida {
class AppContext;
class AppPages;
class AppServices;
class CorvidaApp;
class LinuxStudyModePlatformBridge;
class PageDialog;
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
        // The lock-down works on the app's own window through the desktop
        // bridge (with no desktop services behind it) instead of the fake.
        bool desktopWindowBridge = false;
        // The in-process server's (a certificate makes it speak HTTPS).
        TestServer::Options server{};
        // The app reaches the server through a relay that can hold every
        // answer (relay()); released when the harness closes.
        bool holdingRelay = false;
        // The connections of sign-in and registration; none: real ones.
        ApiHttpClientFactory signInConnections{};
    };

    PageHarness();
    explicit PageHarness(Options options);
    // Closes the app if the test has not (see close()).
    ~PageHarness();

    // Closes the app (every page goes) and waits until the work its pages
    // and services started has ended, against the server, which is still
    // up; false when some still runs after `timeoutMs`. A fixture calls it
    // in TearDown when the pages' work uses members of its own; once closed,
    // the harness serves nothing but server().
    bool close(int timeoutMs = 10000);

    TestServer &server() { return m_server; }
    // Options::holdingRelay only.
    HoldingRelay &relay() { return *m_relay; }
    MemoryProtectedStore &protectedStore() { return *m_store; }
    const std::shared_ptr<AppServices> &services() const { return m_services; }
    CorvidaApp &app() { return *m_app; }
    AppContext &context();
    PageNavigator &navigator();
    // What the sign-in routes build their pages with.
    AppPages &pages();
    ScreenLockService &screenLock() { return *m_screenLock; }
    FakeStudyModePlatformBridge &windowBridge() { return *m_bridge; }
    // The speech services' players and microphone.
    FakeAudioBackend &audio() { return m_audio; }
    FakeAudioRecorder &microphone() { return *m_microphone; }
    // The LLM endpoint of the settings row; its key is "test-key".
    FakeLlmProvider &llm() { return m_llm; }
    // What the pages take from the platform.
    ManualPageTimers &timers() { return *m_timers; }
    FakeAppLifecycle &lifecycle() { return *m_lifecycle; }
    FakeFolderPicker &folderPicker() { return *m_folderPicker; }

    // The signed-in user, if any.
    std::optional<User> currentUser();

    // Signs an account seeded on the server in through the app's own
    // controller; the password is the seeding default unless given.
    void signIn(const QString &username,
                const QString &password = QStringLiteral("correct horse battery"));

    // A course in the catalog (stored directly) that the student then
    // joins through the server's own endpoints: the student's enrollment
    // request, approved by the teacher.
    struct SeededEnrollment {
        qint64 courseId = 0;
        qint64 enrollmentId = 0;
    };
    SeededEnrollment seedEnrollment(const SeededAccount &teacher, const SeededAccount &student, const QString &subject);

    // A local course version assigned to a local student, optionally linked
    // to a server course; returns its id.
    struct LocalCourse {
        qint64 studentId = 0;
        QString subject;
        QString outline{};
        std::optional<QString> sourcePath = QStringLiteral("/courses/sample");
        std::optional<qint64> remoteCourseId{};
        qint64 teacherId = 0; // 0: a placeholder teacher row is made
    };
    qint64 seedLocalCourse(const LocalCourse &course);

    // The widget of that objectName and type in the window (dialogs
    // included), a shown one before a hidden one; none when there is none.
    template <typename T = QWidget>
    T *find(const QString &objectName)
    {
        T *hidden = nullptr;
        for (T *widget : windowWidget()->findChildren<T *>(objectName)) {
            if (widget->isVisible()) {
                return widget;
            }
            hidden = hidden ? hidden : widget;
        }
        return hidden;
    }
    // Clicks the shown, enabled button of that name; false when there is none.
    bool click(const QString &objectName);

    // The topmost open page dialog, or none.
    PageDialog *dialog();
    // Spins the event loop until a page dialog is open.
    bool waitForDialog(int timeoutMs = 5000);
    // Spins the event loop until the top page dialog is the one named, then
    // gives the texts of its labels joined by "|" ("<no dialog>" when it
    // does not open).
    QString waitForDialogText(const QString &name, int timeoutMs = 5000);
    // Types into the top dialog's text field.
    bool typeInDialog(const QString &text);
    // Clicks a button of the top dialog ("dialog_confirm_button",
    // "dialog_cancel_button", "dialog_close_button", "sheet_item_<n>").
    bool answerDialog(const QString &buttonName);

    // Stores the language setting (none: the system's) and lets the widgets
    // re-label themselves.
    void setLanguage(const std::optional<QString> &code);
    // Lets queued work (layouts, deferred deletes, LanguageChange) run.
    static void settle();
    // The window as drawn now.
    QImage grab();
    QWidget *windowWidget();

private:

    TestServer m_server;
    std::unique_ptr<HoldingRelay> m_relay;
    FakeLlmProvider m_llm;
    std::shared_ptr<ManualPageTimers> m_timers;
    FakeAppLifecycle *m_lifecycle = nullptr;
    std::shared_ptr<FakeFolderPicker> m_folderPicker;
    FakeAudioBackend m_audio;
    FakeAudioRecorder *m_microphone = nullptr;
    std::shared_ptr<MemoryProtectedStore> m_store;
    std::shared_ptr<FakeStudyModePlatformBridge> m_bridge;
    std::shared_ptr<LinuxStudyModePlatformBridge> m_desktopBridge;
    std::unique_ptr<ScreenLockService> m_screenLock;
    std::shared_ptr<AppServices> m_services;
    std::unique_ptr<CorvidaApp> m_app;
    bool m_closed = false;
};

} // namespace corvida::test
