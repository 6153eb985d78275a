#include "platform/local_time_zone.h"

#include <QFileInfo>
#include <QtGlobal>

namespace corvida {

void pinLocalTimeZone()
{
    const char *const kZoneFile = "/etc/localtime";
    if (!qEnvironmentVariableIsSet("TZ") && QFileInfo::exists(QString::fromLatin1(kZoneFile))) {
        qputenv("TZ", QByteArray(":") + kZoneFile);
    }
}

} // namespace corvida
