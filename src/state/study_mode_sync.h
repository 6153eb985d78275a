#pragma once

// What sign-in needs of the study-mode state: reset it for the user who is
// now signed in, and forget it on logout.

#include "db/tables_accounts.h"

#include <QCoroTask>

#include <optional>

namespace corvida {

class StudyModeSync {
public:
    virtual ~StudyModeSync() = default;

    // Called whenever the signed-in user is set or read again; none when
    // nobody is signed in.
    virtual QCoro::Task<void> syncAuthUser(std::optional<User> user) = 0;
    // Completes once the lock-down has ended.
    virtual QCoro::Task<void> clear() = 0;
};

} // namespace corvida
