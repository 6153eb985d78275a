#include "services/device/local_password_service.h"

#include "security/password_hash.h"

namespace corvida {

std::optional<LocalPasswordService::Result> LocalPasswordService::refusal(qint64 userId, const QString &password)
{
    const std::optional<User> row = m_database.getUserById(userId);
    if (!row) {
        return Result::UnknownUser;
    }
    const PasswordHash::Match match = PasswordHash::verify(password, row->pinHash);
    if (match == PasswordHash::Match::No) {
        return Result::WrongPassword;
    }
    if (match == PasswordHash::Match::YesLegacy) {
        // Accepted this once: the row now keeps the salted form.
        m_database.updateUserPin(userId, PasswordHash::hash(password));
    }
    return std::nullopt;
}

LocalPasswordService::Result LocalPasswordService::changeOwnPassword(qint64 userId, const QString &current,
                                                                     const QString &next)
{
    if (const std::optional<Result> refused = refusal(userId, current)) {
        return *refused;
    }
    m_database.updateUserPin(userId, PasswordHash::hash(next));
    return Result::Changed;
}

LocalPasswordService::Result LocalPasswordService::changeStudentPassword(qint64 teacherId,
                                                                         const QString &teacherPassword,
                                                                         qint64 studentId, const QString &password)
{
    if (const std::optional<Result> refused = refusal(teacherId, teacherPassword)) {
        return *refused;
    }
    m_database.updateUserPin(studentId, PasswordHash::hash(password));
    return Result::Changed;
}

} // namespace corvida
