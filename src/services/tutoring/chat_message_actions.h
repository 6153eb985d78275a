#pragma once

// What each message of the session screen offers: where its saved audio
// lies, and which of replay, copy, edit and refresh it shows. Pure rules
// over the message, the settings row and the view; no widget, no file
// written.

#include "db/tables_prompts_settings.h"
#include "db/tables_tutoring.h"
#include "models/tutor_contract_types.h"

#include <QString>

#include <optional>
#include <vector>

namespace corvida {

// The clip a message may have: a tutor reply's in the speech audio folder,
// a student message's below the log folder (else the LLM log's folder, else
// the speech log's folder); none for other roles or without a folder.
std::optional<QString> messageAudioPath(const ChatMessage &message, const std::optional<AppSetting> &settings);
// The path is known and names a file of at least one byte.
bool messageAudioExists(const std::optional<QString> &path);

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
