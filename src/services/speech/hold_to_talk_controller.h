#pragma once

// Hold-to-talk without a widget: a press starts a recording, a release
// stops it and has it transcribed, a release over the cancel circle (or a
// pointer cancel, or the app leaving the foreground) discards it. A good
// transcription leaves through transcribed() with its clip kept for the
// next student message; what went wrong leaves through notice() for the
// view to word. A recording that starts after its press already ended is
// cancelled at once, so the microphone never stays open behind the student.

#include "services/speech/stt_service.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace corvida {

class SpeechInput;

struct HoldToTalkNotice {
    enum class Kind {
        StartFailed,          // starting threw; detail: the failure's text
        PermissionDenied,     // the microphone was refused
        NotStarted,           // another reason; detail: the service's text, if any
        TranscriptionFailed,  // transcribing threw; detail: the failure's text
        NoText,               // nothing recognised; detail: the service's text, if any
        AudioSaveFailed,      // the clip could not be kept with the message
    };
    Kind kind;
    std::optional<QString> detail;
};

class HoldToTalkController : public QObject {
    Q_OBJECT

public:
    HoldToTalkController(std::shared_ptr<SpeechInput> input, qint64 sessionId, QObject *parent = nullptr);
    ~HoldToTalkController() override;

    // Pointer down on the microphone button.
    void press();
    // Pointer moves of an active press: over the cancel circle or not.
    void setCancelHover(bool overCancel);
    // Pointer up; cancels when it ended over the circle.
    void release(bool overCancel);
    // The pointer was taken away (or the press otherwise dropped).
    void cancelPress();
    // The app left the foreground: everything under way is dropped.
    void appPaused();

    bool isPressActive() const { return m_pressActive; }
    bool isRecording() const { return m_recording; }
    bool isTranscribing() const { return m_transcribing; }
    bool isCancelHover() const { return m_cancelHover; }
    // Press, recording or transcription under way.
    bool isBusy() const { return m_pressActive || m_recording || m_transcribing; }
    // The cancel circle shows while a press is active or a recording runs.
    bool showsCancelCircle() const { return m_pressActive || m_recording; }

    const std::optional<QString> &pendingClip() const { return m_pendingClip; }
    // The clip for the message a send is about to create; it is no longer pending.
    std::optional<QString> takePendingClip() { return std::exchange(m_pendingClip, std::nullopt); }
    // Keeps a clip as the audio of a student message (not awaited by the send).
    void saveClipForMessage(qint64 messageId, const QString &clip);

    // The draft after a transcription: the draft trimmed, one space and the
    // text trimmed; the text alone for an empty draft; none for an empty text.
    static std::optional<QString> appendTranscription(const QString &draft, const QString &text);

signals:
    void changed();
    // A recording is about to start: the view puts the caret at the draft's end.
    void recordingStarting();
    void transcribed(const QString &text);
    void notice(const corvida::HoldToTalkNotice &notice);
    // The draft field should take the focus again.
    void focusDraft();
    // A clip was kept (or failed to be) with a message: its play button may change.
    void clipSaved(qint64 messageId);

private:
    static QCoro::Task<void> startRecording(QPointer<HoldToTalkController> self, quint64 press);
    static QCoro::Task<void> finishPress(QPointer<HoldToTalkController> self, bool cancel);
    static QCoro::Task<void> dropEverything(QPointer<HoldToTalkController> self);
    static QCoro::Task<void> saveClip(QPointer<HoldToTalkController> self, std::shared_ptr<SpeechInput> input,
                                      SttService::SaveRequest request);
    // The recording did not start: back to idle.
    void endPress();
    // The pending clip will go with no message: its file goes now.
    void dropPendingClip();

    std::shared_ptr<SpeechInput> m_input;
    qint64 m_sessionId;
    bool m_pressActive = false;
    bool m_recording = false;
    bool m_transcribing = false;
    bool m_cancelHover = false;
    // Bumped by every press; a start answering for an older press that has
    // already ended closes the microphone again.
    quint64 m_press = 0;
    bool m_startInFlight = false;
    std::optional<QString> m_pendingClip;
};

} // namespace corvida

Q_DECLARE_METATYPE(corvida::HoldToTalkNotice)
