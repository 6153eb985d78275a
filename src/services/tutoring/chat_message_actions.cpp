/*
 * Derives from a message's role, action and id what the session screen offers for it, and which
 * prompt a repeated turn uses.
 */
#include "services/tutoring/chat_message_actions.h"

namespace corvida {

std::optional<qint64> latestStudentMessageId(const std::vector<ChatMessage> &messages)
{
    std::optional<qint64> latest;
    for (const ChatMessage &message : messages) {
        // Compares ids instead of taking the last match, so the result does not depend on the
        // list's order.
        if (message.role == u"user" && (!latest || message.id > *latest)) {
            latest = message.id;
        }
    }
    return latest;
}

bool isRefreshableMessage(const ChatMessage &message)
{
    const QString action = message.action.value_or(QString());
    return message.role == u"assistant" && (action == u"learn" || action == u"review");
}

MessageActions messageActionsFor(const ChatMessage &message, bool readOnly, std::optional<qint64> latestStudentId,
                                 bool audioExists)
{
    MessageActions actions;
    actions.audio = audioExists;
    if (readOnly) {
        return actions;
    }
    // The id alone decides Edit: with student messages 3, 5 and 7, only 7 gets it.
    if (latestStudentId && message.id == *latestStudentId) {
        actions.edit = true;
    } else if (isRefreshableMessage(message)) {
        actions.refresh = true;
    }
    return actions;
}

QString promptNameForMessage(const ChatMessage &message, TutorMode mode)
{
    const QString action = message.action.value_or(QString()).trimmed();
    // A blank action counts as none, so it takes the mode's name.
    const QString name =
        action.isEmpty() ? (mode == TutorMode::review ? QStringLiteral("review") : QStringLiteral("learn")) : action;
    return name.trimmed().toLower();
}

} // namespace corvida
