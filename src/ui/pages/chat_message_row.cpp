#include "ui/pages/chat_message_row.h"

#include "ui/widgets/markdown_math_view.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace corvida {

namespace {

bool isTutorReply(const ChatMessage &message)
{
    return message.role == u"assistant";
}

QFont bodyFont(const QWidget *widget)
{
    QFont font = widget->font();
    const qreal size = font.pointSizeF() > 0 ? font.pointSizeF() : 14;
    font.setPointSizeF(size + 2);
    return font;
}

} // namespace

ChatMessageRow::ChatMessageRow(const ChatMessage &message, QWidget *parent)
    : QWidget(parent), m_message(message), m_title(new QLabel())
{
    setObjectName(QStringLiteral("chat_message_row"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(4);
    m_title->setObjectName(QStringLiteral("chat_message_title"));
    m_title->setTextFormat(Qt::PlainText);
    layout->addWidget(m_title);
    const QString bodyName = QStringLiteral("msg_%1").arg(message.id);
    if (isTutorReply(message)) {
        m_markdown = new MathMarkdownView();
        m_markdown->setObjectName(bodyName);
        m_markdown->setFont(bodyFont(this));
        layout->addWidget(m_markdown);
    } else {
        m_plain = new QLabel();
        m_plain->setObjectName(QStringLiteral("chat_message_text"));
        m_plain->setTextFormat(Qt::PlainText);
        m_plain->setWordWrap(true);
        m_plain->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        m_plain->setFont(bodyFont(this));
        layout->addWidget(m_plain);
    }
    showTitle();
    showBody();
}

void ChatMessageRow::setMessage(const ChatMessage &message)
{
    if (message == m_message) {
        return;
    }
    const bool titleChanged = message.role != m_message.role || message.action != m_message.action ||
                              message.createdAt != m_message.createdAt;
    m_message = message;
    if (titleChanged) {
        showTitle();
    }
    showBody();
}

QString ChatMessageRow::roleLabel(const ChatMessage &message)
{
    if (message.role == u"user") {
        return tr("Student");
    }
    const QString action = message.action.value_or(QString());
    const QString shown = action == u"learn" ? tr("Learn") : action == u"review" ? tr("Review") : tr("reply");
    return tr("Tutor (%1)").arg(shown);
}

void ChatMessageRow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        showTitle();
    }
    QWidget::changeEvent(event);
}

void ChatMessageRow::showTitle()
{
    m_title->setText(roleLabel(m_message) + QStringLiteral(" - ") +
                     m_message.createdAt.toLocalTime().toString(QStringLiteral("HH:mm:ss")));
}

void ChatMessageRow::showBody()
{
    if (m_markdown) {
        m_markdown->setText(m_message.content);
    } else {
        m_plain->setText(m_message.content);
    }
}

} // namespace corvida
