#pragma once

// One message of the session screen's list: "<who> - <hh:mm:ss>" over its
// body. A tutor reply is drawn as Markdown with math ("msg_<id>"); any other
// message as plain selectable text. A row lives as long as its message, so
// a reply streaming in only touches its own row.
//
// The row's buttons (replay of its saved clip, copy, edit, refresh) trail
// the title, or stand under the body, right-aligned, when the row is
// narrower than 520 px. Replay and copy are the row's own doing; edit and
// refresh are turns, which the page runs.

#include "db/tables_tutoring.h"
#include "services/tutoring/chat_message_actions.h"

#include <QWidget>

#include <memory>
#include <optional>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace corvida {

class MathMarkdownView;
class TtsService;
struct TtsPlaybackState;

class ChatMessageRow : public QWidget {
    Q_OBJECT

public:
    // Below this width the buttons go under the body.
    static constexpr int kWideWidth = 520;

    explicit ChatMessageRow(const ChatMessage &message, QWidget *parent = nullptr);

    // Takes the message's current state; an unchanged message touches nothing.
    void setMessage(const ChatMessage &message);
    const ChatMessage &message() const { return m_message; }

    // The replay player (none: no audio button ever shows).
    void setReplayService(std::shared_ptr<TtsService> service);
    // What the row offers now, where its clip lies, and whether a turn runs
    // (Edit and Refresh wait for it; audio and Copy do not).
    void setActions(const MessageActions &actions, const std::optional<QString> &audioPath, bool sending);
    bool isNarrow() const { return m_narrow; }

    // "Tutor (Learn)", "Student", ... in the UI's language.
    static QString roleLabel(const ChatMessage &message);

signals:
    void editRequested(const corvida::ChatMessage &message);
    void refreshRequested(const corvida::ChatMessage &message);

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void showTitle();
    void showBody();
    void showActions();
    void placeActions();
    void showReplay(const TtsPlaybackState &state);
    void toggleAudio();
    void copyMessage();

    ChatMessage m_message;
    QVBoxLayout *m_layout;
    QHBoxLayout *m_titleRow;
    QLabel *m_title;
    MathMarkdownView *m_markdown = nullptr;
    QLabel *m_plain = nullptr;
    QProgressBar *m_replayProgress;
    QWidget *m_actionBar;
    QToolButton *m_audio;
    QToolButton *m_stopAudio;
    QToolButton *m_copy;
    QToolButton *m_edit;
    QToolButton *m_refresh;

    std::shared_ptr<TtsService> m_replayService;
    MessageActions m_actions;
    std::optional<QString> m_audioPath;
    bool m_sending = false;
    bool m_replayPlaying = false;
    bool m_replayPaused = false;
    bool m_narrow = false;
};

} // namespace corvida
