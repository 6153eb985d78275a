#pragma once

// The session screen's message list: one ChatMessageRow per message id, kept
// across updates, so a reply streaming in touches only its own row; "No
// messages yet." when there is none. The list follows its end after every
// update until the user scrolls it. It tells each row which buttons it
// offers; Edit and Refresh go to the page as signals.

#include "db/tables_prompts_settings.h"
#include "db/tables_tutoring.h"

#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace corvida {

class ChatMessageRow;
class TtsService;

class ChatMessageList : public QWidget {
    Q_OBJECT

public:
    explicit ChatMessageList(QWidget *parent = nullptr);

    // What the rows' buttons depend on besides their message.
    struct ActionContext {
        std::optional<AppSetting> settings;
        bool readOnly = false;
        bool sending = false;
    };

    void setReplayService(std::shared_ptr<TtsService> service) { m_replayService = std::move(service); }
    void setActionContext(ActionContext context);
    void showMessages(const std::vector<ChatMessage> &messages);
    // A message's clip may have come or gone.
    void refreshActions(qint64 messageId);
    void jumpToEnd(bool animated);

signals:
    void editRequested(const corvida::ChatMessage &message);
    void refreshRequested(const corvida::ChatMessage &message);

protected:
    void changeEvent(QEvent *event) override;

private:
    void showActions(ChatMessageRow *row);

    QScrollArea *m_scroll;
    QWidget *m_content;
    QVBoxLayout *m_rows;
    QLabel *m_empty;
    std::map<qint64, ChatMessageRow *> m_rowsById;
    std::optional<qint64> m_latestStudentId;
    std::shared_ptr<TtsService> m_replayService;
    ActionContext m_context;
    bool m_followEnd = true;
};

} // namespace corvida
