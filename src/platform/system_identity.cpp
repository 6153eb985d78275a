/*
 * Answers each question about the machine with a fresh Qt call and stores nothing; only the
 * platform name is a fixed text.
 */
#include "platform/system_identity.h"

#include <QDir>
#include <QSysInfo>
#include <QThread>

namespace corvida::systemidentity {

QString platformName()
{
    return QStringLiteral("linux");
}

QString osVersionText()
{
    return QSysInfo::prettyProductName();
}

QString hostName()
{
    return QSysInfo::machineHostName();
}

int processorCount()
{
    return QThread::idealThreadCount();
}

QString pathSeparator()
{
    return QString(QDir::separator());
}

} // namespace corvida::systemidentity
