#pragma once

#include "db/app_database.h"

#include <QCoroTask>
#include <QString>

namespace corvida {

// Changes of the local password hashes (the PIN hash column) from the
// account settings. Passwords are hashed as typed, as the sign-in stores
// them (PasswordHash: salted and slow, each call a fraction of a second, so
// the hashing runs on a worker thread while the rows are read and written on
// the caller's); only the local hash changes: the log key stays the one the
// sign-in derived from the server's password, which the next sign-in derives
// again. A confirming password that matches a legacy unsalted hash is
// accepted and its row rehashed.
class LocalPasswordService {
public:
    enum class Result {
        Changed,
        UnknownUser,   // the user (or teacher) has no local row: nothing changes
        WrongPassword, // the confirming password does not match: nothing changes
    };

    explicit LocalPasswordService(AppDatabase &database) : m_database(database) {}

    // The user's own password, confirmed with the current one.
    QCoro::Task<Result> changeOwnPassword(qint64 userId, QString current, QString next);
    // A student's password, confirmed with the teacher's own password.
    QCoro::Task<Result> changeStudentPassword(qint64 teacherId, QString teacherPassword, qint64 studentId,
                                              QString password);

private:
    // Sets `userId`'s hash to that of `password` when `confirmingId` has a
    // local row whose hash is that of `confirming`.
    QCoro::Task<Result> change(qint64 confirmingId, QString confirming, qint64 userId, QString password);

    AppDatabase &m_database;
};

} // namespace corvida
