#pragma once

// What each message of the session screen offers: which of replay, copy,
// edit and refresh it shows (where its clip lies is the speech feature's
// message_audio.h). Pure rules over the message and the view.

#include "db/tables_tutoring.h"
#include "models/tutor_contract_types.h"

#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// The id of the student message with the largest id, if any.
std::optional<qint64> latestStudentMessageId(const std::vector<ChatMessage> &messages);
// A tutor reply of the learn or review prompt.
bool isRefreshableMessage(const ChatMessage &message);

struct MessageActions {
    bool audio = false;
    bool copy = true;
    bool edit = false;
    bool refresh = false;
};

// Audio when its clip exists, always Copy; outside the read-only view, Edit
// for the latest student message and Refresh for a refreshable reply.
MessageActions messageActionsFor(const ChatMessage &message, bool readOnly, std::optional<qint64> latestStudentId,
                                 bool audioExists);

// The prompt of a turn that re-asks for a message: its own action, else the
// screen's mode; trimmed and lower-cased.
QString promptNameForMessage(const ChatMessage &message, TutorMode mode);

} // namespace corvida
