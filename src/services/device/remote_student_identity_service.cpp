#include "services/device/remote_student_identity_service.h"

#include "common/errors.h"
#include "db/app_database.h"
#include "services/device/remote_identity_names.h"

namespace corvida {

qint64 RemoteStudentIdentityService::resolveOrCreateLocalStudentId(AppDatabase &database, qint64 remoteStudentId,
                                                                   qint64 localTeacherId,
                                                                   const std::optional<QString> &usernameHint) const
{
    if (remoteStudentId < 1) {
        throw StateError(QStringLiteral("Remote student id must be positive for prompt metadata sync."));
    }
    const QString hint = usernameHint.value_or(QString()).trimmed();
    return database.transaction([&]() -> qint64 {
        const std::optional<User> found = database.findUserByRemoteId(remoteStudentId);
        if (!found) {
            const QString base = hint.isEmpty() ? QStringLiteral("remote_student_%1").arg(remoteStudentId) : hint;
            return database.createUser(NewUser{
                .username = firstFreeUsername(database, base),
                .pinHash = UserQueries::remoteStudentPlaceholderPinHash(),
                .role = QStringLiteral("student"),
                .remoteUserId = remoteStudentId,
                .teacherId = localTeacherId,
            });
        }
        if (found->role != QLatin1String("student")) {
            throw StateError(QStringLiteral("Remote student id %1 maps to non-student local user %2 (%3).")
                                 .arg(remoteStudentId)
                                 .arg(found->id)
                                 .arg(found->role));
        }
        if (!hint.isEmpty()) {
            const QString name = firstFreeUsername(database, hint, found->id);
            if (!name.isEmpty() && name != found->username) {
                database.updateUsername(found->id, name);
            }
        }
        if (found->teacherId != localTeacherId) {
            database.updateStudentTeacherId(StudentTeacherLink{.studentId = found->id, .teacherId = localTeacherId});
        }
        return found->id;
    });
}

} // namespace corvida
