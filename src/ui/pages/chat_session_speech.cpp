#include "ui/pages/chat_session_speech.h"

#include "services/speech/hold_to_talk_controller.h"
#include "services/speech/live_speech.h"
#include "services/speech/speech_availability.h"
#include "services/speech/speech_input.h"
#include "services/speech/spoken_reply_controller.h"
#include "services/tutoring/session_service.h"
#include "state/app_services.h"
#include "ui/pages/chat_session_rules.h"
#include "ui/pages/chat_speech_controls.h"
#include "ui/shell/app_context.h"
#include "ui/widgets/page_environment.h"
#include "ui/widgets/page_snack_bar.h"
#include "ui/widgets/page_speech_timers.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QTimer>

namespace corvida {

ChatSessionSpeech::ChatSessionSpeech(AppContext &context, QWidget *page, std::shared_ptr<AppServices> services,
                                     std::function<std::optional<AppSetting>()> settings, ChatSpeechScope scope,
                                     QPlainTextEdit *draft, std::function<void()> autoSend)
    : QObject(page)
    , m_page(page)
    , m_services(std::move(services))
    , m_settings(std::move(settings))
    , m_draft(draft)
    , m_autoSend(std::move(autoSend))
{
    m_reply = std::make_unique<SpokenReplyController>(
        SpokenReplyScope{.sessionId = scope.sessionId,
                         .courseVersionId = scope.courseVersionId,
                         .kpKey = scope.kpKey,
                         .teacherId = scope.teacherId},
        SpokenReplyServices{.speech = liveSpeechOf(m_services->ttsService),
                            .database = m_services->database,
                            .llmLog = m_services->llmLogRepository,
                            .settings = m_settings,
                            .timers = speechTimersOf(context.timers())});
    m_talk = std::make_unique<HoldToTalkController>(speechInputOf(m_services->sttService), scope.sessionId);
    m_controls = new ChatSpeechControls(*m_reply);
    m_mic = new ChatMicButton(*m_talk, page);

    connect(m_talk.get(), &HoldToTalkController::recordingStarting, this, [this] {
        // The words go after the draft: the caret to its end, the focus away.
        QTextCursor cursor = m_draft->textCursor();
        cursor.movePosition(QTextCursor::End);
        m_draft->setTextCursor(cursor);
        m_draft->clearFocus();
    });
    connect(m_talk.get(), &HoldToTalkController::focusDraft, this, [this] { m_draft->setFocus(); });
    connect(m_talk.get(), &HoldToTalkController::transcribed, this, &ChatSessionSpeech::applyTranscription);
    connect(m_talk.get(), &HoldToTalkController::notice, this, &ChatSessionSpeech::showNotice);
    connect(m_talk.get(), &HoldToTalkController::clipSaved, this, &ChatSessionSpeech::messageAudioChanged);
    connect(m_reply.get(), &SpokenReplyController::speechFailed, this,
            [this] { SnackBar::show(m_page, tr("Speech failed. Check TTS logs.")); });
    // The last sync before quitting must find the whole reply, not the words
    // revealed so far.
    connect(&context, &AppContext::finalSyncStarting, this, &ChatSessionSpeech::leave);
    connect(&context.lifecycle(), &AppLifecycle::stateChanged, this, [this](AppLifecycleState state) {
        if (state != AppLifecycleState::Active) {
            m_talk->appPaused();
        }
    });
    refreshAvailability();
}

ChatSessionSpeech::~ChatSessionSpeech() = default;

void ChatSessionSpeech::refreshAvailability()
{
    const std::optional<AppSetting> settings = m_settings();
    const QString provider = resolveChatProvider(settings).id;
    m_controls->setAvailable(speechOutputAvailable(provider, settings));
    m_mic->setAvailable(speechInputAvailable(provider, settings));
}

void ChatSessionSpeech::setSending(bool sending)
{
    m_sending = sending;
    m_controls->setSending(sending);
    m_mic->setSending(sending);
}

bool ChatSessionSpeech::sttBusy() const
{
    return m_talk->isBusy();
}

void ChatSessionSpeech::prepareTurn(TutorMode mode)
{
    m_reply->prepare(mode == TutorMode::review ? QStringLiteral("review") : QStringLiteral("learn"));
}

void ChatSessionSpeech::decorate(TutorActionRequest &request, bool withClip)
{
    const std::optional<QString> clip = withClip ? m_talk->takePendingClip() : std::nullopt;
    if (clip) {
        QPointer<HoldToTalkController> talk(m_talk.get());
        request.onStudentMessageCreated = [talk, clip](qint64 messageId) {
            if (talk) {
                talk->saveClipForMessage(messageId, *clip);
            }
        };
    }
    const bool speaking = m_reply->isEnabled();
    request.persistStreamingText = !speaking;
    if (!speaking) {
        return;
    }
    QPointer<SpokenReplyController> reply(m_reply.get());
    request.onAssistantMessageCreated = [reply](qint64 messageId) {
        if (reply) {
            reply->handleAssistantMessageCreated(messageId);
        }
    };
    request.onChunk = [reply](const QString &text) {
        if (reply) {
            reply->handleChunk(text);
        }
    };
    request.onTextReplaced = [reply] {
        if (reply) {
            reply->handleTextReplaced();
        }
    };
}

void ChatSessionSpeech::afterReply()
{
    m_reply->flushTts();
    if (m_reply->isEnabled()) {
        m_reply->flushDisplay();
    }
}

void ChatSessionSpeech::cancelTurn()
{
    if (m_reply->isEnabled()) {
        m_reply->stop();
    }
}

void ChatSessionSpeech::leave()
{
    m_reply->leave();
}

void ChatSessionSpeech::applyTranscription(const QString &text)
{
    const std::optional<QString> draft = HoldToTalkController::appendTranscription(m_draft->toPlainText(), text);
    if (!draft) {
        return;
    }
    m_draft->setPlainText(*draft);
    m_draft->moveCursor(QTextCursor::End);
    m_draft->setFocus();
    const std::optional<AppSetting> settings = m_settings();
    if (settings && settings->sttAutoSend && !m_sending) {
        // Right after this step, so the draft shows the words first.
        QTimer::singleShot(0, this, [this] { m_autoSend(); });
    }
}

void ChatSessionSpeech::showNotice(const HoldToTalkNotice &notice)
{
    const QString failed = tr("Transcription failed. Check TTS logs.");
    QString text;
    switch (notice.kind) {
    case HoldToTalkNotice::Kind::StartFailed:
    case HoldToTalkNotice::Kind::TranscriptionFailed:
        text = tr("Transcription failed. Check TTS logs. (%1)").arg(notice.detail.value_or(QString()));
        break;
    case HoldToTalkNotice::Kind::PermissionDenied:
        text = tr("Microphone permission denied.");
        break;
    case HoldToTalkNotice::Kind::NotStarted:
    case HoldToTalkNotice::Kind::NoText:
        text = notice.detail && !notice.detail->trimmed().isEmpty() ? *notice.detail : failed;
        break;
    case HoldToTalkNotice::Kind::AudioSaveFailed:
        text = tr("Audio conversion failed. Check TTS logs.");
        break;
    }
    SnackBar::show(m_page, text);
}

} // namespace corvida
