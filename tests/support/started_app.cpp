/*
 * Runs the whole application inside a test, against a seeded server and a fake provider. start()
 * prepares the environment and the accounts, opens the window, points the settings at the provider
 * and signs the student in. course(), openChat() and send() build on that state, so they need a
 * start() that got through. quit() drops the stored pointers and gives the window away; what is
 * left to do then is expectEverythingFreed().
 */
#include "support/started_app.h"

#include "app/app_start.h"
#include "app/corvida_app.h"
#include "app/restart_widget.h"
#include "db/app_database.h"
#include "models/skill_tree_parser.h"
#include "services/device/secure_storage_service.h"
#include "services/speech/stt_service.h"
#include "services/speech/tts_service.h"
#include "services/tutoring/session_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/settings_values.h"
#include "support/test_env.h"
#include "ui/pages/chat_session_page.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/pages/student_home_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/persistent_message_card.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvida::test {

namespace {

// Qt Multimedia watches for cameras through GStreamer's video4linux plugin,
// on a thread of the plugin's own that has no name (so none a test could
// tell from a thread of the application's) and lives through the exit
// handlers. The application plays sound as on a machine without that plugin.
void withoutGStreamerCameraPlugin()
{
    const QString plugins = QDir(testRoot()).filePath(QStringLiteral("gstreamer-plugins"));
    ASSERT_TRUE(QDir().mkpath(plugins));
    // Plugins lie one level down, by architecture, as in /usr/lib/x86_64-linux-gnu/gstreamer-1.0.
    // A folder without that subfolder lists no files and so adds no links.
    for (const QString &arch : QDir(QStringLiteral("/usr/lib")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir system(QStringLiteral("/usr/lib/%1/gstreamer-1.0").arg(arch));
        for (const QFileInfo &plugin : system.entryInfoList({QStringLiteral("*.so")}, QDir::Files)) {
            if (!plugin.fileName().contains(QLatin1String("video4linux"))) {
                QFile::link(plugin.absoluteFilePath(), QDir(plugins).filePath(plugin.fileName()));
            }
        }
    }
    // GStreamer reads these when it initialises, so they must be set before the application first
    // uses sound. The registry is a file of its own, so that the plugin list cached for the user
    // is neither used nor rewritten.
    qputenv("GST_PLUGIN_SYSTEM_PATH_1_0", plugins.toUtf8());
    qputenv("GST_REGISTRY_1_0", QDir(plugins).filePath(QStringLiteral("registry.bin")).toUtf8());
}

} // namespace

std::string tutorReply(const std::string &text)
{
    // The text goes in unescaped, so it must already be valid inside a JSON string: a bare quote
    // or line break would spoil the reply.
    return R"({"text":")" + text + R"(","difficulty":"easy","mistakes":[],"next_action":"learn"})";
}

StartedApp::StartedApp() = default;

StartedApp::~StartedApp()
{
    // The relay's address ends with this object, so nothing later in the process should find it in
    // the environment.
    qunsetenv("CORVIDA_SERVER_URL");
}

void StartedApp::start(StartedAppOptions options)
{
    // A desktop session's own runtime folder, where the single-instance
    // lock lies: other tests' applications run in sessions of their own.
    const QString runtime = QDir(testRoot()).filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    // The XDG rules ask for a runtime folder that its owner alone can access.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    if (options.speech) {
        withoutGStreamerCameraPlugin();
        pulse.emplace();
        ASSERT_TRUE(pulse->isRunning()) << pulse->failure().toStdString();
    }
    teacher = server.seedAccount(QStringLiteral("tess"), server::Role::Teacher);
    student = server.seedAccount(QStringLiteral("stu"), server::Role::Student);
    remoteCourse = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Maths")});
    server.seedEnrollment(remoteCourse, student.userId);
    relay = std::make_unique<HoldingRelay>(quint16(server.port()));
    qputenv("CORVIDA_SERVER_URL", relay->baseUrl().toUtf8());

    window = startCorvidaWindow();
    ASSERT_TRUE(window);
    // The app widget appears only in the course of start-up, so it is polled for; the assignment
    // inside the condition keeps the one found.
    ASSERT_TRUE(
        waitUntil([&] { return (app = qobject_cast<CorvidaApp *>(window->bootstrap()->app())) != nullptr; }, 60000));
    context = app->context();
    const std::shared_ptr<AppServices> &services = context->services();
    // Held weakly, so that this object does not itself keep alive what expectEverythingFreed()
    // checks.
    m_services = services;
    m_sessions = services->sessionService;
    m_database = services->database;
    m_speech = services->ttsService;
    m_speechInput = services->sttService;

    ASSERT_TRUE(waitUntil([&] { return !context->settings->isLoading(); }));
    // Built from the loaded row, so that settings not named below keep their values; loading has
    // to end first for that.
    SettingsUpdate values = settingsUpdateOf(*context->settings->settings());
    values.providerId = QStringLiteral("openai");
    values.baseUrl = provider.baseUrl(QStringLiteral("/v1"));
    values.model = QStringLiteral("gpt-4.1");
    values.llmMode = QStringLiteral("LIVE");
    if (options.speech) {
        values.ttsModel = options.ttsModel;
        values.sttModel = options.sttModel;
        values.ttsInitialDelayMs = 0;
        values.ttsTextLeadMs = 0;
    }
    context->settings->update(values);
    // The key is filed by base URL, so it takes the very one just put in the settings.
    services->secureStorage->writeApiKeyForBaseUrl(values.baseUrl, QStringLiteral("sk-test"));

    const bool signedIn = run(context->auth->login(QStringLiteral("stu"), student.password));
    ASSERT_TRUE(signedIn) << context->auth->lastError().value_or(QString()).toStdString();
    auto *home = qobject_cast<StudentHomePage *>(context->navigator->home());
    ASSERT_NE(home, nullptr);
    // Checking busy() alone could end the wait too early, since a cycle that has not started yet
    // may not be busy either.
    ASSERT_TRUE(waitUntil([&] { return home->syncCycle()->started() && !home->syncCycle()->busy(); }, 30000));
    // The home's refresh after its first sync runs outside the cycle's busy
    // flag; a relay held now would catch its requests instead of a test's.
    ASSERT_TRUE(
        waitUntil([&] { return server.requestCount("GET", "/api/enrollments/quit-requests") > 0; }, 30000));
}

qint64 StartedApp::course()
{
    if (m_course != 0) {
        return m_course;
    }
    AppDatabase &db = context->database();
    // The id in the device's database, not student.userId, which is the server's.
    const qint64 studentId = context->auth->currentUser()->id;
    const QString outline = QStringLiteral("1 Numbers\n1.1 (Fractions)\n");
    // The course's teacher as the server knows them, so a sync of the
    // student's sessions (the quit's last one) can name them.
    const qint64 localTeacher = db.users().insert({.username = teacher.username, .pinHash = QStringLiteral("0"),
                                                   .role = QStringLiteral("teacher"), .remoteUserId = teacher.userId});
    m_course = db.createCourseVersion({.teacherId = localTeacher,
                                       .subject = QStringLiteral("Maths"),
                                       .textbookText = outline,
                                       .sourcePath = QStringLiteral("/courses/maths")});
    db.assignStudent({.studentId = studentId, .courseVersionId = m_course});
    db.upsertCourseRemoteLink({.courseVersionId = m_course, .remoteCourseId = remoteCourse});
    int order = 0;
    const SkillTreeParseResult parsed = SkillTreeParser().parse(outline);
    for (const SkillNodePtr &node : parsed.nodes()) {
        // A placeholder gets no row and uses up no order number, so the stored indexes run from 0
        // without gaps.
        if (!node->isPlaceholder) {
            db.courseNodes().insert({.courseVersionId = m_course, .kpKey = node->id, .title = node->title,
                                     .description = QString(), .orderIndex = order++});
        }
    }
    return m_course;
}

// The checks here are EXPECTs with a null return, because the fatal ASSERT macros need a function
// that returns void.
ChatSessionPage *StartedApp::openChat()
{
    const qint64 id = course();
    // A new session opens with the tutor's first turn.
    provider.enqueueFor("/v1/chat/completions", FakeHttpResponse::openAiStream({tutorReply("Welcome")}));
    auto *tree = new SkillTreePage(*context, id, false, std::nullopt);
    context->navigator->push(tree);
    EXPECT_TRUE(waitUntil([&] { return !tree->isLoading(); }));
    tree->selectNode(QStringLiteral("1.1"));
    QWidget *row = nullptr;
    // The pointer stays null when the wait runs out, which the check below turns into a null
    // return instead of a click on nothing.
    EXPECT_TRUE(waitUntil([&] { return (row = tree->findChild<QWidget *>(QStringLiteral("detail_row_1.1"))); }));
    if (!row) {
        return nullptr;
    }
    QTest::mouseClick(row, Qt::LeftButton);
    ChatSessionPage *chat = nullptr;
    // While another page is on top the cast gives null and the wait goes on. The chat must also be
    // done sending, or the caller's first message could run into the tutor's opening turn.
    const bool ready = waitUntil(
        [&] {
            return (chat = qobject_cast<ChatSessionPage *>(context->navigator->top())) && !chat->isLoading()
                && !chat->isSending();
        },
        60000);
    EXPECT_TRUE(ready) << "the chat opened";
    return ready ? chat : nullptr;
}

void StartedApp::send(ChatSessionPage *chat, const QString &text)
{
    auto *input = chat->findChild<QPlainTextEdit *>(QStringLiteral("chat_input"));
    ASSERT_NE(input, nullptr);
    const auto typed = std::make_unique<QString>(text);
    QTest::keyClicks(input, *typed);
    QTest::mouseClick(chat->findChild<QPushButton *>(QStringLiteral("chat_send_button")), Qt::LeftButton);
}

int StartedApp::quit(QuitBy by)
{
    // Taken as locals because the members are cleared before the window runs: context and app
    // would dangle once it is gone, while the posted call still needs the window and the
    // navigator.
    RestartWidget *root = window.get();
    PageNavigator *navigator = context->navigator;
    context = nullptr;
    app = nullptr;
    // Pressed once the application's event loop runs, as a user would.
    QTimer::singleShot(0, root, [root, navigator, by] {
        if (by == QuitBy::WindowClose) {
            root->close();
            return;
        }
        if (by == QuitBy::CloseButtonAtHome) {
            // Depth 1 is the home page alone, so a depth of 3 takes two steps back. The loop
            // relies on requestBack() having taken the page off by the time it returns.
            while (navigator->depth() > 1) {
                navigator->requestBack();
            }
        }
        auto *close = navigator->top()->findChild<QToolButton *>(QStringLiteral("app_bar_close_button"));
        // The window is closed even so: the failure alone would not end the event loop, and the
        // test would hang instead of reporting it.
        if (!close) {
            ADD_FAILURE() << "no close button on the page on top";
            root->close();
            return;
        }
        QTest::mouseClick(close, Qt::LeftButton);
    });
    // The move leaves the member null, so the window's life ends with this call and not with the
    // StartedApp.
    return runCorvidaWindow(std::move(window));
}

void StartedApp::expectEverythingFreed() const
{
    // A weak pointer expires when its last shared owner lets go, so a failure names an object that
    // something still holds. One that was never set counts as expired too, so the check tells
    // something only after a start() that got as far as the services.
    EXPECT_TRUE(m_services.expired()) << "the application's services";
    EXPECT_TRUE(m_sessions.expired()) << "the session service";
    EXPECT_TRUE(m_database.expired()) << "the database";
    EXPECT_TRUE(m_speech.expired()) << "the speech service";
    EXPECT_TRUE(m_speechInput.expired()) << "the speech input service";
}

} // namespace corvida::test
