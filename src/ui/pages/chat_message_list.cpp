/*
 * Keeps a scrolling column of rows in step with the messages it is given. showMessages matches
 * rows to messages by id, reuses, builds, moves or deletes them, and then has showActions work out
 * the buttons from the message, the action context and the latest student message. The context or
 * a clip can change without the messages, so setActionContext and refreshActions run showActions
 * alone. m_followEnd ties the scroll bar to the end: jumpToEnd sets it and the user's scrolling
 * clears it.
 */
#include "ui/pages/chat_message_list.h"

#include "services/speech/message_audio.h"
#include "services/tutoring/chat_message_actions.h"
#include "ui/pages/chat_message_row.h"

#include <QEvent>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace corvida {

ChatMessageList::ChatMessageList(QWidget *parent)
    : QWidget(parent)
    , m_scroll(new QScrollArea())
    , m_content(new QWidget())
    , m_rows(new QVBoxLayout(m_content))
    , m_empty(new QLabel())
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scroll->setObjectName(QStringLiteral("chat_message_list"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(4);
    // Rows are inserted by index ahead of this stretch, so it stays last and holds a short
    // conversation at the top.
    m_rows->addStretch(1);
    m_scroll->setWidget(m_content);
    layout->addWidget(m_scroll, 1);
    m_empty->setObjectName(QStringLiteral("chat_no_messages"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setText(tr("No messages yet."));
    layout->addWidget(m_empty, 1);
    m_scroll->hide();

    QScrollBar *bar = m_scroll->verticalScrollBar();
    // The user scrolling away stops the list from following its end until
    // the messages change again.
    connect(bar, &QScrollBar::actionTriggered, this, [this] { m_followEnd = false; });
    // New rows get their height at the next layout, after showMessages has already jumped;
    // following the range reaches the real end.
    connect(bar, &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (m_followEnd) {
            m_scroll->verticalScrollBar()->setValue(maximum);
        }
    });
}

void ChatMessageList::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        m_empty->setText(tr("No messages yet."));
    }
    QWidget::changeEvent(event);
}

void ChatMessageList::setActionContext(ActionContext context)
{
    m_context = std::move(context);
    for (const auto &[id, row] : m_rowsById) {
        showActions(row);
    }
}

void ChatMessageList::showMessages(const std::vector<ChatMessage> &messages)
{
    m_latestStudentId = latestStudentMessageId(messages);
    // Rows move from m_rowsById to this map as their messages turn up, so what remains there
    // belongs to messages that are gone.
    std::map<qint64, ChatMessageRow *> kept;
    int index = 0;
    for (const ChatMessage &message : messages) {
        ChatMessageRow *row = nullptr;
        if (auto found = m_rowsById.find(message.id); found != m_rowsById.end()) {
            row = found->second;
            m_rowsById.erase(found);
            if (row->message().role == message.role) {
                row->setMessage(message);
            } else {
                // The body's kind follows the role.
                delete row;
                row = nullptr;
            }
        }
        if (!row) {
            row = new ChatMessageRow(message);
            // Rows take the player only here, so setReplayService has to be called before the
            // first messages arrive.
            row->setReplayService(m_replayService);
            connect(row, &ChatMessageRow::editRequested, this, &ChatMessageList::editRequested);
            connect(row, &ChatMessageRow::refreshRequested, this, &ChatMessageList::refreshRequested);
        }
        // A new row has index -1 and is inserted here too. When rows 5, 6, 7 become 5, 7, row 5
        // stays, row 7 moves from index 2 to 1, and row 6 is deleted below.
        if (m_rows->indexOf(row) != index) {
            m_rows->removeWidget(row);
            m_rows->insertWidget(index, row);
        }
        kept[message.id] = row;
        ++index;
    }
    for (const auto &[id, gone] : m_rowsById) {
        delete gone;
    }
    m_rowsById = std::move(kept);
    // After the whole list: the latest student message may have changed.
    for (const auto &[id, row] : m_rowsById) {
        showActions(row);
    }
    m_scroll->setVisible(!messages.empty());
    m_empty->setVisible(messages.empty());
    jumpToEnd(false);
}

void ChatMessageList::refreshActions(qint64 messageId)
{
    if (auto row = m_rowsById.find(messageId); row != m_rowsById.end()) {
        showActions(row->second);
    }
}

void ChatMessageList::showActions(ChatMessageRow *row)
{
    const std::optional<QString> audio = messageAudioPath(row->message(), m_context.settings);
    row->setActions(
        messageActionsFor(row->message(), m_context.readOnly, m_latestStudentId, messageAudioExists(audio)), audio,
        m_context.sending);
}

void ChatMessageList::jumpToEnd(bool animated)
{
    // Set before the move, so that a range still growing is followed as well. setValue does not
    // raise actionTriggered, so the list's own scrolling leaves the flag set.
    m_followEnd = true;
    QScrollBar *bar = m_scroll->verticalScrollBar();
    if (!animated) {
        bar->setValue(bar->maximum());
        return;
    }
    auto *animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(140);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setEndValue(bar->maximum());
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace corvida
