#pragma once

#include <QByteArray>
#include <QString>

namespace corvida {

// The whole file's bytes; throws CorvidaError "Cannot read <path>: <reason>".
QByteArray readFileBytes(const QString &path);

} // namespace corvida
