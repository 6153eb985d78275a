#pragma once

// Where a chat message's saved clip lies: a tutor reply's in the speech
// audio folder, a student message's below the log folder (else the LLM
// log's folder, else the speech log's folder); none for other roles or
// without a folder.

#include "db/tables_prompts_settings.h"
#include "db/tables_tutoring.h"

#include <QString>

#include <optional>

namespace corvida {

std::optional<QString> messageAudioPath(const ChatMessage &message, const std::optional<AppSetting> &settings);
// The path is known and names a file of at least one byte.
bool messageAudioExists(const std::optional<QString> &path);

} // namespace corvida
