#include "ui/pages/chat_session_page.h"

namespace corvida {

ChatSessionPage::ChatSessionPage(qint64 sessionId, CourseVersion courseVersion, CourseNode node, bool readOnly,
                                 QWidget *parent)
    : QWidget(parent)
    , m_sessionId(sessionId)
    , m_courseVersion(std::move(courseVersion))
    , m_node(std::move(node))
    , m_readOnly(readOnly)
{
    setObjectName(QStringLiteral("chat_session_page"));
}

} // namespace corvida
