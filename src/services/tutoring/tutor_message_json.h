#pragma once

// Reading the JSON object of a stored tutor reply, shared by the turn engine
// and the session screen so both see the same reply the same way.

#include "common/json.h"
#include "db/tables_tutoring.h"

#include <QString>

#include <optional>

namespace corvida {

// The object from the first "{" to the last "}", when it decodes to one;
// none when either brace is missing or the first stands after the last.
std::optional<Json> tryDecodeJsonObject(const QString &text);

// The message's parsed JSON when it is not blank and decodes to an object,
// else its raw content's object, else its content's (possibly none).
std::optional<Json> extractMessageJson(const ChatMessage &message);

} // namespace corvida
