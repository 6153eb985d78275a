#pragma once

#include "db/app_database.h"

#include <QString>

#include <optional>

namespace corvida {

// Changes of the local password hashes (the PIN hash column) from the
// account settings. Passwords are hashed as typed, as the sign-in stores
// them (PasswordHash: salted and slow, each call a fraction of a second);
// only the local hash changes: the log key stays the one the sign-in
// derived from the server's password, which the next sign-in derives again.
// A confirming password that matches a legacy unsalted hash is accepted and
// its row rehashed.
class LocalPasswordService {
public:
    enum class Result {
        Changed,
        UnknownUser,   // the user (or teacher) has no local row: nothing changes
        WrongPassword, // the confirming password does not match: nothing changes
    };

    explicit LocalPasswordService(AppDatabase &database) : m_database(database) {}

    // The user's own password, confirmed with the current one.
    Result changeOwnPassword(qint64 userId, const QString &current, const QString &next);
    // A student's password, confirmed with the teacher's own password.
    Result changeStudentPassword(qint64 teacherId, const QString &teacherPassword, qint64 studentId,
                                 const QString &password);

private:
    // None when the user has a local row whose hash is that of `password`
    // (a legacy hash replaced then); else why not.
    std::optional<Result> refusal(qint64 userId, const QString &password);

    AppDatabase &m_database;
};

} // namespace corvida
