#pragma once

#include "common/json.h"

#include <QString>

#include <vector>

namespace corvida::server {

// Readers of a JSON request body's members. A member of the wrong JSON type
// is a 400 (HttpError) naming the key; absent and null read as missing.
namespace body {

enum class Presence { Required, Optional };

inline constexpr int kMaxTextLength = 2000;

// A text member, trimmed. Required: missing or blank is a 400. Optional:
// missing gives "". Longer than maxLength characters is a 400.
QString text(const Json &object, const char *key, Presence presence = Presence::Required,
             int maxLength = kMaxTextLength);
// A password: required and not blank, returned exactly as sent.
QString secret(const Json &object, const char *key);
// Optional members with the readers' defaults: false, 0, empty list.
bool boolean(const Json &object, const char *key);
qint64 integer(const Json &object, const char *key);
std::vector<qint64> integerList(const Json &object, const char *key);

} // namespace body
} // namespace corvida::server
