#include "common/file_io.h"

#include "common/errors.h"

#include <QFile>

namespace corvida {

QByteArray readFileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CorvidaError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw CorvidaError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    return bytes;
}

} // namespace corvida
