// Hold-to-talk without a window, over a scripted speech-to-text service
// whose calls the test can hold open.

#include "common/async.h"
#include "services/speech/hold_to_talk_controller.h"
#include "services/speech/speech_input.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace corvida::test {

namespace {

// Plays presses, releases and pauses to a HoldToTalkController whose microphone and transcription
// are a scripted SpeechInput. The script decides what a start or a transcription answers and can
// hold either open on a SharedResult, so a test chooses what happens while a call is unanswered.
// The controller's signals are gathered in lists, which the tests compare, together with the
// script's counters and the clip files on disk, with what the press should leave behind. A call
// that is not held has ended by the time press or release returns; for held ones the test finishes
// the gate and lets the event loop run.
SttStartResult started(bool ok, bool permissionDenied = false, std::optional<QString> error = std::nullopt)
{
    SttStartResult result;
    result.ok = ok;
    result.permissionDenied = permissionDenied;
    result.errorMessage = std::move(error);
    return result;
}

// No text (std::nullopt) and a text of spaces are different answers of the service, and the
// failure cases below use both.
SttTranscriptionResult transcript(std::optional<QString> text, std::optional<QString> error = std::nullopt,
                                  std::optional<QString> audioPath = std::nullopt)
{
    SttTranscriptionResult result;
    result.text = std::move(text);
    result.errorMessage = std::move(error);
    result.audioPath = std::move(audioPath);
    return result;
}

// A clip's path that is no file: the controller may remove what it drops.
const QString kClip = QStringLiteral("/nonexistent/clip.wav");

// Answers from its public fields, which a test sets before the call that is to see them.
// `recording` stands for the microphone being open, and the counters tell which calls the
// controller made.
class ScriptedSpeechInput : public SpeechInput {
public:
    QCoro::Task<SttStartResult> startRecording(qint64) override
    {
        // Counted before the wait, so a start that is still held open already shows in `starts`.
        ++starts;
        if (heldStart) {
            // The coroutine waits on its own copy, so the test may reset or replace `heldStart` in
            // the meantime.
            const SharedResult<void> wait = *heldStart;
            co_await wait;
        }
        // A start can fail in two ways: by this exception, told as StartFailed, or by a result
        // whose `ok` is false, told as NotStarted or PermissionDenied.
        if (startThrows) {
            throw CorvidaError(QStringLiteral("no device"));
        }
        // Set only after the wait: a held start opens the microphone late, even if the press has
        // ended by then.
        recording = startResult.ok;
        co_return startResult;
    }
    QCoro::Task<SttTranscriptionResult> stopAndTranscribe(qint64) override
    {
        recording = false;
        ++transcriptions;
        // Copied before the wait, so a held call gives the answer that was scripted when it began.
        const SttTranscriptionResult result = transcription;
        if (heldTranscription) {
            const SharedResult<void> wait = *heldTranscription;
            co_await wait;
        }
        co_return result;
    }
    QCoro::Task<void> cancelRecording(qint64) override
    {
        // Nothing checks that a recording was running, so `cancels` counts calls, not stopped
        // recordings.
        recording = false;
        ++cancels;
        co_return;
    }
    QCoro::Task<SttSaveResult> saveMessageAudio(SttService::SaveRequest request) override
    {
        // Noted whatever `saveOk` says, so `saved` lists the attempts and not the successes.
        saved.append(request.sourcePath);
        SttSaveResult result;
        result.ok = saveOk;
        co_return result;
    }

    std::optional<SharedResult<void>> heldStart;
    std::optional<SharedResult<void>> heldTranscription;
    bool startThrows = false;
    SttStartResult startResult = started(true);
    // The spaces around the word show that the controller trims: " hello " must arrive as "hello".
    SttTranscriptionResult transcription = transcript(QStringLiteral(" hello "), std::nullopt, kClip);
    bool saveOk = true;
    bool recording = false;
    int starts = 0;
    int transcriptions = 0;
    int cancels = 0;
    QStringList saved;
};

class HoldToTalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        QObject::connect(&talk, &HoldToTalkController::transcribed, [this](const QString &text) { texts.append(text); });
        QObject::connect(&talk, &HoldToTalkController::notice,
                         [this](const HoldToTalkNotice &notice) { notices.push_back(notice); });
    }
    // Handles the events that are pending now and returns; it does not wait for later ones, for
    // which waitUntil is used.
    static void settle() { QCoreApplication::processEvents(); }

    // Declared before `talk`, which is built from it. The test keeps its share to script the
    // answers and read the counters.
    std::shared_ptr<ScriptedSpeechInput> input = std::make_shared<ScriptedSpeechInput>();
    HoldToTalkController talk{input, 4};
    QStringList texts;
    std::vector<HoldToTalkNotice> notices;
};

TEST_F(HoldToTalk, ReleaseOverTheButtonTranscribesAndOverTheCircleDiscards)
{
    talk.press();
    EXPECT_TRUE(talk.isRecording());
    EXPECT_TRUE(talk.showsCancelCircle());
    // The argument tells whether the press ended over the cancel circle: false transcribes, true
    // discards.
    talk.release(false);
    EXPECT_EQ(texts, QStringList{QStringLiteral("hello")});
    EXPECT_EQ(talk.pendingClip(), kClip);
    EXPECT_FALSE(talk.isBusy());

    talk.press();
    EXPECT_FALSE(talk.pendingClip().has_value()) << "a new recording drops the waiting clip";
    talk.setCancelHover(true);
    EXPECT_TRUE(talk.isCancelHover());
    talk.release(true);
    // The one transcription is the first press's; a discarded press goes through cancelRecording
    // instead.
    EXPECT_EQ(input->transcriptions, 1) << "nothing is transcribed";
    EXPECT_EQ(input->cancels, 1);
    EXPECT_FALSE(input->recording);
    EXPECT_FALSE(talk.pendingClip().has_value());
    EXPECT_EQ(texts.size(), 1);

    // Both parts are trimmed and joined by one space. A blank draft leaves the new text alone, and
    // a blank new text gives no value, which tells the caller that there is nothing to append.
    EXPECT_EQ(HoldToTalkController::appendTranscription(QStringLiteral("  my draft "), QStringLiteral(" more ")),
              QStringLiteral("my draft more"));
    EXPECT_EQ(HoldToTalkController::appendTranscription(QStringLiteral("  "), QStringLiteral("x")), QStringLiteral("x"));
    EXPECT_EQ(HoldToTalkController::appendTranscription(QStringLiteral("draft"), QStringLiteral("  ")), std::nullopt);
}

TEST_F(HoldToTalk, FailuresEndThePressWithTheirNotice)
{
    struct Case {
        const char *name;
        std::function<void(ScriptedSpeechInput &)> script;
        HoldToTalkNotice::Kind kind;
        std::optional<QString> detail;
    };
    // Both of the first two cases are NoText, but only the one with a provider's error has a
    // detail. A denied permission and a refused start both have `ok` false and differ in
    // `permissionDenied`.
    const std::vector<Case> cases = {
        {"a transcript of spaces only", [](ScriptedSpeechInput &s) { s.transcription = transcript(QStringLiteral("   "), std::nullopt, kClip); },
         HoldToTalkNotice::Kind::NoText, std::nullopt},
        {"no text with the provider's error", [](ScriptedSpeechInput &s) { s.transcription = transcript(std::nullopt, QStringLiteral("too short")); },
         HoldToTalkNotice::Kind::NoText, QStringLiteral("too short")},
        {"permission denied", [](ScriptedSpeechInput &s) { s.startResult = started(false, true); },
         HoldToTalkNotice::Kind::PermissionDenied, std::nullopt},
        {"start refused", [](ScriptedSpeechInput &s) { s.startResult = started(false, false, QStringLiteral("busy")); },
         HoldToTalkNotice::Kind::NotStarted, QStringLiteral("busy")},
        {"start throws", [](ScriptedSpeechInput &s) { s.startThrows = true; },
         HoldToTalkNotice::Kind::StartFailed, QStringLiteral("no device")},
    };
    for (const Case &c : cases) {
        // Each case has its own script and controller, so no state of one case reaches the next.
        auto scripted = std::make_shared<ScriptedSpeechInput>();
        c.script(*scripted);
        HoldToTalkController controller(scripted, 4);
        std::vector<HoldToTalkNotice> seen;
        QObject::connect(&controller, &HoldToTalkController::notice,
                         [&seen](const HoldToTalkNotice &notice) { seen.push_back(notice); });
        controller.press();
        // Where the start failed, the press is already over here, so this release must not add a
        // second notice.
        controller.release(false);
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].kind, c.kind) << c.name;
        EXPECT_EQ(seen[0].detail, c.detail) << c.name;
        EXPECT_FALSE(controller.pendingClip().has_value()) << c.name;
        EXPECT_FALSE(controller.isBusy()) << c.name;
    }
}

TEST_F(HoldToTalk, TheAppGoingInactiveOrALateStartNeverLeavesTheMicrophoneOpen)
{
    talk.press();
    ASSERT_TRUE(talk.isRecording());
    talk.appPaused();
    settle();
    EXPECT_FALSE(talk.isBusy());
    EXPECT_FALSE(input->recording);
    EXPECT_EQ(input->cancels, 1);
    EXPECT_FALSE(talk.pendingClip().has_value());

    // The press ends before the recording has started.
    SharedResult<void> gate;
    // `gate` and this copy share one state, so finishing `gate` below ends the script's wait.
    input->heldStart = gate;
    talk.press();
    EXPECT_TRUE(talk.isPressActive());
    // There is no recording to stop yet; the controller has to remember that the press ended and
    // act when the start answers.
    talk.release(false);
    EXPECT_FALSE(talk.isPressActive());
    talk.press();
    // One start is the paused press's and one is the held one; the press just above adds none.
    EXPECT_EQ(input->starts, 2) << "no second start while the first is unanswered";
    gate.setFinished();
    settle();
    EXPECT_FALSE(input->recording) << "the late recording is cancelled at once";
    // One cancel came from the pause, the other from the late start.
    EXPECT_EQ(input->cancels, 2);
    EXPECT_FALSE(talk.isRecording());
    EXPECT_EQ(input->transcriptions, 0);
}

TEST_F(HoldToTalk, AKeptClipIsSavedWithItsMessageAndAFailedSaveIsTold)
{
    std::vector<qint64> savedFor;
    QObject::connect(&talk, &HoldToTalkController::clipSaved, [&savedFor](qint64 id) { savedFor.push_back(id); });
    talk.saveClipForMessage(12, QStringLiteral("/tmp/a.wav"));
    input->saveOk = false;
    talk.saveClipForMessage(13, QStringLiteral("/tmp/b.wav"));
    EXPECT_EQ(input->saved, (QStringList{QStringLiteral("/tmp/a.wav"), QStringLiteral("/tmp/b.wav")}));
    // clipSaved comes for message 13 too, although its save failed; the failure shows only in the
    // notice.
    EXPECT_EQ(savedFor, (std::vector<qint64>{12, 13}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, HoldToTalkNotice::Kind::AudioSaveFailed);
}

// A clip that no message will take goes from the disk: one dropped for a
// new recording, one still waiting when the page goes, and one whose
// transcription ends after the page went (left, logged out, quit). A clip
// taken for a message is the message's.
TEST_F(HoldToTalk, AClipNoMessageWillTakeIsRemoved)
{
    int made = 0;
    // Makes a real file with a new number in its name, since these checks look for removal on the
    // disk.
    const auto clip = [&made] {
        const QString path = QDir(testRoot()).filePath(QStringLiteral("clip_%1.wav").arg(++made));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write("RIFF") == 4);
        return path;
    };
    auto scripted = std::make_shared<ScriptedSpeechInput>();
    auto controller = std::make_unique<HoldToTalkController>(scripted, 4);

    const QString first = clip();
    scripted->transcription.audioPath = first;
    controller->press();
    controller->release(false);
    ASSERT_EQ(controller->pendingClip(), first);
    const QString second = clip();
    scripted->transcription.audioPath = second;
    controller->press();
    EXPECT_FALSE(QFileInfo::exists(first)) << "dropped for a new recording";
    controller->release(false);
    ASSERT_EQ(controller->pendingClip(), second);
    // Destroying the controller stands for the page going away.
    controller.reset();
    settle();
    EXPECT_FALSE(QFileInfo::exists(second)) << "still waiting when the page went";

    const QString late = clip();
    scripted->transcription.audioPath = late;
    SharedResult<void> answer;
    // The controller learns the clip's path only from this answer, so the removal has to work
    // after the controller is gone.
    scripted->heldTranscription = answer;
    controller = std::make_unique<HoldToTalkController>(scripted, 4);
    controller->press();
    controller->release(false);
    ASSERT_TRUE(controller->isTranscribing());
    controller.reset();
    answer.setFinished();
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(late); })) << "transcribed after the page went";

    const QString sent = clip();
    scripted->transcription.audioPath = sent;
    // Without a gate the transcription ends within release again, so the clip is already waiting
    // when it is taken.
    scripted->heldTranscription.reset();
    controller = std::make_unique<HoldToTalkController>(scripted, 4);
    controller->press();
    controller->release(false);
    // Taking the clip hands it over: the controller no longer holds it and must not remove it when
    // destroyed.
    EXPECT_EQ(controller->takePendingClip(), sent);
    controller.reset();
    settle();
    EXPECT_TRUE(QFileInfo::exists(sent)) << "taken for a message";
}

} // namespace

} // namespace corvida::test
