#include "services/device/remote_identity_names.h"

#include "db/app_database.h"

namespace corvida {

QString firstFreeUsername(AppDatabase &database, const QString &base, std::optional<qint64> freeFor)
{
    for (qint64 counter = 0;; ++counter) {
        const QString candidate = counter == 0 ? base : base + QLatin1Char('_') + QString::number(counter);
        const std::optional<User> holder = database.findUserByUsername(candidate);
        if (!holder || (freeFor && holder->id == *freeFor)) {
            return candidate;
        }
    }
}

} // namespace corvida
