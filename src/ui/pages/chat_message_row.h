#pragma once

// One message of the session screen's list: "<who> - <hh:mm:ss>" over its
// body. A tutor reply is drawn as Markdown with math ("msg_<id>"); any other
// message as plain selectable text. A row lives as long as its message, so
// a reply streaming in only touches its own row.

#include "db/tables_tutoring.h"

#include <QWidget>

class QLabel;

namespace corvida {

class MathMarkdownView;

class ChatMessageRow : public QWidget {
    Q_OBJECT

public:
    explicit ChatMessageRow(const ChatMessage &message, QWidget *parent = nullptr);

    // Takes the message's current state; an unchanged message touches nothing.
    void setMessage(const ChatMessage &message);
    const ChatMessage &message() const { return m_message; }

    // "Tutor (Learn)", "Student", ... in the UI's language.
    static QString roleLabel(const ChatMessage &message);

protected:
    void changeEvent(QEvent *event) override;

private:
    void showTitle();
    void showBody();

    ChatMessage m_message;
    QLabel *m_title;
    MathMarkdownView *m_markdown = nullptr;
    QLabel *m_plain = nullptr;
};

} // namespace corvida
