// The application's end through the code main runs (startCorvidaWindow and
// runCorvidaWindow): whatever page is open at the quit, the services are
// freed before main returns and no thread of the application's own is left
// when the exit handlers run. Each quit runs in a child process of its own
// (see support/threads_at_exit.h).

#include "app/app_start.h"
#include "app/corvida_app.h"
#include "app/restart_widget.h"
#include "db/app_database.h"
#include "models/skill_tree_parser.h"
#include "services/device/secure_storage_service.h"
#include "services/tutoring/session_service.h"
#include "services/speech/tts_service.h"
#include "state/app_services.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/fake_llm_provider.h"
#include "support/holding_relay.h"
#include "support/private_pulse_audio.h"
#include "support/qt_printers.h"
#include "support/settings_values.h"
#include "support/test_env.h"
#include "support/test_server.h"
#include "support/threads_at_exit.h"
#include "ui/pages/chat_session_page.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/pages/student_home_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/home_sync_cycle.h"
#include "ui/widgets/persistent_message_card.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace corvida {
namespace {

// Done: the reply has come; Streaming: it is still coming in; Unanswered:
// no turn, the tap that opens the session waits on a server that stopped
// answering.
enum class TurnAtQuit { Done, Streaming, Unanswered };

struct QuitCase {
    const char *name;
    bool speech;
    TurnAtQuit turn;
};

constexpr QuitCase kQuitCases[] = {
    {"AfterAStreamedTurn", false, TurnAtQuit::Done},
    {"AfterAStreamedTurnWithSpeech", true, TurnAtQuit::Done},
    {"WhileATurnStreams", false, TurnAtQuit::Streaming},
    {"WhileTheServerKeepsATapWaiting", false, TurnAtQuit::Unanswered},
};

std::string tutorReply(const std::string &text)
{
    return R"({"text":")" + text + R"(","difficulty":"easy","mistakes":[],"next_action":"learn"})";
}

// Qt Multimedia watches for cameras through GStreamer's video4linux plugin,
// on a thread of the plugin's own that has no name (so none a test could
// tell from a thread of the application's) and lives through the exit
// handlers. The child plays sound as on a machine without that plugin.
void withoutGStreamerCameraPlugin()
{
    const QString plugins = QDir(test::testRoot()).filePath(QStringLiteral("gstreamer-plugins"));
    ASSERT_TRUE(QDir().mkpath(plugins));
    for (const QString &arch : QDir(QStringLiteral("/usr/lib")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir system(QStringLiteral("/usr/lib/%1/gstreamer-1.0").arg(arch));
        for (const QFileInfo &plugin : system.entryInfoList({QStringLiteral("*.so")}, QDir::Files)) {
            if (!plugin.fileName().contains(QLatin1String("video4linux"))) {
                QFile::link(plugin.absoluteFilePath(), QDir(plugins).filePath(plugin.fileName()));
            }
        }
    }
    qputenv("GST_PLUGIN_SYSTEM_PATH_1_0", plugins.toUtf8());
    qputenv("GST_REGISTRY_1_0", QDir(plugins).filePath(QStringLiteral("registry.bin")).toUtf8());
}

// What the child watches go at the quit.
struct Watched {
    std::weak_ptr<AppServices> services;
    std::weak_ptr<SessionService> sessions;
    std::weak_ptr<AppDatabase> database;
    std::weak_ptr<TtsService> speech;
};

// Signs a student in through the started application, opens a session from
// the skill tree as a student taps it, sends a message typed into the chat
// and, as the case says, waits for the streamed reply or not; then closes
// the window as its close button does and ends as main does.
void quitFromAChatPage(const QuitCase &quit)
{
    test::reportThreadsAtExit();
    // A desktop session's own runtime folder, where the single-instance
    // lock lies: other tests' applications run in sessions of their own.
    const QString runtime = QDir(test::testRoot()).filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    // Speech plays through a sound server of the test's own.
    std::optional<test::PrivatePulseAudio> pulse;
    if (quit.speech) {
        withoutGStreamerCameraPlugin();
        pulse.emplace();
        ASSERT_TRUE(pulse->isRunning()) << pulse->failure().toStdString();
    }
    test::TestServer server;
    const test::SeededAccount teacher = server.seedAccount(QStringLiteral("tess"), server::Role::Teacher);
    const test::SeededAccount student = server.seedAccount(QStringLiteral("stu"), server::Role::Student);
    const qint64 remoteCourse = server.seedCourse(teacher.userId, {.subject = QStringLiteral("Maths")});
    server.seedEnrollment(remoteCourse, student.userId);
    test::FakeLlmProvider provider;
    test::HoldingRelay relay(quint16(server.port()));
    qputenv("CORVIDA_SERVER_URL", relay.baseUrl().toUtf8());

    std::unique_ptr<RestartWidget> window = startCorvidaWindow();
    ASSERT_TRUE(window);
    CorvidaApp *app = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] { return (app = qobject_cast<CorvidaApp *>(window->bootstrap()->app())) != nullptr; }, 60000));
    AppContext &context = *app->context();
    const std::shared_ptr<AppServices> &services = context.services();
    Watched watched{services, services->sessionService, services->database, services->ttsService};

    ASSERT_TRUE(test::waitUntil([&] { return !context.settings->isLoading(); }));
    SettingsUpdate values = test::settingsUpdateOf(*context.settings->settings());
    values.providerId = QStringLiteral("openai");
    values.baseUrl = provider.baseUrl(QStringLiteral("/v1"));
    values.model = QStringLiteral("gpt-4.1");
    values.llmMode = QStringLiteral("LIVE");
    if (quit.speech) {
        values.ttsModel = QStringLiteral("tts-1");
        values.ttsInitialDelayMs = 0;
        values.ttsTextLeadMs = 0;
    }
    context.settings->update(values);
    services->secureStorage->writeApiKeyForBaseUrl(values.baseUrl, QStringLiteral("sk-test"));

    const bool signedIn = test::run(context.auth->login(QStringLiteral("stu"), student.password));
    ASSERT_TRUE(signedIn) << context.auth->lastError().value_or(QString()).toStdString();
    auto *home = qobject_cast<StudentHomePage *>(context.navigator->home());
    ASSERT_NE(home, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return home->syncCycle()->started() && !home->syncCycle()->busy(); }, 30000));

    AppDatabase &db = *services->database;
    const qint64 studentId = context.auth->currentUser()->id;
    const QString outline = QStringLiteral("1 Numbers\n1.1 (Fractions)\n");
    const qint64 localTeacher = db.createUser(
        {.username = QStringLiteral("tess_local"), .pinHash = QStringLiteral("0"), .role = QStringLiteral("teacher")});
    const qint64 course = db.createCourseVersion({.teacherId = localTeacher,
                                                  .subject = QStringLiteral("Maths"),
                                                  .textbookText = outline,
                                                  .sourcePath = QStringLiteral("/courses/maths")});
    db.assignStudent({.studentId = studentId, .courseVersionId = course});
    db.upsertCourseRemoteLink({.courseVersionId = course, .remoteCourseId = remoteCourse});
    int order = 0;
    const SkillTreeParseResult parsed = SkillTreeParser().parse(outline);
    for (const SkillNodePtr &node : parsed.nodes()) {
        if (!node->isPlaceholder) {
            db.courseNodes().insert({.courseVersionId = course, .kpKey = node->id, .title = node->title,
                                     .description = QString(), .orderIndex = order++});
        }
    }

    // A new session opens with the tutor's first turn.
    provider.enqueueFor("/v1/chat/completions", test::FakeHttpResponse::openAiStream({tutorReply("Welcome")}));
    auto *tree = new SkillTreePage(context, course, false, std::nullopt);
    context.navigator->push(tree);
    ASSERT_TRUE(test::waitUntil([&] { return !tree->isLoading(); }));
    tree->selectNode(QStringLiteral("1.1"));
    QWidget *row = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (row = tree->findChild<QWidget *>(QStringLiteral("detail_row_1.1"))); }));
    if (quit.turn == TurnAtQuit::Unanswered) {
        relay.hold();
    }
    QTest::mouseClick(row, Qt::LeftButton);
    ChatSessionPage *chat = nullptr;
    if (quit.turn == TurnAtQuit::Unanswered) {
        // The tap asks the server whether the course is still listed.
        test::waitUntil([] { return false; }, 500);
        ASSERT_EQ(context.navigator->top(), tree);
    }
    if (quit.turn != TurnAtQuit::Unanswered) {
        ASSERT_TRUE(test::waitUntil(
            [&] {
                return (chat = qobject_cast<ChatSessionPage *>(context.navigator->top())) && !chat->isLoading()
                    && !chat->isSending();
            },
            60000));
        ASSERT_EQ(provider.requestCount(), 1u);

        if (quit.speech) {
            auto *speech = chat->findChild<QCheckBox *>(QStringLiteral("chat_tts_switch"));
            ASSERT_TRUE(speech && speech->isEnabled());
            speech->click();
            provider.setDefault(test::FakeHttpResponse::text(200, "clip", "audio/mpeg"));
        }
        // A streaming turn's reply stops half-way and stays open past the quit.
        const std::chrono::milliseconds gap =
            quit.turn == TurnAtQuit::Streaming ? std::chrono::milliseconds(600000) : std::chrono::milliseconds(20);
        provider.enqueueFor("/v1/chat/completions",
                            test::FakeHttpResponse::openAiStream(
                                {R"({"text":"A half is one)", R"( of two equal parts.","difficulty":"easy",)",
                                 R"("mistakes":[],"next_action":"learn"})"},
                                gap));
        auto *input = chat->findChild<QPlainTextEdit *>(QStringLiteral("chat_input"));
        ASSERT_NE(input, nullptr);
        const auto typed = std::make_unique<QString>(QStringLiteral("What is a half?"));
        QTest::keyClicks(input, *typed);
        QTest::mouseClick(chat->findChild<QPushButton *>(QStringLiteral("chat_send_button")), Qt::LeftButton);
        ASSERT_TRUE(provider.waitForRequests(2, 30000));
        if (quit.turn == TurnAtQuit::Done) {
            ASSERT_TRUE(test::waitUntil([&] { return !chat->isSending(); }, 60000));
        } else {
            ASSERT_TRUE(chat->isSending());
        }
        if (quit.speech) {
            // The reply is being spoken.
            ASSERT_TRUE(test::waitUntil(
                [&] {
                    const std::vector<test::FakeHttpRequest> requests = provider.requests();
                    return std::any_of(requests.begin(), requests.end(), [](const test::FakeHttpRequest &request) {
                        return request.path == "/v1/audio/speech";
                    });
                },
                60000));
        }
    }

    // The close button, pressed once the application's event loop runs.
    QTimer::singleShot(0, window.get(), [root = window.get()] { root->close(); });
    const int code = runCorvidaWindow(std::move(window));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(watched.services.expired()) << "the application's services";
    EXPECT_TRUE(watched.sessions.expired()) << "the session service";
    EXPECT_TRUE(watched.database.expired()) << "the database";
    EXPECT_TRUE(watched.speech.expired()) << "the speech service";
    qunsetenv("CORVIDA_SERVER_URL");
}

TEST(AppExit, DISABLED_AfterAStreamedTurn) { quitFromAChatPage(kQuitCases[0]); }
TEST(AppExit, DISABLED_AfterAStreamedTurnWithSpeech) { quitFromAChatPage(kQuitCases[1]); }
TEST(AppExit, DISABLED_WhileATurnStreams) { quitFromAChatPage(kQuitCases[2]); }
TEST(AppExit, DISABLED_WhileTheServerKeepsATapWaiting) { quitFromAChatPage(kQuitCases[3]); }

TEST(AppExit, AQuitFromAChatPageFreesTheServicesAndLeavesNoThreadOfItsOwnForTheExitHandlers)
{
    for (const QuitCase &quit : kQuitCases) {
        EXPECT_EQ(test::threadsLeftAtExitOf(QStringLiteral("AppExit.DISABLED_") + QString::fromLatin1(quit.name)),
                  QStringList())
            << quit.name;
    }
}

} // namespace
} // namespace corvida
