#pragma once

#include "server/roles.h"

#include <QString>

#include <optional>

namespace corvida::server {

// The signed-in account behind a request's access token.
struct Account {
    qint64 userId = 0;
    QString username;
    Role role = Role::Student;
    // The device the token was issued to; none for a token issued without a device key.
    std::optional<qint64> deviceId;
    // The recovery e-mail address, when set, as read with the token.
    std::optional<QString> email;
};

} // namespace corvida::server
