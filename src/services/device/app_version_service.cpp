#include "services/device/app_version_service.h"

#include "common/errors.h"

namespace corvida {

QCoro::Task<AppVersionInfo> AppVersionService::load()
{
    co_return fromPackageVersion(QStringLiteral(CORVIDA_APP_VERSION));
}

AppVersionInfo AppVersionService::fromPackageVersion(const QString &packageVersion)
{
    const QString version = packageVersion.trimmed();
    if (version.isEmpty()) {
        throw StateError(QStringLiteral("Package version is blank."));
    }
    return {version};
}

} // namespace corvida
