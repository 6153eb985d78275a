/*
 * Carries one press of the microphone button from opening the microphone to a transcription and
 * its clip. The public calls check or change flags at once and leave the waiting to static
 * coroutines, which report back through signals. Each coroutine holds the controller in a QPointer
 * and has its own share of the input, as the controller may be deleted while it waits; after an
 * await it must test self before touching a member. A release can overtake a start still waiting,
 * so m_pressActive tells the late start whether its press still wants it.
 */
#include "services/speech/hold_to_talk_controller.h"

#include "common/async.h"
#include "common/errors.h"
#include "services/speech/speech_input.h"

#include <QFile>

namespace corvida {

HoldToTalkController::HoldToTalkController(std::shared_ptr<SpeechInput> input, qint64 sessionId, QObject *parent)
    : QObject(parent), m_input(std::move(input)), m_sessionId(sessionId)
{
    // Queued connections look up a signal's argument types at run time, so the notice type is
    // registered before a signal can carry it.
    qRegisterMetaType<HoldToTalkNotice>();
}

HoldToTalkController::~HoldToTalkController()
{
    // Leaving the page never leaves the microphone open, nor a clip that no
    // message will take.
    dropPendingClip();
    runDetached(m_input->cancelRecording(m_sessionId), QStringLiteral("Cancelling a recording"));
}

void HoldToTalkController::dropPendingClip()
{
    if (m_pendingClip) {
        // The member is emptied as the path is read, so a file is removed once at most. A clip
        // handed out by takePendingClip() belongs to the caller and is not touched here.
        QFile::remove(*std::exchange(m_pendingClip, std::nullopt));
    }
}

// "Hello " and " world " give "Hello world"; a text of blanks gives no value, so the caller can
// tell that the draft stays as it is.
std::optional<QString> HoldToTalkController::appendTranscription(const QString &draft, const QString &text)
{
    const QString spoken = text.trimmed();
    if (spoken.isEmpty()) {
        return std::nullopt;
    }
    const QString current = draft.trimmed();
    return current.isEmpty() ? spoken : current + QLatin1Char(' ') + spoken;
}

void HoldToTalkController::press()
{
    // A start still answering for an earlier press must not be mistaken for
    // this one's.
    if (m_pressActive || m_transcribing || m_startInFlight) {
        return;
    }
    m_pressActive = true;
    m_cancelHover = false;
    emit changed();
    emit recordingStarting();
    // An unsent clip goes as soon as a new press begins, even if that press is cancelled later.
    dropPendingClip();
    // The coroutine runs at once up to its first suspension, so m_startInFlight is set before
    // press() returns.
    runDetached(startRecording(this, ++m_press), QStringLiteral("Starting a recording"));
}

QCoro::Task<void> HoldToTalkController::startRecording(QPointer<HoldToTalkController> self, quint64 press)
{
    const std::shared_ptr<SpeechInput> input = self->m_input;
    const qint64 sessionId = self->m_sessionId;
    self->m_startInFlight = true;
    SttStartResult result;
    std::optional<QString> failure;
    try {
        QCoro::Task<SttStartResult> starting = input->startRecording(sessionId);
        result = co_await std::move(starting);
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    if (!self) {
        // The destructor sent its cancel before this start answered, so a microphone that opened
        // since then needs another one.
        if (result.ok) {
            QCoro::Task<void> cancelling = input->cancelRecording(sessionId);
            co_await std::move(cancelling);
        }
        co_return;
    }
    // Cleared before the outcomes part ways: left set on one of them, it would make press() refuse
    // from then on.
    self->m_startInFlight = false;
    if (failure) {
        self->endPress();
        emit self->notice({HoldToTalkNotice::Kind::StartFailed, failure});
        co_return;
    }
    // Example: press 1 is released while its start waits. The start answers ok, finds
    // m_pressActive false and cancels. The number is a second guard, since press() takes no new
    // press while a start is in flight.
    if (result.ok && (!self->m_pressActive || self->m_press != press)) {
        // The press ended before the microphone opened: close it again.
        QCoro::Task<void> cancelling = input->cancelRecording(sessionId);
        co_await std::move(cancelling);
        if (self) {
            self->m_recording = false;
            emit self->changed();
        }
        co_return;
    }
    if (result.ok) {
        self->m_recording = true;
        emit self->changed();
        co_return;
    }
    self->endPress();
    emit self->focusDraft();
    if (result.permissionDenied) {
        emit self->notice({HoldToTalkNotice::Kind::PermissionDenied, std::nullopt});
    } else {
        emit self->notice({HoldToTalkNotice::Kind::NotStarted, result.errorMessage});
    }
}

// Leaves m_transcribing and m_press alone; callers emit their notice afterwards, so listeners
// already find the controller idle.
void HoldToTalkController::endPress()
{
    m_pressActive = false;
    m_recording = false;
    m_cancelHover = false;
    emit changed();
}

void HoldToTalkController::setCancelHover(bool overCancel)
{
    if (!m_pressActive || overCancel == m_cancelHover) {
        return;
    }
    m_cancelHover = overCancel;
    emit changed();
}

void HoldToTalkController::release(bool overCancel)
{
    if (!m_pressActive) {
        return;
    }
    // The press is active here, so afterwards m_cancelHover equals overCancel, whether or not it
    // had to change.
    setCancelHover(overCancel);
    runDetached(finishPress(this, m_cancelHover), QStringLiteral("Finishing a recording"));
}

void HoldToTalkController::cancelPress()
{
    if (!m_pressActive) {
        return;
    }
    runDetached(finishPress(this, true), QStringLiteral("Cancelling a recording"));
}

// The flags fall before the first await, so a second release() or cancelPress() for the same press
// returns at its guard.
QCoro::Task<void> HoldToTalkController::finishPress(QPointer<HoldToTalkController> self, bool cancel)
{
    const std::shared_ptr<SpeechInput> input = self->m_input;
    const qint64 sessionId = self->m_sessionId;
    self->m_pressActive = false;
    self->m_cancelHover = false;
    emit self->changed();
    if (cancel) {
        QCoro::Task<void> cancelling = input->cancelRecording(sessionId);
        co_await std::move(cancelling);
        if (self) {
            self->dropPendingClip();
            self->m_recording = false;
            emit self->changed();
            emit self->focusDraft();
        }
        co_return;
    }
    if (!self->m_recording) {
        // Ended before the recording started; a late start closes itself.
        co_return;
    }
    // Both flags change before the one signal, so listeners never see isBusy() drop between
    // recording and transcribing.
    self->m_recording = false;
    self->m_transcribing = true;
    emit self->changed();
    SttTranscriptionResult result;
    std::optional<QString> failure;
    try {
        QCoro::Task<SttTranscriptionResult> transcribing = input->stopAndTranscribe(sessionId);
        result = co_await std::move(transcribing);
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    if (!self) {
        // The page is gone (left, logged out, quit): no message takes the clip.
        if (result.audioPath) {
            QFile::remove(*result.audioPath);
        }
        co_return;
    }
    self->m_transcribing = false;
    emit self->changed();
    if (failure) {
        emit self->focusDraft();
        emit self->notice({HoldToTalkNotice::Kind::TranscriptionFailed, failure});
        co_return;
    }
    if (result.isSuccess()) {
        // Stored before transcribed() goes out, so a listener that sends the message at once can
        // already take the clip.
        self->m_pendingClip = result.audioPath;
        emit self->transcribed(result.text->trimmed());
        co_return;
    }
    self->dropPendingClip();
    emit self->focusDraft();
    emit self->notice({HoldToTalkNotice::Kind::NoText, result.errorMessage});
}

void HoldToTalkController::appPaused()
{
    // When idle, a clip waiting for its message survives the pause. Otherwise the flags fall now,
    // which also makes a late start close itself, and changed() follows from dropEverything() once
    // the cancel is done.
    if (!isBusy()) {
        return;
    }
    m_pressActive = false;
    m_recording = false;
    m_transcribing = false;
    m_cancelHover = false;
    dropPendingClip();
    runDetached(dropEverything(this), QStringLiteral("Cancelling a recording"));
}

QCoro::Task<void> HoldToTalkController::dropEverything(QPointer<HoldToTalkController> self)
{
    const std::shared_ptr<SpeechInput> input = self->m_input;
    QCoro::Task<void> cancelling = input->cancelRecording(self->m_sessionId);
    co_await std::move(cancelling);
    if (self) {
        emit self->changed();
    }
}

void HoldToTalkController::saveClipForMessage(qint64 messageId, const QString &clip)
{
    runDetached(saveClip(this, m_input, {.messageId = messageId, .sessionId = m_sessionId, .sourcePath = clip}),
                QStringLiteral("Keeping a recording with its message"));
}

QCoro::Task<void> HoldToTalkController::saveClip(QPointer<HoldToTalkController> self, std::shared_ptr<SpeechInput> input,
                                                 SttService::SaveRequest request)
{
    // Copied first because the request is moved into the call below, while clipSaved() still needs
    // the id.
    const qint64 messageId = request.messageId;
    SttSaveResult result;
    try {
        QCoro::Task<SttSaveResult> saving = input->saveMessageAudio(std::move(request));
        result = co_await std::move(saving);
    } catch (const std::exception &) {
        // A throw counts as a failed save: the notice goes out, and clipSaved() after it.
        result.ok = false;
    }
    if (!self) {
        co_return;
    }
    if (!result.ok) {
        emit self->notice({HoldToTalkNotice::Kind::AudioSaveFailed, result.errorMessage});
    }
    emit self->clipSaved(messageId);
}

} // namespace corvida
