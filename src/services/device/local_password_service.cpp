#include "services/device/local_password_service.h"

#include "security/pin_hasher.h"

namespace corvida {

std::optional<LocalPasswordService::Result> LocalPasswordService::refusal(qint64 userId, const QString &password)
{
    const std::optional<User> row = m_database.getUserById(userId);
    if (!row) {
        return Result::UnknownUser;
    }
    if (PinHasher::hash(password) != row->pinHash) {
        return Result::WrongPassword;
    }
    return std::nullopt;
}

LocalPasswordService::Result LocalPasswordService::changeOwnPassword(qint64 userId, const QString &current,
                                                                     const QString &next)
{
    if (const std::optional<Result> refused = refusal(userId, current)) {
        return *refused;
    }
    m_database.updateUserPin(userId, PinHasher::hash(next));
    return Result::Changed;
}

LocalPasswordService::Result LocalPasswordService::changeStudentPassword(qint64 teacherId,
                                                                         const QString &teacherPassword,
                                                                         qint64 studentId, const QString &password)
{
    if (const std::optional<Result> refused = refusal(teacherId, teacherPassword)) {
        return *refused;
    }
    m_database.updateUserPin(studentId, PinHasher::hash(password));
    return Result::Changed;
}

} // namespace corvida
