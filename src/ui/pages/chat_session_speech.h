#pragma once

// The speech side of the session screen: one spoken-reply controller and
// one hold-to-talk controller over the app's speech services, the widgets
// that show them, and the few hooks a turn calls. The page holds one while
// its input is shown and stays out of speech otherwise.

#include "db/tables_prompts_settings.h"
#include "models/tutor_contract_types.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QPlainTextEdit;

namespace corvida {

class AppContext;
class AppServices;
class ChatMicButton;
class ChatSpeechControls;
class HoldToTalkController;
class SpokenReplyController;
struct HoldToTalkNotice;
struct TutorActionRequest;

struct ChatSpeechScope {
    qint64 sessionId = 0;
    qint64 courseVersionId = 0;
    qint64 teacherId = 0;
    QString kpKey;
};

class ChatSessionSpeech : public QObject {
    Q_OBJECT

public:
    // `page` hosts the widgets and the cancel circle; `draft` takes the
    // transcriptions; `autoSend` sends the draft. Timers and the lifecycle
    // come from `context`.
    ChatSessionSpeech(AppContext &context, QWidget *page, std::shared_ptr<AppServices> services,
                      std::function<std::optional<AppSetting>()> settings, ChatSpeechScope scope,
                      QPlainTextEdit *draft, std::function<void()> autoSend);
    ~ChatSessionSpeech() override;

    ChatSpeechControls *controls() const { return m_controls; }
    ChatMicButton *micButton() const { return m_mic; }
    SpokenReplyController &reply() const { return *m_reply; }
    HoldToTalkController &talk() const { return *m_talk; }

    // Settings changed: what the provider offers may have too.
    void refreshAvailability();
    void setSending(bool sending);
    // A press, recording or transcription is under way.
    bool sttBusy() const;

    // The steps of a turn. `withClip` hands a waiting recording to the
    // student message the turn creates.
    void prepareTurn(TutorMode mode);
    void decorate(TutorActionRequest &request, bool withClip);
    void afterReply();
    void cancelTurn();
    // The page is being left (Exit, quitting): the reply's row gets the whole
    // reply before anything reads the session.
    void leave();

signals:
    // A student message's clip was stored (or failed to be).
    void messageAudioChanged(qint64 messageId);

private:
    void showNotice(const HoldToTalkNotice &notice);
    void applyTranscription(const QString &text);

    QWidget *m_page;
    std::shared_ptr<AppServices> m_services;
    std::function<std::optional<AppSetting>()> m_settings;
    QPlainTextEdit *m_draft;
    std::function<void()> m_autoSend;
    bool m_sending = false;
    std::unique_ptr<SpokenReplyController> m_reply;
    std::unique_ptr<HoldToTalkController> m_talk;
    ChatSpeechControls *m_controls;
    ChatMicButton *m_mic;
};

} // namespace corvida
