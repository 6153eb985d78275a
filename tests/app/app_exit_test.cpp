// The application's end through the code main runs (startCorvidaWindow and
// runCorvidaWindow): whatever page is open and whatever waits on the outside
// world at the quit, the application ends with exit code 0, its services are
// freed before main returns, nothing of a cut recording is left on disk and no
// thread of the application's own is left when the exit handlers run. Each
// quit runs in a child process of its own (see support/threads_at_exit.h), so
// a crash fails it too.

#include "app/restart_widget.h"
#include "app/app_exit_waits.h"
#include "services/client/first_party_request_runner.h"
#include "services/speech/stt_service.h"
#include "support/qt_printers.h"
#include "support/started_app.h"
#include "support/test_env.h"
#include "support/threads_at_exit.h"
#include "ui/pages/chat_session_page.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/shell/app_context.h"
#include "ui/shell/page_navigator.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace corvida {
namespace {

using test::QuitBy;
using test::StartedApp;

// What waits on the outside world (or on the student) when the quit comes.
enum class UnderWay {
    Nothing,           // the reply has come
    StreamedReply,     // the reply is still coming in
    CourseCheck,       // the tap that opens the session waits on a server that stopped answering
    BusyServer,        // that tap waits out the pause a busy server asked for
    Recording,         // the microphone is held
    Transcription,     // a recording is being transcribed by a provider that holds its answer
    SpeechSynthesis,   // the reply's speech is asked for and not answered
    AskedAgain,        // a malformed reply is asked for again and not answered
    Sync,              // the student's sync ("Take Server Copy") waits on the server
    CourseDownload,    // a course's download from the marketplace waits on the server
    BundleUpload,      // a teacher's course upload waits on the server
    ModelList,         // the provider's model list is asked for and not answered
};

struct QuitCase {
    const char *name;
    UnderWay underWay;
    QuitBy by = QuitBy::WindowClose;
    bool speech = false;
};

constexpr QuitCase kQuitCases[] = {
    {"AfterAStreamedTurn", UnderWay::Nothing},
    {"AfterAStreamedTurnWithSpeech", UnderWay::Nothing, QuitBy::WindowClose, true},
    {"WhileATurnStreams", UnderWay::StreamedReply},
    {"WhileTheServerKeepsATapWaiting", UnderWay::CourseCheck},
    {"WhileABusyServersPauseIsWaitedOut", UnderWay::BusyServer},
    {"WhileTheMicrophoneIsHeld", UnderWay::Recording, QuitBy::WindowClose, true},
    {"WhileSpeechIsTranscribedByTheWindowsClose", UnderWay::Transcription, QuitBy::WindowClose, true},
    {"WhileSpeechIsTranscribedByTheCloseButton", UnderWay::Transcription, QuitBy::CloseButton, true},
    {"WhileSpeechIsTranscribedFromTheHomePage", UnderWay::Transcription, QuitBy::CloseButtonAtHome, true},
    {"WhileAReplyIsSpoken", UnderWay::SpeechSynthesis, QuitBy::WindowClose, true},
    {"WhileAReplyIsAskedForAgain", UnderWay::AskedAgain},
    {"WhileASyncWaitsOnTheServer", UnderWay::Sync},
    {"WhileACourseDownloads", UnderWay::CourseDownload},
    {"WhileABundleUploads", UnderWay::BundleUpload},
    {"WhileModelsAreListed", UnderWay::ModelList},
};

bool anyRequestTo(const test::FakeLlmProvider &provider, const std::string &path)
{
    const std::vector<test::FakeHttpRequest> requests = provider.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [&](const test::FakeHttpRequest &request) { return request.path == path; });
}

// The recordings in the speech input's temporary folder.
QStringList clipsLeft()
{
    return QDir(SttService::recordingDirectory()).entryList(QDir::Files | QDir::NoDotAndDotDot);
}

// How much sound a recording under way holds, by its file: what the WAV
// header says a second takes, against the bytes written so far.
qint64 recordedMs()
{
    const QStringList clips = clipsLeft();
    if (clips.size() != 1) {
        return 0;
    }
    QFile clip(QDir(SttService::recordingDirectory()).filePath(clips.front()));
    if (!clip.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray header = clip.read(44);
    if (header.size() < 44) {
        return 0;
    }
    const auto *bytes = reinterpret_cast<const uchar *>(header.constData());
    const qint64 byteRate = qint64(bytes[28]) | qint64(bytes[29]) << 8 | qint64(bytes[30]) << 16 | qint64(bytes[31]) << 24;
    return byteRate > 0 ? (clip.size() - 44) * 1000 / byteRate : 0;
}

// Presses the microphone button and holds it until the recording holds more
// than the few seconds under which a quiet clip is dropped unsent.
void holdTheMicrophone(ChatSessionPage *chat)
{
    auto *mic = chat->findChild<QToolButton *>(QStringLiteral("chat_mic_button"));
    ASSERT_NE(mic, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return mic->isEnabled(); }));
    QTest::mousePress(mic, Qt::LeftButton);
    // The control shows the recording once the service has logged its start
    // (a release before that drops the recording as a press too short).
    ASSERT_TRUE(test::waitUntil([&] { return mic->toolTip() == QStringLiteral("Stop recording"); }, 60000));
    // The service measures the hold by its clock and the clip by its sound
    // (a loaded sound server may deliver it late, or in a burst): both must
    // be past the bound.
    QElapsedTimer held;
    held.start();
    ASSERT_TRUE(test::waitUntil([&] { return held.elapsed() > 3500 && recordedMs() > 3500; }, 60000))
        << "recorded " << recordedMs() << " ms in " << clipsLeft().join(QStringLiteral(", ")).toStdString();
}

void getUnderWay(StartedApp &started, const QuitCase &quit)
{
    test::FakeLlmProvider &provider = started.provider;
    switch (quit.underWay) {
    case UnderWay::Sync:
        return test::startASyncThatWaits(started);
    case UnderWay::CourseDownload:
        return test::startACourseDownloadThatWaits(started);
    case UnderWay::BundleUpload:
        return test::startABundleUploadThatWaits(started);
    case UnderWay::ModelList:
        return test::startAModelListThatWaits(started);
    default:
        break;
    }
    if (quit.underWay == UnderWay::CourseCheck || quit.underWay == UnderWay::BusyServer) {
        // The tap asks the server whether the course is still listed.
        auto *tree = new SkillTreePage(*started.context, started.course(), false, std::nullopt);
        started.context->navigator->push(tree);
        ASSERT_TRUE(test::waitUntil([&] { return !tree->isLoading(); }));
        tree->selectNode(QStringLiteral("1.1"));
        QWidget *row = nullptr;
        ASSERT_TRUE(test::waitUntil([&] { return (row = tree->findChild<QWidget *>(QStringLiteral("detail_row_1.1"))); }));
        if (quit.underWay == UnderWay::BusyServer) {
            // A gateway turns every connection away and asks for a minute's
            // pause: far longer than the end waits for work left.
            const quint64 from = FirstPartyRetriedFailures::nextRequest();
            started.relay->refuseConnections(1000, 60);
            QTest::mouseClick(row, Qt::LeftButton);
            ASSERT_TRUE(test::waitUntil([&] { return FirstPartyRetriedFailures::lastSince(from).has_value(); }, 30000))
                << "the pause has begun";
        } else {
            started.relay->hold();
            QTest::mouseClick(row, Qt::LeftButton);
            ASSERT_TRUE(test::waitUntil([&] { return started.relay->holdsARequest(); }, 30000));
        }
        ASSERT_EQ(started.context->navigator->top(), tree);
        return;
    }
    ChatSessionPage *chat = started.openChat();
    ASSERT_NE(chat, nullptr);
    ASSERT_EQ(provider.requestCount(), 1u);

    if (quit.underWay == UnderWay::Recording) {
        holdTheMicrophone(chat);
        return;
    }
    if (quit.underWay == UnderWay::Transcription) {
        provider.enqueueFor("/v1/audio/transcriptions", test::FakeHttpResponse::silence());
        holdTheMicrophone(chat);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        QTest::mouseRelease(chat->findChild<QToolButton *>(QStringLiteral("chat_mic_button")), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return anyRequestTo(provider, "/v1/audio/transcriptions"); }, 60000));
        return;
    }
    if (quit.speech) {
        auto *speech = chat->findChild<QCheckBox *>(QStringLiteral("chat_tts_switch"));
        ASSERT_TRUE(speech && speech->isEnabled());
        speech->click();
        provider.setDefault(quit.underWay == UnderWay::SpeechSynthesis
                                ? test::FakeHttpResponse::silence()
                                : test::FakeHttpResponse::text(200, "clip", "audio/mpeg"));
    }
    if (quit.underWay == UnderWay::AskedAgain) {
        // The contract's JSON is not there: after a short pause the reply is
        // asked for again, and that call is never answered.
        provider.enqueueFor("/v1/chat/completions", test::FakeHttpResponse::openAiStream({"Plain prose"}));
        provider.enqueueFor("/v1/chat/completions", test::FakeHttpResponse::silence());
    } else {
        // A streaming turn's reply stops half-way and stays open past the quit.
        const std::chrono::milliseconds gap = quit.underWay == UnderWay::StreamedReply
                                                  ? std::chrono::milliseconds(600000)
                                                  : std::chrono::milliseconds(20);
        provider.enqueueFor("/v1/chat/completions",
                            test::FakeHttpResponse::openAiStream(
                                {R"({"text":"A half is one)", R"( of two equal parts.","difficulty":"easy",)",
                                 R"("mistakes":[],"next_action":"learn"})"},
                                gap));
    }
    started.send(chat, QStringLiteral("What is a half?"));
    if (quit.underWay == UnderWay::AskedAgain) {
        ASSERT_TRUE(provider.waitForRequests(3, 30000));
        ASSERT_TRUE(chat->isSending());
        return;
    }
    ASSERT_TRUE(provider.waitForRequests(2, 30000));
    if (quit.underWay == UnderWay::Nothing) {
        ASSERT_TRUE(test::waitUntil([&] { return !chat->isSending(); }, 60000));
    } else {
        ASSERT_TRUE(chat->isSending());
    }
    if (quit.speech) {
        ASSERT_TRUE(test::waitUntil([&] { return anyRequestTo(provider, "/v1/audio/speech"); }, 60000))
            << "the reply is being spoken";
    }
}

// Signs a student in through the started application, gets the case's wait
// under way and ends the application as the student does and main does.
void quitWhile(const QuitCase &quit)
{
    test::reportThreadsAtExit();
    StartedApp started;
    started.start({.speech = quit.speech});
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    getUnderWay(started, quit);
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(started.quit(quit.by), 0);
    started.expectEverythingFreed();
    EXPECT_EQ(clipsLeft(), QStringList()) << "a recording's clip is left behind";
}

// The child's side: one quit, named by the case.
class AppExitChild : public testing::TestWithParam<QuitCase> {};

TEST_P(AppExitChild, DISABLED_Quit) { quitWhile(GetParam()); }

// The parent's side: each quit in a process of its own.
class AppExit : public testing::TestWithParam<QuitCase> {};

TEST_P(AppExit, EndsWithEverythingFreedAndNoThreadOfItsOwnForTheExitHandlers)
{
    const QString child = QStringLiteral("Quits/AppExitChild.DISABLED_Quit/") + QString::fromLatin1(GetParam().name);
    EXPECT_EQ(test::threadsLeftAtExitOf(child), QStringList());
}

std::string caseName(const testing::TestParamInfo<QuitCase> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Quits, AppExitChild, testing::ValuesIn(kQuitCases), caseName);
INSTANTIATE_TEST_SUITE_P(Quits, AppExit, testing::ValuesIn(kQuitCases), caseName);

} // namespace
} // namespace corvida
