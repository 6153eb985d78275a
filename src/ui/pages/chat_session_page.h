#pragma once

// One tutoring session on the screen: its messages, the input and the
// turn controls. Opened above the page that chose the session; closing it
// pops it off the page stack.

#include "db/tables_accounts.h"

#include <QWidget>

namespace corvida {

class ChatSessionPage : public QWidget {
    Q_OBJECT

public:
    ChatSessionPage(qint64 sessionId, CourseVersion courseVersion, CourseNode node, bool readOnly,
                    QWidget *parent = nullptr);

    qint64 sessionId() const { return m_sessionId; }
    bool isReadOnly() const { return m_readOnly; }

private:
    qint64 m_sessionId;
    CourseVersion m_courseVersion;
    CourseNode m_node;
    bool m_readOnly;
};

} // namespace corvida
