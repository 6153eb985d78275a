#pragma once

// The speech widgets of the session screen: the controls-row group (the
// "TTS" switch, pause/resume, stop and "Preparing TTS..."), the microphone
// button of hold-to-talk and its cancel circle. They show the state of the
// two speech controllers and pass the student's gestures to them; the rules
// live in the controllers.

#include <QToolButton>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QProgressBar;

namespace corvida {

class HoldToTalkController;
class SpokenReplyController;

class ChatSpeechControls : public QWidget {
    Q_OBJECT

public:
    explicit ChatSpeechControls(SpokenReplyController &reply, QWidget *parent = nullptr);

    // Speech output can be used (an audio provider with a speech model).
    void setAvailable(bool available);
    void setSending(bool sending);

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();

    SpokenReplyController &m_reply;
    bool m_available = false;
    bool m_sending = false;
    QCheckBox *m_switch;
    QToolButton *m_pause;
    QToolButton *m_stop;
    QProgressBar *m_spinner;
    QLabel *m_preparing;
};

// "chat_mic_button": hold to record, release to transcribe, slide onto the
// circle above it to discard.
class ChatMicButton : public QToolButton {
    Q_OBJECT

public:
    ChatMicButton(HoldToTalkController &talk, QWidget *overlayHost, QWidget *parent = nullptr);
    ~ChatMicButton() override;

    // Speech input can be used (an audio provider with a transcription model).
    void setAvailable(bool available);
    void setSending(bool sending);
    // The cancel circle, while it shows.
    QWidget *cancelCircle() const;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool event(QEvent *event) override;

private:
    class CancelCircle;
    bool overCircle(const QPointF &globalPosition) const;
    void refresh();
    void placeCircle();

    HoldToTalkController &m_talk;
    bool m_available = false;
    bool m_sending = false;
    CancelCircle *m_circle;
};

} // namespace corvida
