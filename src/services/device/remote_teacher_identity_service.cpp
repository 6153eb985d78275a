#include "services/device/remote_teacher_identity_service.h"

#include "common/errors.h"
#include "db/app_database.h"
#include "services/device/remote_identity_names.h"

#include <QRegularExpression>

namespace corvida {

namespace {

std::optional<QString> normalizeUsernameHint(const std::optional<QString> &hint)
{
    const QString normalized = hint.value_or(QString()).trimmed().toLower();
    return normalized.isEmpty() ? std::nullopt : std::optional<QString>(normalized);
}

bool isPlaceholderUsername(const QString &username)
{
    static const QRegularExpression pattern(QStringLiteral("^remote_teacher_\\d+(?:_\\d+)?$"));
    return pattern.match(username).hasMatch();
}

} // namespace

qint64 RemoteTeacherIdentityService::resolveOrCreateLocalTeacherId(AppDatabase &database, qint64 remoteTeacherId,
                                                                   const std::optional<QString> &usernameHint) const
{
    if (remoteTeacherId < 1) {
        throw StateError(QStringLiteral("Remote teacher id must be positive for marketplace enrollment sync."));
    }
    const std::optional<QString> hint = normalizeUsernameHint(usernameHint);
    return database.transaction([&]() -> qint64 {
        const std::optional<User> found = database.findUserByRemoteId(remoteTeacherId);
        if (!found) {
            return database.createUser(NewUser{
                .username = firstFreeUsername(database, hint.value_or(QStringLiteral("remote_teacher_%1").arg(remoteTeacherId))),
                .pinHash = UserQueries::remoteTeacherPlaceholderPinHash(),
                .role = QStringLiteral("teacher"),
                .remoteUserId = remoteTeacherId,
            });
        }
        if (found->role != QLatin1String("teacher")) {
            throw StateError(QStringLiteral("Remote teacher id %1 maps to non-teacher local user %2 (%3).")
                                 .arg(remoteTeacherId)
                                 .arg(found->id)
                                 .arg(found->role));
        }
        // A name the teacher chose on this machine is never replaced.
        if (hint && *hint != found->username && isPlaceholderUsername(found->username)) {
            const QString name = firstFreeUsername(database, *hint, found->id);
            if (name != found->username) {
                database.updateUsername(found->id, name);
            }
        }
        return found->id;
    });
}

} // namespace corvida
