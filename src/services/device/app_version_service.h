#pragma once

#include <QCoroTask>
#include <QString>

namespace corvida {

struct AppVersionInfo {
    QString version; // never blank
};

class AppVersionService {
public:
    AppVersionService() = delete;

    // The version this build was made with.
    static QCoro::Task<AppVersionInfo> load();
    // The same check over a given version text; fails with
    // "Package version is blank." when it is blank.
    static AppVersionInfo fromPackageVersion(const QString &packageVersion);
};

} // namespace corvida
